/*
 * Runs a scripted series of smbclient sessions against an appliance and prints for each step
 * whether it showed what it should. kAreas holds the plain sessions as data: smb_step runs one,
 * judge compares its output with the expectation, and Report prints and counts it. Later steps
 * publish a new map during an open session, then poll dump files and logged cloud requests. Those
 * polls look for traces of the earlier sessions, so run_tour's order has to stay. A failed
 * expectation does not stop the tour; it makes the final result false.
 */
#include "sandbox/tour.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvane/events.h"
#include "vfs_event.pb-c.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::sandbox {
namespace {

// A name the user may not see is refused as one that does not exist.
enum class Expect { allowed, refused, absent };

// One smbclient session and what it must show: the commands ran without an
// error, or one of them was refused; and for a listing, names it shows and
// names it hides.
struct SmbStep {
    const char* user;
    const char* shows;
    const char* commands;  // separated by "; "
    // Applies to the session as a whole: with several commands, one refusal anywhere in the output
    // is enough for refused.
    Expect expect;
    std::vector<std::string> listed = {};
    std::vector<std::string> hidden = {};
};

struct Area {
    const char* title;
    std::vector<SmbStep> steps;
};

// The sample map (examples/permissions): Engineering is read-write-delete
// for its group (ovpower1) and read-only for ovpower2; Finance read-write
// for its group (ovpower2); the Handbook read-only for power users; Clients
// navigate-only for ovpower1 and viewer-only for ovpower2, with Acme below
// it read-write-delete for ovpower1; Engineering/Templates is a fixed folder.
const Area kAreas[] = {
    {"The root of the share",
     {
         {"ovpower1", "sees Shared and Private in the root, nothing else", "ls", Expect::allowed,
          {"Private", "Shared"}, {".audit", ".conf", ".staging"}},
         {"ovpower1", "cannot make a folder in the root", "mkdir Projects", Expect::refused},
     }},
    {"Shared, as a power user",
     {
         {"ovpower1", "sees the Shared folders its rules reach, not Finance", "ls Shared/*", Expect::allowed,
          {"Clients", "Engineering", "Handbook"}, {"Finance"}},
         {"ovpower1", "writes in Engineering/Designs (read-write-delete through its group)",
          "put notes.txt Shared/Engineering/Designs/notes.txt", Expect::allowed},
         {"ovpower1", "deletes there too", "put notes.txt Shared/Engineering/Designs/draft.txt; del Shared/Engineering/Designs/draft.txt",
          Expect::allowed},
         {"ovpower1", "reads the Handbook (read-only for power users)", "get Shared/Handbook/welcome.txt welcome.txt",
          Expect::allowed},
         {"ovpower1", "cannot write in the Handbook", "put notes.txt Shared/Handbook/notes.txt", Expect::refused},
         {"ovpower1", "cannot remove the fixed folder Engineering/Templates", "rmdir Shared/Engineering/Templates",
          Expect::refused},
         {"ovpower1", "passes through Clients (navigate only): sees Acme, not the files", "ls Shared/Clients/*",
          Expect::allowed, {"Acme"}, {"contacts.txt"}},
         {"ovpower1", "cannot read a file in Clients, which it does not see", "get Shared/Clients/contacts.txt contacts.txt",
          Expect::absent},
         {"ovpower1", "writes in Clients/Acme (read-write-delete)", "put notes.txt Shared/Clients/Acme/notes.txt",
          Expect::allowed},
         {"ovpower2", "sees Clients (viewer only), and nothing in it", "ls Shared/Clients/*", Expect::allowed, {},
          {"Acme", "contacts.txt"}},
         {"ovpower1", "cannot put a file straight into Shared", "put notes.txt Shared/notes.txt", Expect::refused},
     }},
    {"Private, as a power user",
     {
         {"ovpower1", "works in its own Private folder", "put notes.txt Private/ovpower1/notes.txt; ls Private/ovpower1/*",
          Expect::allowed, {"notes.txt"}},
         {"ovpower1", "cannot open another user's Private folder, which it does not see", "ls Private/ovpower2/*",
          Expect::absent},
     }},
    {"The administrator and the standard user",
     {
         {"ovadmin", "sees every Shared folder, Finance too", "ls Shared/*", Expect::allowed,
          {"Clients", "Engineering", "Finance", "Handbook"}},
         {"ovadmin", "writes in Finance", "put notes.txt Shared/Finance/notes.txt", Expect::allowed},
         {"ovadmin", "cannot remove a user's Private folder", "rmdir Private/ovuser", Expect::refused},
         {"ovadmin", "cannot put a file into the root", "put notes.txt notes.txt", Expect::refused},
         {"ovuser", "is refused as a standard user, in its own Private folder too", "ls Private/ovuser/*",
          Expect::absent},
     }},
};

// smbclient reads one command a line.
std::string script(const std::string& commands)
{
    std::string out;
    std::istringstream in(commands);
    // "ls a; del b" becomes two lines. A semicolon splits wherever it stands, so a file name in a
    // step cannot hold one.
    for (std::string command; std::getline(in, command, ';');) {
        const size_t start = command.find_first_not_of(' ');
        if (start != std::string::npos)
            out += command.substr(start) + "\n";
    }
    return out;
}

// The names of a listing printed by smbclient's "ls":
// "  name   D   0  Mon Jan  1 00:00:00 2024".
std::vector<std::string> listed_names(const std::string& output)
{
    std::vector<std::string> names;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // Names are indented by two spaces. The closing line about free blocks is indented too, so
        // it is told apart by its text.
        if (line.rfind("  ", 0) != 0 || line.find("blocks of size") != std::string::npos)
            continue;
        // The search starts at 2 to step over the indent, and three spaces end the name, so a name
        // with single spaces inside stays whole. In "  Shared   D" end is 8, and the name is the 6
        // characters from 2.
        const size_t end = line.find("   ", 2);
        if (end != std::string::npos)
            names.push_back(line.substr(2, end - 2));
    }
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Why the outcome is not the expected one; empty when it is.
std::string judge(const CommandResult& r, Expect expect, const std::vector<std::string>& listed = {},
                  const std::vector<std::string>& hidden = {})
{
    const bool refused = r.output.find("NT_STATUS_ACCESS_DENIED") != std::string::npos;
    const bool absent = r.output.find("NT_STATUS_OBJECT_NAME_NOT_FOUND") != std::string::npos ||
                        r.output.find("NT_STATUS_OBJECT_PATH_NOT_FOUND") != std::string::npos;
    // Allowed needs both signs: the session ended well and no command printed a status code. The
    // other two expectations go by the printed code alone, which tells the kinds of refusal apart.
    const bool clean = r.ok() && r.output.find("NT_STATUS_") == std::string::npos;
    if (expect == Expect::allowed && !clean)
        return "expected it to be allowed";
    if (expect == Expect::refused && !refused)
        return "expected a refusal (NT_STATUS_ACCESS_DENIED)";
    if (expect == Expect::absent && !absent)
        return "expected the name to answer as absent (NT_STATUS_OBJECT_NAME_NOT_FOUND or _PATH_NOT_FOUND)";
    // Reached once the outcome itself fits. Names come from the whole output of the session,
    // whichever command printed them, and have to match exactly.
    const std::vector<std::string> names = listed_names(r.output);
    for (const std::string& name : listed)
        if (!has(names, name))
            return "expected the listing to show " + name;
    for (const std::string& name : hidden)
        if (has(names, name))
            return "expected the listing to hide " + name;
    return "";
}

std::string listing_text(const std::vector<std::string>& listed)
{
    std::string out;
    for (const std::string& name : listed)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Prints steps and counts them.
class Report {
public:
    explicit Report(std::ostream& out) : out_(out) {}

    void area(const std::string& title) { out_ << "\n" << title << "\n"; }

    // `detail` says what was done and seen; `failure` is empty when the step
    // showed what it should; `evidence` is printed under a failure.
    void step(const std::string& who, const std::string& shows, const std::string& detail, const std::string& failure,
              const std::string& evidence = "")
    {
        ++steps_;
        if (failure.empty())
            ++passed_;
        out_ << (failure.empty() ? "  ok    " : "  FAIL  ") << who << (who.empty() ? "" : " ") << shows << "\n"
             << "          " << detail << "\n";
        if (failure.empty())
            return;
        out_ << "          " << failure << "\n";
        std::istringstream lines(evidence);
        for (std::string line; std::getline(lines, line);)
            out_ << "          | " << line << "\n";
        out_.flush();
    }

    bool all_passed() const { return passed_ == steps_; }
    void summary()
    {
        out_ << "\n" << passed_ << " of " << steps_ << " steps showed what they should.\n";
    }

private:
    std::ostream& out_;
    int steps_ = 0;
    int passed_ = 0;
};

void smb_step(Appliance& app, Report& report, const SmbStep& s)
{
    const CommandResult r = app.smbclient(s.user, script(s.commands));
    const std::string failure = judge(r, s.expect, s.listed, s.hidden);
    // For the first refused step this builds "> mkdir Projects   (refused"; the closing bracket is
    // added in the call below, after the optional list of names.
    std::string detail = std::string("> ") + s.commands + "   (" +
                         (s.expect == Expect::allowed   ? "allowed"
                          : s.expect == Expect::refused ? "refused"
                                                        : "refused as a name that does not exist");
    if (!s.listed.empty())
        detail += "; lists " + listing_text(s.listed);
    report.step(s.user, s.shows, detail + ")", failure, r.output);
}

// One smbclient session in two phases: between them the session waits on
// the client side (smbclient's "!" runs a script that waits for a file)
// while `between` changes the appliance. Returns each phase's output.
std::pair<std::string, std::string> session_in_two_phases(Appliance& app, const std::string& user,
                                                           const std::string& first, const std::string& second,
                                                           const std::function<void()>& between)
{
    const fs::path dir = app.client_dir();
    // Files of an earlier call would break the handshake: an old ready would start the change too
    // soon, and an old go would let the session run on without waiting.
    fs::remove(dir / "ready");
    fs::remove(dir / "go");
    // ready tells this function that the first phase is over, and go releases the session. The
    // script uses bare names, so smbclient has to run in client_dir() for the two sides to meet.
    std::ofstream(dir / "wait.sh") << "touch ready\nwhile [ ! -e go ]; do sleep 0.05; done\n";
    // An unknown command: smbclient reports it in order with the output.
    const std::string input = script(first) + "@@phase@@\n! sh wait.sh\n" + script(second);
    // Runs on a thread of its own, since the call returns when the session ends, and the session
    // waits for the go file written further down. The lambda refers to input, which is declared
    // first and so outlives the future.
    auto client = std::async(std::launch::async, [&] { return app.smbclient(user, input); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Gives up after 60 s, so that a session that fails before it reaches the script does not hang
    // the tour. between then runs all the same.
    while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    between();
    std::ofstream(dir / "go") << "";
    const std::string output = client.get().output;
    // The marker stays with the second part: "A@@phase@@B" gives "A" and "@@phase@@B". Without a
    // marker the whole output counts as the first phase.
    const size_t mark = output.find("@@phase@@");
    if (mark == std::string::npos)
        return {output, ""};
    return {output.substr(0, mark), output.substr(mark)};
}

void map_update_step(Appliance& app, Report& report)
{
    // The same command serves both phases, so a different answer comes from the new map and not
    // from the request.
    const char* put = "put notes.txt Shared/Handbook/from-ovpower2.txt";
    bool published = false;
    const auto [before, after] = session_in_two_phases(app, "ovpower2", put, put, [&] {
        published = app.publish(app.samples().permissions_update());
    });
    std::string failure;
    // Both phases come from one process and have no exit status of their own, so judge gets a 0
    // and goes by the text. The first check that fails supplies the message.
    if (!published)
        failure = "the update was not published";
    else if (std::string why = judge({0, before}, Expect::refused); !why.empty())
        failure = "before the update: " + why;
    else if (std::string why = judge({0, after}, Expect::allowed); !why.empty())
        failure = "after the update: " + why;
    report.step("ovpower2", "stays connected while a new map makes it an editor of the Handbook",
                std::string("> ") + put + "   (refused), examples/permissions-update published, > " + put +
                    "   (allowed, in the same session)",
                failure, before + after);
}

// Tries done at least once, then again after pauses of 200 ms, and returns true at the first
// success. The limit is looked at between tries, so a slow done can carry the wait past it.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ChangeEvent {
    std::string path;
    uint32_t uid;
    int optype;
};

// The change events of every dump file: frames of a 32-bit length, the
// 32-bit signature and one packed VFSEvent.
std::vector<ChangeEvent> change_events(const std::string& staging_dir)
{
    std::vector<ChangeEvent> events;
    // With an error code in place of an exception, a folder that cannot be opened gives no events,
    // and the caller's polling goes on.
    std::error_code ec;
    for (const fs::directory_entry& file : fs::directory_iterator(staging_dir, ec)) {
        if (file.path().filename().string().rfind("pending_", 0) != 0)
            continue;
        const std::string bytes = read_file(file.path());
        // at is the start of a frame, and the condition keeps a whole header within the bytes
        // before it is read. A frame of size 20 moves at on by the header size plus 20.
        for (size_t at = 0; at + ORVANE_FRAME_HEADER_SIZE <= bytes.size();) {
            uint32_t size = 0, signature = 0;
            // Copied with memcpy because a frame can start at an address that is not aligned for a
            // uint32_t. Both values are taken in the host's byte order.
            std::memcpy(&size, bytes.data() + at, 4);
            std::memcpy(&signature, bytes.data() + at + 4, 4);
            // A frame that is cut short, such as the last one of a file still being written, ends
            // the walk through this file, because the next frame can be found only through a good
            // length. A later try reads the file afresh.
            if (signature != ORVANE_FRAME_SIGNATURE || at + ORVANE_FRAME_HEADER_SIZE + size > bytes.size())
                break;
            const auto* payload = reinterpret_cast<const uint8_t*>(bytes.data() + at + ORVANE_FRAME_HEADER_SIZE);
            // A payload that does not unpack gives null and is left out; its length is known, so
            // the walk goes on behind it. path is copied into a std::string before the message
            // that owns it is freed.
            if (VFSEvent* e = vfsevent__unpack(nullptr, size, payload)) {
                events.push_back({e->path != nullptr ? e->path : "", e->uid, static_cast<int>(e->optype)});
                vfsevent__free_unpacked(e, nullptr);
            }
            at += ORVANE_FRAME_HEADER_SIZE + size;
        }
    }
    return events;
}

void change_event_step(Appliance& app, Report& report)
{
    // The put into Engineering/Designs in kAreas makes this file, so that step has to run first.
    // Events are matched by the full path, with the share's folder in front.
    const std::string path = app.share() + "/Shared/Engineering/Designs/notes.txt";
    const uid_t uid = app.samples().user("ovpower1").uid;
    const bool found = wait_until(
        [&] {
            const std::vector<ChangeEvent> events = change_events(app.staging_dir());
            return std::any_of(events.begin(), events.end(), [&](const ChangeEvent& e) {
                return e.path == path && e.uid == uid && e.optype == VFSEVENT__OP_TYPE__OPTYPE_CREATE;
            });
        },
        60s);
    report.step("", "The file ovpower1 made in Engineering/Designs is a change event for the sync engine",
                "a create event of Shared/Engineering/Designs/notes.txt by uid " + std::to_string(uid) +
                    " in a dump file of orvane/.staging",
                found ? "" : "no such event in the dump files within 60 s");
}

// The requests the stand-in accepted whose path ends in `suffix`.
std::vector<nlohmann::json> cloud_requests(const Appliance& app, const std::string& suffix)
{
    std::vector<nlohmann::json> out;
    std::ifstream in(app.cloud_requests());
    for (std::string line; std::getline(in, line);) {
        // Parsed without exceptions: a line that is not whole JSON gives a discarded value, which
        // is no object and so gets an empty path that matches no suffix.
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        const std::string path = r.is_object() ? r.value("path", "") : "";
        // With the suffix "/events" (7 characters), the path "/a/events" is compared from position
        // 2. The size test comes first, because a shorter path would make the subtraction wrap
        // around.
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(r);
    }
    return out;
}

void audit_step(Appliance& app, Report& report)
{
    const bool delivered = wait_until(
        [&] {
            // One matching record in any upload is enough; it stems from the get of welcome.txt in
            // kAreas. filePath starts at the share, unlike the path of a change event. The @ in
            // the prefix keeps a longer name such as ovpower10 from matching.
            for (const nlohmann::json& upload : cloud_requests(app, "/v5/logLocalEvents"))
                for (const nlohmann::json& record : upload.value("json", nlohmann::json::array()))
                    if (record.is_object() && record.value("filePath", "") == "/Shared/Handbook/welcome.txt" &&
                        record.value("username", "").rfind("ovpower1@", 0) == 0)
                        return true;
            return false;
        },
        90s);
    report.step("", "ovpower1's read of the Handbook is audited and reaches the cloud stand-in",
                "an audit file of orvane/.audit, uploaded by the forwarder: cloud/requests.jsonl holds "
                "/Shared/Handbook/welcome.txt read by ovpower1",
                delivered ? "" : "no such upload within 90 s (see logs/auditfwd.log)");
}

void reporting_step(Appliance& app, Report& report)
{
    // Made beside and moved in, so that the agent never reads half a file.
    const std::string staged = app.client_dir() + "/tour-event.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(staged) << nlohmann::json{{"module", "sandbox"},
                                            {"event", "tour_checkpoint"},
                                            {"event_datetime", static_cast<int64_t>(std::time(nullptr))},
                                            {"properties", {{"step", "reporting"}}}}
                                 .dump();
    // A rename works only within one filesystem, so client_dir() and the share have to lie on the
    // same one.
    fs::rename(staged, app.share() + "/.reporting/tour-event.json");
    const bool reported = wait_until(
        [&] {
            for (const nlohmann::json& request : cloud_requests(app, "/events")) {
                // value() throws on anything but an object, so a body of another kind is turned
                // into an empty list below.
                const nlohmann::json body = request.value("json", nlohmann::json());
                for (const nlohmann::json& e : body.is_object() ? body.value("events", nlohmann::json::array())
                                                                : nlohmann::json::array())
                    if (e.is_object() && e.value("event", "") == "tour_checkpoint")
                        return true;
            }
            return false;
        },
        90s);
    report.step("", "An event dropped for the reporting agent reaches the cloud stand-in",
                "orvane/.reporting/tour-event.json, reported to the tenant's host: cloud/requests.jsonl holds "
                "tour_checkpoint",
                reported ? "" : "no such report within 90 s (see logs/reporting.log)");
}

}  // namespace

bool run_tour(Appliance& app, std::ostream& out)
{
    Report report(out);
    out << "\nThe tour: smbclient as the sample users, then what the appliance sends on.\n";
    // These sessions expect the map published at start, so they come before the step that replaces
    // it.
    for (const Area& area : kAreas) {
        report.area(area.title);
        for (const SmbStep& step : area.steps)
            smb_step(app, report, step);
    }
    report.area("A new permission map, while a client stays connected");
    map_update_step(app, report);
    report.area("What the appliance sends on");
    // The three polls wait up to 60, 90 and 90 s, so a tour in which nothing is sent on takes
    // about four minutes longer.
    change_event_step(app, report);
    audit_step(app, report);
    reporting_step(app, report);
    report.summary();
    return report.all_passed();
}

}  // namespace orvane::sandbox
