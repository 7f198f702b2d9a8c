// Diagnostic prints of stored and in-process ACLs on standard output.
#include <cstdio>

#include "permmap/image.h"

namespace {

// Prints two forms of ACL to standard output for diagnosis. A stored ACL is a counted array whose
// fields are printed as raw numbers, while an in-process ACL is a linked list whose types and
// masks are turned into words by label helpers. Both printers only read the ACL and take no lock
// on it, so it must stay unchanged during the call.
const char* trustee_label(e_ace_type_t type)
{
    switch (type) {
    case ACE_TYPE_USER:
        return "USER";
    case ACE_TYPE_GROUP:
        return "GROUP";
    case ACE_TYPE_ALL:
        return "ALL";
    default:
        return nullptr;
    }
}

}  // namespace

extern "C" {

ORVANE_API void print_bacl(const beacl_t* acl) noexcept
{
    if (acl == nullptr) {
        std::printf("Null ACL\n");
        return;
    }
    std::printf("Acl numaces %d\n", static_cast<int>(acl->num_aces));
    for (uint32_t i = 0; i < acl->num_aces; ++i) {
        const beace_t& ace = acl->aces[i];
        // The mask is in hex without a prefix or padding, so 0x1f shows as 1f.
        std::printf("Ace Type: %d id %d maks %0x\n", static_cast<int>(ace.idtype), static_cast<int>(ace.id),
                    static_cast<unsigned>(ace.perm_mask));
    }
}

ORVANE_API void print_acl(const orvane_acl_t* acl) noexcept
{
    // Unlike print_bacl, a null ACL prints nothing here.
    if (acl == nullptr)
        return;
    std::printf("ACL Version %d Num ACES %d\n", static_cast<int>(acl->version), static_cast<int>(acl->num_aces));
    unsigned number = 0;
    // The links alone end this walk; num_aces is only printed, so a count of 3 over two linked
    // entries still prints just entries 0 and 1.
    for (auto* ace = reinterpret_cast<const orvane_ace_t*>(acl->ace_list_head.first_elem); ace != nullptr;
         ace = reinterpret_cast<const orvane_ace_t*>(ace->ace_list.next_elem), ++number) {
        std::printf("ACE Number: %u\n", number);
        std::printf("ACE version: %u\n", ace->version);
        std::printf("ACE Type: %s\n", ace->ace_type == ORVANE_ACE_INHERITED ? "Inherited" : "Explicit");
        // An unknown type has a null label, which must not reach %s, so its line is left out.
        if (const char* label = trustee_label(ace->trustee_type))
            std::printf("ACE trustee_type: %s\n", label);
        if (ace->trustee_type == ACE_TYPE_USER)
            std::printf("ACE uid: %u\n", static_cast<unsigned>(ace->trustee.uid));
        else if (ace->trustee_type == ACE_TYPE_GROUP)
            std::printf("ACE gid: %u\n", static_cast<unsigned>(ace->trustee.gid));
        // There is room for two labels, so mask_labels must not return more than 2; at 0 no mask
        // line appears.
        const char* labels[2];
        int n = orvane::permmap::mask_labels(ace->perm_mask, labels);
        for (int i = 0; i < n; ++i)
            std::printf("ACE perm mask: %s\n", labels[i]);
        std::printf("ACE Container ACL %p:\n", static_cast<void*>(ace->acl));
        std::printf("ACE next %p:\n", static_cast<void*>(ace->ace_list.next_elem));
        std::printf("\n");
    }
}

}  // extern "C"
