#include "sandbox/appliance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "orvane/map_slots.h"
#include "orvane/messenger.h"
#include "orvane/permmap_image.h"
#include "sandbox/programs.h"
#include "standins/appliance_identity.h"
#include "sweeper/messenger_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::sandbox {
namespace {

constexpr const char* kShare = "orvane";
// The appliance as registered with the stand-in: the tenant "acme", whose
// host the reporting agent reaches (acme.localhost: libcurl resolves every
// name under localhost to the loopback addresses).
constexpr const char* kApplianceUser = "appliance@acme";
constexpr const char* kClientId = "sandbox-appliance";
constexpr const char* kToken = "5a4d3c2b-1a09-4f8e-8d7c-6b5a49382716";  // 36 bytes
constexpr const char* kLocalId = "0c7e1d52-9b3a-4f61-8e2d-3a5b7c9d1e0f";

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closed before the test, so that an error in the last flush, such as a full disk, throws too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty text, not an error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last lines of a log, for a failure message.
std::string tail(const std::string& path, size_t count = 15)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string out;
    // Of 40 lines the output starts at index 25. With 4 lines it starts at 0, since 4 - 15 would
    // wrap round in size_t.
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += "  " + lines[i] + "\n";
    return out;
}

// The condition is tested before the first sleep, so one that already holds costs no delay, and it
// runs at least once whatever the limit. It runs on the calling thread, which lets callers reap
// ended processes inside it. The time that the condition itself takes comes on top of the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address are stored in network byte order, as the socket calls expect them.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds the port as smbd will (address reuse on); 0 asks for any free one.
// Returns the port, or 0 when it is taken.
int bindable_port(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without address reuse, connections of an earlier smbd that are still in TIME_WAIT would make
    // the port look taken.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(port);
    socklen_t len = sizeof addr;
    // After a bind to port 0, getsockname puts the number that the kernel chose into addr. The
    // socket never listens, and closing it gives the port back for smbd to bind.
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    close(s);
    return ok ? ntohs(addr.sin_port) : 0;
}

// A completed TCP connect is the whole test; the connection is closed without a byte being sent.
bool accepts_connections(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

constexpr fs::perms kOpen = fs::perms::all;  // modes on disk never refuse a user in the share
// Mode 0755: others may read and enter, but only the owner may write.
constexpr fs::perms kReadable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;

}  // namespace

Appliance::Appliance(StateFolder& state, Samples samples, int port, std::function<void(const std::string&)> say)
    : state_(state), samples_(std::move(samples)), port_(port), say_(std::move(say))
{
    // What the parts read from the environment, besides the state folder's
    // redirections: the module opens this build's library, the agents trust
    // the stand-in's certificate and the reporting agent watches the
    // loopback interface's address.
    setenv("ORVANE_LIBVFS", programs::kLibVfs, 1);
    setenv("ORVANE_CA_BUNDLE", state_.at("cloud/cert.pem").c_str(), 1);
    setenv("ORVANE_NET_INTERFACE", "lo", 1);
}

// Also ends the parts of a start that threw half way. A completed stop leaves services_ empty, so
// nothing is stopped twice. An exception that left a destructor would terminate the program, so a
// failure of stop is only reported.
Appliance::~Appliance()
{
    if (services_.empty())
        return;
    try {
        stop();
    } catch (const std::exception& e) {
        say_(std::string("stopping failed: ") + e.what());
    }
}

// lay_out makes the folders that the later steps write to. start_daemon needs the planted share's
// permission map, start_cloud writes the databases in the folder that the forwarder is pointed to,
// and smbd comes last, so that no client gets in before the rest is up.
void Appliance::start()
{
    install_module();
    lay_out();
    plant_share();
    start_daemon();
    start_cloud();
    start_agents();
    start_smbd();
}

