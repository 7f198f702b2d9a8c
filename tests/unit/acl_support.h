// Small helpers to read in-process ACLs in tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "orvane/perm_utils.h"

namespace orvane::test {

struct AclEntry {
    e_ace_type_t type;
    uint32_t id;
    uint32_t mask;
    uint32_t ace_type;  // ORVANE_ACE_EXPLICIT or ORVANE_ACE_INHERITED
    bool operator==(const AclEntry&) const = default;
};

// Found by argument-dependent lookup, so gtest prints a failed comparison in this form instead of
// as raw bytes.
inline std::ostream& operator<<(std::ostream& os, const AclEntry& e)
{
    return os << (e.type == ACE_TYPE_USER ? "user " : "group ") << e.id << " mask " << e.mask
              << (e.ace_type ? " inherited" : " explicit");
}

// Entries in list order, from the head.
inline std::vector<AclEntry> entries(const orvane_acl_t* acl)
{
    std::vector<AclEntry> out;
    for (auto* e = acl->ace_list_head.first_elem; e != nullptr; e = e->next_elem) {
        // The list links point at an entry's ace_list member, so this cast holds only while that
        // member is the first one in orvane_ace_t.
        auto* ace = reinterpret_cast<const orvane_ace_t*>(e);
        out.push_back({ace->trustee_type, ace->trustee.uid, ace->perm_mask, ace->ace_type});
    }
    return out;
}

struct AclDeleter {
    void operator()(orvane_acl_t* acl) const
    {
        // Drops the entries but leaves the object itself allocated, so it has to run before the
        // object is freed.
        free_orvane_acl(acl);
        std::free(acl);
    }
};
using AclPtr = std::unique_ptr<orvane_acl_t, AclDeleter>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace orvane::test
