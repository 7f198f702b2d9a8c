// The operations an operator names, judged by the library's own processing
// functions for one user.
//
// An SMB client's action reaches the library as a chain of hooked calls:
// Samba first takes the status of each folder on the way and of the object
// (the path lookups), then opens or creates it, and finally performs the
// operation itself. Each operation here is that chain, made of the same
// exported processing functions with the arguments the VFS module passes,
// so the answer is the one a client of that user gets. The first call that
// refuses decides; the verdicts the calls asked on the way are recorded.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enforce/explain.h"
#include "orvane/connection.h"

namespace orvane::tools {

enum class WhyOp { list, read, write, create, mkdir, del, rename, stat };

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
    std::string share_;
    std::string user_;
    uid_t uid_;
    std::unique_ptr<ov_connection_private_data_t> pd_;
    bool ready_ = false;
};

}  // namespace orvane::tools
