// The path verdict: may the caller perform one operation on one path of the
// share? It combines the share's fixed layout (the root, Shared, Private),
// the caller's trustee set, the permission map's ACLs and the access rule
// table, and it is the only entry into enforcement.
//
// The walk follows a fixed order of steps; the first step that reaches a
// verdict ends it. A denial from the layout rules or the table is overturned
// for the housekeeping names of desktop clients (and a safe-save name only
// as the last component of the path). Every exit releases what
// the walk took: the guards below free strings, switch back from
// root, and log the verdict.
//
// Joined paths (share root, "/", path) longer than 4096 bytes are refused,
// never cut: a cut path could name another object.
//
// When a tool records explanations (enforce/explain.h), the walk also notes
// each rule it applies, the ACL entries it used and the row of the table in
// a record of the call; otherwise `x_` is null and each note is one test.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/path_text.h"
#include "identity/root.h"
#include "identity/thread_ids.h"
#include "enforce/decision.h"
#include "enforce/explain.h"
#include "enforce/indications.h"
#include "enforce/rule_table.h"
#include "orvane/enforce.h"
#include "orvane/orvane_utils.h"
#include "orvane/perm_utils.h"
#include "permmap/image.h"
#include "permmap/path_parts.h"
#include "snapshot/snapshot.h"

namespace orvane::enforce {
namespace {

constexpr size_t kPathBuffer = 4096;
constexpr uint32_t kNavigate = ORVANE_PERM_MASK_NAVIGATE;
constexpr uint32_t kViewerOnly = ORVANE_PERM_MASK_VIEWER_ONLY;

uint32_t g_admins_gid = 0;
uint32_t g_powerusers_gid = 0;

const char* const SPECIAL_FOLDER_FILE_PATHS[] = {
    ".TemporaryItems", ".DS_Store", "._.DS_Store", "._.TemporaryItems", ".Trash", "Shared/.DS_Store",
    "Private/.DS_Store",
};
const char* const WILD_CARD_SEARCHES[] = {".sb-"};

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

struct AclOwner {
    void operator()(orvane_acl_t* acl) const
    {
        free_ACL(acl);
        std::free(acl);
    }
};
using Acl = std::unique_ptr<orvane_acl_t, AclOwner>;

// Where a path leads in a map: the deepest folder of the map on it, whether
// the path names that very folder (the lookup answered SHM_MEMBE_OK), and
// the ACL that rules the path: the folder's, inherited when the path runs
// past it or when the folder has no entries of its own.
struct Found {
    uint32_t folder = 0;
    bool exact = false;
    permmap::RulingAcl acl;
};

// The parent's ACL of the thread's last verdict, kept for the next: the
// entries of a listing, judged one after another, share their parent, whose
// ACL would otherwise be looked up in the map for each. It holds only under
// the map it was read from (the snapshot's map and the generation it was
// attached in), which stays attached while that generation is in force.
struct ParentAcl {
    const void* map = nullptr;
    uint64_t map_generation = 0;
    std::string path;
    Found found;
    bool held = false;

