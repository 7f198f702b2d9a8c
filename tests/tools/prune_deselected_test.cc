// prune_deselected run as a program over a real tree in a scratch
// installation root (ORVANE_ROOT), against sync_standin, the local stand-in
// of the sync service, started on a port of its own.
//
// The program is driven through pipes: a conversation waits for each
// question before it answers, the other runs give all answers at once. Each
// test checks what is left on disk afterwards, what the program printed,
// which calls reached the service, and the two marker files (the pause
// marker is gone after every run; the rescan request is there exactly when
// something was removed). Waits are generous polls for a condition, never
// measurements.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_users.h"
#include "text_file.h"
#include "wait.h"

// Prune copies this environment for the program it starts, leaving out the names that a test sets
// itself.
extern char** environ;

namespace fs = std::filesystem;
using orvane::test::BackgroundProcess;
using orvane::test::read_text_file;

namespace {

// Upper limit for wait_for(), and through it for Prune::expect() and Prune::wait(). Prune::wait()
// kills the program when it runs out.
constexpr auto kPatience = std::chrono::seconds(60);

// Ends without a line break, so whatever the program prints next continues on the same line. One
// test compares a whole run's output with this text and another cuts its length off the front, so
// it must match the program's wording byte for byte.
constexpr const char* kResyncQuestion =
    "Do you want to remove folders even if the last sync did not complete successfully? (this is recommended if "
    "there is no free disk space on the device) Please, type yes/no:";
constexpr const char* kConfirmation =
    "IMPORTANT! The above folders are going to be permanently deleted:\nDo you want to proceed? Type yes/no:";
constexpr const char* kManualWarning =
    "Sync is in a MANUAL mode. This means that the data on the Tavlo disk may not be completely aligned with the "
    "cloud.\nDo you want to proceed? Type yes/no:";
constexpr const char* kMistyped = "You might have mistyped. Please, try again. We expect a \"yes\" or \"no\" answer:\n";
constexpr const char* kRescanText = "clear_ea_entries_for_deselected_folders";
constexpr const char* kAutomatic = R"({"sync_type": "auto"})";

using Lines = std::vector<std::string>;

// Takes its argument by value, so callers can pass a temporary or a braced list. It is used on
// both sides of a comparison where the order comes from the file system and means nothing.
Lines sorted(Lines lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A last line without a line break still counts, and empty text gives an empty list. An emptied
// journal therefore reads as no calls at all.
Lines split_lines(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Counts matches that do not overlap, as each search resumes behind the last match. `part` must
// not be empty, or the search would stay on the same spot forever.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Makes the entries below `top`: a name ending in "/" is a folder, any other
// a small file; parents are made as needed.
void make_tree(const fs::path& top, const Lines& entries)
{
    for (const std::string& entry : entries) {
        // Entries must be relative and not empty: joining an absolute path would replace `top`,
        // and the test on the last character needs one.
        const fs::path path = top / entry;
        if (entry.back() == '/') {
            fs::create_directories(path);
        } else {
            fs::create_directories(path.parent_path());
            // The stream is a temporary, closed at the end of the statement, so the file is
            // complete before the program under test starts.
            std::ofstream(path) << "data of " << entry;
        }
    }
}

// Everything below `top` (".conf" left out), sorted: folders end in "/",
// links in "@"; links are never followed.
Lines what_is_left(const fs::path& top)
{
    Lines out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(top).string();
        if (relative == ".conf") {
            // `continue` alone would skip only the entry for the folder itself; its contents would
            // still turn up as ".conf/..." and the marker files would spoil the comparison of
            // trees.
            it.disable_recursion_pending();
            continue;
        }
        // Has to come before the folder check, because is_directory() follows links: a link to a
        // folder would otherwise be listed with "/" instead of "@".
        if (it->is_symlink())
            out.push_back(relative + "@");
        else if (it->is_directory())
            out.push_back(relative + "/");
        else
            out.push_back(relative);
    }
    return sorted(out);
}

bool wait_for(const std::function<bool()>& condition) { return orvane::test::wait_until(condition, kPatience); }

// The stand-in of the sync service, with its answers and journal in `dir`.
class SyncService {
public:
    explicit SyncService(const fs::path& dir, const std::string& hang = "") : dir_(dir)
    {
        fs::create_directories(dir_ / "answers");
        std::vector<std::string> argv = {SYNC_STANDIN,          "--answers", (dir_ / "answers").string(),
                                         "--journal",           (dir_ / "journal").string(),
                                         "--port-file",         (dir_ / "port").string()};
        if (!hang.empty())
            argv.insert(argv.end(), {"--hang", hang});
        process_ = BackgroundProcess(argv, (dir_ / "standin.log").string());
        // The wait also ends when the process dies, so a failed start is reported at once with its
        // log instead of after the full patience. The second look at the port file tells the two
        // outcomes apart.
        if (!wait_for([&] { return fs::exists(dir_ / "port") || !process_.running(); }) || !fs::exists(dir_ / "port"))
            throw std::runtime_error("sync_standin did not start:\n" + read_text_file(dir_ / "standin.log"));
        port_ = std::stoi(read_text_file(dir_ / "port"));
    }

    int port() const { return port_; }

    void answer(const std::string& call, const std::string& body)
    {
        std::ofstream(dir_ / "answers" / call, std::ios::binary | std::ios::trunc) << body;
    }

    // The requests that reached the service, as "METHOD TARGET".
    Lines calls() const { return split_lines(read_text_file(dir_ / "journal")); }
    // Empties the journal (the stand-in keeps it open and appends).
    void forget_calls()
    {
        if (fs::exists(dir_ / "journal"))
            fs::resize_file(dir_ / "journal", 0);
    }

private:
    fs::path dir_;
    int port_ = 0;
    BackgroundProcess process_;
};

// A port on which connections are refused: bound, never listening.
class RefusedPort {
public:
    // The address is zeroed, so it asks for port 0 and the kernel picks a free one, which
    // getsockname() then reads back. The socket stays open as long as the object lives, so no
    // other process can take the port and start answering on it.
    RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot bind a port");
        port_ = ntohs(address.sin_port);
    }
    ~RefusedPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// One run of the real program with pipes on its standard input and output
// (standard error joins the output).
class Prune {
public:
    // Strings and pointer arrays are all prepared before fork(), which leaves the child nothing
    // but system calls until execve(). With `as_user`, the child gives up its own identity first;
    // that needs root.
    Prune(const Lines& extra_env, std::optional<orvane::test::Account> as_user = std::nullopt)
    {
        Lines env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // The "=" stays part of the name, so an override of "ORVANE_SYNC_PORT=" cannot also
            // drop a variable whose name merely begins with ORVANE_SYNC_PORT.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
                env.push_back(entry);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // Holds pointers into the strings of `env`, so `env` must not change from here on.
        // execve() needs the null pointer at the end.
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char program[] = PRUNE_DESELECTED;
        char* argv[] = {program, nullptr};

        int in[2], out[2];
        // O_CLOEXEC closes the original pipe ends at execve(), while the copies made by dup2() on
        // 0, 1 and 2 stay open. Without it the program would hold the writing end of its own input
        // and would not see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // The order matters: groups first, then the group id, and the user id last, because
            // once the user id is given up the process may no longer change the others. Status 126
            // means this step failed, 127 that the program could not be started.
            if (as_user && (::setgroups(0, nullptr) != 0 || ::setresgid(as_user->gid, as_user->gid, as_user->gid) != 0 ||
                            ::setresuid(as_user->uid, as_user->uid, as_user->uid) != 0))
                ::_exit(126);
            ::execve(program, argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has just closed the child's ends. If it kept the writing end of the output,
        // pump() would not reach the end of the output even after the program exits.
        input_ = in[1];
        // Made non-blocking just below, so that pump() can take what is there and return to the
        // polling loop instead of getting stuck on an empty pipe.
        output_fd_ = out[0];
        ::fcntl(output_fd_, F_SETFL, O_NONBLOCK);
    }

    ~Prune()
    {
        // True only when wait() has not reaped the program, for example after a failed ASSERT. The
        // check also matters because kill() with -1 would signal every process the test may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_input();
        if (output_fd_ >= 0)
            ::close(output_fd_);
    }

    // Waits until `text` appears after what the last expect() found.
    bool expect(const std::string& text)
    {
        // Polling stops at the end of the output as well, so a program that quits early fails the
        // test quickly. The second search decides the result, since the text may have arrived
        // together with that end.
        const bool found = wait_for([&] {
            pump();
            return output_.find(text, seen_) != std::string::npos || eof_;
        }) && output_.find(text, seen_) != std::string::npos;
        // The position moves only on success, behind the match, so the next expect() cannot find
        // the same text again and a failed one loses nothing.
        if (found)
            seen_ = output_.find(text, seen_) + text.size();
        return found;
    }

    // Repeats after partial writes. A write to a finished program returns an error rather than
    // raising a signal, because SetUpTestSuite() ignores SIGPIPE.
    void send(const std::string& text)
    {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0)
                return;  // the program is gone; its output tells why
            done += static_cast<size_t>(n);
        }
    }

    // May be called repeatedly: wait() and the destructor both do so, and the -1 keeps a
    // descriptor number that has since been reused from being closed.
    void close_input()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // Only valid before wait(), which sets the process id to -1.
    void signal(int number) { ::kill(pid_, number); }

    // Closes standard input, reads the output to its end and reaps the
    // program: its exit status, or -1 when a signal ended it.
    int wait()
    {
        close_input();
        // Input is closed first, so a program still asking a question meets the end of input
        // instead of waiting on. If the output does not end in time, the kill makes sure that
        // waitpid() returns, and the result is then -1.
        if (!wait_for([&] {
                pump();
                return eof_;
            }))
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }

private:
    // Reads until nothing more is ready. It is called from inside polling conditions, so it must
    // not block.
    void pump()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
            if (n > 0) {
                output_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // Only a result of 0 means that all writers have closed the pipe. A negative one is
            // normally just an empty pipe, and the next poll tries again.
            if (n == 0)
                eof_ = true;
            return;
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    // Everything printed since the start, including what expect() has already passed; `seen_` is
    // the offset where its next search begins.
    std::string output_;
    size_t seen_ = 0;
    bool eof_ = false;
};

class PruneDeselected : public ::testing::Test {
protected:
    // Without this, sending an answer to a program that has already exited would kill the whole
    // test program. Prune::send() relies on getting an error instead.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // An array, not a pointer to a literal, because mkdtemp() writes the chosen name into it.
        char pattern[] = "/tmp/ov-prune-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        root_ = scratch_ / "root";
        mount_ = root_ / "orvane";
        conf_ = mount_ / ".conf";
        fs::create_directories(conf_);
        service_ = std::make_unique<SyncService>(scratch_ / "sync");
        // Automatic mode is the default, so the manual warning does not appear unless a test
        // changes this answer. The selection has no default: each test sets it with select() where
        // it needs one.
        service_->answer("do_get_sync_status", kAutomatic);
        service_->answer("sync_remote_folders", "{}");
    }

    void TearDown() override
    {
        service_.reset();
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    // The program's settings, `overrides` (NAME=value) replacing them.
    Lines env(const Lines& overrides = {}) const
    {
        Lines all = {"ORVANE_ROOT=" + root_.string(), "ORVANE_SYNC_PORT=" + std::to_string(service_->port()),
                     "ORVANE_SYNC_TIMEOUT=", "http_proxy=", "HTTP_PROXY="};
        for (const std::string& entry : overrides) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(all, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            all.push_back(entry);
        }
        return all;
    }

    // Runs the program with all of `input` at once; its output.
    std::string run(const std::string& input, const Lines& overrides = {})
    {
        // Answers left over do no harm, so callers may send more than a run will read. Status 0 is
        // expected even of runs that refuse or fail; those are told apart by their output.
        Prune prune(env(overrides));
        prune.send(input);
        EXPECT_EQ(prune.wait(), 0) << prune.output();
        return prune.output();
    }

    void select(const std::string& folders) { service_->answer("get_sync_folders", folders); }

    // Looks at the entry itself, not at what it points to, so even a dangling link left under this
    // name would count as a marker.
    bool pause_marker_exists() const { return fs::exists(fs::symlink_status(conf_ / "sync.off")); }

    // Returns no value when the file is absent, which keeps "no request" distinct from a request
    // file that is empty.
    std::optional<std::string> rescan_request() const
    {
        if (!fs::exists(conf_ / "orvane_event_status.dirty"))
            return std::nullopt;
        return read_text_file(conf_ / "orvane_event_status.dirty");
    }

    // The markers after a run that removed something, or nothing.
    void expect_markers(bool removed) const
    {
        // Call this after the program has ended: while a question waits, the pause marker is
        // supposed to be there.
        EXPECT_FALSE(pause_marker_exists());
        if (removed)
            EXPECT_EQ(rescan_request(), kRescanText);
        else
            EXPECT_EQ(rescan_request(), std::nullopt);
    }

    fs::path scratch_, root_, mount_, conf_;
    std::unique_ptr<SyncService> service_;
};

// Group 1 is the level, group 2 the message. As log_lines() matches whole lines, prompts, listed
// paths and messages without a time stamp drop out.
const std::regex kLogLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(INFO|ERROR)\]: (.*))");