// Samba loads VFS modules only from its own module folder.
void Appliance::install_module() const
{
    const fs::path built = programs::kVfsModule;
    const fs::path target = fs::path(programs::kSambaModulesDir) / built.filename();
    // The contents are compared byte by byte, so a module that is already installed and unchanged
    // needs no write to Samba's folder.
    if (fs::exists(target) && read_file(target) == read_file(built))
        return;
    fs::create_directories(target.parent_path());
    // Copied beside it and renamed, so that a running smbd never maps a
    // half-written file.
    const fs::path tmp = target.string() + ".new";
    fs::copy_file(built, tmp, fs::copy_options::overwrite_existing);
    // Set before the rename, so that the module does not appear under its final name with a mode
    // that smbd's users cannot read.
    fs::permissions(tmp, kReadable);
    fs::rename(tmp, target);
    say_("installed the module as " + target.string());
}

void Appliance::lay_out() const
{
    // Folders that exist already are accepted, so a state folder can be started again.
    for (const char* dir :
         {"etc/orvane", "etc/orvane_audit", "var/run", "var/lock/subsys", "var/log", "var/lib/orvane-reporting",
          "orvane/Shared", "orvane/Private", "orvane/.conf", "orvane/.staging", "orvane/.audit", "orvane/.log",
          "orvane/.reporting", "samba/lock", "samba/state", "samba/cache", "samba/run", "samba/private",
          "samba/ncalrpc", "cloud", "logs", "client"})
        fs::create_directories(state_.at(dir));
    // Set explicitly, because the modes of new folders depend on the umask.
    fs::permissions(share(), kReadable);
    fs::permissions(client_dir(), kOpen);
    write_file(state_.at("client/notes.txt"), "Written by a client of the sandbox appliance.\n");
}

