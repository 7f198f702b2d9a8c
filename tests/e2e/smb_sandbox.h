// A real smbd on loopback, serving sandbox shares, for end-to-end tests and
// the SMB benchmark.
//
// The sandbox lives in a fresh temporary root: every state, lock, cache, pid
// and private directory of smbd is inside it, smbd listens only on 127.0.0.1
// on a free high port without NetBIOS, and test users get Samba passwords in
// the sandbox's own password database. Each share has Shared/ and
// Private/<user>/ (owned by its user). smbd runs in the foreground in its own
// process group and is stopped with everything it started when the sandbox
// goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace orvane::test {

struct SmbShare {
    std::string name = "share";
    std::string vfs_objects = "orvane_mac";
    std::vector<std::pair<std::string, std::string>> parameters;  // extra "key = value" lines
};

struct SmbSandboxOptions {
    std::vector<SmbShare> shares = {SmbShare{}};
    std::vector<std::string> users;  // default: the test users
    std::string log_level = "2 vfs:10";
    std::vector<std::pair<std::string, std::string>> global_parameters;  // extra [global] lines
};

struct SmbResult {
    int exit_code = -1;
    std::string output;

    // The commands ran and none reported an NT status error.
    bool ok() const { return exit_code == 0 && output.find("NT_STATUS_") == std::string::npos; }
    bool denied() const { return output.find("NT_STATUS_ACCESS_DENIED") != std::string::npos; }
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

class SmbSandbox {
public:
    explicit SmbSandbox(SmbSandboxOptions options = {});
    ~SmbSandbox();
    SmbSandbox(const SmbSandbox&) = delete;
    SmbSandbox& operator=(const SmbSandbox&) = delete;

    // Copies the module that this build made into Samba's module directory
    // (the only place Samba loads VFS modules from), when it differs.
    static void install_module();

    const std::string& root() const { return root_; }
    std::string share_dir(const std::string& share = "share") const { return root_ + "/shares/" + share; }
    // A directory on the client side, the working directory of smbclient.
    const std::string& client_dir() const { return client_dir_; }
    int port() const { return port_; }
    // The listening smbd, parent of one worker per connection.
    pid_t smbd_pid() const { return smbd_.pid(); }
    // The Samba password of every test user.
    static const char* password();
    std::string smbd_log() const;

    // Runs smbclient commands (one per line, or separated by ";") as `user`
    // on a share, with the highest protocol `max_protocol` (SMB1 is "NT1",
    // which the server accepts only when its options allow it).
    SmbResult smbclient(const std::string& user, const std::string& commands, const std::string& share = "share",
                        const std::string& max_protocol = "SMB3") const;
    // Starts smbclient as `user` running `command` (one command, for the
    // ones that wait, such as notify) in the background, its output
    // appended to `log_path`.
    BackgroundProcess smbclient_background(const std::string& user, const std::string& command,
                                           const std::string& log_path, const std::string& share = "share") const;
    // Runs smbcacls as `user` on one object of a share, with extra arguments
    // (for example {"--set", "ACL:..."}); no arguments lists the descriptor.
    SmbResult smbcacls(const std::string& user, const std::string& path, const std::vector<std::string>& args = {},
                       const std::string& share = "share") const;

private:
    void write_config(const SmbSandboxOptions& options);
    void create_share_tree(const SmbShare& share, const std::vector<std::string>& users);
    void add_samba_user(const std::string& user);
    void start_smbd();

    std::string root_;
    std::string client_dir_;
    std::string config_;
    int port_ = 0;
    BackgroundProcess smbd_;
};

}  // namespace orvane::test
