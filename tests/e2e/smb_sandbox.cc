/*
 * Sets up a throwaway smbd and runs Samba's client tools against it. The constructor's order
 * matters: the port goes into smb.conf, smbpasswd reads that file to find the password database,
 * and smbd starts last, once shares and accounts exist. Construction ends when a probe connection
 * succeeds, so callers can connect at once. The client calls reuse the port, configuration file
 * and password fixed during construction, while set-up failures surface as exceptions.
 */
#include "smb_sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_users.h"

namespace fs = std::filesystem;

namespace orvane::test {
namespace {

constexpr const char* kPassword = "Orvane-test-1";

int free_loopback_port()
{
    // Binding with port 0 makes the kernel choose an unused port, and getsockname reads back which
    // one it was.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(s);
        throw std::runtime_error("no free port");
    }
    // The socket has to be closed here, because smbd binds the same port itself later.
    close(s);
    return ntohs(addr.sin_port);
}

// One connection attempt, dropped at once without sending anything; a refusal just means not yet
// to the start-up loop.
bool accepts_connections(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

// A file that cannot be opened reads as an empty string, so the logs can be collected even before
// smbd has created them.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void check(const CommandResult& r, const std::string& what)
{
    if (r.exit_code != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.exit_code) + "): " + r.output);
}

}  // namespace

const char* SmbSandbox::password()
{
    return kPassword;
}

void SmbSandbox::install_module()
{
    const fs::path built = ORVANE_VFS_MODULE;
    const fs::path target = fs::path(SAMBA_VFS_MODULES_DIR) / built.filename();
    // Compares contents rather than times or sizes, so an unchanged build leaves the installed
    // file alone and a rebuilt one is always noticed.
    if (fs::exists(target) && read_file(target) == read_file(built))
        return;
    // Samba installed without its recommended packages has no module folder
    // of its own.
    fs::create_directories(target.parent_path());
    // Copy beside the target and rename, so that a running smbd never maps a
    // half-written file.
    const fs::path tmp = target.string() + ".new";
    fs::copy_file(built, tmp, fs::copy_options::overwrite_existing);
    // The mode is set before the rename, so the module never appears under its final name with the
    // wrong permissions.
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // Both names are in the same directory, so the rename replaces the old module in one step, and
    // a process that has the old file mapped keeps that copy.
    fs::rename(tmp, target);
}

SmbSandbox::SmbSandbox(SmbSandboxOptions options)
{
    // Filled in first, since both the share trees and the password entries loop over this list.
    if (options.users.empty())
        options.users = {kUser1, kUser2};
    install_module();

    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/orvane-smb-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // mkdtemp creates the directory with mode 0700. smbd accesses files as the connected user, who
    // needs to pass through this directory to reach the shares.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* dir : {"lock", "state", "cache", "run", "private", "ncalrpc", "log", "client", "shares"})
        fs::create_directories(root_ + "/" + dir);
    fs::permissions(root_ + "/client", fs::perms::all);
    client_dir_ = root_ + "/client";

    port_ = free_loopback_port();
    write_config(options);
    for (const SmbShare& share : options.shares)
        create_share_tree(share, options.users);
    for (const std::string& user : options.users)
        add_samba_user(user);
    start_smbd();
}

