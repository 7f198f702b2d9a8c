// The access rule table: an operation, the kind of object it acts on, and
// the caller's masks on the object and on its parent, to allow or deny.
#pragma once

#include <string>

#include "orvane/enforce.h"

namespace orvane::enforce {

e_vfs_enforce_perms_t enforce_orvane_permissions(e_fsop_type_t op, e_file_type_t type, uint32_t perm_mask,
                                                 uint32_t p_perm_mask);

}  // namespace orvane::enforce

namespace orvane::enforce {

// For explanations: what the row of `op` asks of the masks for a kind of
// object, and the line it logs for an allow or a denial.
struct RuleText {
    std::string test;
    std::string answer;
};
RuleText describe_rule(e_fsop_type_t op, e_file_type_t type, bool allowed);

}  // namespace orvane::enforce
