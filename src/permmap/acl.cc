// The in-process ACL model and its conversions to and from the stored form.
//
// Entries are inserted at the head of the list. Storing walks the list from
// its head; expanding inserts each stored entry at the head again, so an ACL
// that the loader built from a data file reads back in the file's order.
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/precondition.h"
#include "orvane/perm_utils.h"

namespace {

// Exhausted memory ends the process here, so callers that run out never return an error code for
// it and their callers have no such case to handle.
[[noreturn]] void out_of_memory()
{
    OV_ERROR("malloc failure ");
    std::abort();
}

// The list holds the addresses of the entries themselves, cast back without an offset. An empty
// list gives null, which ends the loops below.
orvane_ace_t* first_entry(const orvane_acl_t* acl)
{
    return reinterpret_cast<orvane_ace_t*>(acl->ace_list_head.first_elem);
}

orvane_ace_t* next_entry(const orvane_ace_t* ace) { return reinterpret_cast<orvane_ace_t*>(ace->ace_list.next_elem); }

// Links a zero-filled entry into `acl`, which must not be null, and raises num_aces with it:
// ACL_2_membuf sizes its buffer from that count. Duplicates are not looked for.
orvane_ace_t* new_entry(orvane_acl_t* acl, e_ace_type_t type, uint32_t id, uint32_t mask, uint32_t ace_type)
{
    auto* ace = static_cast<orvane_ace_t*>(std::calloc(1, sizeof(orvane_ace_t)));
    if (ace == nullptr)
        out_of_memory();
    ace->version = ORVANE_ACL_VERSION;
    ace->ace_type = ace_type;
    ace->trustee_type = type;
    ace->trustee.uid = id;
    ace->perm_mask = mask;
    ace->acl = acl;
    // Adding A, B, C leaves the list as C, B, A, and storing writes that order. Expanding then
    // inserts C, B, A at the head in turn, which gives A, B, C.
    ADD2_ONEWAY_LIST_HEAD(&acl->ace_list_head, ace);
    acl->num_aces++;
    return ace;
}

// free_orvane_acl releases the entries but leaves the ACL structure to its owner, so the structure
// is freed separately, after them.
void free_acl_object(orvane_acl_t* acl)
{
    free_orvane_acl(acl);
    std::free(acl);
}

}  // namespace

