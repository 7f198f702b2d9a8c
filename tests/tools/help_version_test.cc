// Every program the package installs behaves like a Unix tool: --help prints
// its usage and --version its version line on standard output, each exits 0,
// and neither does anything else. Each program runs in a scratch
// installation root (ORVANE_ROOT, its own IPC key file and map slot key, the
// log redirected into the root) holding the folders the programs write to,
// so that any file, log line or System V object it made, and any process it
// left running (a daemon that started), shows.
//
// The programs and where the build puts them come from the generated
// installed_programs.h (tests/tools/CMakeLists.txt holds the list); a
// program the build does not make yet is reported as skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/fixed_paths.h"
#include "installed_programs.h"
#include "process.h"

namespace orvane::test {
// Shown as the parameter of each case (CTest names the cases with it).
void PrintTo(const InstalledProgram& program, std::ostream* out) { *out << program.name; }
}  // namespace orvane::test

namespace fs = std::filesystem;
using orvane::test::InstalledProgram;
using orvane::test::kInstalledPrograms;

namespace {

// Spellings beyond --help and --version that a program also answers to.
const std::map<std::string, std::vector<std::string>> kMoreHelp = {
    {"orvane_sweeper", {"-h"}}, {"mapinspect", {"-h"}},      {"groupdump", {"-h"}},
    {"ipckeys", {"-h", "-help"}}, {"prune_deselected", {"-h"}}, {"orvane-why", {"-h"}},
    {"orvane-status", {"-h"}},  {"orvane-load", {"-h"}},     {"orvane-groupmap", {"-h"}}, {"orvane-cluster", {"-h"}},
    {"auditfwd", {"-h", "-help"}}, {"reporting", {"-h", "-help"}},
};
const std::map<std::string, std::vector<std::string>> kMoreVersion = {
    {"ipckeys", {"-version"}},
    {"auditfwd", {"-version"}},
    {"reporting", {"-version"}},
};

// Where the programs would write: configuration, logs, run and lock files,
// state, the share and its hidden folders.
const char* const kScratchFolders[] = {
    "etc/orvane",          "etc/orvane_audit", "var/log",        "var/run",
    "var/lock/subsys",     "var/lib/orvane",   "var/lib/orvane/load", "var/lib/orvane-reporting",
    "orvane/.conf",        "orvane/.reporting", "orvane/.core",  "orvane/.staging",
    "orvane/.audit",       "orvane/Shared",    "orchestrator",
};

struct Outcome {
    int status = -1;  // -1: killed by a signal or by the time-out
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry under the root with what shows a change: kind, size, time.
using Snapshot = std::map<std::string, std::tuple<int, uintmax_t, long long>>;

Snapshot snapshot(const fs::path& root)
{
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        s[e.path().string()] = {static_cast<int>(st.st_mode & S_IFMT), static_cast<uintmax_t>(st.st_size),
                                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return s;
}

// The System V objects of the machine, as ipcs lists them: kind, key, id.
using IpcObject = std::tuple<std::string, key_t, int>;

std::set<IpcObject> ipc_objects()
{
    std::set<IpcObject> objects;
    for (const char* kind : {"shm", "sem", "msg"}) {
        std::ifstream in(std::string("/proc/sysvipc/") + kind);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long key = 0;
            int id = -1;
            if (fields >> key >> id)
                objects.insert({kind, static_cast<key_t>(key), id});
        }
    }
    return objects;
}

class HelpAndVersion : public testing::TestWithParam<InstalledProgram> {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/ov-helpversion-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        scratch_ = dir;
        root_ = scratch_ / "root";
        for (const char* folder : kScratchFolders)
            fs::create_directories(root_ / folder);
        ftok_file_ = root_ / "ipc-key";
        std::ofstream(ftok_file_) << "";
        slot_key_ = static_cast<key_t>(0x6f000000 + ((::getpid() & 0xffff) << 4));
    }

