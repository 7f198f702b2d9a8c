// The chains of hooked calls behind each operation an operator names, run
// through the library's exported processing functions as the VFS module
// calls them. See why_steps.h.
//
// The calls run with the user's effective user id, as in an SMB worker:
// the verdict allows everything to root. A call that allows hands its root
// context back, and it is given back at once; nothing is performed, and no
// post-processing function runs, so nothing on disk or in the event buffers
// changes.
#include "tools/why_steps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/log.h"
#include "common/thread_ids.h"
#include "enforce/own_entries.h"
#include "orvane/lib_config.h"
#include "orvane/orvane_utils.h"
#include "orvane/processing.h"

namespace orvane::tools {
namespace {

// What the module passes for the SMB requests behind each operation.
constexpr uint32_t kFileOpen = 1;         // create disposition FILE_OPEN
constexpr uint32_t kFileCreate = 2;       // FILE_CREATE
constexpr uint32_t kFileOverwriteIf = 5;  // FILE_OVERWRITE_IF
constexpr uint32_t kReadData = 0x0001;
constexpr uint32_t kWriteData = 0x0002;
constexpr uint32_t kDelete = 0x00010000;

// The user's effective id for the calls of one chain.
class AsUser {
public:
    explicit AsUser(uid_t uid) { ok_ = thread_ids::set_euid(uid) == 0; }
    ~AsUser() { (void)!thread_ids::set_euid(0); }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

void give_back(ov_perm_ctx_t*& ctx)
{
    if (ctx != nullptr)
        orvane_vfs_unbecome_root(ctx);
    ctx = nullptr;
}

bool is_folder(const std::string& share, const std::string& path)
{
    struct stat st {};
    return stat((share + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<WhyOp> parse_op(const std::string& name)
{
    static const std::pair<const char*, WhyOp> names[] = {
        {"list", WhyOp::list},   {"read", WhyOp::read},     {"write", WhyOp::write},   {"create", WhyOp::create},
        {"mkdir", WhyOp::mkdir}, {"delete", WhyOp::del},    {"rename", WhyOp::rename}, {"stat", WhyOp::stat},
    };
    for (const auto& [text, op] : names)
        if (name == text)
            return op;
    return std::nullopt;
}

const char* op_name(WhyOp op)
{
    switch (op) {
    case WhyOp::list: return "list";
    case WhyOp::read: return "read";
    case WhyOp::write: return "write";
    case WhyOp::create: return "create";
    case WhyOp::mkdir: return "mkdir";
    case WhyOp::del: return "delete";
    case WhyOp::rename: return "rename";
    case WhyOp::stat: return "stat";
    }
    return "";
}

WhyConnection::WhyConnection(std::string share_root, std::string user, uid_t uid)
    : share_(std::move(share_root)), user_(std::move(user)), uid_(uid), pd_(new ov_connection_private_data_t{})
{
    init_private_data(pd_.get());
    pd_->user_name_as_passed_in = strdup(user_.c_str());
    pd_->refresh_creds.euid = uid_;
    init_tlb(&pd_->vfs_table_cache);
    ready_ = pd_->user_name_as_passed_in != nullptr && reset_groupmap(pd_.get()) == 0;
}

WhyConnection::~WhyConnection()
{
    destroy_tlb(&pd_->vfs_table_cache);
    std::free(pd_->groupmap.gids);
    std::free(pd_->user_name_as_passed_in);
}

WhyResult WhyConnection::judge(WhyOp op, const std::string& path, const std::string& target)
{
    WhyResult result;
    const char* share = share_.c_str();
    ov_connection_private_data_t* pd = pd_.get();
    const std::string full = share_ + "/" + path;
    result.fixed_folder = path.rfind("Shared/", 0) == 0 && is_fixed_folder(full.c_str()) == FIXED_FOLDER;

    // The library's explanation-level lines, for this judgement only.
    log::set_debug_level(2);
    log::set_capture([&result](int, std::string_view line) { result.log.emplace_back(line); });

    using Call = std::function<int()>;
    struct Planned {
        std::string call;
        std::string path;
        Call run;
    };
    std::vector<Planned> plan;

    auto stat_step = [&](const std::string& p) {
        plan.push_back({"stat_preprocess", p, [pd, share, p] {
                            ov_perm_ctx_t* ctx = nullptr;
                            const int rc = stat_preprocess(pd, p.c_str(), share, &ctx);
                            give_back(ctx);
                            return rc;
                        }});
    };
    // The path lookups: every folder on the way, then the object.
    auto reach = [&](const std::string& p) {
        for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
            stat_step(p.substr(0, slash));
        stat_step(p);
    };
    auto open_folder = [&](const std::string& p, int delete_access) {
        plan.push_back({"create_dir_preprocess", p, [pd, share, p, delete_access] {
                            ov_perm_ctx_t* ctx = nullptr;
                            char* fp = get_full_path(share, p.c_str());
                            const int rc = create_dir_preprocess(delete_access ? static_cast<int>(kDelete) : 0,
                                                                 p.c_str(), &fp, 0, share, pd, &ctx);
                            give_back(ctx);
                            std::free(fp);
                            return rc;
                        }});
    };
    auto open_for_delete = [&](const std::string& p) {
        plan.push_back({"open_preprocess (delete)", p, [pd, share, p] {
                            e_open_mode_t mode = OPENMODE_READ;
                            e_fsop_type_t fsop = FSOP_INVAL;
                            int created = 0;
                            struct stat st {};
                            ov_perm_ctx_t* ctx = nullptr;
                            char* fp = get_full_path(share, p.c_str());
                            const int rc = open_preprocess(share, p.c_str(), &mode, &fsop, &fp, &created, 1, pd, &st,
                                                           "", &ctx, 0);
                            give_back(ctx);
                            std::free(fp);
                            return rc;
                        }});
    };
    auto create_file = [&](const std::string& p, int write, uint32_t access, uint32_t disposition) {
        plan.push_back({"create_file_preprocess", p, [pd, share, p, write, access, disposition] {
                            ov_perm_ctx_t* ctx = nullptr;
                            int exists = 0;
                            char* fp = get_full_path(share, p.c_str());
                            const int rc = create_file_preprocess(write, &fp, p.c_str(), p.c_str(), &ctx, &exists,
                                                                  access, disposition, 0, share, pd);
                            give_back(ctx);
                            std::free(fp);
                            return rc;
                        }});
    };
    auto open_file = [&](const std::string& p, int flags) {
        plan.push_back({"open_preprocess", p, [pd, share, p, flags] {
                            e_open_mode_t mode = mode2orvanemode(flags);
                            e_fsop_type_t fsop = FSOP_INVAL;
                            int created = 0;
                            struct stat st {};
                            ov_perm_ctx_t* ctx = nullptr;
                            char* fp = get_full_path(share, p.c_str());
                            const int rc = open_preprocess(share, p.c_str(), &mode, &fsop, &fp, &created, 0, pd, &st,
                                                           "", &ctx, 0);
                            give_back(ctx);
                            std::free(fp);
                            return rc;
                        }});
    };
    auto simple = [&](const char* name, const std::string& p, std::function<int(ov_perm_ctx_t**, char**)> call) {
        plan.push_back({name, p, [call] {
                            ov_perm_ctx_t* ctx = nullptr;
                            char* fp = nullptr;
                            const int rc = call(&ctx, &fp);
                            give_back(ctx);
                            std::free(fp);
                            return rc;
                        }});
    };

    const bool folder = is_folder(share_, path);
    switch (op) {
    case WhyOp::stat:
        reach(path);
        break;
    case WhyOp::list:
        reach(path);
        open_folder(path, 0);
        plan.push_back({"fdopendir_preprocess", path, [pd, share, path] {
                            ov_perm_ctx_t* ctx = nullptr;
                            int nav = 0;
                            const int rc = fdopendir_preprocess(share, path.c_str(), 0, pd, &nav, &ctx);
                            give_back(ctx);
                            return rc;
                        }});
        break;
    case WhyOp::read:
        reach(path);
        create_file(path, 0, kReadData, kFileOpen);
        open_file(path, O_RDONLY);
        break;
    case WhyOp::write: {
        reach(path);
        const bool exists = access(full.c_str(), F_OK) == 0;
        create_file(path, 1, kReadData | kWriteData, kFileOverwriteIf);
        open_file(path, exists ? O_RDWR : O_RDWR | O_CREAT);
        break;
    }
    case WhyOp::create:
        reach(path);
        create_file(path, 1, kReadData | kWriteData, kFileCreate);
        open_file(path, O_RDWR | O_CREAT | O_EXCL);
        break;
    case WhyOp::mkdir:
        reach(path);
        plan.push_back({"create_dir_preprocess (create)", path, [pd, share, path] {
                            ov_perm_ctx_t* ctx = nullptr;
                            char* fp = get_full_path(share, path.c_str());
                            const int rc = create_dir_preprocess(0, path.c_str(), &fp, 1, share, pd, &ctx);
                            give_back(ctx);
                            std::free(fp);
                            return rc;
                        }});
        simple("mkdir_preprocess", path, [pd, share, path](ov_perm_ctx_t** ctx, char** fp) {
            return mkdir_preprocess(share, path.c_str(), fp, pd, ctx);
        });
        break;
    case WhyOp::del:
        reach(path);
        if (folder) {
            open_folder(path, 1);
            open_for_delete(path);
            simple("rmdir_preprocess", path, [pd, share, path](ov_perm_ctx_t** ctx, char** fp) {
                return rmdir_preprocess(fp, share, path.c_str(), pd, ctx);
            });
        } else {
            create_file(path, 0, kDelete, kFileOpen);
            simple("unlink_preprocess", path, [pd, share, path](ov_perm_ctx_t** ctx, char** fp) {
                return unlink_preprocess(share, path.c_str(), fp, pd, ctx);
            });
        }
        break;
    case WhyOp::rename:
        reach(path);
        if (folder) {
            open_folder(path, 1);
            open_for_delete(path);
        } else {
            create_file(path, 0, kDelete, kFileOpen);
        }
        reach(target);
        plan.push_back({"rename_preprocess", path + " -> " + target, [pd, share, path, target] {
                            ov_perm_ctx_t* ctx = nullptr;
                            int isdir = 0, nav = 0;
                            char* old_fp = nullptr;
                            char* new_fp = nullptr;
                            const int rc = rename_preprocess(path.c_str(), target.c_str(), share, &ctx, &isdir, pd,
                                                             &nav, &old_fp, &new_fp);
                            give_back(ctx);
                            std::free(old_fp);
                            std::free(new_fp);
                            return rc;
                        }});
        break;
    }

    result.allowed = true;
    for (Planned& planned : plan) {
        WhyStep step;
        step.call = planned.call;
        step.path = planned.path;
        int rc;
        int err;
        bool became_user;
        {
            enforce::ExplainRecorder recorder;
            AsUser user(uid_);
            became_user = user.ok();
            err = errno;
            errno = 0;
            rc = became_user ? planned.run() : -1;
            if (became_user)
                err = errno;
            step.verdicts = recorder.take();
        }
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
            if (!verdict_refused) {
                const bool removes = op == WhyOp::del || op == WhyOp::rename;
                const bool admin = pd->groupmap.admin != 0;
                if (removes && is_deleteable(path.c_str()) == 0)
                    step.checks.emplace_back("Private and the users' own folders in it can never be deleted or "
                                             "renamed");
                if (removes && !admin && result.fixed_folder)
                    step.checks.emplace_back("the folder carries the fixed-folder mark: only an administrator may "
                                             "delete or rename it");
                if (op == WhyOp::rename && folder && !admin && path.rfind("Shared/", 0) == 0 &&
                    enforce::folder_tree_entries(path.c_str()) != enforce::OwnEntries::none)
                    step.checks.emplace_back("the folder, or a folder below it, has permissions of its own in the "
                                             "map: only an administrator may rename or move it");
                if (step.checks.empty())
                    step.checks.emplace_back(std::string("the call refused: ") + std::strerror(step.error));
            }
        }
        result.steps.push_back(std::move(step));
        if (!result.steps.back().allowed) {
            result.allowed = false;
            break;
        }
    }
    log::set_capture({});
    return result;
}

}  // namespace orvane::tools
