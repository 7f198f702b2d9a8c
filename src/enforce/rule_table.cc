// The access rule table, written as the table it is: one row per operation
// with a rule for folders, files and objects that do not exist yet. A rule
// is a test on the two masks and the log lines of its two answers.
//
// FSOP_CHMOD judges a change of an object's attributes, extended attributes
// or times: it needs write rights on the object itself (a folder's own RW,
// a file's parent RW, as writing the file would).
//
// Operations outside the table (chown, ACL reads and writes, and the rest
// that no hook asks, or only asks for paths the table never sees) are
// denied: nothing in the system relies on them being allowed, and a denial
// is the safe answer for an operation nobody has judged.
#include "enforce/rule_table.h"

#include "common/log.h"

namespace orvane::enforce {
namespace {

enum class Test {
    allow,                // unconditional
    parent_r,             // parent R
    parent_rw,            // parent RW
    parent_rwd,           // parent RWD
    self_rw,              // self RW
    self_nav,             // self NAV
    self_nav_parent_nav,  // self NAV and parent NAV
    self_r_parent_rw,     // self R and parent RW
    self_r_parent_rwd,    // self R and parent RWD
};

struct Rule {
    Test test;
    const char* allow_line;
    const char* deny_line;  // may hold one %d: the operation
};

bool r(uint32_t m) { return (m & 0x01u) != 0; }
bool rw(uint32_t m) { return (m & 0x03u) == 0x03u; }
bool rwd(uint32_t m) { return (m & 0x07u) == 0x07u; }
bool nav(uint32_t m) { return (m & 0x19u) != 0; }

bool passes(Test t, uint32_t self, uint32_t parent)
{
    switch (t) {
    case Test::allow: return true;
    case Test::parent_r: return r(parent);
    case Test::parent_rw: return rw(parent);
    case Test::parent_rwd: return rwd(parent);
    case Test::self_rw: return rw(self);
    case Test::self_nav: return nav(self);
    case Test::self_nav_parent_nav: return nav(self) && nav(parent);
    case Test::self_r_parent_rw: return r(self) && rw(parent);
    case Test::self_r_parent_rwd: return r(self) && rwd(parent);
    }
    return false;
}

constexpr Rule kAllow{Test::allow, "Allow op for any permission", nullptr};
constexpr Rule kAllowMissing{Test::allow, "Allow for non-existent file", nullptr};
constexpr Rule kAllowDriveMapping{Test::allow,
                                  "FSOP_OPEN_WRITE allowed for any user as otherwise it preventsdrive being mapped",
                                  nullptr};
constexpr Rule kParentR{Test::parent_r, "Allow for Read on parent", "Deny due to no Read on parent"};
constexpr Rule kParentRW{Test::parent_rw, "Allow for Read/Write on parent", "Deny due to no Read/Write on parent"};
constexpr Rule kParentRWD{Test::parent_rwd, "Allow for Read/Write/Delete on parent",
                          "Deny due to no Read/Write/Delete on parent"};
constexpr Rule kParentRWDRmdir{Test::parent_rwd, "Allowed for Read/Write/Delete on parent",
                               "Deny due to no Read/Write/Delete on parent op=%d"};
constexpr Rule kSelfRW{Test::self_rw, "Allow for Read/Write on self", "Deny due to no Read/Write on self"};
constexpr Rule kSelfNav{Test::self_nav, "Allow for Nav on self", "Deny due to no NAV on self"};
constexpr Rule kSelfNavParentNav{Test::self_nav_parent_nav, "Allow for NAV on self and NAV on parent",
                                 "Deny due to no NAV on both self and parent"};
constexpr Rule kSelfRParentRW{Test::self_r_parent_rw, "Allow for Read/Write on parent and Read on self",
                              "Deny due to no Read/Write on parent or Read on self"};
constexpr Rule kSelfRParentRWD{Test::self_r_parent_rwd, "Allow for Read/Write/Delete on parent and Read on self",
                               "Deny due to no Read/Write/Delete on parent or Read on self"};

struct Row {
    e_fsop_type_t op;
    Rule folder;
    Rule file;
    Rule missing;  // the object does not exist
};

// clang-format off
constexpr Row kTable[] = {
    //  operation         folder              file         does not exist
    {FSOP_OPEN_READ,   kAllow,             kParentR,    kAllowMissing},
    {FSOP_OPEN_WRITE,  kAllowDriveMapping, kParentRW,   kParentRW},
    {FSOP_OPENDIR,     kSelfNav,           kAllow,      kAllowMissing},
    {FSOP_READDIR,     kSelfNav,           kAllow,      kAllowMissing},
    {FSOP_UNLINK,      kAllow,             kParentRWD,  kAllowMissing},
    {FSOP_RENAME_SRC,  kSelfRParentRWD,    kParentRW,   kAllowMissing},
    {FSOP_RENAME_DEST, kSelfRParentRW,     kParentRW,   kParentRW},
    {FSOP_MOVE_SRC,    kSelfRParentRWD,    kParentRWD,  kAllowMissing},
    {FSOP_MOVE_DEST,   kSelfRParentRW,     kParentRW,   kParentRW},
    {FSOP_STAT,        kSelfNavParentNav,  kParentR,    kAllowMissing},
    {FSOP_LSTAT,       kSelfNavParentNav,  kParentR,    kAllowMissing},
    {FSOP_RMDIR,       kParentRWDRmdir,    kAllow,      kAllowMissing},
    {FSOP_CHDIR,       kSelfNav,           kAllow,      kAllowMissing},
    {FSOP_CHMOD,       kSelfRW,            kParentRW,   kParentRW},
};
// clang-format on

const char* test_text(Test t)
{
    switch (t) {
    case Test::allow: return "allowed whatever the masks";
    case Test::parent_r: return "Read on the parent";
    case Test::parent_rw: return "Read/Write on the parent";
    case Test::parent_rwd: return "Read/Write/Delete on the parent";
    case Test::self_rw: return "Read/Write on the object";
    case Test::self_nav: return "Navigate (or Read, or Viewer) on the object";
    case Test::self_nav_parent_nav: return "Navigate (or Read, or Viewer) on both the object and the parent";
    case Test::self_r_parent_rw: return "Read on the object and Read/Write on the parent";
    case Test::self_r_parent_rwd: return "Read on the object and Read/Write/Delete on the parent";
    }
    return "";
}

e_vfs_enforce_perms_t apply(const Rule& rule, e_fsop_type_t op, uint32_t self, uint32_t parent)
{
    if (passes(rule.test, self, parent)) {
        OV_LOG(2, "%s", rule.allow_line);
        return OVPERMS_HAS_PERMS;
    }
    OV_LOG(2, rule.deny_line, static_cast<int>(op));
    return OVPERMS_NO_PERM;
}

}  // namespace

e_vfs_enforce_perms_t enforce_orvane_permissions(e_fsop_type_t op, e_file_type_t type, uint32_t perm_mask,
                                                 uint32_t p_perm_mask)
{
    OV_LOG(10, "Checking op %d against path perm %d parent perm %d", static_cast<int>(op),
           static_cast<int>(perm_mask), static_cast<int>(p_perm_mask));
    if (op < FSOP_MIN || op > FSOP_FGETNTACL) {
        OV_ERROR("ENFORCE_PERMS Invalid argument op %d", static_cast<int>(op));
        return OVPERMS_INVALID_ARGS;
    }

    // Rules that hold for every kind of object.
    switch (op) {
    case FSOP_CREATE:
    case FSOP_MKDIR:
        return apply(kParentRW, op, perm_mask, p_perm_mask);
    case FSOP_OPEN_CHATTR:
        return OVPERMS_HAS_PERMS;
    case FSOP_CHOWN:
        OV_LOG(10, "CHOWN op trapped, but code is not in place");
        [[fallthrough]];
    case FSOP_SET_ACL:
    case FSOP_GET_ACL:
    case FSOP_READ_LINK:
    case FSOP_CONNECT:
    case FSOP_STATVFS:
    case FSOP_SEEKDIR:
    case FSOP_REWINDDIR:
    case FSOP_TELLDIR:
    case FSOP_REALPATH:
    case FSOP_GETNTACL:
    case FSOP_FGETNTACL:
        return OVPERMS_NO_PERM;
    default:
        break;
    }

    for (const Row& row : kTable) {
        if (row.op != op)
            continue;
        if (type == FSTYPE_FOLDER) {
            OV_LOG(10, "Checking permission for folder type");
            return apply(row.folder, op, perm_mask, p_perm_mask);
        }
        if (type == FSTYPE_FILE) {
            OV_LOG(10, "Checking permission for file type");
            return apply(row.file, op, perm_mask, p_perm_mask);
        }
        return apply(row.missing, op, perm_mask, p_perm_mask);
    }
    return OVPERMS_NO_PERM;  // unreachable: every ruled operation has a row
}

RuleText describe_rule(e_fsop_type_t op, e_file_type_t type, bool allowed)
{
    const Rule* rule = nullptr;
    switch (op) {
    case FSOP_CREATE:
    case FSOP_MKDIR: rule = &kParentRW; break;
    case FSOP_OPEN_CHATTR: return {"allowed whatever the masks", "attribute opens are always allowed"};
    default: break;
    }
    for (const Row& row : kTable) {
        if (rule == nullptr && row.op == op)
            rule = type == FSTYPE_FOLDER ? &row.folder : type == FSTYPE_FILE ? &row.file : &row.missing;
    }
    if (rule == nullptr)
        return {"no row: the operation is never allowed", "operation outside the table"};
    std::string answer = allowed || rule->deny_line == nullptr ? rule->allow_line : rule->deny_line;
    const auto placeholder = answer.find(" op=%d");
    if (placeholder != std::string::npos)
        answer.erase(placeholder);
    return {test_text(rule->test), answer};
}

}  // namespace orvane::enforce