    void TearDown() override
    {
        // A program that left something running (a daemon that started)
        // has failed already; it must not outlive the test.
        for (pid_t pid : orvane::test::processes_with_env("ORVANE_ROOT=" + root_.string()))
            ::kill(pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    std::vector<std::string> environment() const
    {
        char key[16];
        std::snprintf(key, sizeof key, "%x", static_cast<unsigned>(slot_key_));
        return {"ORVANE_ROOT=" + root_.string(),
                "ORVANE_IPC_FTOK_PATH=" + ftok_file_.string(),
                std::string("ORVANE_MAP_SLOT_KEY=") + key,
                "ORVANE_LOG_FILE=" + (root_ / "var/log/programs.log").string(),
                "ORVANE_SYNC_PORT=1",
                "ORVANE_TOKEN_RETRY=1"};
    }

    // Runs the program with one argument, from inside the root (a file made
    // under a relative name shows too), standard input empty.
    Outcome run(const std::string& path, const std::string& arg) const
    {
        const fs::path out = scratch_ / "stdout";
        const fs::path err = scratch_ / "stderr";
        const std::vector<std::string> env = environment();
        const pid_t pid = ::fork();
        if (pid < 0)
            return {};
        if (pid == 0) {
            ::setpgid(0, 0);
            const int in_fd = ::open("/dev/null", O_RDONLY);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
                ::dup2(err_fd, 2) < 0 || ::chdir(root_.c_str()) != 0)
                ::_exit(126);
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            ::execl(path.c_str(), path.c_str(), arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Outcome r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        }
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    // Objects under the scratch keys, or under the installation's own keys
    // (a program that ignored the redirection); other tests on the machine
    // make objects of their own meanwhile, under other keys.
    bool ours(key_t key) const
    {
        const auto same_file = [key](const std::string& path) {
            const key_t k = ::ftok(path.c_str(), 1);
            return k != -1 && (key & 0x00ffffff) == (k & 0x00ffffff);
        };
        const key_t installed_slot = orvane::paths::map_slot_key(0);
        return key != IPC_PRIVATE && (same_file(ftok_file_.string()) || same_file("/dev/null") || key == slot_key_ ||
                                      key == slot_key_ + 1 || key == installed_slot || key == installed_slot + 1);
    }

    // Runs one spelling and checks that it did nothing but print.
    Outcome run_alone(const std::string& path, const std::string& arg)
    {
        const Snapshot files_before = snapshot(root_);
        const std::set<IpcObject> ipc_before = ipc_objects();
        const Outcome r = run(path, arg);
        EXPECT_EQ(r.status, 0) << "standard error:\n" << r.err;
        EXPECT_EQ(r.err, "") << "only standard output is written";

        const Snapshot files_after = snapshot(root_);
        for (const auto& [name, state] : files_after) {
            const auto was = files_before.find(name);
            if (was == files_before.end()) {
                ADD_FAILURE() << "made " << name << (name.ends_with("programs.log") ? ":\n" + read_file(name) : "");
            } else {
                EXPECT_EQ(was->second, state) << "changed " << name;
            }
        }
        EXPECT_EQ(files_after.size(), files_before.size()) << "removed a file of the root";

        for (const auto& [kind, key, id] : ipc_objects()) {
            if (ipc_before.contains({kind, key, id}) || !ours(key))
                continue;
            ADD_FAILURE() << "made the System V " << kind << " object of key " << std::hex << key;
            if (kind == "shm")
                ::shmctl(id, IPC_RMID, nullptr);
            else if (kind == "sem")
                ::semctl(id, 0, IPC_RMID);
            else
                ::msgctl(id, IPC_RMID, nullptr);
        }

        for (pid_t pid : orvane::test::processes_with_env("ORVANE_ROOT=" + root_.string())) {
            ADD_FAILURE() << "left process " << pid << " running: it started instead of answering";
            ::kill(pid, SIGKILL);
        }
        return r;
    }

    fs::path scratch_, root_, ftok_file_;
    key_t slot_key_ = 0;
};

TEST_P(HelpAndVersion, AnswersAndDoesNothingElse)
{
    const InstalledProgram& program = GetParam();
    if (program.path[0] == '\0')
        GTEST_SKIP() << program.name << " is not built yet: nothing to run";
    ASSERT_EQ(::access(program.path, X_OK), 0) << program.path;

    std::vector<std::string> help = {"--help"};
    if (const auto more = kMoreHelp.find(program.name); more != kMoreHelp.end())
        help.insert(help.end(), more->second.begin(), more->second.end());
    for (const std::string& arg : help) {
        SCOPED_TRACE(std::string(program.name) + " " + arg);
        const Outcome r = run_alone(program.path, arg);
        EXPECT_FALSE(r.out.empty()) << "the usage goes to standard output";
    }

    std::vector<std::string> version = {"--version"};
    if (const auto more = kMoreVersion.find(program.name); more != kMoreVersion.end())
        version.insert(version.end(), more->second.begin(), more->second.end());
    for (const std::string& arg : version) {
        SCOPED_TRACE(std::string(program.name) + " " + arg);
        const Outcome r = run_alone(program.path, arg);
        EXPECT_EQ(r.out, std::string(program.name) + " (orvane) " ORVANE_EXPECTED_VERSION "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Installed, HelpAndVersion, testing::ValuesIn(kInstalledPrograms),
                         [](const testing::TestParamInfo<InstalledProgram>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
