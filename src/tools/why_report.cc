// orvane-why's two forms of one judgement. The text names the step that
// decided first, with the verdict's reasons, then lists every call of the
// chain; the JSON object carries the same, field for field.
#include "tools/why_report.h"

#include <grp.h>

#include <cstdio>
#include <cstring>

namespace orvane::tools {
namespace {

// Both the text and the JSON form take the operation's name from here, so one operation reads the
// same in each. A value without a case of its own comes out as "OTHER" and is no error.
const char* fsop_name(e_fsop_type_t op)
{
    switch (op) {
    case FSOP_CREATE: return "CREATE";
    case FSOP_OPEN_READ: return "OPEN_READ";
    case FSOP_OPEN_WRITE: return "OPEN_WRITE";
    case FSOP_OPEN_CHATTR: return "OPEN_CHATTR";
    case FSOP_OPENDIR: return "OPENDIR";
    case FSOP_READDIR: return "READDIR";
    case FSOP_UNLINK: return "UNLINK";
    case FSOP_RENAME_SRC: return "RENAME_SRC";
    case FSOP_RENAME_DEST: return "RENAME_DEST";
    case FSOP_MOVE_SRC: return "MOVE_SRC";
    case FSOP_MOVE_DEST: return "MOVE_DEST";
    case FSOP_CHMOD: return "CHMOD";
    case FSOP_STAT: return "STAT";
    case FSOP_LSTAT: return "LSTAT";
    case FSOP_MKDIR: return "MKDIR";
    case FSOP_RMDIR: return "RMDIR";
    case FSOP_CHDIR: return "CHDIR";
    case FSOP_STATVFS: return "STATVFS";
    default: return "OTHER";
    }
}

// Joins the names of the bits that are set and ends with the whole mask in hex. For example 0x09
// gives "Read+Navigate (0x09)". A bit that has no name here still shows in the hex: 0x21 gives
// "Read (0x21)".
std::string mask_text(uint32_t mask)
{
    // Zero has no bit to name, so without this early return the text would be only " (0x00)".
    if (mask == 0)
        return "none";
    std::string out;
    auto add = [&](uint32_t bit, const char* name) {
        if (mask & bit)
            out += (out.empty() ? "" : "+") + std::string(name);
    };
    add(0x01, "Read");
    add(0x02, "Write");
    add(0x04, "Delete");
    add(0x08, "Navigate");
    add(0x10, "Viewer");
    // The longest result is 13 characters, with eight hex digits for a full 32-bit mask, plus the
    // closing null, so 16 bytes hold any mask.
    char hex[16];
    std::snprintf(hex, sizeof hex, " (0x%02x)", mask);
    return out + hex;
}

// The first flag that is set wins, so the order is the rank: an account marked both admin and
// poweruser is shown as an administrator.
std::string user_kind(const process_trustees_t& t)
{
    if (t.is_computer_acct)
        return "computer account";
    if (t.admin)
        return "administrator";
    if (t.poweruser)
        return "power user";
    return "standard user";
}

std::string group_label(uint32_t gid)
{
    // getgrgid returns a pointer to storage that a later group lookup may overwrite, so the name
    // is copied into the result at once. It returns null for an unknown gid or a failed lookup,
    // and then the number stands alone.
    const group* g = getgrgid(gid);
    return g != nullptr ? std::to_string(gid) + " (" + g->gr_name + ")" : std::to_string(gid);
}

nlohmann::json acl_json(const enforce::ExplainedAcl& acl)
{
    nlohmann::json entries = nlohmann::json::array();
    // Entries that did not count are listed too, with "usable" and "used" telling them apart. The
    // inner braces become a JSON object because each element is a pair that starts with a string.
    for (const enforce::ExplainedEntry& e : acl.entries)
        entries.push_back({{"trustee", e.group ? "group" : "user"},
                           {"id", e.id},
                           {"mask", e.mask},
                           {"rights", mask_text(e.mask)},
                           {"inherited", e.inherited},
                           {"usable", e.usable},
                           {"used", e.counted}});
    return {{"path", acl.path}, {"entries", entries}, {"mask", acl.mask}, {"rights", mask_text(acl.mask)}};
}

// The first block of keys is present for each verdict, while the ACL, mask and table keys appear
// only when that part was consulted. A reader of the JSON must therefore test for them.
nlohmann::json verdict_json(const enforce::Explanation& x)
{
    nlohmann::json j = {{"operation", fsop_name(x.op)},
                        {"path", x.path.empty() ? x.in_path : x.path},
                        {"object", enforce::kind_name(x.kind)},
                        {"rules", x.rules},
                        {"special_name", x.special_name},
                        {"navigate_only", x.is_nav != 0},
                        {"verdict", enforce::verdict_name(x.verdict)}};
    // The key depends on the ACL having been read, not on its having entries: an ACL read and
    // found empty gives an empty "entries" list, one not read gives no key.
    if (x.object_acl.read)
        j["acl"] = acl_json(x.object_acl);
    if (x.parent_acl.read)
        j["parent_acl"] = acl_json(x.parent_acl);
    // One ACL read is enough to write both masks, so a number here does not show that its side was
    // read; the presence of "acl" or "parent_acl" does.
    if (x.object_acl.read || x.parent_acl.read)
        j["masks"] = {{"object", x.object_acl.mask}, {"parent", x.parent_acl.mask}};
    if (x.table)
        j["table"] = {{"operation", fsop_name(x.op)},
                      {"object", enforce::kind_name(x.kind)},
                      {"object_mask", x.table_object_mask},
                      {"parent_mask", x.table_parent_mask},
                      {"needs", x.table_test},
                      {"answer", x.table_line}};
    return j;
}

// The object a row of the rule table is for: "a file", "a folder", "an
// object that does not exist".
std::string row_object(e_file_type_t kind)
{
    if (kind == FSTYPE_DOES_NOT_EXIST)
        return "an object that does not exist";
    return std::string("a ") + enforce::kind_name(kind);
}

// An ACL without entries still gets its closing mask line. An inherited, counted entry of mask
// 0x01 for gid 100, named users, reads "group 100 (users): Read (0x01), inherited  <- used".
void acl_lines(std::string& out, const char* what, const enforce::ExplainedAcl& acl)
{
    out += std::string("      ACL of ") + what + " " + acl.path + ":";
    if (acl.entries.empty())
        out += " no entries";
    out += "\n";
    for (const enforce::ExplainedEntry& e : acl.entries) {
        out += std::string("        ") + (e.group ? "group " + group_label(e.id) : "user " + std::to_string(e.id)) +
               ": " + mask_text(e.mask) + (e.inherited ? ", inherited" : ", its own") +
               (!e.usable ? ", not counted (an inherited navigate entry)" : "") + (e.counted ? "  <- used" : "") + "\n";
    }
    out += "        the user's mask from it: " + mask_text(acl.mask) + "\n";
}

// Appends to the caller's text in a fixed order: verdict, rules, ACLs, table row, then the notes.
// The indent of four, six or eight spaces shows which line belongs to which.
void verdict_lines(std::string& out, const enforce::Explanation& x)
{
    out += std::string("    verdict ") + enforce::verdict_name(x.verdict) + " for " + fsop_name(x.op) + " of " +
           (x.path.empty() ? x.in_path : x.path) + " (" + enforce::kind_name(x.kind) + ")\n";
    for (const std::string& rule : x.rules)
        out += "      rule: " + rule + "\n";
    if (x.object_acl.read)
        acl_lines(out, "the path", x.object_acl);
    if (x.parent_acl.read)
        acl_lines(out, "the parent", x.parent_acl);
    if (x.table)
        out += std::string("      rule table, row ") + fsop_name(x.op) + " for " + row_object(x.kind) +
               ": needs " + x.table_test + "; given object " + mask_text(x.table_object_mask) + ", parent " +
               mask_text(x.table_parent_mask) + ": \"" + x.table_line + "\"\n";
    if (x.special_name)
        out += "      special name: the path is a desktop client's housekeeping name, so the denial was overturned\n";
    if (x.is_nav)
        out += "      navigate only: the user may pass through the folder, not see its files\n";
}

// The step that decided: the chain ends at its refusal, or with the last
// call when the action is allowed. (A refusal on the way that the module
// goes on after decides nothing.)
const WhyStep* deciding(const WhyResult& r) { return r.steps.empty() ? nullptr : &r.steps.back(); }

}  // namespace

nlohmann::json why_json(const WhyRequest& q, const process_trustees_t& t, const WhyResult& r)
{
    // Made an array explicitly so that a user without groups gives [] and not null, which a
    // default json value would be.
    nlohmann::json groups = nlohmann::json::array();
    for (int i = 0; i < t.num_sup_gids; ++i)
        groups.push_back(t.gids[i]);
    nlohmann::json steps = nlohmann::json::array();
    for (const WhyStep& s : r.steps) {
        nlohmann::json verdicts = nlohmann::json::array();
        for (const enforce::Explanation& x : s.verdicts)
            verdicts.push_back(verdict_json(x));
        nlohmann::json step = {{"call", s.call}, {"path", s.path}, {"allowed", s.allowed}, {"verdicts", verdicts}};
        // "error" and "checks" exist only on refused steps. The error field is read as an errno
        // value, which strerror turns into words.
        if (!s.allowed) {
            step["error"] = std::strerror(s.error);
            step["checks"] = s.checks;
        }
        steps.push_back(step);
    }
    nlohmann::json j = {{"user", {{"name", q.user}, {"uid", q.uid}, {"kind", user_kind(t)}, {"groups", groups}}},
                        {"operation", op_name(q.op)},
                        {"path", q.path},
                        {"share", q.share},
                        {"allowed", r.allowed},
                        {"verdict", r.allowed ? "allowed" : "refused"},
                        {"fixed_folder", r.fixed_folder},
                        {"steps", steps},
                        {"log", r.log}};
    // The operation decides whether the key is there, not whether the target is empty.
    if (operations::takes_target(q.op))
        j["target"] = q.target;
    // A difference in either path writes the found names, so when only the target differs
    // "found_path" is there too and equals "path".
    if (r.path != q.path || r.target != q.target) {
        j["found_path"] = r.path;
        if (operations::takes_target(q.op))
            j["found_target"] = r.target;
    }
    // A missing object takes precedence over the deciding step. With nothing missing and no steps,
    // neither key is written.
    if (!r.missing.empty())
        j["missing"] = r.missing;
    else if (const WhyStep* d = deciding(r))
        j["decided_by"] = {{"call", d->call}, {"path", d->path}};
    return j;
}

std::string why_text(const WhyRequest& q, const process_trustees_t& t, const WhyResult& r)
{
    std::string out;
    out += "User:      " + q.user + " (uid " + std::to_string(q.uid) + "), " + user_kind(t) + "\n";
    out += "Groups:    ";
    if (t.num_sup_gids == 0)
        out += "none in the group map";
    for (int i = 0; i < t.num_sup_gids; ++i)
        out += (i > 0 ? ", " : "") + group_label(t.gids[i]);
    out += "\n";
    out += std::string("Operation: ") + op_name(q.op) + " " + q.path +
           (operations::takes_target(q.op) ? " -> " + q.target : "") + "\n";
    // Shown under the same condition as "found_path" in the JSON, so both forms report a changed
    // name together.
    if (r.path != q.path || r.target != q.target)
        out += "Samba finds: " + r.path + (operations::takes_target(q.op) ? " -> " + r.target : "") +
               " (a name in another letter case)\n";
    out += "Share:     " + q.share + "\n";
    out += std::string("Fixed-folder mark: ") + (r.fixed_folder ? "yes" : "no") + "\n";
    out += std::string("Verdict:   ") + (r.allowed ? "ALLOWED" : "REFUSED") + "\n\n";

    // The missing object replaces the block about the deciding call, but the list of calls below
    // is still printed.
    if (!r.missing.empty()) {
        out += "Not found: " + r.missing + " does not exist on disk: the client gets \"not found\", whatever the "
               "calls allow\n\n";
    } else if (const WhyStep* d = deciding(r)) {
        // The label follows the outcome of the whole action, not the flag of this one call.
        out += std::string(r.allowed ? "Last call: " : "Refused by: ") + d->call + " " + d->path + "\n";
        for (const enforce::Explanation& x : d->verdicts)
            verdict_lines(out, x);
        // Checks are printed here whether or not the call was allowed, whereas why_json writes
        // them for refused steps alone.
        for (const std::string& c : d->checks)
            out += "    check: " + c + "\n";
        out += "\n";
    }
    out += "Calls, as an SMB client of this user makes them:\n";
    int n = 0;
    for (const WhyStep& s : r.steps) {
        out += "  " + std::to_string(++n) + ". " + s.call + " " + s.path + ": " + (s.allowed ? "allowed" : "refused");
        // A call that brought no verdict gets no brackets. Several verdicts share one pair, with a
        // comma before each but the first.
        if (!s.verdicts.empty()) {
            out += " (";
            for (size_t i = 0; i < s.verdicts.size(); ++i)
                out += std::string(i > 0 ? ", " : "") + fsop_name(s.verdicts[i].op) + " " +
                       enforce::verdict_name(s.verdicts[i].verdict);
            out += ")";
        }
        out += "\n";
    }
    return out;
}

}  // namespace orvane::tools
