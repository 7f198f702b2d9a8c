// The samples that the sandbox serves, read from examples/:
//   users.txt            the sample accounts: name, uid, SMB password
//   groupmap.txt         the group map: reserved groups and each user's groups
//   fixed-folders.txt    folders marked fixed (only administrators remove them)
//   permissions/         the permission pair published at start
//   permissions-update/  the pair the tour publishes while a client is connected
//   share/               files placed into the share
// Lines starting with "#" and empty lines are comments. A sample that does
// not read as documented stops the start with the file and line at fault.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "enforce/groupmap_writer.h"

namespace orvane::sandbox {

struct SampleUser {
    std::string name;
    uid_t uid = 0;
    std::string password;
};

struct Samples {
    std::string dir;
    std::vector<SampleUser> users;
    enforce::GroupMapSpec group_map;
    std::vector<std::string> fixed_folders;  // below the share

    static Samples read(const std::string& dir);

    std::string group_map_description() const { return dir + "/groupmap.txt"; }
    std::string permissions() const { return dir + "/permissions"; }
    std::string permissions_update() const { return dir + "/permissions-update"; }
    std::string share_files() const { return dir + "/share"; }
    const SampleUser& user(const std::string& name) const;
    // "administrator", "power user" or "standard user", as the group map makes them.
    std::string role(const std::string& name) const;
};

// A permission pair: a folder with size.json and data.json.
struct PermissionPair {
    std::string size_file;
    std::string data_file;
    explicit PermissionPair(const std::string& dir) : size_file(dir + "/size.json"), data_file(dir + "/data.json") {}
    // The map's name, from the size file.
    std::string map_name() const;
    // Every folder of the map below the root ("Shared", "Shared/Sales", ...),
    // parents before their children.
    std::vector<std::string> folders() const;
};

}  // namespace orvane::sandbox
