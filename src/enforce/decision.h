// The decision: may the connection's user perform one operation on one path
// of the share? Every verdict of the library is one call of decide(): the
// exported vfs_enforce_perms, the verdict cache (check_perms) and the
// processing functions are adapters over it. A caller that has normalised
// the path already, or has just taken the object's status, says so, and
// the decision does neither again.
#pragma once

#include "orvane/enforce.h"

namespace orvane::enforce {

struct Request {
    const char* share_root = nullptr;       // the share's absolute path
    const char* path = nullptr;             // share-relative
    bool path_normalised = false;           // `path` is normalize_path's own answer
    e_fsop_type_t op = FSOP_INVAL;
    process_trustees_t* trustees = nullptr;  // the connection's; null: read from the group map
    int known_kind = 0;                     // FSTYPE_* from a status the caller just took; 0 when unknown
};

struct Decision {
    e_vfs_enforce_perms_t verdict = OVPERMS_INVALID_ARGS;
    bool is_nav = false;  // allowed to navigate only
};

// The verdict with its reasons (recorded when a tool asks for them:
// enforce/explain.h).
Decision decide(const Request& request) noexcept;

}  // namespace orvane::enforce
