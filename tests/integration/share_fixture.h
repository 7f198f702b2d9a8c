// The share used by the verdict and connection tests: its permissions as a
// JSON pair for the daemon, and its tree on disk with Private folders owned
// by the test users.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "map_load.h"

namespace orvane::test {

// Builds the same folder tree twice, once as nested JSON text and once as real directories. The
// JSON is put together from the inside out: ACL text goes into a folder's text, which goes into
// its parent's list. Nothing ties the two trees together, so a folder added to one must be added
// to the other by hand.
constexpr gid_t kAdmins = 5000, kPowerUsers = 5001, kOtherGroup = 6000;

// Both arguments are ready-made members such as "5001": 3, pasted in unescaped; an empty string
// gives an empty object.
inline std::string acl(const std::string& users, const std::string& groups = "")
{
    return R"("ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {)" + users + R"(}}, {"GROUPS": {)" + groups + "}}]";
}

inline std::string folder(const std::string& name, const std::string& acl_text, const std::vector<std::string>& children = {})
{
    std::string out = "{\"DIR\": \"" + name + "\", " + acl_text + ", \"CHILDREN\": [{\"NUMCHILDREN\": " +
                      std::to_string(children.size()) + "}";
    // The count object always comes first in the array, so every child can start with a comma; a
    // leaf ends up with the count 0 alone.
    for (const std::string& c : children)
        out += ", " + c;
    return out + "]}";
}

// The share's permissions: see the rows of the verdict table for what each
// folder is there to show.
inline std::pair<std::string, std::string> share_permissions(uid_t u1)
{
    const std::string user = "\"" + std::to_string(u1) + "\"";
    const std::string data =
        "[{\"NUMCHILDREN\": 1}, " +
        folder("/", acl("", "\"100\": 1"),
               {folder("Shared", acl(""),
                       {folder("Sales", acl(user + ": 7", "\"600\": 1"), {folder("Deep", acl(""))}),
                        folder("Nav", acl(user + ": 8", "\"5001\": 1")),
                        folder("NavOnly", acl(user + ": 8"), {folder("Inner", acl(""))}),
                        folder("Team", acl("", "\"5001\": 3"))}),
                folder("Private", acl(""))}) +
        "]";
    // Must list each folder in the data above once, since the count and byte total come from here:
    // 9 names, 51 bytes with one extra per name.
    const std::vector<std::string> names = {"/", "Shared", "Sales", "Deep", "Nav", "NavOnly", "Inner", "Team", "Private"};
    uint32_t bytes = 0;
    for (const std::string& n : names)
        bytes += static_cast<uint32_t>(n.size()) + 1;
    // The 7 is kept by hand and equals the ACL entries above: / 1, Sales 2, Nav 2, NavOnly 1, Team
    // 1.
    return {size_json(static_cast<uint32_t>(names.size()), 7, bytes, "verdicts"), data};
}

inline void make_share(const std::string& root, uid_t u1, gid_t g1, uid_t u2, gid_t g2)
{
    for (const char* dir : {"Shared/Sales/Deep", "Shared/Nav", "Shared/NavOnly/Inner", "Shared/Team", "Private"})
        std::filesystem::create_directories(root + "/" + dir);
    for (const char* file : {"Shared/report.doc", "Shared/Sales/file.txt"})
        std::ofstream(root + "/" + file) << "x";
    std::filesystem::create_directories(root + "/Private/ovtest1");
    std::ofstream(root + "/Private/ovtest1/notes.txt") << "mine";
    std::filesystem::create_directories(root + "/Private/ovtest2");
    // Only the directory changes owner; notes.txt inside stays with the creating process.
    chown((root + "/Private/ovtest1").c_str(), u1, g1);
    chown((root + "/Private/ovtest2").c_str(), u2, g2);
    std::filesystem::permissions(root + "/Private/ovtest1", std::filesystem::perms::owner_all);
    std::filesystem::permissions(root + "/Private/ovtest2", std::filesystem::perms::owner_all);
}


}  // namespace orvane::test
