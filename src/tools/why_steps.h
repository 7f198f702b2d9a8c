// The operations an operator names, judged by the library's own processing
// functions for one user.
//
// An SMB client's action reaches the library as a chain of hooked calls:
// the path lookups, a scan of the folder for a name Samba cannot find, the
// create, the data open and the operation itself. The chains come from the
// operation table (operations/operation_table.h), which runs each call with
// the arguments the VFS module passes, so the answer is the one a client of
// that user gets. A call that refuses decides, unless the module goes on
// after it (a name the user may not see is absent to a create); the
// verdicts the calls asked on the way are recorded. Names are judged as
// Samba finds them on disk for the user (in any letter case), and an action
// on what Samba does not find is refused as the client's is ("not found").
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enforce/explain.h"
#include "operations/operation_table.h"
#include "orvane/connection.h"

namespace orvane::tools {

using WhyOp = operations::Action;

std::optional<WhyOp> parse_op(const std::string& name);
const char* op_name(WhyOp op);

// One hooked call of the chain.
struct WhyStep {
    std::string call;      // the processing function and its argument
    std::string path;      // the share-relative path it was given
    bool allowed = false;
    int error = 0;         // errno of a refusal
    std::vector<enforce::Explanation> verdicts;
    std::vector<std::string> checks;  // refusals outside the verdict (names that may not go, fixed folders)
};

struct WhyResult {
    std::string path;     // the names Samba finds for the client's (another letter case may lead elsewhere)
    std::string target;
    std::string missing;  // what Samba does not find, when the action needs it: the client gets "not found"
    std::vector<WhyStep> steps;
    bool allowed = false;
    bool fixed_folder = false;  // the path carries the fixed-folder mark
    std::vector<std::string> log;  // the library's explanation-level lines of every call
};

// A connection of one user as the library keeps it: the trustee set from the
// group map. The process must be root; judge() runs the calls as the user.
class WhyConnection {
public:
    WhyConnection(std::string share_root, std::string user, uid_t uid);
    ~WhyConnection();
    WhyConnection(const WhyConnection&) = delete;
    WhyConnection& operator=(const WhyConnection&) = delete;

    // False when the group map could not be read for the user.
    bool ready() const { return ready_; }
    const process_trustees_t& trustees() const { return pd_->groupmap; }

    // `path` and `target` are share-relative and already checked.
    WhyResult judge(WhyOp op, const std::string& path, const std::string& target);

private:
    // The share-relative name Samba finds for a client's `path`: each
    // component as given where it exists and the user may see it, else the
    // first entry of its folder, in the folder's order, that matches it in
    // any letter case and that the user may see. A name the user may not see
    // is absent to them, and Samba looks it up again without regard to case
    // in the folder's listing, which shows what the user may see: so a
    // client's spelling may lead to another object than the one it names.
    std::string resolve(const std::string& path);
    bool visible(const std::string& name);

    std::string share_;
    std::string user_;
    uid_t uid_;
    std::unique_ptr<ov_connection_private_data_t> pd_;
    bool ready_ = false;
};

}  // namespace orvane::tools
