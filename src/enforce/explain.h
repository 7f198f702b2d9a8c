// How a path verdict was reached, for one call at a time.
//
// The verdict logs its reasons at the explanation level; an operator's tool
// wants the same reasons as values, for the calls it makes, without the
// system log. While an ExplainRecorder lives, every verdict of the process
// adds one Explanation to it and fills it as the walk goes. Without a
// recorder the verdict pays one pointer test per step and records nothing.
//
// A recorder is process-wide and never nests: the verdict is not reentrant
// either, and the tools that record are single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/enforce.h"

namespace orvane::enforce {

// One ACL entry as the verdict saw it.
struct ExplainedEntry {
    bool group = false;      // a group entry; else a user entry
    uint32_t id = 0;         // uid or gid
    uint32_t mask = 0;
    bool inherited = false;  // from an ancestor folder, not the folder's own
    bool usable = false;     // an inherited navigate entry is not
    bool counted = false;    // it went into the caller's mask
};

struct ExplainedAcl {
    bool read = false;  // the verdict looked the ACL up
    std::string path;
    std::vector<ExplainedEntry> entries;
    uint32_t mask = 0;  // the caller's mask derived from it
};

struct Explanation {
    std::string in_path;
    std::string path;    // normalised
    std::string parent;  // empty until the walk takes it
    e_fsop_type_t op = FSOP_INVAL;
    e_file_type_t kind = FSTYPE_INVAL;  // FSTYPE_INVAL until examined

    bool trustees = false;  // the caller's identity was taken
    uint32_t euid = 0;
    uint32_t egid = 0;
    std::vector<uint32_t> gids;
    bool admin = false;
    bool poweruser = false;

    std::vector<std::string> rules;  // the layout rules and shortcuts on the way, in order
    ExplainedAcl object_acl;
    ExplainedAcl parent_acl;

    bool table = false;  // the access rule table decided
    uint32_t table_object_mask = 0;
    uint32_t table_parent_mask = 0;
    std::string table_test;  // what the row asks of the masks
    std::string table_line;  // its answer

    bool special_name = false;  // a denial was overturned for a housekeeping name
    int is_nav = 0;
    e_vfs_enforce_perms_t verdict = OVPERMS_NOT_SET;
};

class ExplainRecorder {
public:
    ExplainRecorder();
    ~ExplainRecorder();
    ExplainRecorder(const ExplainRecorder&) = delete;
    ExplainRecorder& operator=(const ExplainRecorder&) = delete;

    const std::vector<Explanation>& verdicts() const { return verdicts_; }
    std::vector<Explanation> take();

private:
    friend Explanation* begin_explanation();
    std::vector<Explanation> verdicts_;
};

// A new record for the verdict that starts now, or null when nobody records.
Explanation* begin_explanation();

// Text of the verdict codes and object kinds.
const char* verdict_name(e_vfs_enforce_perms_t verdict);
const char* kind_name(e_file_type_t kind);

}  // namespace orvane::enforce