// The removal's log lines, as "LEVEL: message". A question's prompt ends
// without a line break (on a terminal the echoed answer ends that line), so
// a log line may follow a prompt on the same line here.
Lines log_lines(const std::string& output)
{
    Lines out;
    for (std::string line : split_lines(output)) {
        // Cuts behind the last prompt on the line, as several can run together when all answers
        // are sent at once. From "Type yes/no:" followed by a stamped line, only the stamped part
        // remains.
        if (const size_t prompt_end = line.rfind("yes/no:"); prompt_end != std::string::npos)
            line.erase(0, prompt_end + std::strlen("yes/no:"));
        std::smatch m;
        if (std::regex_match(line, m, kLogLine))
            out.push_back(m[1].str() + ": " + m[2].str());
    }
    return out;
}

// `entry` is the path as the selection spells it, such as "/Shared/B", not its place on disk.
std::string removed_line(const std::string& entry)
{
    return "INFO: Successfully removed the following deselected folder: \"" + entry + "\"";
}

std::string not_a_folder_line(const std::string& entry)
{
    return "ERROR: Preventing partial deletion of the unselected folders - we work only with folders. Please, "
           "correct the path \"" +
           entry + "\" to the nearest unselected folder";
}

TEST_F(PruneDeselected, ConversationRemovesWhatIsNeitherSelectedNorOnTheWayToASelection)
{
    make_tree(mount_, {"Shared/A/f", "Shared/A/sub/", "Shared/B/g", "Shared/B/deep/h", "Shared/.hidden/",
                       "Private/u1/", "Private/u2/x", "Private/notes.txt", "Private/.snapshots/"});
    select(R"(["/Shared/A"])");
    // "on" must not bring up the manual warning either; the count of zero further down checks
    // that.
    service_->answer("do_get_sync_status", R"({"sync_type": "on"})");

    Prune prune(env());
    ASSERT_TRUE(prune.expect(kResyncQuestion)) << prune.output();
    EXPECT_TRUE(pause_marker_exists()) << "the service is paused while the operator decides";
    prune.send("no\n");
    ASSERT_TRUE(prune.expect(kConfirmation)) << prune.output();
    // "/Shared/B" from the walk first, then what replaces the wholly
    // deselected Private, in the file system's order.
    const Lines shown = split_lines(prune.output().substr(std::strlen(kResyncQuestion)));
    // The list starts on the same line as the first question, so that question's text was cut off
    // to make shown[0] the first path. At least four lines are needed for the indexes below.
    ASSERT_GE(shown.size(), 4u) << prune.output();
    EXPECT_EQ(shown[0], "/Shared/B");
    EXPECT_EQ(sorted({shown[1], shown[2], shown[3]}), sorted({"/Private/u1", "/Private/u2", "/Private/notes.txt"}));
    prune.send("yes\n");
    EXPECT_EQ(prune.wait(), 0);

    // Private/notes.txt was listed but is refused because it is not a folder, and
    // Private/.snapshots was not listed because it is hidden, so both remain.
    EXPECT_EQ(what_is_left(mount_), sorted({"Shared/", "Shared/A/", "Shared/A/f", "Shared/A/sub/", "Shared/.hidden/",
                                            "Private/", "Private/notes.txt", "Private/.snapshots/"}));
    const Lines logged = log_lines(prune.output());
    EXPECT_EQ(sorted(logged), sorted({removed_line("/Shared/B"), removed_line("/Private/u1"),
                                      removed_line("/Private/u2"), not_a_folder_line("/Private/notes.txt")}))
        << prune.output();
    EXPECT_EQ(occurrences(prune.output(), kManualWarning), 0u);
    // The resync was declined, so the two reading calls are the only ones, in this order.
    EXPECT_EQ(service_->calls(), Lines({"GET /get_sync_folders", "GET /do_get_sync_status"}));
    expect_markers(/*removed=*/true);
}