SmbSandbox::~SmbSandbox()
{
    // smbd is stopped before its databases and logs are deleted from under it.
    smbd_.stop();
    // The variable only has to exist: any value, even an empty one, keeps the directory for
    // inspection.
    if (std::getenv("ORVANE_KEEP_SANDBOX") == nullptr && !root_.empty()) {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

void SmbSandbox::write_config(const SmbSandboxOptions& options)
{
    config_ = root_ + "/smb.conf";
    // The stream is flushed and closed when this function returns, before smbpasswd and smbd read
    // the file.
    std::ofstream conf(config_);
    conf << "[global]\n"
         << "  netbios name = ORVANETEST\n"
         << "  workgroup = WORKGROUP\n"
         << "  server role = standalone server\n"
         << "  security = user\n"
         << "  map to guest = never\n"
         << "  interfaces = 127.0.0.1\n"
         << "  bind interfaces only = yes\n"
         << "  smb ports = " << port_ << "\n"
         << "  disable netbios = yes\n"
         << "  server min protocol = SMB2_10\n"
         << "  client min protocol = SMB2_10\n"
         << "  lock directory = " << root_ << "/lock\n"
         << "  state directory = " << root_ << "/state\n"
         << "  cache directory = " << root_ << "/cache\n"
         << "  pid directory = " << root_ << "/run\n"
         << "  private dir = " << root_ << "/private\n"
         << "  ncalrpc dir = " << root_ << "/ncalrpc\n"
         << "  passdb backend = tdbsam:" << root_ << "/private/passdb.tdb\n"
         << "  usershare path =\n"
         << "  log file = " << root_ << "/log/smbd.log\n"
         << "  max log size = 0\n"
         << "  log level = " << options.log_level << "\n"
         << "  load printers = no\n"
         << "  printing = bsd\n"
         << "  printcap name = /dev/null\n"
         << "  disable spoolss = yes\n";
    // These lines must come before the first share header to count as global. Samba takes the last
    // value of a repeated key, so an entry here overrides a default above, for example "server min
    // protocol".
    for (const auto& [key, value] : options.global_parameters)
        conf << "  " << key << " = " << value << "\n";
    for (const SmbShare& share : options.shares) {
        conf << "\n[" << share.name << "]\n"
             << "  path = " << share_dir(share.name) << "\n"
             << "  read only = no\n"
             << "  vfs objects = " << share.vfs_objects << "\n";
        // As with the global lines, a key repeated here, such as "read only", replaces the value
        // written just above.
        for (const auto& [key, value] : share.parameters)
            conf << "  " << key << " = " << value << "\n";
    }
}

void SmbSandbox::create_share_tree(const SmbShare& share, const std::vector<std::string>& users)
{
    const fs::path dir = share_dir(share.name);
    fs::create_directories(dir / "Shared");
    // Set explicitly because the umask trims the mode of a newly created directory; every test
    // user must be able to create entries here.
    fs::permissions(dir / "Shared", fs::perms::all);
    fs::create_directories(dir / "Private");
    for (const std::string& user : users) {
        const fs::path own = dir / "Private" / user;
        fs::create_directories(own);
        auto acct = account(user.c_str());
        if (!acct)
            throw std::runtime_error("test user " + user + " is missing (run ./test)");
        // Giving the folder to another user needs root. With mode 0700 set below, other ordinary
        // users are then kept out by file permissions alone, whatever the module decides.
        if (chown(own.c_str(), acct->uid, acct->gid) != 0)
            throw std::runtime_error("chown " + own.string() + " failed");
        fs::permissions(own, fs::perms::owner_all);
    }
}

void SmbSandbox::add_samba_user(const std::string& user)
{
    CommandOptions opts;
    // With -s smbpasswd reads from standard input and expects the new password twice, one per
    // line.
    opts.input = std::string(kPassword) + "\n" + kPassword + "\n";
    check(run_command({"smbpasswd", "-c", config_, "-s", "-a", user}, opts), "smbpasswd -a " + user);
}

void SmbSandbox::start_smbd()
{
    smbd_ = BackgroundProcess({"smbd", "--foreground", "--no-process-group", "--configfile=" + config_},
                              root_ + "/log/smbd.stdout");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the probe, so an smbd that rejects its configuration fails at once with
        // its log instead of using up the 30 seconds.
        if (!smbd_.running())
            throw std::runtime_error("smbd exited during start-up:\n" + smbd_log());
        if (accepts_connections(port_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("smbd does not accept connections on port " + std::to_string(port_) + ":\n" +
                             smbd_log());
}

std::string SmbSandbox::smbd_log() const
{
    return read_file(root_ + "/log/smbd.stdout") + read_file(root_ + "/log/smbd.log");
}

SmbResult SmbSandbox::smbclient(const std::string& user, const std::string& commands, const std::string& share,
                                const std::string& max_protocol) const
{
    // smbclient reads one command per line from standard input.
    std::string script;
    // Splits at semicolons only; newlines inside a piece pass through, so both separators work.
    // "cd Shared; ls" becomes "cd Shared" and "ls" on separate lines. Blanks are stripped at the
    // start of each piece, and a blank piece becomes an empty line. A file name containing a
    // semicolon would be cut in two.
    std::stringstream in(commands);
    for (std::string line; std::getline(in, line, ';');)
        script += line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                               : line.find_first_not_of(' ')) + "\n";
    CommandOptions opts;
    opts.cwd = client_dir_;
    opts.input = script;
    opts.timeout = std::chrono::seconds(600);
    // The sandbox configuration sets the client minimum to SMB2_10, which is above NT1, so an NT1
    // session has to lower the minimum as well or no protocol would be left to negotiate.
    CommandResult r = run_command({"smbclient", "//127.0.0.1/" + share, "--configfile=" + config_, "-p",
                                   std::to_string(port_), "-U", user + "%" + kPassword, "-m", max_protocol,
                                   "--option=client min protocol=" + std::string(max_protocol == "NT1" ? "NT1" : "SMB2_10")},
                                  opts);
    return {r.exit_code, r.output};
}

BackgroundProcess SmbSandbox::smbclient_background(const std::string& user, const std::string& command,
                                                   const std::string& log_path, const std::string& share) const
{
    // Line-buffered: what it prints is in the log before it is stopped.
    return BackgroundProcess({"stdbuf", "-oL", "smbclient", "//127.0.0.1/" + share, "--configfile=" + config_, "-p",
                              std::to_string(port_), "-U", user + "%" + kPassword, "-m", "SMB3", "-c", command},
                             log_path);
}

// Both environment entries are needed together: the preloaded connect sends port 445 to the port
// in the variable, and leaves the address unchanged when the variable is absent.
SmbResult SmbSandbox::smbcacls(const std::string& user, const std::string& path, const std::vector<std::string>& args,
                               const std::string& share) const
{
    std::vector<std::string> argv = {"smbcacls", "//127.0.0.1/" + share, path, "--configfile=" + config_, "-U",
                                     user + "%" + kPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions opts;
    opts.cwd = client_dir_;
    // smbcacls has no port option and always dials 445.
    opts.env = {std::string("LD_PRELOAD=") + ORVANE_PORT_REDIRECT, "ORVANE_TEST_SMB_PORT=" + std::to_string(port_)};
    CommandResult r = run_command(argv, opts);
    return {r.exit_code, r.output};
}

}  // namespace orvane::test
