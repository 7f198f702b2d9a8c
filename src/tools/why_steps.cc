// The chains of hooked calls behind each operation an operator names, run
// through the operation table as the VFS module calls them. See
// why_steps.h.
//
// The calls run with the user's effective user id, as in an SMB worker:
// the verdict allows everything to root. A call that allows hands its root
// context back, and it is given back at once; nothing is performed, and no
// post-processing function runs, so nothing on disk or in the event buffers
// changes.
#include "tools/why_steps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "common/log.h"
#include "identity/root.h"
#include "enforce/own_entries.h"
#include "orvane/lib_config.h"
#include "orvane/orvane_utils.h"
#include "orvane/processing.h"

namespace orvane::tools {
namespace {

// Uses lstat, so a symbolic link counts as present even when what it points to is gone. Any
// failure, not just a missing name, reads as absent.
bool exists(const std::string& full)
{
    struct stat st {};
    return lstat(full.c_str(), &st) == 0;
}

// Collects what the operation table needs to plan the chain. judge() calls this outside its AsUser
// scope, so the disk is seen with the process's own identity: a name the user may not see still
// counts as existing here.
operations::Facts facts_of(const std::string& share, const std::string& path, const std::string& target)
{
    // The stream part is cut off first, because the file system knows only the object; lstat on
    // the full client name would miss it.
    const operations::StreamName named = operations::split_stream(path);
    const std::string object = share + "/" + named.object;
    struct stat st {};
    operations::Facts f;
    f.exists = lstat(object.c_str(), &st) == 0;
    f.folder = f.exists && S_ISDIR(st.st_mode);
    // Without the test for an empty target the path would be the share folder itself, and every
    // operation without a target would seem to have an existing one.
    f.target_exists = !target.empty() && exists(share + "/" + target);
    // The appliance's shares keep streams as extended attributes, by
    // streams_xattr's names.
    if (f.exists && !named.stream.empty()) {
        const std::string attribute = "user.DosStream." + named.stream + ":$DATA";
        // A null buffer of size 0 asks only for the value's length. An empty stream answers 0 and
        // still counts as present, hence >= 0.
        f.stream_exists = getxattr(object.c_str(), attribute.c_str(), nullptr, 0) >= 0;
    }
    // Finds the topmost missing folder. For "a/b/c.txt" with only "a" on disk, "a" passes, then
    // "a/b" fails and is recorded. The last component has no slash after it and is never tested,
    // so a missing file in an existing folder leaves missing_folder empty.
    if (!f.exists && named.object != ".") {
        for (size_t slash = named.object.find('/'); slash != std::string::npos;
             slash = named.object.find('/', slash + 1)) {
            const std::string folder = named.object.substr(0, slash);
            if (!exists(share + "/" + folder)) {
                f.missing_folder = folder;
                break;
            }
        }
    }
    return f;
}

// The names come in readdir's order, unsorted, because resolve() takes the first match in that
// order. A folder that cannot be opened gives an empty list, and resolve() then keeps the client's
// spelling.
std::vector<std::string> entries_of(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace

std::optional<WhyOp> parse_op(const std::string& name) { return operations::parse_action(name); }

const char* op_name(WhyOp op) { return operations::action_name(op); }

WhyConnection::WhyConnection(std::string share_root, std::string user, uid_t uid)
    : share_(std::move(share_root)), user_(std::move(user)), uid_(uid), pd_(new ov_connection_private_data_t{})
{
    init_private_data(pd_.get());
    // Allocated with strdup, so the destructor must release it with free, unlike the VFS module,
    // which keeps this field in talloc memory.
    pd_->user_name_as_passed_in = strdup(user_.c_str());
    pd_->refresh_creds.euid = uid_;
    init_tlb(&pd_->vfs_table_cache);
    // The name is tested first, so the group map is never read for a connection without one.
    ready_ = pd_->user_name_as_passed_in != nullptr && reset_groupmap(pd_.get()) == 0;
}

WhyConnection::~WhyConnection()
{
    destroy_tlb(&pd_->vfs_table_cache);
    std::free(pd_->groupmap.gids);
    std::free(pd_->user_name_as_passed_in);
}

// Asks the verdict as the user, since root would be allowed everything. When the identity cannot
// be taken the name counts as invisible. The answers may stay in the connection's verdict cache,
// which judge() empties after resolving.
bool WhyConnection::visible(const std::string& name)
{
    AsUser user(uid_);
    return user && stat_verdict(pd_.get(), name.c_str(), share_.c_str(), 0) == 0;
}

// Works from the top down, each component looked up in the folder already found. With
// "Docs/plan.txt" on disk, "docs/Plan.txt" first turns "docs" into "Docs", then searches "Docs"
// for "Plan.txt" and gives "Docs/plan.txt".
std::string WhyConnection::resolve(const std::string& path)
{
    if (path == ".")
        return path;
    const operations::StreamName named = operations::split_stream(path);
    std::string found;
    size_t start = 0;
    while (start <= named.object.size()) {
        size_t end = named.object.find('/', start);
        if (end == std::string::npos)
            end = named.object.size();
        const std::string part = named.object.substr(start, end - start);
        const std::string folder = found.empty() ? share_ : share_ + "/" + found;
        const auto joined = [&](const std::string& name) { return found.empty() ? name : found + "/" + name; };
        // The client's spelling stays when nothing matches, so the name of a file still to be
        // created passes through unchanged.
        std::string chosen = part;
        if (!exists(folder + "/" + part) || !visible(joined(part))) {
            for (const std::string& entry : entries_of(folder)) {
                if (entry != part && strcasecmp_m_wrapper(entry.c_str(), part.c_str()) == 0 &&
                    visible(joined(entry))) {
                    chosen = entry;
                    break;
                }
            }
        }
        found = joined(chosen);
        start = end + 1;
    }
    // The stream suffix is cut from the client's path at the length of the original object name,
    // not of the resolved one, whose length may differ.
    return named.stream.empty() ? found : found + path.substr(named.object.size());
}

// Resolves the names, plans the chain from the facts on disk, then runs it call by call until a
// refusal decides. Only an action that every deciding call allowed is then tested for missing
// names.
WhyResult WhyConnection::judge(WhyOp op, const std::string& given_path, const std::string& given_target)
{
    WhyResult result;
    ov_connection_private_data_t* pd = pd_.get();
    result.path = resolve(given_path);
    result.target = given_target.empty() ? given_target : resolve(given_target);
    // The resolution's verdicts are not the chain's: each call of the chain
    // is asked afresh, so that its reasons are recorded with it.
    destroy_tlb(&pd->vfs_table_cache);
    init_tlb(&pd->vfs_table_cache);
    const std::string& path = result.path;
    const std::string& target = result.target;
    const std::string full = share_ + "/" + operations::split_stream(path).object;
    // The prefix is compared first, so the mark is read only for paths below "Shared/"; "Shared"
    // itself does not match.
    result.fixed_folder = path.rfind("Shared/", 0) == 0 && is_fixed_folder(full.c_str()) == FIXED_FOLDER;

    // The library's explanation-level lines, for this judgement only.
    log::set_debug_level(2);
    // The capture holds a reference to the local result, so it has to be removed before this
    // function returns; an added early return must do the same.
    log::set_capture([&result](int, std::string_view line) { result.log.emplace_back(line); });

    const operations::Facts facts = facts_of(share_, path, target);
    const bool folder = facts.folder;
    const std::vector<operations::Step> planned = operations::chain(op, path, target, facts);
    // A queue rather than the planned vector, because a refused step can replace all that is left
    // of the chain.
    std::deque<operations::Step> plan(planned.begin(), planned.end());
    result.allowed = true;
    bool walked = false;  // a folder on the way was refused: the walk ends the action refused
    while (!plan.empty()) {
        const operations::Step planned = plan.front();
        plan.pop_front();
        WhyStep step;
        step.call = operations::describe(planned);
        step.path = planned.target.empty() ? planned.path : planned.path + " -> " + planned.target;
        int rc;
        int err;
        bool became_user;
        {
            // The recorder and the user's identity last for this block only; the checks further
            // down read the disk and the map with the process's own identity again.
            enforce::ExplainRecorder recorder;
            AsUser user(uid_);
            became_user = static_cast<bool>(user);
            // Taken at once, as this is the reason if the identity change failed. errno is then
            // cleared so that an old value is not reported as the call's.
            err = errno;
            errno = 0;
            rc = became_user ? operations::run(planned, share_, pd) : -1;
            // Saved before the block ends, because giving the identity back may change errno.
            if (became_user)
                err = errno;
            step.verdicts = recorder.take();
        }
        // A repeated call is answered from the connection's verdict cache:
        // its reasons are those of the first.
        if (step.verdicts.empty())
            for (const WhyStep& earlier : result.steps)
                if (earlier.call == step.call && earlier.path == step.path && !earlier.verdicts.empty())
                    step.verdicts = earlier.verdicts;
        step.allowed = rc == 0;
        step.error = step.allowed ? 0 : err;
        if (!became_user) {
            // Not a verdict: the call never ran.
            step.checks.emplace_back("orvane-why could not take the identity of uid " + std::to_string(uid_) +
                                     " to make the call: " + std::strerror(err));
        } else if (!step.allowed) {
            bool verdict_refused = false;
            for (const enforce::Explanation& x : step.verdicts)
                verdict_refused = verdict_refused || x.verdict != OVPERMS_HAS_PERMS;
            // Reasons are looked for here only when no recorded verdict explains the refusal;
            // otherwise the verdicts speak for themselves.
            if (!verdict_refused) {
                const bool removes = op == WhyOp::del || op == WhyOp::rename;
                const bool admin = pd->groupmap.admin != 0;
                if (removes && is_deleteable(path.c_str()) == 0)
                    step.checks.emplace_back("Private and the users' own folders in it can never be deleted or "
                                             "renamed");
                if (removes && !admin && result.fixed_folder)
                    step.checks.emplace_back("the folder carries the fixed-folder mark: only an administrator may "
                                             "delete or rename it");
                // The tree search comes last, so it runs only for a folder below "Shared/" that a
                // user other than an administrator renames.
                if (op == WhyOp::rename && folder && !admin && path.rfind("Shared/", 0) == 0 &&
                    enforce::folder_tree_entries(path.c_str()) != enforce::OwnEntries::none)
                    step.checks.emplace_back("the folder, or a folder below it, has permissions of its own in the "
                                             "map: only an administrator may rename or move it");
                if (op == WhyOp::link && folder)
                    step.checks.emplace_back("a hard link is made to a file only, never to a folder");
                // The last resort, when none of the known rules applies: the text of the errno the
                // call left.
                if (step.checks.empty())
                    step.checks.emplace_back(std::string("the call refused: ") + std::strerror(step.error));
            }
        }
        // Kept apart because step is moved into the result before the last test needs it.
        const bool refused = !step.allowed;
        if (refused && became_user && planned.on_refusal != operations::OnRefusal::decides) {
            // The module goes on: the refusal is noted, not decisive; a
            // refused folder on the way ends the action after the walk.
            if (planned.on_refusal != operations::OnRefusal::walk_folders)
                step.checks.clear();
            if (planned.on_refusal == operations::OnRefusal::walk_folders) {
                const std::vector<operations::Step> walk = operations::folder_walk(planned.path);
                // The rest of the original chain is dropped: from here only the calls for the
                // folders on the way run.
                plan.assign(walk.begin(), walk.end());
                walked = true;
            }
        }
        result.steps.push_back(std::move(step));
        // A failed identity change ends the chain whatever the step's refusal rule says, as no
        // answer was obtained.
        if (refused && (!became_user || planned.on_refusal == operations::OnRefusal::decides)) {
            result.allowed = false;
            break;
        }
    }
    // Even when each call of the walk was allowed, the refusal that started it stands.
    if (walked)
        result.allowed = false;
    const std::string object = operations::split_stream(path).object;
    // A missing folder refuses any action, a create included: creating "a/b/c.txt" without "a/b"
    // reports "a/b". A missing object matters only to actions that need one. A refused action
    // reports neither, since its refusal came first.
    if (result.allowed && !facts.missing_folder.empty())
        result.missing = facts.missing_folder;
    else if (result.allowed && !facts.exists && operations::needs_object(op))
        result.missing = object;
    if (!result.missing.empty())
        result.allowed = false;
    log::set_capture({});
    return result;
}

}  // namespace orvane::tools