// The share as the sync engine would have it: every folder of the sample
// map, the sample files, the fixed folders marked, and a Private folder
// for each user, owned by them.
void Appliance::plant_share() const
{
    for (const std::string& folder : PermissionPair(samples_.permissions()).folders()) {
        fs::create_directories(share() + "/" + folder);
        // Private is the exception to the open modes: users can enter it, but cannot add, rename
        // or remove the folders of other users there.
        fs::permissions(share() + "/" + folder, folder == "Private" ? kReadable : kOpen);
    }
    // On a share that was planted before, files of the same name are replaced, and files that
    // clients added stay.
    fs::copy(samples_.share_files(), share(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const std::string& folder : samples_.fixed_folders) {
        const std::string path = share() + "/" + folder;
        // Flags of 0 create the attribute or replace one that is there, so planting the same share
        // again does not fail.
        if (setxattr(path.c_str(), "user.orvane.fixed_folder", "", 0, 0) != 0)
            throw std::runtime_error("cannot mark " + path + " as a fixed folder: " + std::strerror(errno));
    }
    for (const SampleUser& user : samples_.users) {
        const passwd* pw = getpwnam(user.name.c_str());
        // The name alone is not enough: start_cloud stores the sample's uid with this name in the
        // databases, so an account with another uid would own the folder under an identity that
        // they do not know.
        if (pw == nullptr || pw->pw_uid != user.uid)
            throw std::runtime_error("the account " + user.name + " with uid " + std::to_string(user.uid) +
                                     " is missing (scripts/sample-users.sh makes the accounts of examples/users.txt)");
        const std::string own = share() + "/Private/" + user.name;
        fs::create_directories(own);
        // The folder goes to the account's uid and primary group, which takes root's rights. With
        // the mode 0700 set after it, the file system lets in this user and root only.
        if (chown(own.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot give " + own + " to " + user.name + ": " + std::strerror(errno));
        fs::permissions(own, fs::perms::owner_all);
    }
}

void Appliance::start_daemon()
{
    // The audit folder is the one that start_agents gives to the forwarder, and the socket path is
    // the one probed below; each pair has to stay equal.
    write_file(state_.at("etc/orvane/sweeper.conf"),
               "[VFS]\n"
               "debug level = 0\n"
               "enable forbidden rmdir = yes\n"
               "[SWEEPER]\n"
               "staging buffer size = 1048576\n"
               "flush period = 5\n"
               "flush fill threshold pct = 80\n"
               "staging dir = " + staging_dir() + "\n"
               "disable sweeper flush = no\n"
               "auditing dir = " + audit_dir() + "\n"
               "auditing buffer size = 65536\n"
               "auditing flush interval = 5\n"
               "[MESSENGER]\n"
               "socket path = " + state_.at("var/run/orvane_messenger.sock") + "\n"
               "socket backlog = 16\n");
    // The operator's commands, as a real server uses them.
    const CommandResult group_map = run_command({programs::kGroupMap, samples_.group_map_description()});
    if (!group_map.ok())
        throw std::runtime_error("the group map was not written:\n" + group_map.output);
    write_file(state_.at("etc/orvane/permission_refresh"), "");
    // Checked while no service is running yet, so a bad configuration is reported in the check's
    // own words and leaves nothing to stop.
    const CommandResult checked = run_command({programs::kSweeper, "--check"});
    if (!checked.ok())
        throw std::runtime_error("the sweeper's configuration does not pass its check:\n" + checked.output);

    // The daemon detaches itself; its start command reports whether it runs.
    const CommandResult started = run_command({programs::kSweeper});
    if (!started.ok())
        throw std::runtime_error("the sweeper daemon did not start:\n" + started.output +
                                 tail(state_.at("logs/sweeper.log")));
    // The daemon is not the process that run_command started and waited for, so its pid has to
    // come from its pid file.
    const pid_t pid = std::atoi(read_file(state_.at("var/run/orvane_sweeper.pid")).c_str());
    // SIGUSR2: a last flush, then it removes its objects and ends its messenger.
    add({"sweeper daemon", pid, SIGUSR2, false, state_.at("logs/sweeper.log")});
    const std::string socket = state_.at("var/run/orvane_messenger.sock");
    // The start command can return before the messenger accepts connections. Sending is tried
    // until it works, because publish below hands the map over through this messenger.
    if (!wait_until([&] { return sweeper::send_to_messenger(socket, {}); }, 10s))
        throw std::runtime_error("the sweeper's messenger does not listen on " + socket + ":\n" +
                                 tail(state_.at("logs/sweeper.log")));
    say_("started the sweeper daemon (pid " + std::to_string(pid) + ") and its messenger");
    say_("wrote the group map from examples/groupmap.txt");
    if (!publish(samples_.permissions()))
        throw std::runtime_error("the sample permission map was not published");
}

// Success takes two things: the load program ends well, and the map being served afterwards has
// the new name. A load that was accepted but did not lead to a served map is therefore a failure.
// The result is false rather than an exception, so a caller can go on with the running appliance;
// start_daemon turns it into an exception.
bool Appliance::publish(const std::string& dir)
{
    const PermissionPair pair(dir);
    const std::string name = pair.map_name();
    const CommandResult load = run_command({programs::kLoad, pair.size_file, pair.data_file});
    if (!load.ok() || served_map() != name) {
        say_("the map \"" + name + "\" from " + dir + " was not served:\n" + load.output +
             "see var/log/orvane_perms.log and logs/sweeper.log");
        return false;
    }
    say_("published the permission map \"" + name + "\" from " + dir + " through the messenger");
    return true;
}

// Gives the name of the map in use, or an empty text when there is none. The name is copied while
// the map is held, because text points into the map and must not be read after put_perm_map_addr.
std::string Appliance::served_map()
{
    void* map = get_perm_map_addr();
    if (map == nullptr)
        return "";
    const char* text = static_cast<const orvane_be_header_t*>(map)->mapname;
    // strnlen bounds the read, so a name that fills the whole field without a closing zero byte is
    // still read correctly.
    const std::string name(text, strnlen(text, MAXMAP_NAMELEN));
    put_perm_map_addr(map);
    return name;
}

void Appliance::start_cloud()
{
    // The cloud's settings for the forwarder: short pauses between uploads.
    write_file(state_.at("cloud/settings.json"), "{\"audit.waitIntervalSeconds\": 2}\n");
    const std::string log = state_.at("logs/cloud_standin.log");
    const pid_t pid = spawn({programs::kCloudStandIn, "--port", "0", "--port-file", state_.at("cloud/port"),
                             "--cert-dir", state_.at("cloud"), "--host", "cloud.localhost", "--host", "acme.localhost",
                             "--token", kToken, "--client-id", kClientId, "--settings-file",
                             state_.at("cloud/settings.json"), "--record", cloud_requests(), "--rejected",
                             state_.at("cloud/rejected.jsonl")},
                            log);
    Service& standin = add({"cloud stand-in", pid, SIGTERM, true, log});
    if (!wait_until([&] { reap(); return standin.exit_status == -2 && fs::exists(state_.at("cloud/port")); }, 20s))
        throw std::runtime_error("the cloud stand-in did not start:\n" + tail(log));
    cloud_port_ = std::atoi(read_file(state_.at("cloud/port")).c_str());
    say_("started the cloud stand-in (pid " + std::to_string(pid) + ") at " + cloud_url());

    // The appliance's registration: the deployment settings of the token
    // as shipped, the appliance's identifier, and both databases.
    // What deciphers the token is root's alone.
    const fs::perms root_only = fs::perms::owner_read | fs::perms::owner_write;
    fs::copy_file(programs::kTokenConf, state_.at("etc/orvane/token.conf"), fs::copy_options::overwrite_existing);
    // The mode of a copied file depends on its source and that of a written file on the umask, so
    // both get 0600 explicitly.
    fs::permissions(state_.at("etc/orvane/token.conf"), root_only);
    write_file(state_.at("orvane/.conf/.local_uuid"), kLocalId);
    fs::permissions(state_.at("orvane/.conf/.local_uuid"), root_only);
    standin::ApplianceIdentity identity;
    identity.url = cloud_url();
    identity.local_root = share();
    identity.client_id = kClientId;
    identity.user = kApplianceUser;
    identity.token = kToken;
    for (const SampleUser& user : samples_.users)
        identity.users[user.uid] = user.name;
    standin::write_appliance_databases(state_.at("orvane/.conf"), identity);
    say_("registered the appliance: orvane/.conf/config.db holds the token, enciphered with the shipped token.conf");
}

void Appliance::start_agents()
{
    const std::string ini = state_.at("etc/orvane_audit/orvane_audit.conf");
    // audit_dir is the folder that the sweeper was configured with, and config_dir is where
    // start_cloud wrote the databases. With other values the forwarder would find neither records
    // nor registration.
    write_file(ini, "[Logging]\n"
                    "dir = " + state_.at("orvane/.log") + "\n"
                    "level = Info\n"
                    "[Audit]\n"
                    "audit_dir = " + audit_dir() + "\n"
                    "config_dir = " + state_.at("orvane/.conf") + "\n"
                    "settings_path = " + state_.at("etc/orvane_audit/settings.json") + "\n");
    const std::string fwd_log = state_.at("logs/auditfwd.log");
    // No wait follows the start of either agent. One that ends at once is noticed later, through
    // ended_service, and its log tells why.
    const pid_t fwd = spawn({programs::kAuditFwd, "-cfg_path", ini}, fwd_log);
    add({"audit forwarder", fwd, SIGTERM, true, fwd_log});
    say_("started the audit forwarder (pid " + std::to_string(fwd) + ")");

    // No systemd units to watch here: the sandbox's parts are not units.
    write_file(state_.at("etc/orvane/reporting.yaml"),
               "db:\n"
               "  events: " + state_.at("var/lib/orvane-reporting/device_events.db") + "\n"
               "report:\n"
               "  interval: 10\n"
               "poll:\n"
               "  services: []\n"
               "  interval: 5\n"
               "  ntp_threshold: 60\n"
               "log:\n"
               "  level: Info\n");
    const std::string rep_log = state_.at("logs/reporting.log");
    const pid_t rep = spawn({programs::kReporting}, rep_log);
    add({"reporting agent", rep, SIGTERM, true, rep_log});
    say_("started the reporting agent (pid " + std::to_string(rep) + ")");
}

void Appliance::start_smbd()
{
    const std::string samba = state_.at("samba");
    const std::string conf = samba + "/smb.conf";
    // Tried before smbd is started, so that a taken port gives a plain message at once instead of
    // a time-out and a piece of the log.
    const int port = bindable_port(port_);
    if (port == 0)
        throw std::runtime_error("port " + std::to_string(port_) +
                                 " of 127.0.0.1 is taken (another server, or a sandbox with another state folder); "
                                 "choose another with --port");
    // From here on port_ is a real port number, even if 0 was asked for. The configuration, the
    // wait for smbd and the client commands all use it.
    port_ = port;
    // Samba's working folders, its password database and its log lie in the state folder, apart
    // from those of a Samba installed on the machine, and only the loopback address is served. The
    // share's path is the planted share, with the module in front of it as the VFS object.
    write_file(conf, "[global]\n"
                     "  netbios name = ORVANE-SANDBOX\n"
                     "  workgroup = WORKGROUP\n"
                     "  server role = standalone server\n"
                     "  security = user\n"
                     "  map to guest = never\n"
                     "  interfaces = 127.0.0.1\n"
                     "  bind interfaces only = yes\n"
                     "  smb ports = " + std::to_string(port_) + "\n"
                     "  disable netbios = yes\n"
                     "  server min protocol = SMB2_10\n"
                     "  client min protocol = SMB2_10\n"
                     "  lock directory = " + samba + "/lock\n"
                     "  state directory = " + samba + "/state\n"
                     "  cache directory = " + samba + "/cache\n"
                     "  pid directory = " + samba + "/run\n"
                     "  private dir = " + samba + "/private\n"
                     "  ncalrpc dir = " + samba + "/ncalrpc\n"
                     "  passdb backend = tdbsam:" + samba + "/private/passdb.tdb\n"
                     "  usershare path =\n"
                     "  log file = " + state_.at("logs/smbd.log") + "\n"
                     "  max log size = 0\n"
                     "  log level = 1\n"
                     "  load printers = no\n"
                     "  printing = bsd\n"
                     "  printcap name = /dev/null\n"
                     "  disable spoolss = yes\n"
                     "\n"
                     "[" + std::string(kShare) + "]\n"
                     "  path = " + share() + "\n"
                     "  read only = no\n"
                     "  vfs objects = orvane_mac\n"
                     "  orvane:allow_computeracct = 0\n"
                     "  orvane:enable audit = yes\n"
                     "  honor change notify privilege = yes\n");
    // With -s, smbpasswd reads the new password from standard input, and it wants it twice, hence
    // the two lines. With -a it adds the user to the database, for which the system account has to
    // exist; plant_share has checked that.
    for (const SampleUser& user : samples_.users) {
        const CommandResult added = run_command({"smbpasswd", "-c", conf, "-s", "-a", user.name},
                                                user.password + "\n" + user.password + "\n");
        if (!added.ok())
            throw std::runtime_error("smbpasswd -a " + user.name + " failed: " + added.output);
    }
    const std::string log = state_.at("logs/smbd.log");
    // In the foreground smbd stays the very process that spawn returned, so its pid can be watched
    // and signalled. Without a process group of its own it stays in the one it was started in,
    // which stop signals as a whole.
    const pid_t pid = spawn({"smbd", "--foreground", "--no-process-group", "--configfile=" + conf}, log);
    Service& smbd = add({"smbd", pid, SIGTERM, true, log});
    // Both conditions count: a connection accepted on the port proves nothing if this smbd has
    // already ended.
    if (!wait_until([&] { reap(); return smbd.exit_status == -2 && accepts_connections(port_); }, 30s))
        throw std::runtime_error("smbd does not accept connections on 127.0.0.1:" + std::to_string(port_) + ":\n" +
                                 tail(log));
    say_("started smbd (pid " + std::to_string(pid) + ") on 127.0.0.1:" + std::to_string(port_) + ", share \"" +
         kShare + "\" with the module orvane_mac");
}

// Callers use the returned reference only until the next add, so it need not survive a later
// push_back.
Service& Appliance::add(Service service)
{
    services_.push_back(std::move(service));
    return services_.back();
}

// This process is the subreaper of everything it starts: the daemon, which
// detaches, and whatever a part leaves behind come back to it.
void Appliance::reap()
{
    // waitpid(-1) collects whichever child has ended, so adopted processes leave no zombies
    // although they match no service. It would also take the status of a child that another thread
    // is waiting for, so the two must not overlap. WNOHANG keeps the call from blocking; the loop
    // ends on 0 (children, none ended) or -1 (no children). A normal exit stores its code, 0 to
    // 255, and death by a signal stores -1. A status is stored once, so a reused pid cannot change
    // it.
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        for (Service& s : services_)
            if (s.pid == pid && s.exit_status == -2)
                s.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

// Gives a copy of the first ended service in start order, whether it failed or exited with 0, and
// nothing while all of them run.
std::optional<Service> Appliance::ended_service()
{
    reap();
    for (const Service& s : services_)
        if (s.exit_status != -2)
            return s;
    return std::nullopt;
}

// False means that the service was still running at the limit. The reference has to point into
// services_ itself, because reap updates the entries there and a copy would keep its -2.
bool Appliance::wait_ended(Service& service, std::chrono::seconds limit)
{
    return wait_until([&] { reap(); return service.exit_status != -2; }, limit);
}

// True when no process had to be killed and no IPC object was left behind. A service that had
// ended before the call does not make the result false.
bool Appliance::stop()
{
    bool clean = true;
    // Backwards through the start order: smbd ends first and the sweeper daemon last, so that
    // clients can write nothing more when the daemon does its last flush.
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
        Service& s = *it;
        // An ended service has been reaped, and its pid may belong to another process by now, so
        // it must not be signalled.
        if (s.exit_status != -2)
            continue;
        // A negative pid makes kill address the whole process group with that number. The daemon,
        // added without whole_group, gets its signal alone.
        const pid_t target = s.whole_group ? -s.pid : s.pid;
        kill(target, s.stop_signal);
        if (wait_ended(s, 30s)) {
            say_("stopped the " + s.name);
            continue;
        }
        kill(target, SIGKILL);
        // SIGKILL cannot be caught, so this wait only gives the process time to go and be reaped;
        // its result changes nothing.
        wait_ended(s, 5s);
        say_("the " + s.name + " did not stop within 30 s: killed");
        clean = false;
    }
    // From here on a second stop, or the destructor, finds no services to signal.
    services_.clear();

    // What the parts started ends with them (the messenger with its daemon,
    // the workers with smbd); anything still there is ended now.
    const std::string mark = state_.mark();
    // The mark is looked for in the environment, which children inherit, so processes that
    // detached or changed their group are found as well. This comes before the IPC objects are
    // removed, because a process still running could be using them.
    if (!wait_until([&] { reap(); return processes_with_env(mark).empty(); }, 10s)) {
        for (pid_t pid : processes_with_env(mark)) {
            say_("still running after the stop: " + command_name(pid) + " (" + std::to_string(pid) + "): killed");
            kill(pid, SIGKILL);
        }
        wait_until([&] { reap(); return processes_with_env(mark).empty(); }, 5s);
        clean = false;
    }

    // The map slots and their semaphore set, and the staging buffer and its
    // semaphore, outlive the daemon by design.
    const std::vector<std::string> removed = StateFolder::remove_ipc_objects(programs::kIpcKeys);
    say_("removed the IPC objects that outlive the daemon (" + std::to_string(removed.size()) + ")");
    // The objects are listed again instead of trusting the removal, and one that is still there
    // makes the result false.
    if (const std::vector<std::string> left = StateFolder::ipc_objects(programs::kIpcKeys); !left.empty()) {
        say_("IPC objects still there: " + left.front());
        clean = false;
    }
    // The service manager's part after a stop: the lock file goes.
    fs::remove(state_.at("var/lock/subsys/orvane_sweeper"));
    return clean;
}

// The commands go to smbclient on its standard input, and it runs in the client folder, so
// relative local names in get and put refer to files there, such as notes.txt. It reads the
// sandbox's smb.conf rather than the machine's.
CommandResult Appliance::smbclient(const std::string& user, const std::string& commands) const
{
    const SampleUser& u = samples_.user(user);
    return run_command({"smbclient", std::string("//127.0.0.1/") + kShare, "-p", std::to_string(port_), "-U",
                        u.name + "%" + u.password, "-m", "SMB3", "--configfile=" + state_.at("samba/smb.conf")},
                       commands, client_dir());
}

// A line to type into a shell. It names neither the sandbox's configuration file nor a protocol,
// so that smbclient runs with the machine's own settings, and it holds the right port only once
// start_smbd has settled port_.
std::string Appliance::smbclient_line(const std::string& user) const
{
    const SampleUser& u = samples_.user(user);
    return std::string("smbclient //127.0.0.1/") + kShare + " -p " + std::to_string(port_) + " -U " + u.name + "%" +
           u.password;
}

}  // namespace orvane::sandbox