// Which folders survive a selection: the canonical comparison, hidden names,
// the two areas and the way the selection's spelling is read.
TEST_F(PruneDeselected, WhatTheSelectionKeeps)
{
    struct Case {
        const char* name;
        Lines tree;
        const char* selection;
        Lines left;
    };
    const Case cases[] = {
        {"case is ignored",
         {"Shared/A/f", "Shared/B/"},
         R"(["/shared/a"])",
         {"Shared/", "Shared/A/", "Shared/A/f"}},
        {"a decomposed name on disk matches a composed selection",
         {"Shared/Man\u0303ana/f", "Shared/Other/"},
         R"(["/Shared/Ma\u00f1ana"])",
         {"Shared/", "Shared/Man\u0303ana/", "Shared/Man\u0303ana/f"}},
        {"a composed capital on disk matches a decomposed small letter",
         {"Private/\u00d1U/", "Private/nu/"},
         R"(["/private/n\u0303u"])",
         {"Private/", "Private/\u00d1U/"}},
        {"a folder on the way to a selection stays, its other children go",
         {"Shared/A/B/C/", "Shared/A/B/D/", "Shared/A/E/", "Private/u1/"},
         R"(["/Shared/A/B/C", "/Private/u1"])",
         {"Shared/", "Shared/A/", "Shared/A/B/", "Shared/A/B/C/", "Private/", "Private/u1/"}},
        {"hidden folders at every level are neither listed nor entered",
         {".top/x/", "Shared/.h/", "Shared/A/.h2/", "Shared/A/keep/", "Shared/A/drop/", "Private/.p/", "Private/u/"},
         R"(["/Shared/A/keep"])",
         {".top/", ".top/x/", "Shared/", "Shared/.h/", "Shared/A/", "Shared/A/.h2/", "Shared/A/keep/", "Private/",
          "Private/.p/"}},
        {"both areas wholly deselected keep their area folders; nothing outside the areas goes",
         {"Shared/A/", "Shared/b.txt", "Private/u1/x", "SharedOld/", "Private2/", "data/"},
         R"([])",
         {"Shared/", "Shared/b.txt", "Private/", "SharedOld/", "Private2/", "data/"}},
        {"a selected folder keeps what is inside it, whatever the order of the selection",
         {"Shared/A/B/", "Shared/A/C/", "Shared/D/"},
         R"(["/Shared/A/B", "/Shared/A"])",
         {"Shared/", "Shared/A/", "Shared/A/B/", "Shared/A/C/"}},
        {"trailing and repeated slashes in the selection mean nothing",
         {"Shared/A/x/", "Shared/Z/", "Private/u1/y/", "Private/u2/"},
         R"(["/Shared/A/", "/Private//u1"])",
         {"Shared/", "Shared/A/", "Shared/A/x/", "Private/", "Private/u1/", "Private/u1/y/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears .conf, so a rescan request from the previous case cannot pass for one made
        // by this run.
        fs::remove_all(mount_);
        fs::create_directories(conf_);
        make_tree(mount_, c.tree);
        select(c.selection);

        // The mode is automatic, so there are just two questions: no to the resync, yes to the
        // removal.
        const std::string output = run("no\nyes\n");
        EXPECT_EQ(what_is_left(mount_), sorted(c.left)) << output;
        expect_markers(/*removed=*/true);
    }
}

TEST_F(PruneDeselected, Questions)
{
    struct Case {
        const char* name;
        const char* status;
        const char* input;
        bool manual_warning;
        size_t mistyped;
        bool removed;
        bool resync;
    };
    // In the third case "Yes", " yes" and "yes " are rejected at the first question and "no"
    // answers it; "YES" is rejected at the confirmation and "yes" accepts it. That makes 4
    // mistyped answers, a removal and no resync. In the second case the first "yes" goes to the
    // manual warning.
    const Case cases[] = {
        {"manual sync warns, and no ends the run", R"({"sync_type": "off"})", "no\n", true, 0, false, false},
        {"an absent sync_type counts as manual", R"({"other": 1})", "yes\nno\nyes\n", true, 0, true, false},
        {"anything but exactly yes or no is asked again", kAutomatic, "Yes\n yes\nyes \nno\nYES\nyes\n", false, 4,
         true, false},
        {"a wanted resync is asked for after the removal", kAutomatic, "yes\nyes\n", false, 0, true, true},
        {"no at the confirmation removes nothing", kAutomatic, "yes\nno\n", false, 0, false, false},
        {"input that ends before an answer removes nothing", kAutomatic, "no\n", false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mount_);
        service_->forget_calls();
        fs::create_directories(conf_);
        make_tree(mount_, {"Shared/A/", "Shared/B/"});
        select(R"(["/Shared/A"])");
        service_->answer("do_get_sync_status", c.status);

        const std::string output = run(c.input);
        EXPECT_EQ(occurrences(output, kManualWarning), c.manual_warning ? 1u : 0u) << output;
        EXPECT_EQ(occurrences(output, kMistyped), c.mistyped) << output;
        EXPECT_EQ(fs::exists(mount_ / "Shared/B"), !c.removed) << output;
        EXPECT_TRUE(fs::exists(mount_ / "Shared/A"));
        Lines calls = {"GET /get_sync_folders", "GET /do_get_sync_status"};
        // The resync is the last call, and it is made only once the removal is confirmed: the case
        // that answers "yes" and then "no" expects no such call.
        if (c.resync)
            calls.push_back("GET /sync_remote_folders");
        EXPECT_EQ(service_->calls(), calls);
        expect_markers(c.removed);
    }
}

// Whatever ends the run, the pause marker goes, also one left by an
// earlier run.
TEST_F(PruneDeselected, AStopSignalWhileAQuestionWaitsEndsTheRunWithoutTheMarker)
{
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        fs::remove_all(mount_);
        fs::create_directories(conf_);
        make_tree(mount_, {"Shared/A/", "Shared/B/"});
        // Plants the marker of an earlier run, which this run has to remove as well.
        std::ofstream(conf_ / "sync.off").flush();
        select(R"(["/Shared/A"])");

        Prune prune(env());
        // Waiting for the question makes sure the signal arrives while the program is waiting for
        // an answer and not while it is still starting.
        ASSERT_TRUE(prune.expect(kResyncQuestion)) << prune.output();
        prune.signal(number);
        // Status 0 shows that the program handled the signal and exited by itself; death by the
        // signal would give -1.
        EXPECT_EQ(prune.wait(), 0);
        EXPECT_EQ(prune.output(), kResyncQuestion);
        EXPECT_TRUE(fs::exists(mount_ / "Shared/B"));
        expect_markers(/*removed=*/false);
    }
}

TEST_F(PruneDeselected, AStopDuringTheResyncCallAfterTheRemovalKeepsTheRescanRequest)
{
    service_.reset();
    service_ = std::make_unique<SyncService>(scratch_ / "hanging", "sync_remote_folders");
    service_->answer("do_get_sync_status", kAutomatic);
    make_tree(mount_, {"Shared/A/", "Shared/B/"});
    select(R"(["/Shared/A"])");

    Prune prune(env());
    prune.send("yes\nyes\n");
    ASSERT_TRUE(wait_for([&] { return service_->calls().size() == 3; })) << prune.output();
    prune.signal(SIGTERM);
    EXPECT_EQ(prune.wait(), 0);
    EXPECT_EQ(log_lines(prune.output()), Lines({removed_line("/Shared/B")}));
    EXPECT_EQ(service_->calls().back(), "GET /sync_remote_folders");
    expect_markers(/*removed=*/true);
}

// Failures before the removal: the message alone, nothing changed on disk.
TEST_F(PruneDeselected, FailuresBeforeTheRemovalChangeNothing)
{
    const RefusedPort refused;
    struct Case {
        const char* name;
        const char* folders;  // nullptr: no answer (404, empty body)
        const char* status;
        Lines env;
        const char* message;  // the whole output, or its beginning when `prefix`
        bool prefix;
        size_t calls;
    };
    const std::string down = "ORVANE_SYNC_PORT=" + std::to_string(refused.port());
    // Ends before the reason for the failure, which is not compared. The string must outlive
    // `cases`, because one entry keeps a pointer to its characters.
    const std::string down_message =
        "Cannot call the sync service at http://127.0.0.1:" + std::to_string(refused.port()) + "/get_sync_folders: ";
    // `calls` shows how far a run got: 0 when the port setting is refused or nothing can connect,
    // 1 when it stops over the selection, 2 when it stops over the status.
    const Case cases[] = {
        {"nothing to remove", R"(["/Shared", "/Private"])", kAutomatic, {},
         "No deselected or stale folders had been found.\n", false, 1},
        {"a selected folder outside the areas", R"(["/Shared/A", "/Other/x"])", kAutomatic, {},
         "Invalid selected folder path: /Other/x\n", false, 1},
        {"a selected folder that is not absolute", R"(["Shared/A"])", kAutomatic, {},
         "Invalid selected folder path: Shared/A\n", false, 1},
        {"a selected folder that climbs out", R"(["/Shared/../.."])", kAutomatic, {},
         "Invalid selected folder path: /Shared/../..\n", false, 1},
        {"a selected folder named by dots", R"(["/Private/./u1"])", kAutomatic, {},
         "Invalid selected folder path: /Private/./u1\n", false, 1},
        {"a selection that is not JSON", "<html>busy</html>", kAutomatic, {},
         "The sync service's answer to \"/get_sync_folders\" is not JSON\n", false, 1},
        {"no answer to the selection", nullptr, kAutomatic, {},
         "The sync service's answer to \"/get_sync_folders\" is not JSON\n", false, 1},
        {"a selection that is not an array", R"({"folders": []})", kAutomatic, {},
         "The sync service's answer to \"/get_sync_folders\" is a JSON object, not an array of folders\n", false, 1},
        {"a selection with a number", R"(["/Shared/A", 7])", kAutomatic, {},
         "The sync service's answer to \"/get_sync_folders\" holds a JSON number where a folder path belongs\n",
         false, 1},
        {"a status that is not JSON", R"(["/Shared/A"])", "sync is off", {},
         "The sync service's answer to \"/do_get_sync_status\" is not JSON\n", false, 2},
        {"a status that is not an object", R"(["/Shared/A"])", R"(["off"])", {},
         "The sync service's answer to \"/do_get_sync_status\" is a JSON array, not an object\n", false, 2},
        {"a sync_type that is not a text", R"(["/Shared/A"])", R"({"sync_type": false})", {},
         "The sync service's answer to \"/do_get_sync_status\" holds a JSON boolean as \"sync_type\"\n", false, 2},
        {"the service is down", R"(["/Shared/A"])", kAutomatic, {down}, down_message.c_str(), true, 0},
        {"a port setting that is no port", R"(["/Shared/A"])", kAutomatic, {"ORVANE_SYNC_PORT=88060"},
         "ORVANE_SYNC_PORT must be a whole number from 1 to 65535, not \"88060\"\n", false, 0},
    };
    // Built once for all cases. No run may change it, so a change made by one case would show up
    // in the comparison at its end.
    const Lines tree = {"Shared/A/", "Shared/B/x", "Private/u1/"};
    make_tree(mount_, tree);
    const Lines before = what_is_left(mount_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->forget_calls();
        // Takes away the previous case's selection, so a case with nullptr really finds no answer.
        // Removing a file that is not there is no error, which covers the first case.
        fs::remove(scratch_ / "sync" / "answers" / "get_sync_folders");
        if (c.folders != nullptr)
            select(c.folders);
        service_->answer("do_get_sync_status", c.status);

        // Enough answers for all the questions, so a run that wrongly carried on would really
        // delete something and be caught, instead of stopping at the end of its input.
        const std::string output = run("yes\nyes\nyes\n", c.env);
        if (c.prefix) {
            EXPECT_EQ(output.rfind(c.message, 0), 0u) << output;
            EXPECT_EQ(split_lines(output).size(), 1u) << output;
        } else {
            EXPECT_EQ(output, c.message);
        }
        EXPECT_EQ(service_->calls().size(), c.calls);
        EXPECT_EQ(what_is_left(mount_), before);
        expect_markers(/*removed=*/false);
    }
}

TEST_F(PruneDeselected, ARunningSyncIsNeverDisturbed)
{
    make_tree(mount_, {"Shared/A/", "Shared/B/"});
    select(R"(["/Shared/A"])");
    // An empty file is enough to signal a running sync. The checks below show that it stops the
    // run before any call to the service and before any question.
    std::ofstream(conf_ / ".sync_in_progress").flush();

    EXPECT_EQ(run("yes\nyes\n"), "The Sync is in progress. Please, wait for it to finish and try again.\n");
    EXPECT_TRUE(service_->calls().empty());
    EXPECT_TRUE(fs::exists(mount_ / "Shared/B"));
    expect_markers(/*removed=*/false);
}

TEST_F(PruneDeselected, AServiceThatNeverAnswersTimesOut)
{
    service_.reset();
    // The selection is the first call, so no answers need to be set up. The setting of 1 below
    // keeps the test short.
    service_ = std::make_unique<SyncService>(scratch_ / "hanging", "get_sync_folders");
    make_tree(mount_, {"Shared/A/", "Shared/B/"});

    const std::string output = run("yes\nyes\n", {"ORVANE_SYNC_TIMEOUT=1"});
    EXPECT_EQ(output.rfind("Cannot call the sync service at http://127.0.0.1:", 0), 0u) << output;
    EXPECT_NE(output.find("timed out"), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(mount_ / "Shared/B"));
    expect_markers(/*removed=*/false);
}

TEST_F(PruneDeselected, AnEntryThatVanishedBeforeTheRemovalIsReportedAndTheOthersGo)
{
    make_tree(mount_, {"Shared/A/", "Shared/B/", "Private/u1/"});
    select(R"(["/Shared/A"])");

    Prune prune(env());
    prune.send("no\n");
    ASSERT_TRUE(prune.expect(kConfirmation)) << prune.output();
    // Must come after the confirmation has appeared: by then the list is fixed. Removed earlier,
    // the folder would not be listed and there would be nothing to report.
    fs::remove_all(mount_ / "Shared/B");
    prune.send("yes\n");
    EXPECT_EQ(prune.wait(), 0);

    EXPECT_EQ(log_lines(prune.output()),
              Lines({"ERROR: The path \"/Shared/B\" does not exist - please, check the path and try again.",
                     removed_line("/Private/u1")}));
    EXPECT_EQ(what_is_left(mount_), sorted({"Shared/", "Shared/A/", "Private/"}));
    expect_markers(/*removed=*/true);
}

// Links inside the tree are removed as links, a listed link is refused, and
// nothing outside the tree is touched.
TEST_F(PruneDeselected, LinksAreNeverFollowedOutOfTheTree)
{
    const fs::path outside = scratch_ / "outside";
    make_tree(outside, {"keep/file", "other.txt"});
    make_tree(mount_, {"Shared/A/", "Shared/B/x"});
    // This link lies inside a folder that is removed, so it must go without touching its target.
    // The one in Private below is an entry of the list itself and must be refused.
    fs::create_directory_symlink(outside, mount_ / "Shared/B/to-outside");
    fs::create_directories(mount_ / "Private");
    fs::create_directory_symlink(outside, mount_ / "Private/link");
    select(R"(["/Shared/A"])");

    // "/Shared/B" comes from the walk, "/Private/link" replaces Private at the
    // end of the list: the failing removal comes after a successful one.
    const std::string output = run("no\nyes\n");
    // The refusal is printed without a time stamp, so log_lines() leaves it out and it is searched
    // for in the raw output instead.
    EXPECT_EQ(log_lines(output), Lines({removed_line("/Shared/B")})) << output;
    EXPECT_NE(output.find("Cannot remove the folder \"/Private/link\": it is a symbolic link\n"), std::string::npos)
        << output;
    EXPECT_EQ(what_is_left(mount_), sorted({"Shared/", "Shared/A/", "Private/", "Private/link@"}));
    EXPECT_EQ(what_is_left(outside), sorted({"keep/", "keep/file", "other.txt"}));
    // The rescan request is written although the run failed: Shared/B is gone.
    expect_markers(/*removed=*/true);
}

TEST_F(PruneDeselected, AnAreaThatIsALinkHasNothingInside)
{
    const fs::path outside = scratch_ / "outside";
    make_tree(outside, {"u1/", "u2/f"});
    make_tree(mount_, {"Shared/A/", "Shared/B/"});
    fs::create_directory_symlink(outside, mount_ / "Private");
    select(R"(["/Shared/A"])");

    const std::string output = run("no\nyes\n");
    // Matches the end of the first question, the list and the start of the confirmation in one
    // piece, which proves that "/Shared/B" is the only path listed.
    EXPECT_NE(output.find("type yes/no:/Shared/B\nIMPORTANT!"), std::string::npos) << output;
    EXPECT_EQ(what_is_left(mount_), sorted({"Shared/", "Shared/A/", "Private@"}));
    EXPECT_EQ(what_is_left(outside), sorted({"u1/", "u2/", "u2/f"}));
    expect_markers(/*removed=*/true);
}

TEST_F(PruneDeselected, ALinkAtSharedMovesTheTreeToData)
{
    make_tree(mount_, {"data/Shared/A/", "data/Shared/B/", "data/Private/u1/", "Private/u9/"});
    // The target is relative, so it resolves from the folder holding the link, that is to
    // data/Shared inside the tree.
    fs::create_directory_symlink("data/Shared", mount_ / "Shared");
    select(R"(["/Shared/A"])");

    const std::string output = run("no\nyes\n");
    EXPECT_EQ(sorted(log_lines(output)), sorted({removed_line("/Shared/B"), removed_line("/Private/u1")})) << output;
    // With Shared as a link, "/Private/u1" means data/Private/u1, and the top-level Private/u9 is
    // left alone. The log still names the paths without "data".
    EXPECT_EQ(what_is_left(mount_),
              sorted({"data/", "data/Shared/", "data/Shared/A/", "data/Private/", "Private/", "Private/u9/",
                      "Shared@"}));
    expect_markers(/*removed=*/true);
}

// A folder that cannot be removed ends the run; what was removed before it
// stays removed and the sync engine is still asked for a rescan.
TEST_F(PruneDeselected, AFolderThatCannotBeRemovedEndsTheRun)
{
    make_tree(mount_, {"Shared/A/", "Shared/B/", "Shared/C/", "Private/locked/inner/file"});
    // Shared/C is selected and stays; Shared/B goes first, so there is a successful removal before
    // Private/locked fails.
    select(R"(["/Shared/A", "/Shared/C"])");
    const fs::path inner = mount_ / "Private/locked/inner";

    std::optional<orvane::test::Account> user;
    if (::geteuid() == 0) {
        // Root may delete anything: the program runs as a test user who owns
        // the tree but not the inner folder.
        user = orvane::test::account(orvane::test::kUser1);
        if (!user)
            GTEST_SKIP() << "no test user " << orvane::test::kUser1 << " (scripts/test-users.sh makes it)";
        // mkdtemp() creates the folder for its owner alone. The test user needs the right to pass
        // through it to reach the tree.
        fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const fs::path& p : {scratch_ / "root", root_ / "orvane"})
            ASSERT_EQ(::chown(p.c_str(), user->uid, user->gid), 0);
        // The iterator yields only what is below the mount, so the two folders above were handed
        // over separately.
        for (const auto& item : fs::recursive_directory_iterator(mount_))
            ASSERT_EQ(::lchown(item.path().c_str(), user->uid, user->gid), 0);
        // Has to follow the loop, which gave this folder to the user too. Deleting a file takes
        // write permission on the folder that holds it, so "file" cannot be removed although the
        // user owns it.
        ASSERT_EQ(::chown(inner.c_str(), 0, 0), 0);
    } else {
        // Gives the same obstacle without root: the folder can be read and entered, but nothing in
        // it can be deleted.
        fs::permissions(inner, fs::perms::owner_read | fs::perms::owner_exec);
    }

    Prune prune(env(), user);
    prune.send("no\nyes\n");
    EXPECT_EQ(prune.wait(), 0);
    // Gives back the write permission, without which TearDown() could not delete the scratch tree.
    // An unset `user` marks the run without root.
    if (!user)
        fs::permissions(inner, fs::perms::owner_all);

    EXPECT_EQ(log_lines(prune.output()), Lines({removed_line("/Shared/B")})) << prune.output();
    EXPECT_NE(prune.output().find("Cannot remove the folder \"/Private/locked\": \"/Private/locked/inner/file\": "
                                  "Permission denied\n"),
              std::string::npos)
        << prune.output();
    EXPECT_EQ(what_is_left(mount_), sorted({"Shared/", "Shared/A/", "Shared/C/", "Private/", "Private/locked/",
                                            "Private/locked/inner/", "Private/locked/inner/file"}));
    expect_markers(/*removed=*/true);
}

}  // namespace