    const Found* find(const void* in, uint64_t generation, const char* parent) const
    {
        return held && map == in && map_generation == generation && path == parent ? &found : nullptr;
    }
};
thread_local ParentAcl t_parent_acl;

// The status of a path as root sees it, by the one rule (as the user, then
// as root): folders on the way can be searched by anyone more often than
// not, so most verdicts cost no identity switch.
int status_as_root(const char* path, struct stat* st) noexcept
{
    return as_user_then_root<Root>([&] { return stat(path, st); });
}

// Case-insensitive comparison of whole texts (n < 0) or their first n bytes,
// deferring non-ASCII letters to Samba's comparison.
bool paths_match(const char* a, const char* b, long n)
{
    const long limit = n < 0 ? static_cast<long>(std::max(std::strlen(a), std::strlen(b))) + 1 : n;
    int res = orvane_strncasecmp(a, b, static_cast<int>(std::min(limit, static_cast<long>(INT_MAX))));
    if (res == 2)
        res = n < 0 ? strcasecmp_m_wrapper(a, b) : strncasecmp_m_wrapper(a, b, static_cast<size_t>(n));
    if (res != 0)
        OV_LOG(10, "Paths do not match");
    return res == 0;
}

bool _paths_match(const char* a, const char* b) { return paths_match(a, b, -1); }
bool _paths_match_len(const char* a, const char* b, size_t n) { return paths_match(a, b, static_cast<long>(n)); }

bool is_special_folder_file(const char* path)
{
    const size_t len = std::strlen(path);
    for (const char* prefix : SPECIAL_FOLDER_FILE_PATHS) {
        const size_t plen = std::strlen(prefix);
        if (plen <= len && orvane_strncasecmp(path, prefix, static_cast<int>(plen)) == 0)
            return true;
    }
    // Safe-save names mark a file by its own name: a folder so named opens
    // nothing below it.
    const char* slash = std::strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    for (const char* part : WILD_CARD_SEARCHES)
        if (std::strstr(last, part) != nullptr)
            return true;
    return false;
}

// The name in `dir` that matches `name` without regard to case, the first
// in the folder's order as Samba's own resolution takes it; empty when none
// does. Read as root: only a name is looked for.
std::string name_on_disk(const std::string& dir, const std::string& name)
{
    Root root;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return {};
    std::string found;
    while (const dirent* e = readdir(d)) {
        const bool dot = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
        if (!dot && paths_match(e->d_name, name.c_str(), -1)) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// "root/path" when it fits the buffer size; empty otherwise.
std::string join(const char* root, const char* path)
{
    std::string joined = std::string(root) + "/" + path;
    if (joined.size() >= kPathBuffer) {
        OV_ERROR("ENFORCE_PERMS path '%s/%s' is longer than %zu bytes, refused", root, path, kPathBuffer - 1);
        return {};
    }
    return joined;
}

const char* trustee_label(e_ace_type_t t)
{
    switch (t) {
    case ACE_TYPE_USER: return "USER";
    case ACE_TYPE_GROUP: return "GROUP";
    case ACE_TYPE_ALL: return "ALL";
    default: return "";
    }
}

const char* mask_label(uint32_t m)
{
    if (m == 0)
        return "NOPERM";
    if ((m & 0x07u) == 0x07u)
        return "RDWRDEL";
    if ((m & 0x03u) == 0x03u)
        return "RDWR";
    if (m & 0x01u)
        return "RDONLY";
    if (m & 0x10u)
        return "VIEWER ONLY";
    if (m & 0x08u)
        return "NAVIGATE";
    return "";
}

void _d_print_acl(const orvane_acl_t* acl)
{
    if (acl == nullptr)
        return;
    OV_LOG(10, "ACL %p:", static_cast<const void*>(acl));
    OV_LOG(10, "ACL version: %u", acl->version);
    OV_LOG(10, "ACL number of aces: %u", acl->num_aces);
    OV_LOG(10, "ACL ACE List: %p\n", static_cast<const void*>(acl->ace_list_head.first_elem));
    for (auto* e = reinterpret_cast<const orvane_ace_t*>(acl->ace_list_head.first_elem); e != nullptr;
         e = reinterpret_cast<const orvane_ace_t*>(e->ace_list.next_elem)) {
        OV_LOG(10, "ACE %p:", static_cast<const void*>(e));
        OV_LOG(10, "ACE version: %u", e->version);
        OV_LOG(10, "ACE trustee_type: %s", trustee_label(e->trustee_type));
        if (e->trustee_type == ACE_TYPE_GROUP)
            OV_LOG(10, "ACE gid: %u", static_cast<unsigned>(e->trustee.gid));
        else
            OV_LOG(10, "ACE uid: %u", static_cast<unsigned>(e->trustee.uid));
        OV_LOG(10, "ACE perm mask: %s", mask_label(e->perm_mask));
        OV_LOG(10, "ACE Type: %s", e->ace_type == ORVANE_ACE_INHERITED ? "Inherited" : "Explicit");
        OV_LOG(10, "ACE Container ACL %p:", static_cast<const void*>(e->acl));
        OV_LOG(10, "ACE next %p:\n", static_cast<const void*>(e->ace_list.next_elem));
    }
}

// The entries of a ruling ACL as the verdict reads them, in place: in the
// order its expanded list has always given them (the last stored first),
// every one inherited when the ACL is.
struct AclEntry {
    bool group;
    uint32_t id;
    uint32_t mask;
    bool inherited;
};

uint32_t entry_count(const permmap::RulingAcl* acl)
{
    return acl != nullptr && acl->acl != nullptr ? acl->acl->num_aces : 0;
}

AclEntry entry_at(const permmap::RulingAcl& acl, uint32_t k)
{
    const beace_t& stored = acl.acl->aces[acl.acl->num_aces - 1 - k];
    return {stored.idtype == IDTYPE_GID, stored.id, stored.perm_mask, acl.inherited};
}

// An inherited entry that only lets one navigate does not count.
bool usable(const AclEntry& e) { return !(e.inherited && (e.mask & kNavigate)); }

// The position of the first usable user entry for `euid`, or the count.
uint32_t user_entry(const permmap::RulingAcl* acl, uid_t euid)
{
    const uint32_t count = entry_count(acl);
    for (uint32_t k = 0; k < count; ++k) {
        const AclEntry e = entry_at(*acl, k);
        if (!e.group && e.id == euid && usable(e))
            return k;
    }
    return count;
}

bool member_of(const process_trustees_t& pts, uint32_t gid)
{
    bool member = gid == pts.egid;
    for (int i = 0; !member && i < pts.num_sup_gids; ++i)
        member = pts.gids[i] == gid;
    return member;
}

// The caller's mask from an ACL: the first usable user entry for euid,
// completed by every usable group entry when that grants nothing or only
// navigation.
uint32_t mask_from(const permmap::RulingAcl* acl, const process_trustees_t& pts, const char* user_line,
                   const char* group_line)
{
    const uint32_t count = entry_count(acl);
    uint32_t mask = 0;
    const uint32_t user = user_entry(acl, pts.euid);
    if (user < count) {
        mask = entry_at(*acl, user).mask;
        OV_LOG(2, user_line, mask);
        if (mask != 0 && !(mask & kNavigate))
            return mask;
    }
    for (uint32_t k = 0; k < count; ++k) {
        const AclEntry e = entry_at(*acl, k);
        if (!e.group)
            continue;
        OV_LOG(2, "%s", e.inherited ? "ACE is INHERITED" : "ACE is NOT INHERITED");
        if (!usable(e))
            continue;
        if (member_of(pts, e.id)) {
            mask |= e.mask;
            OV_LOG(2, group_line, mask);
        }
    }
    return mask;
}

// The entries of an ACL as mask_from used them, for an explanation.
void record_acl(ExplainedAcl& out, const char* path, const permmap::RulingAcl* acl, const process_trustees_t& pts,
                uint32_t mask)
{
    out.read = true;
    out.path = path;
    out.mask = mask;
    const uint32_t count = entry_count(acl);
    const uint32_t user = user_entry(acl, pts.euid);
    const uint32_t user_mask = user < count ? entry_at(*acl, user).mask : 0;
    const bool groups_count = user == count || user_mask == 0 || (user_mask & kNavigate) != 0;
    for (uint32_t k = 0; k < count; ++k) {
        const AclEntry e = entry_at(*acl, k);
        ExplainedEntry entry;
        entry.group = e.group;
        entry.id = e.id;
        entry.mask = e.mask;
        entry.inherited = e.inherited;
        entry.usable = usable(e);
        if (k == user)
            entry.counted = true;
        else if (entry.group && entry.usable && groups_count)
            entry.counted = member_of(pts, e.id);
        out.entries.push_back(entry);
    }
}

// The ACL of a ruling ACL expanded as get_orvane_acl gives it, traced at
// level 10.
void trace_acl(const char* what, const char* path, const permmap::RulingAcl* acl)
{
    if (!log::enabled(10))
        return;
    OV_LOG(10, "ACL of %s'%s'", what, path);
    if (acl == nullptr || acl->acl == nullptr)
        return;
    orvane_acl_t* expanded = nullptr;
    if (membuf_2_ACL(acl->acl, ORVANE_ACL_VERSION, acl->inherited ? ORVANE_ACE_INHERITED : ORVANE_ACE_EXPLICIT,
                     &expanded) != SHM_MEMBE_OK)
        return;
    Acl owned(expanded);
    _d_print_acl(owned.get());
}

// Finds `path` in `map`. Given where its parent (the text parent_of gives)
// leads, and that the parent is a folder of the map itself, only the last
// component is looked for, below that folder: the walk from the root would
// come to the same folder first.
e_membe_shm_err find_path(const void* perm_map, const char* path, Found& out, const Found* parent = nullptr)
{
    out = Found{};
    if (perm_map == nullptr) {
        OV_ERROR("ENFORCE_PERMS Null membuf");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (path == nullptr) {
        OV_ERROR("ENFORCE_PERMS Null path");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (path[0] == '\0') {
        OV_ERROR("ENFORCE_PERMS Empty path");
        return SHM_MEMBE_ERR_BADARGS;
    }
    e_membe_shm_err ret;
    if (parent != nullptr && parent->exact) {
        const std::string_view above = parent_of(path);
        const char* last = path + above.size();
        while (*last == '/')
            ++last;  // a root component would be looked for among the children
        const permmap::PathParts parts(last, std::strlen(last));
        if (parts.array() == nullptr)
            return SHM_MEMBE_ERR_NOMEM;  // splitting fails only when memory runs out
        ret = permmap::find_fselem_below(perm_map, parent->folder, *parts.array(), &out.folder);
    } else {
        const permmap::PathParts parts(path, std::strlen(path));
        if (parts.array() == nullptr)
            return SHM_MEMBE_ERR_NOMEM;
        ret = find_fselem_fromname(perm_map, parts.array(), &out.folder);
    }
    const bool remapped = ret == SHM_MEMBE_OK_NAMEREMAPPED;
    if (remapped) {
        OV_LOG(10, "setting inherited as ret is SHM_MEMBE_OK_NAMEREMAPPED");
    } else if (ret != SHM_MEMBE_OK) {
        OV_ERROR("ENFORCE_PERMS Cannot find path in permission map %d", static_cast<int>(ret));
        return ret;
    }
    out.exact = !remapped;
    ret = permmap::ruling_acl(perm_map, out.folder, out.acl);
    if (ret != SHM_MEMBE_OK) {
        OV_ERROR("ENFORCE_PERMS Cannot get Orvane ACL %d", static_cast<int>(ret));
        return ret;
    }
    if (remapped) {
        OV_LOG(10, "Setting INHERITED flag %s(%d)", __func__, __LINE__);
        out.acl.inherited = true;
    }
    return SHM_MEMBE_OK;
}

// What a verdict has decided, and whether a denial may be overturned for a
// housekeeping name.
struct Outcome {
    e_vfs_enforce_perms_t verdict;
    bool overturnable = false;
    bool from_table = false;
    uint32_t table_self_mask = 0;
};

// The share root normalised: a worker serves one share root, so the last
// answer of this thread is kept, the root is normalised once, and verdicts
// read the kept text in place.
const std::string* normalised_root(const char* share_root)
{
    thread_local std::string given, answer;
    if (!answer.empty() && given == share_root)
        return &answer;
    Text normalised(normalize_path(share_root));
    if (!normalised)
        return nullptr;
    given = share_root;
    answer = normalised.get();
    return &answer;
}

class Verdict {
public:
    Verdict(const Request& r, Explanation* x)
        : share_root_(r.share_root),
          in_path_(r.path),
          path_normalised_(r.path_normalised),
          op_(r.op),
          in_pts_(r.trustees),
          force_type_(r.known_kind),
          x_(x)
    {
    }
    // It points into itself (the parent's text), so it stays where it is.
    Verdict(const Verdict&) = delete;
    Verdict& operator=(const Verdict&) = delete;

    Outcome run();
    const char* normalized_path() const { return path_; }

private:
    Outcome table(e_file_type_t type, uint32_t self, uint32_t parent, const char* why)
    {
        if (why != nullptr)
            OV_LOG(10, "%s", why);
        OV_LOG(10, "Calling enforce_orvane_permissions with op: %d, perm mask: %o, parent perm mask: %o",
               static_cast<int>(op_), self, parent);
        const e_vfs_enforce_perms_t verdict = enforce_orvane_permissions(op_, type, self, parent);
        if (x_ != nullptr) {
            x_->table = true;
            x_->table_object_mask = self;
            x_->table_parent_mask = parent;
            RuleText text = describe_rule(op_, type, verdict == OVPERMS_HAS_PERMS);
            x_->table_test = std::move(text.test);
            x_->table_line = std::move(text.answer);
        }
        return {verdict, true, true, self};
    }
    // Notes a rule of the walk in the explanation, when one is recorded.
    void note(const char* rule)
    {
        if (x_ != nullptr)
            x_->rules.emplace_back(rule);
    }
    static Outcome deny(bool overturnable) { return {OVPERMS_NO_PERM, overturnable}; }
    static Outcome error(e_vfs_enforce_perms_t code) { return {code}; }

    bool object_kind(e_file_type_t& type, Outcome& failure);
    bool trustees(Outcome& failure);
    Outcome private_area(e_file_type_t type, const process_trustees_t& pts);
    Outcome shared_and_root(e_file_type_t type, const process_trustees_t& pts);

    const char* share_root_;
    const char* in_path_;
    bool path_normalised_;
    e_fsop_type_t op_;
    process_trustees_t* in_pts_;
    int force_type_;
    Explanation* x_;

    const char* path_ = nullptr;  // normalised: the caller's text, owned_path_ or "."
    Text owned_path_;
    const std::string* root_ = nullptr;  // this thread's normalised share root
    // The parent's text: in the buffer when it fits, as every parent of a
    // path Samba passes does, else on the heap.
    const char* parent_ = "";
    char parent_text_[kPathBuffer];
    std::string long_parent_;
    process_trustees_t own_{};
    std::vector<gid_t> own_gids_;
    process_trustees_t* pts_ = nullptr;
};

bool Verdict::object_kind(e_file_type_t& type, Outcome& failure)
{
    if (force_type_ != 0) {
        type = static_cast<e_file_type_t>(force_type_);
        if (x_ != nullptr)
            x_->kind = type;
        return true;
    }
    const std::string full = join(root_->c_str(), path_);
    if (full.empty()) {
        failure = error(OVPERMS_INVALID_ARGS);
        return false;
    }
    OV_LOG(10, "stat full path '%s' to determine whether file/folder", full.c_str());
    struct stat st {};
    const int rc = status_as_root(full.c_str(), &st);
    const int err = errno;
    if (rc != 0) {
        if (err == ENOENT || err == ESRCH || err == ENOTDIR) {
            OV_LOG(10, "stat(%s) returned %d, does not exist", full.c_str(), rc);
            type = FSTYPE_DOES_NOT_EXIST;
            if (x_ != nullptr)
                x_->kind = type;
            return true;
        }
        OV_ERROR("ENFORCE_PERMS stat(%s) failed, code=%d (%s)", full.c_str(), err, std::strerror(err));
        note("the object's status could not be taken");
        failure = error(OVPERMS_SYSTEM_ERR);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        OV_LOG(10, "path '%s' is a folder", full.c_str());
        type = FSTYPE_FOLDER;
    } else {
        OV_LOG(10, "path '%s' is NOT a folder", full.c_str());
        type = FSTYPE_FILE;
    }
    if (x_ != nullptr)
        x_->kind = type;
    return true;
}

bool Verdict::trustees(Outcome& failure)
{
    if (in_pts_ != nullptr) {
        OV_LOG(10, "input trustees set, using them");
        if (in_pts_->num_sup_gids < 0 || (in_pts_->num_sup_gids > 0 && in_pts_->gids == nullptr)) {
            OV_ERROR("ENFORCE_PERMS Invalid argument pts->num_sup_gids %d pts->gids %p", in_pts_->num_sup_gids,
                     static_cast<void*>(in_pts_->gids));
            failure = error(OVPERMS_INVALID_ARGS);
            return false;
        }
        in_pts_->is_global_map_in_use = 1;
        if (log::enabled(2)) {
            OV_LOG(2, "Number of supplementary gids = %d", in_pts_->num_sup_gids);
            std::string ids = "GIDs: ";
            for (int i = 0; i < in_pts_->num_sup_gids; ++i)
                ids += std::to_string(in_pts_->gids[i]) + " ";
            OV_LOG(2, "%s\n", ids.c_str());
        }
        pts_ = in_pts_;
        return true;
    }
    OV_LOG(10, "Malloc'ing trustees struct");
    own_.euid = orvane::thread_ids::effective_uid();
    own_.egid = getegid();
    const int count = getgroups(0, nullptr);
    if (count < 0) {
        OV_ERROR("ENFORCE_PERMS getgroups call failed");
        failure = error(OVPERMS_SYSTEM_ERR);
        return false;
    }
    own_gids_.resize(static_cast<size_t>(count));
    if (count > 0 && getgroups(count, own_gids_.data()) < 0) {
        OV_ERROR("ENFORCE_PERMS Cannot get user's group list%s", std::strerror(errno));
        failure = error(OVPERMS_SYSTEM_ERR);
        return false;
    }
    own_.num_sup_gids = count;
    own_.gids = own_gids_.data();
    pts_ = &own_;
    return true;
}

Outcome Verdict::private_area(e_file_type_t type, const process_trustees_t& pts)
{
    const bool own_folder_level = _paths_match(parent_, "private");
    if (own_folder_level) {
        if (type == FSTYPE_FILE || op_ == FSOP_CREATE) {
            OV_LOG(10, "ENFORCE_PERMS disallow file operations in Private");
            note("Private holds only the users' own folders: no files and no creates directly in Private");
            return deny(true);
        }
        if (pts.admin) {
            note("a user's folder in Private, for an administrator: the table with Read on it and on Private");
            return table(type, 0x01, 0x01, "admin, enforce for R/R");
        }
    }

    // The user's own subfolder: the first two components.
    const char* p = path_;
    const char* second = std::strchr(p, '/');
    const char* end = second != nullptr ? std::strchr(second + 1, '/') : nullptr;
    const std::string subfolder(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
    const std::string full = join(root_->c_str(), subfolder.c_str());
    if (full.empty())
        return error(OVPERMS_INVALID_ARGS);
    OV_LOG(10, "Built full private path: '%s'", full.c_str());
    struct stat st {};
    int rc = status_as_root(full.c_str(), &st);
    int err = errno;
    if (rc != 0 && err == ENOENT) {
        // The client spelt Private or the user's name in another case: the
        // folder on disk decides (Samba resolves the name to it the same
        // way, and the owner must not be refused for a spelling).
        const size_t slash = subfolder.find('/');
        const std::string area = name_on_disk(*root_, subfolder.substr(0, slash));
        const std::string user = !area.empty() && slash != std::string::npos
                                     ? name_on_disk(*root_ + "/" + area, subfolder.substr(slash + 1))
                                     : std::string();
        if (!user.empty()) {
            const std::string on_disk = join(root_->c_str(), (area + "/" + user).c_str());
            OV_LOG(10, "Private subdir '%s' is '%s' on disk", full.c_str(), on_disk.c_str());
            rc = on_disk.empty() ? -1 : status_as_root(on_disk.c_str(), &st);
            err = on_disk.empty() ? ENOENT : errno;
        }
    }
    if (rc != 0) {
        if (err == ENOENT) {
            OV_LOG(10, "Private subdir '%s' does not exist", full.c_str());
            note("the user's folder in Private that the path is under does not exist on disk");
            return deny(true);
        }
        OV_ERROR("ENFORCE_PERMS stat(%s) failed: %s", full.c_str(), std::strerror(err));
        note("the status of the user's folder in Private could not be taken");
        return error(OVPERMS_SYSTEM_ERR);
    }
    if (pts.admin) {
        note("inside a user's folder in Private, for an administrator: the table with Read/Write/Delete on both");
        return table(type, 0x07, 0x07, "admin, enforce for RWD/RWD");
    }
    if (st.st_uid != pts.euid) {
        OV_LOG(10, "ENFORCE_PERMS UID %d does not match %d for path %s in /Private", static_cast<int>(pts.euid),
               static_cast<int>(st.st_uid), full.c_str());
        note("the folder in Private belongs to another user: only its owner and administrators may use it");
        return deny(true);
    }
    if (own_folder_level) {
        note("the user's own folder in Private: the table with Read on it and on Private");
        return table(type, 0x01, 0x01, "parent is /Private, enforce for R/R");
    }
    note("inside the user's own folder in Private: everything is allowed to its owner");
    return {OVPERMS_HAS_PERMS};
}

Outcome Verdict::shared_and_root(e_file_type_t type, const process_trustees_t& pts)
{
    // The operation's snapshot names the map: a verdict of the operation
    // is made under the same map as every other. It is read as the caller:
    // only attaching a new map needs root, and taking the snapshot takes
    // it then.
    // The ACLs are read in place: the map stays attached at least until
    // the thread's next snapshot is read, after this verdict.
    const void* map;
    permmap::RulingAcl acl;  // a folder's own
    const permmap::RulingAcl* parent_acl = nullptr;
    {
        const snapshot::Snapshot& rules = snapshot::current();
        map = rules.map;
        if (map == nullptr) {
            OV_ERROR("ENFORCE_PERMS Cannot access the permission map");
            note("no permission map is in force: everything outside Private is refused");
            return error(OVPERMS_ACLBUF_ERR);
        }
        ParentAcl& cached = t_parent_acl;  // one address lookup for the thread-local
        const Found* parent_found = cached.find(map, rules.generation.map, parent_);
        if (parent_found == nullptr) {
            cached.held = false;
            if (find_path(map, parent_, cached.found) != SHM_MEMBE_OK) {
                OV_ERROR("ENFORCE_PERMS Cannot read parent orvane ACL");
                note("the parent's ACL could not be read from the permission map");
                return error(OVPERMS_ACLBUF_ERR);
            }
            cached.map = map;
            cached.map_generation = rules.generation.map;
            cached.path = parent_;
            cached.held = true;
            parent_found = &cached.found;
        }
        parent_acl = &parent_found->acl;
        if (type == FSTYPE_FOLDER) {
            Found self_found;
            if (find_path(map, path_, self_found, parent_found) != SHM_MEMBE_OK) {
                OV_ERROR("ENFORCE_PERMS Cannot read orvane ACL");
                note("the path's ACL could not be read from the permission map");
                return error(OVPERMS_ACLBUF_ERR);
            }
            acl = self_found.acl;
        }
    }
    trace_acl("path ", path_, type == FSTYPE_FOLDER ? &acl : nullptr);
    trace_acl("parent ", parent_, parent_acl);

    uint32_t self = 0;
    if (type == FSTYPE_DOES_NOT_EXIST) {
        OV_LOG(10, "Setting permissions to RWD for non-existent path");
        self = ORVANE_PERM_MASK_RDWRDEL;
    } else if (type == FSTYPE_FOLDER) {
        self = mask_from(&acl, pts, "User is found, perm is: %o", "Group is found, perm is now: %o");
    }
    const uint32_t parent =
        mask_from(parent_acl, pts, "Parent User is found, perm is: %o", "Parent Group is found, perm is now: %o");
    if (x_ != nullptr) {
        if (type == FSTYPE_FOLDER)
            record_acl(x_->object_acl, path_, &acl, pts, self);
        else
            x_->object_acl.mask = self;
        record_acl(x_->parent_acl, parent_, parent_acl, pts, parent);
        if (type == FSTYPE_DOES_NOT_EXIST)
            note("the object does not exist yet: its own mask counts as Read/Write/Delete");
        else if (type == FSTYPE_FILE)
            note("a file has no ACL of its own: its own mask is empty and its parent's decides");
    }

    OV_LOG(10, "checking for Shared/");
    const char* p = path_;
    if (_paths_match_len(p, "shared/", 7)) {
        if (_paths_match(parent_, "shared")) {
            if (type == FSTYPE_FILE || op_ == FSOP_CREATE) {
                OV_LOG(2, "ENFORCE_PERMS Deny, no files allowed in Shared, type: %d, op: %d", static_cast<int>(type),
                       static_cast<int>(op_));
                note("Shared holds only top folders: no files and no creates directly in Shared");
                return deny(true);
            }
            if (pts.admin) {
                note("a top folder of Shared, for an administrator: the table with Read/Write/Delete on both");
                return table(type, 0x07, 0x07, nullptr);
            }
            note("a top folder of Shared: the table with the folder's mask and Navigate on Shared");
            return table(type, self, kNavigate, nullptr);
        }
        if (pts.admin) {
            note("below a top folder of Shared, for an administrator: the table with Read/Write/Delete on both");
            return table(type, 0x07, 0x07, nullptr);
        }
        note("below a top folder of Shared: the table with the masks of the object and of its parent");
        return table(type, self, parent, nullptr);
    }
    OV_LOG(10, "path is neither in /Shared nor /Private");
    if (parent_[0] == '\0' || std::strcmp(parent_, "/") == 0) {
        OV_LOG(10, "path parent is the orvane root");
        if (type == FSTYPE_FILE || op_ == FSOP_CREATE) {
            OV_LOG(2, "Deny due to file or file operation in Orvane root, type: %d, op: %d", static_cast<int>(type),
                   static_cast<int>(op_));
            note("the share root holds only Shared and Private: no files and no creates in the root");
            return deny(true);
        }
        if (_paths_match(p, "private") || _paths_match(p, "shared") || _paths_match(p, ".")) {
            note("Shared, Private and the root itself: the table with Read on the object and its parent");
            if (_paths_match(p, "private"))
                return table(type, 0x01, 0x01, "admin and power users have R/R permission for /Private");
            if (_paths_match(p, "shared"))
                return table(type, 0x01, 0x01, "everyone has R/R permission for /Shared");
            return table(type, 0x01, 0x01, "everyone has R/R permission for '.'");
        }
        OV_LOG(2, "Invalid Orvane path '%s' under root", p);
        note("the share root holds only Shared and Private: no other name is valid there");
        return deny(true);
    }
    OV_LOG(2, "Invalid Orvane path '%s'", p);
    note("the path is in neither Shared nor Private");
    return deny(true);
}

Outcome Verdict::run()
{
    if (orvane::thread_ids::effective_uid() == 0) {
        OV_LOG(10, "Running as root, allow operation");
        note("the caller runs as root: everything is allowed");
        return {OVPERMS_HAS_PERMS};
    }

    errno = 0;
    if (path_normalised_) {
        path_ = in_path_;
    } else {
        owned_path_.reset(normalize_path(in_path_));
        path_ = owned_path_.get();
    }
    if (path_ == nullptr) {
        if (errno == ENOENT) {
            note("the path climbs above the share root");
            return deny(false);
        }
        OV_ERROR("ENFORCE_PERMS path normalization failed %s: %s", in_path_, std::strerror(errno));
        return error(OVPERMS_MALLOC_ERR);
    }
    if (path_[0] == '\0')
        path_ = ".";
    OV_LOG(10, "%s normalized to %s, change '' to '.' if needed", in_path_, path_);
    if (x_ != nullptr)
        x_->path = path_;

    root_ = normalised_root(share_root_);
    if (root_ == nullptr) {
        OV_ERROR("ENFORCE_PERMS normalize(%s) failed for root: %s", share_root_, std::strerror(errno));
        return error(OVPERMS_SYSTEM_ERR);
    }
    if (std::strcmp(path_, root_->c_str()) == 0) {
        OV_LOG(10, "ENFORCE_PERMS Orvane path matches root (%s), return HAS_PERMS", root_->c_str());
        note("the path is the share root's own absolute path");
        return {OVPERMS_HAS_PERMS};
    }

    e_file_type_t type = FSTYPE_INVAL;
    Outcome failure{OVPERMS_SYSTEM_ERR};
    if (!object_kind(type, failure))
        return failure;

    const char* p = path_;
    const size_t len = std::strlen(p);
    if ((op_ == FSOP_STAT || op_ == FSOP_LSTAT) &&
        (std::strcmp(p, "*") == 0 || (len >= 2 && std::strcmp(p + len - 2, "/*") == 0))) {
        OV_LOG(2, "Allow for stat of * component: %s", p);
        note("a status query of a \"*\" search name is always allowed");
        return {OVPERMS_HAS_PERMS};
    }
    if (op_ == FSOP_OPEN_READ && type == FSTYPE_FOLDER) {
        OV_LOG(10, "OPEN_READ on a folder, returning HAS_PERMS");
        note("opening a folder for reading is always allowed");
        return {OVPERMS_HAS_PERMS};
    }

    if (!trustees(failure))
        return failure;
    process_trustees_t& pts = *pts_;
    OV_LOG(10, "Setting admin indication for euid: %d, egid: %d", static_cast<int>(pts.euid), static_cast<int>(pts.egid));
    set_indications(pts);
    OV_LOG(10, "Setting power user indication");
    OV_LOG(10, "%s: admin=%d power_user=%d", __func__, pts.admin, pts.poweruser);
    if (x_ != nullptr) {
        x_->trustees = true;
        x_->euid = pts.euid;
        x_->egid = pts.egid;
        x_->gids.assign(pts.gids, pts.gids + pts.num_sup_gids);
        x_->admin = pts.admin != 0;
        x_->poweruser = pts.poweruser != 0;
    }
    OV_LOG(10, "check for standard user");
    if (!pts.admin && !pts.poweruser) {
        OV_ERROR("ENFORCE_PERMS standard users always have no permission");
        note("a standard user (in neither the administrators' nor the power users' group) has no permission");
        return deny(true);
    }

    std::string_view parent = parent_of(p);
    if (parent.empty())
        parent = "/";
    if (parent.size() < sizeof parent_text_) {
        std::memcpy(parent_text_, parent.data(), parent.size());
        parent_text_[parent.size()] = '\0';
        parent_ = parent_text_;
    } else {
        long_parent_.assign(parent);
        parent_ = long_parent_.c_str();
    }
    OV_LOG(10, "Real parent '%s' of real path '%s'", parent_, p);
    if (x_ != nullptr)
        x_->parent = parent_;

    if (_paths_match_len(p, "private/", 8))
        return private_area(type, pts);
    return shared_and_root(type, pts);
}

}  // namespace

void set_indications(process_trustees_t& pts)
{
    pts.admin = 0;
    pts.poweruser = 0;
    for (int i = 0; i < pts.num_sup_gids; ++i) {
        if (pts.gids[i] == g_admins_gid)
            pts.admin = 1;
        if (pts.gids[i] == g_powerusers_gid)
            pts.poweruser = 1;
    }
}

Decision decide(const Request& r) noexcept
{
    orvane::snapshot::Operation operation;
    Decision d;
    Explanation* x = begin_explanation();
    if (x != nullptr) {
        x->in_path = r.path != nullptr ? r.path : "";
        x->op = r.op;
    }
    OV_LOG(1, "Enforcing permissions for op %d root %s path %s pid %d uid %d", static_cast<int>(r.op),
           r.share_root != nullptr ? r.share_root : "NULL", r.path != nullptr ? r.path : "NULL",
           static_cast<int>(getpid()), static_cast<int>(orvane::thread_ids::effective_uid()));
    OV_LOG(10, "INPUT PATH: %s", r.path != nullptr ? r.path : "NULL");
    if (r.path == nullptr || r.share_root == nullptr || r.op < FSOP_MIN || r.op > FSOP_FGETNTACL) {
        OV_ERROR("ENFORCE_PERMS Invalid argument path %s acl %d", r.path != nullptr ? r.path : "NULL",
                 static_cast<int>(r.op));
        if (x != nullptr) {
            x->rules.emplace_back("invalid arguments (no path, or an operation the verdict does not know)");
            x->verdict = OVPERMS_INVALID_ARGS;
        }
        return d;
    }

    Verdict verdict(r, x);
    Outcome outcome = verdict.run();
    if (outcome.verdict == OVPERMS_NO_PERM && outcome.overturnable && verdict.normalized_path() != nullptr &&
        is_special_folder_file(verdict.normalized_path())) {
        OV_ERROR("ENFORCE_PERMS got NO PERM but path is a special path so overturn verdict");
        outcome = {OVPERMS_HAS_PERMS};
        if (x != nullptr)
            x->special_name = true;
    }
    d.verdict = outcome.verdict;
    d.is_nav = outcome.verdict == OVPERMS_HAS_PERMS && outcome.from_table &&
               (outcome.table_self_mask == kNavigate || outcome.table_self_mask == kViewerOnly);

    OV_LOG(10, "ENFORCE_PERMS Returning verdict %d path=%s in_path=%s", static_cast<int>(outcome.verdict),
           r.share_root, r.path);
    if (r.trustees != nullptr)
        r.trustees->is_global_map_in_use = 0;
    if (x != nullptr) {
        x->is_nav = d.is_nav ? 1 : 0;
        x->verdict = outcome.verdict;
    }
    return d;
}

}  // namespace orvane::enforce

using namespace orvane;
using namespace orvane::enforce;

extern "C" {

ORVANE_API e_vfs_enforce_perms_t vfs_enforce_perms(const char* share_root, const char* in_path, e_fsop_type_t op,
                                                   process_trustees_t* in_pts, int force_path_type, int* is_nav) noexcept
{
    if (is_nav == nullptr) {
        OV_ERROR("ENFORCE_PERMS Invalid argument path %s acl %d", in_path != nullptr ? in_path : "NULL",
                 static_cast<int>(op));
        return OVPERMS_INVALID_ARGS;
    }
    Request request;
    request.share_root = share_root;
    request.path = in_path;
    request.op = op;
    request.trustees = in_pts;
    request.known_kind = force_path_type;
    const Decision d = decide(request);
    *is_nav = d.is_nav ? 1 : 0;
    return d.verdict;
}

ORVANE_API e_membe_shm_err get_orvane_acl(const void* perm_map, const char* path, orvane_acl_t** acl) noexcept
{
    // A null map is reported first (by the lookup, which checks the path
    // too); a null result pointer is reported as a null path.
    if (perm_map != nullptr && acl == nullptr) {
        OV_ERROR("ENFORCE_PERMS Null path");
        return SHM_MEMBE_ERR_BADARGS;
    }
    Found found;
    if (const e_membe_shm_err ret = find_path(perm_map, path, found); ret != SHM_MEMBE_OK)
        return ret;
    const permmap::RulingAcl& ruling = found.acl;
    orvane_acl_t* out = nullptr;
    const e_membe_shm_err ret = membuf_2_ACL(ruling.acl, ORVANE_ACL_VERSION,
                                             ruling.inherited ? ORVANE_ACE_INHERITED : ORVANE_ACE_EXPLICIT, &out);
    if (ret != SHM_MEMBE_OK || out == nullptr) {
        OV_ERROR("ENFORCE_PERMS Cannot get Orvane ACL %d", static_cast<int>(ret));
        return ret != SHM_MEMBE_OK ? ret : SHM_MEMBE_ERR_MAP_CORRUPTION;
    }
    *acl = out;
    return SHM_MEMBE_OK;
}

ORVANE_API void free_ACL(orvane_acl_t* acl) noexcept { free_orvane_acl(acl); }

ORVANE_API void vfs_set_admins_powerusers(uint32_t admins_gid, uint32_t powerusers_gid) noexcept
{
    g_admins_gid = admins_gid;
    g_powerusers_gid = powerusers_gid;
    OV_LOG(10, "\n%s: orvane_admins_gid=%u orvane_powerusers_gid=%u\n", __func__, admins_gid, powerusers_gid);
}

}  // extern "C"