extern "C" {

ORVANE_API e_membe_shm_err create_empty_acl(orvane_acl_t** eacl) noexcept
{
    // A non-null *eacl is refused because overwriting it would lose the ACL it points to.
    OV_PRECONDITION(eacl != nullptr && *eacl == nullptr);
    auto* acl = static_cast<orvane_acl_t*>(std::calloc(1, sizeof(orvane_acl_t)));
    if (acl == nullptr)
        out_of_memory();
    acl->version = ORVANE_ACL_VERSION;
    *eacl = acl;
    return SHM_MEMBE_OK;
}

// The new entry grants nothing until add_ace_mask sets its mask. A second call for the same
// trustee adds a second entry.
ORVANE_API e_membe_shm_err add_ace_to_acl(orvane_acl_t* acl, e_ace_type_t type, uid_t id) noexcept
{
    OV_PRECONDITION(acl != nullptr);
    new_entry(acl, type, id, 0, ORVANE_ACE_EXPLICIT);
    return SHM_MEMBE_OK;
}

// Replaces the mask rather than merging it: 1 followed by 2 leaves 2. Type and id must both match,
// so user 100 and group 100 are distinct. Among duplicates the newest entry is changed, being
// nearest the head.
ORVANE_API e_membe_shm_err add_ace_mask(orvane_acl_t* acl, e_ace_type_t type, uid_t id, unsigned int mask) noexcept
{
    if (acl == nullptr) {
        OV_ERROR("Null ACL ");
        std::abort();
    }
    for (orvane_ace_t* ace = first_entry(acl); ace != nullptr; ace = next_entry(ace)) {
        if (ace->trustee_type == type && ace->trustee.uid == id) {
            ace->perm_mask = mask;
            return SHM_MEMBE_OK;
        }
    }
    // A missing entry counts as a caller's error and is not reported through the return value;
    // add_ace_to_acl must come first.
    orvane::precondition_failed("an entry for the trustee exists", __FILE__, __LINE__, __func__);
}

// Marks the entries present now; those that add_ace_to_acl adds later start as explicit again.
ORVANE_API e_membe_shm_err set_inheritance_flag(orvane_acl_t* acl, unsigned int inheritance) noexcept
{
    if (inheritance > ORVANE_ACE_INHERITED)
        return SHM_MEMBE_ERR_BADARGS;
    if (acl == nullptr)
        return SHM_MEMBE_ERR_LISTERR;
    for (orvane_ace_t* ace = first_entry(acl); ace != nullptr; ace = next_entry(ace))
        ace->ace_type = inheritance;
    return SHM_MEMBE_OK;
}

ORVANE_API void free_orvane_acl(orvane_acl_t* acl) noexcept
{
    if (acl == nullptr)
        return;
    // The head is read again on each pass, so an entry must be unlinked before it is freed.
    while (orvane_ace_t* ace = first_entry(acl)) {
        DELFROM_ONEWAY_LIST(&acl->ace_list_head, ace);
        std::free(ace);
    }
    acl->num_aces = 0;
}

// Hands the caller a newly allocated buffer to free. Neither the version nor the entries'
// inheritance is written to it, which is why membuf_2_ACL takes both as arguments.
ORVANE_API e_membe_shm_err ACL_2_membuf(orvane_acl_t* acl, beacl_t** bacl, unsigned int* size) noexcept
{
    OV_PRECONDITION(bacl != nullptr && size != nullptr);
    // A null ACL becomes a null buffer of size 0, whereas an ACL without entries becomes a buffer
    // holding just the head.
    if (acl == nullptr) {
        *bacl = nullptr;
        *size = 0;
        return SHM_MEMBE_OK;
    }
    OV_PRECONDITION(acl->version == ORVANE_ACL_VERSION);

    const size_t bytes = BEACL_HEAD_SIZE + size_t{BEACE_SIZE} * acl->num_aces;
    auto* out = static_cast<beacl_t*>(std::calloc(1, bytes));
    if (out == nullptr)
        out_of_memory();
    out->signature = ACLSIG;
    out->num_aces = acl->num_aces;

    uint32_t i = 0;
    for (orvane_ace_t* ace = first_entry(acl); ace != nullptr; ace = next_entry(ace), ++i) {
        // Stops before a list longer than num_aces writes past the buffer; the check after the
        // loop catches a shorter one.
        OV_PRECONDITION(i < acl->num_aces);
        beace_t& stored = out->aces[i];
        switch (ace->trustee_type) {
        case ACE_TYPE_USER:
            stored.idtype = IDTYPE_UID;
            break;
        case ACE_TYPE_GROUP:
            stored.idtype = IDTYPE_GID;
            break;
        default:
            OV_ERROR("Invalid trustee type %d", static_cast<int>(ace->trustee_type));
            std::abort();
        }
        // Group ids are kept in trustee.uid too, since new_entry stores both kinds there.
        stored.id = ace->trustee.uid;
        // The stored mask has 16 bits, so 0x12345 is kept as 0x2345.
        stored.perm_mask = static_cast<uint16_t>(ace->perm_mask & 0xFFFFu);
    }
    OV_PRECONDITION(i == acl->num_aces);
    *bacl = out;
    *size = static_cast<unsigned int>(bytes);
    return SHM_MEMBE_OK;
}

// An entry whose idtype is neither user nor group can only come from a
// damaged image; the expansion then fails with SHM_MEMBE_ERR_MAP_CORRUPTION
// and allocates nothing, so a Samba worker refuses the operation instead of
// stopping.
ORVANE_API e_membe_shm_err membuf_2_ACL(const beacl_t* bacl, unsigned int version, unsigned int inheritance,
                                        orvane_acl_t** acl) noexcept
{
    if (bacl == nullptr) {
        if (acl != nullptr && *acl != nullptr)
            (*acl)->num_aces = 0;
        return SHM_MEMBE_OK;
    }
    if (acl == nullptr) {
        OV_ERROR("Empty orvane_acl container");
        std::abort();
    }
    if (*acl != nullptr) {
        OV_ERROR("non empty orvane_acl_t ");
        std::abort();
    }
    if (inheritance > ORVANE_ACE_INHERITED)
        OV_ERROR("Invalid inheritance type %d", inheritance);
    if (version != ORVANE_ACL_VERSION)
        return SHM_MEMBE_ERR_VERSION_MISMATCH;

    auto* out = static_cast<orvane_acl_t*>(std::calloc(1, sizeof(orvane_acl_t)));
    if (out == nullptr)
        out_of_memory();
    out->version = ORVANE_ACL_VERSION;

    const uint32_t count = bacl->num_aces;
    for (uint32_t i = 0; i < count; ++i) {
        const beace_t& stored = bacl->aces[i];
        e_ace_type_t type;
        if (stored.idtype == IDTYPE_UID) {
            type = ACE_TYPE_USER;
        } else if (stored.idtype == IDTYPE_GID) {
            type = ACE_TYPE_GROUP;
        } else {
            OV_ERROR("Invalid trustee type %d", static_cast<int>(stored.idtype));
            // Entries expanded before the bad one are released with the ACL, and *acl stays null
            // because it is assigned only after the whole loop succeeds.
            free_acl_object(out);
            return SHM_MEMBE_ERR_MAP_CORRUPTION;
        }
        new_entry(out, type, stored.id, stored.perm_mask, inheritance);
        OV_TRACE("Bacl version %d trustee type %d id %d mask %d ", version, static_cast<int>(type),
                 static_cast<int>(stored.id), static_cast<int>(stored.perm_mask));
    }
    *acl = out;
    return SHM_MEMBE_OK;
}

}  // extern "C"
