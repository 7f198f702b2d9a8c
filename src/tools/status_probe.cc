// The probes of orvane-status. Each reads one part of the appliance and
// never changes anything: pid files and /proc for the processes, the IPC
// objects by key only (never created, attached read-only, trusted only when
// root made them), the permission log's last records, the directories the
// configuration block names, and the small status files the agents write.
// Each check is recorded by name as well as by its reason, so that the
// Prometheus form can give every check a gauge of its own.
#include "tools/status_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>

#include "common/fixed_paths.h"
#include "events/config_block.h"
#include "orvane/events.h"
#include "orvane/map_slots.h"
#include "orvane/permmap_image.h"

namespace orvane::tools {
namespace {

// Gathers the appliance's state into one Status and renders it as text or as Prometheus metrics.
// probe_status() runs the probes in turn; they put their findings into the JSON `state` and their
// verdicts through check(), which keeps the named result and may raise the overall health.
// probe_config() has to run before the staging and audit probes, since it hands them their
// folders. The renderers work from the finished Status and look at nothing else, so the top-level
// keys they index must be set even when a probe found nothing.
constexpr int kPermLogRecords = 5;

// Raises the health but never lowers it, and adds the reason either way. This relies on the values
// of Health growing with severity: a degraded finding (1) after a not-enforcing one (2) adds its
// reason and leaves the health at 2.
void worse(Status& s, Health h, const std::string& why)
{
    if (static_cast<int>(h) > static_cast<int>(s.health))
        s.health = h;
    s.reasons.push_back(why);
}

// Records the check `name`; one that fails makes the health at least `h`
// for `why` (empty: the reason is given by an earlier check).
void check(Status& s, const char* name, bool ok, Health h, const std::string& why)
{
    // The result is recorded before `why` is looked at, so a failure without a reason still shows
    // as a failed check. Such a failure does not touch the health either, so an earlier check must
    // already have raised it.
    s.checks.emplace_back(name, ok);
    if (!ok && !why.empty())
        worse(s, h, why);
}

// A process named by a pid file, or 0.
long running_pid(paths::Fixed which)
{
    std::ifstream in(paths::fixed(which));
    long pid = 0;
    // A missing file, text that is no number, and zero or less all mean not running. The sign
    // matters, since kill() takes zero and negative values as groups of processes.
    if (!(in >> pid) || pid <= 0)
        return 0;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // does but may not be signalled by us, so it counts as running.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return 0;
    return pid;
}

// Local time, for people to read; seconds since the epoch are stored separately where the metrics
// need them.
std::string time_text(time_t t)
{
    char buf[64];
    tm local{};
    localtime_r(&t, &local);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

struct Pending {
    bool listed = false;  // the directory could be read: the numbers below are known
    int count = 0;
    unsigned long long bytes = 0;
    // Modification time of the oldest file counted, 0 while there is none.
    time_t oldest = 0;
};

// The finished files of a directory ("pending_" names; the writers rename
// them there when complete).
Pending pending_files(const std::string& dir)
{
    Pending p;
    // An empty name means that the folder is not known. Like a folder that cannot be opened it
    // leaves `listed` false, which tells "cannot say" from a true count of 0.
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr)
        return p;
    p.listed = true;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "pending_", 8) != 0)
            continue;
        struct stat st {};
        // Links and folders are passed over, and so is a file that was taken away between
        // readdir() and this call.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        ++p.count;
        p.bytes += static_cast<unsigned long long>(st.st_size);
        if (p.oldest == 0 || st.st_mtime < p.oldest)
            p.oldest = st.st_mtime;
    }
    closedir(d);
    return p;
}

// The messenger is the daemon's child (the pid file of its name belongs to
// the loader of the moment, which comes and goes).
long child_of(long parent)
{
    // Must come before the search: process 1 has the parent 0 and would be found as the child of a
    // daemon that is not running.
    if (parent == 0)
        return 0;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return 0;
    long found = 0;
    while (const dirent* e = readdir(d)) {
        // atol() gives 0 for names such as "self" or "meminfo", so only the process folders go on.
        const long pid = std::atol(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(in, line);
        // The command in parentheses may itself hold spaces and parentheses, so the fields are
        // counted from the last one. "812 (a) b) S 640 1" leaves " S 640 1", which gives the state
        // S and the parent 640. A process that ended meanwhile gives an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        // Among several children the lowest pid is taken, so the answer does not depend on the
        // order in which /proc lists them.
        if (rest >> state >> ppid && ppid == parent && (found == 0 || pid < found))
            found = pid;
    }
    closedir(d);
    return found;
}

// The daemon is looked up first because the messenger is found through its pid. Without a daemon
// both checks fail, but only the daemon's adds a reason and sets the health.
void probe_processes(Status& s)
{
    const long daemon = running_pid(paths::Fixed::sweeper_pid);
    const long messenger = child_of(daemon);
    s.state["daemon"] = {{"running", daemon != 0}, {"pid", daemon}};
    s.state["messenger"] = {{"running", messenger != 0}, {"pid", messenger}};
    check(s, "daemon", daemon != 0, Health::not_enforcing, "the sweeper daemon is not running");
    // Without the daemon there is no messenger to expect: its reason is the daemon's.
    check(s, "messenger", messenger != 0, Health::degraded,
          daemon == 0 ? "" : "the messenger is not running: no new map can be loaded");
}

// Follows the way to the map in force: the semaphores tell whether a map is published and in which
// slot, the slot gives the key of the shared memory, and the header there describes the map. A
// break at any step stores what is known so far and fails the check as not enforcing.
void probe_map(Status& s)
{
    // Starts as not in force, so that each early return leaves an object the renderers can read.
    nlohmann::json map = {{"in_force", false}};
    const key_t sem_key = ftok(paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID);
    // Asking for two semaphores makes semget() fail on a smaller set, so numbers 0 and 1 both
    // exist in the reads below.
    const int sem = sem_key == -1 ? -1 : semget(sem_key, 2, 0);
    semid_ds sem_info{};
    // cuid is the creator's id. Unlike the owner's uid it cannot be changed later through IPC_SET,
    // so it tells who really made the set.
    if (sem == -1 || semctl(sem, 0, IPC_STAT, &sem_info) != 0 || sem_info.sem_perm.cuid != 0) {
        s.state["map"] = map;
        check(s, "map", false, Health::not_enforcing, "no permission map is in force (no map semaphore of root's)");
        return;
    }
    // Semaphore 0 holds the slot number, and semaphore 1 is 1 when a map is published.
    const int slot = semctl(sem, 0, GETVAL);
    const int published = semctl(sem, 1, GETVAL);
    map["slot"] = slot;
    // The slot is tested before it becomes a key. Any value but 0 or 1, the -1 of a failed GETVAL
    // included, ends in the same answer as no published map. A size of 0 accepts an existing
    // segment of any size.
    const int shm = published == 1 && (slot == 0 || slot == 1) ? shmget(paths::map_slot_key(slot), 0, 0) : -1;
    shmid_ds info{};
    // The segment has to hold a whole header, or the copy below would read past its end.
    if (shm == -1 || shmctl(shm, IPC_STAT, &info) != 0 || info.shm_perm.cuid != 0 ||
        info.shm_segsz < sizeof(orvane_be_header_t)) {
        s.state["map"] = map;
        check(s, "map", false, Health::not_enforcing, "no permission map is in force (none was published)");
        return;
    }
    void* addr = shmat(shm, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
        s.state["map"] = map;
        check(s, "map", false, Health::not_enforcing,
              std::string("the map in force cannot be read: ") + std::strerror(errno));
        return;
    }
    orvane_be_header_t header;
    // Copied out so that the segment can be detached at once; `addr` must not be used after that.
    std::memcpy(&header, addr, sizeof header);
    shmdt(addr);
    // Shared memory gives no promise of a terminator, and without one the std::string made from
    // the name would read past the array.
    header.mapname[sizeof header.mapname - 1] = '\0';
    map["in_force"] = true;
    map["name"] = std::string(header.mapname);
    map["generation"] = static_cast<uint32_t>(header.generationnum);
    // The change time stands for the time of loading. It is set when the segment is created, and
    // again if its owner or mode is changed.
    map["loaded"] = time_text(info.shm_ctime);
    map["loaded_epoch"] = static_cast<long long>(info.shm_ctime);
    map["size"] = static_cast<unsigned long long>(info.shm_segsz);
    map["folders"] = static_cast<uint32_t>(header.total_fselems);
    s.state["map"] = map;
    check(s, "map", true, Health::healthy, "");
}

// Keeps the log's last records and judges by the newest one that splits into fields. An absent or
// empty log leaves the severity at -1, which passes the check.
void probe_perm_log(Status& s)
{
    std::ifstream in(paths::fixed(paths::Fixed::perm_log));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        lines.push_back(line);
        // With a limit of five, the sixth line pushes out the first, so memory stays bounded
        // however long the log has grown.
        if (lines.size() > kPermLogRecords)
            lines.erase(lines.begin());
    }
    nlohmann::json records = nlohmann::json::array();
    int last_severity = -1;
    for (const std::string& line : lines) {
        // seconds,ctime text,severity,text,message index
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ',');)
            f.push_back(part);
        // A line with too few fields is kept whole in the JSON and leaves last_severity alone, so
        // the record before it still decides the check.
        if (f.size() < 5) {
            records.push_back({{"record", line}});
            continue;
        }
        std::string text = f[3];
        // The text may hold commas, so what lies between the fourth field and the last is joined
        // again. "10,date,2,a,b,7" splits into six fields: "a" and "b" become "a,b", and "7" is
        // the index.
        for (size_t i = 4; i + 1 < f.size(); ++i)
            text += "," + f[i];
        const int severity = std::atoi(f[2].c_str());
        // Overwritten at each record; the lines run from oldest to newest, so the last one stands
        // at the end.
        last_severity = severity;
        records.push_back({{"time", f[1]}, {"severity", severity}, {"text", text}, {"index", std::atoi(f.back().c_str())}});
    }
    s.state["permission_log"] = records;
    // Severities below 3 pass, 3 and above degrade the health.
    check(s, "last_load", last_severity < 3, Health::degraded, "the last map load failed (see the permission log)");
}

// The configuration block's key values; the staging and auditing folders.
void probe_config(Status& s, std::string& staging_dir, std::string& audit_dir, int& threshold)
{
    const global_param_t* block = config::attach_block();
    if (block == nullptr) {
        // An explicit null, so that the key exists and status_text() can test it with is_object().
        // The output parameters keep the caller's values, which are empty folder names.
        s.state["config"] = nullptr;
        check(s, "configuration", false, Health::not_enforcing,
              "there is no configuration block (the daemon has not started)");
        return;
    }
    // Copies the text, because the block it points into is detached before the folder names are
    // used by the other probes.
    auto str = [&](e_orvane_global_index i) { return std::string(block[i].value.strval); };
    auto num = [&](e_orvane_global_index i) { return block[i].value.intval; };
    staging_dir = str(PARAM_STAGING_DIR);
    audit_dir = str(PARAM_AUDITING_DIR);
    threshold = num(PARAM_FLUSH_FILL_THRESHOLD);
    s.state["config"] = {{"debug_level", num(PARAM_DEBUG_LEVEL)},
                         {"staging_dir", staging_dir},
                         {"staging_buffer_size", num(PARAM_STAGING_BUFFER_SIZE)},
                         {"flush_period", num(PARAM_FLUSH_PERIOD)},
                         {"flush_fill_threshold", threshold},
                         {"sweeper_flush_disabled", num(PARAM_DISABLE_SWEEPER_FLUSH) != 0},
                         {"auditing_dir", audit_dir},
                         {"messenger_socket", str(PARAM_SOCKET_PATH)}};
    config::detach_block(block);
    check(s, "configuration", true, Health::healthy, "");
}

// A missing buffer is no failure: the "staging" check is made only when a buffer could be read, so
// without one there is neither a verdict nor a gauge for it.
void probe_staging(Status& s, const StatusLimits& limits, const std::string& staging_dir)
{
    nlohmann::json staging = {{"present", false}};
    const key_t key = ftok(paths::ftok_path().c_str(), ORVANE_STAGING_PROJECT_ID);
    const int shm = key == -1 ? -1 : shmget(key, 0, 0);
    shmid_ds info{};
    // The segment must be larger than its header, not just as large: the capacity computed below
    // is then above zero and can be divided by.
    if (shm != -1 && shmctl(shm, IPC_STAT, &info) == 0 && info.shm_perm.cuid == 0 &&
        info.shm_segsz > ORVANE_STAGING_HEADER_SIZE) {
        void* addr = shmat(shm, nullptr, SHM_RDONLY);
        if (addr != reinterpret_cast<void*>(-1)) {
            staging_buffer_t header;
            // Only the header's bytes are copied, so nothing in `header` beyond that size may be
            // read.
            std::memcpy(&header, addr, ORVANE_STAGING_HEADER_SIZE);
            shmdt(addr);
            const double capacity = static_cast<double>(info.shm_segsz - ORVANE_STAGING_HEADER_SIZE);
            // next_offset counts from the start of the segment, header included. An offset that
            // does not reach past the header means an empty buffer; testing this first keeps the
            // difference from going below zero.
            const double used = header.next_offset > ORVANE_STAGING_HEADER_SIZE
                                    ? static_cast<double>(header.next_offset - ORVANE_STAGING_HEADER_SIZE)
                                    : 0.0;
            // For example, a header of 100 bytes in a segment of 1100 with next_offset at 850
            // gives 750 of 1000 bytes, or 75. The cast drops the fraction, so 89.9 becomes 89 and
            // still passes a limit of 90.
            const int pct = static_cast<int>(used * 100.0 / capacity);
            staging = {{"present", true},
                       {"size", static_cast<unsigned long long>(info.shm_segsz)},
                       {"records", header.num_records},
                       {"used", static_cast<long long>(used)},
                       {"fill_pct", pct}};
            check(s, "staging", pct < limits.staging_full_pct, Health::degraded,
                  "the staging buffer is " + std::to_string(pct) + " % full: change events are not flushed");
        }
    }
    // Has to follow the look at the buffer, since a buffer that was read replaces the whole
    // `staging` object. The dump files are counted with or without a buffer.
    const Pending dumps = pending_files(staging_dir);
    staging["dump_files_waiting"] = dumps.count;
    staging["dump_files_listed"] = dumps.listed;
    s.state["staging"] = staging;
}

void probe_audit(Status& s, const StatusLimits& limits, const std::string& audit_dir)
{
    const Pending files = pending_files(audit_dir);
    nlohmann::json audit = {{"files_waiting", files.count}, {"bytes_waiting", files.bytes}, {"listed", files.listed}};
    long age = 0;
    // `oldest` means something only when a file was counted. Its 0 for an empty folder would
    // otherwise be taken as 1970 and give an age of decades.
    if (files.count > 0) {
        age = static_cast<long>(s.time - files.oldest);
        audit["oldest_age_seconds"] = age;
    }
    s.state["audit"] = audit;
    if (!files.listed)
        return;  // no folder to look in: no backlog can be told
    // The age of the oldest file decides, not the number of files, and an age equal to the limit
    // still passes. An empty folder is judged with age 0.
    check(s, "audit_backlog", age <= limits.audit_max_age, Health::degraded,
          "audit backlog: " + std::to_string(files.count) + " file(s) waiting, the oldest for " + std::to_string(age) +
              " s (is the audit forwarder delivering?)");
}

// Why an agent's status file cannot be shown, or empty: it must be a JSON
// object whose fields, where present, have the types the agents write.
std::string unreadable_agent_status(const nlohmann::json& j)
{
    // Checked before any typed access, because value() and get() throw on a field of another type
    // and the renderers read these fields without tests of their own. A discarded value is what
    // the parser returns for broken JSON when its exceptions are off.
    if (j.is_discarded() || !j.is_object())
        return "it is not a JSON object";
    // An absent field is accepted, a null one is not: null is not a text.
    for (const char* key : {"updated", "last_delivered", "last_error"})
        if (j.contains(key) && !j[key].is_string())
            return std::string("its \"") + key + "\" is not a text";
    // Negative numbers and fractions are refused here, so agent_metrics() can read the count as a
    // whole number.
    if (j.contains("queue_length") && !j["queue_length"].is_number_unsigned())
        return "its \"queue_length\" is not a count";
    return "";
}

// Takes over the agent's whole object and adds the file's name and two flags. The flags guard the
// other fields: a reader tests "present" and "readable" before it uses anything the agent wrote.
void probe_agent(Status& s, const char* name, const std::string& file)
{
    std::ifstream in(file);
    if (!in) {
        // An agent that has not written a status file has nothing to report.
        s.state["agents"][name] = {{"status_file", file}, {"present", false}};
        check(s, name, true, Health::healthy, "");
        return;
    }
    // The last argument turns exceptions off, so a broken or half-written file becomes a failed
    // check instead of ending the whole run.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (const std::string why = unreadable_agent_status(j); !why.empty()) {
        // None of the file's content is kept in this case, so fields of the wrong type cannot
        // reach the renderers.
        s.state["agents"][name] = {{"status_file", file}, {"present", true}, {"readable", false}};
        check(s, name, false, Health::degraded,
              std::string(name) + "'s status file " + file + " cannot be read: " + why);
        return;
    }
    // Set after parsing, so these three replace any members of the same name in the agent's file.
    j["status_file"] = file;
    j["present"] = true;
    j["readable"] = true;
    // An absent "last_error" reads as an empty text and passes, just like an agent that holds no
    // error.
    const std::string error = j.value("last_error", "");
    s.state["agents"][name] = j;
    check(s, name, error.empty(), Health::degraded, std::string(name) + " reports: " + error);
}

// Prometheus's text format: one family after the other, each with its HELP
// and TYPE before its samples. A family without a sample is not written at
// all: a value that is not known is left out, never shown as 0.
class Exposition {
public:
    // Opens a family without promising a sample, so a caller can announce it first and add the
    // value on a condition.
    void family(const char* name, const char* help)
    {
        families_.push_back({name, help, {}});
    }
    // A sample of the family opened last; `labels` is empty or a list of
    // name/value pairs.
    void sample(long long value, std::initializer_list<std::pair<const char*, std::string>> labels = {})
    {
        // Needs an earlier family() call: back() on an empty list is undefined.
        std::string text = families_.back().name;
        if (labels.size() > 0) {
            text += '{';
            const char* comma = "";
            // The separator is empty for the first pair and a comma from then on. The value 3 with
            // the label agent "reporting" in orvane_agent_queue_length gives
            // orvane_agent_queue_length{agent="reporting"} 3.
            for (const auto& [label, v] : labels) {
                text.append(comma).append(label).append("=\"").append(escape(v, true)).append("\"");
                comma = ",";
            }
            text += '}';
        }
        families_.back().samples.push_back(text + ' ' + std::to_string(value));
    }

    std::string text() const
    {
        std::string out;
        for (const Family& f : families_) {
            if (f.samples.empty())
                continue;
            out += "# HELP " + f.name + ' ' + escape(f.help, false) + "\n# TYPE " + f.name + " gauge\n";
            for (const std::string& line : f.samples)
                out += line + '\n';
        }
        return out;
    }

private:
    struct Family {
        std::string name;
        std::string help;
        std::vector<std::string> samples;
    };

    // Backslash and line feed are escaped in HELP texts, double quotes too
    // in label values.
    static std::string escape(const std::string& v, bool quotes)
    {
        // Builds a new text from the untouched input, so the backslashes it adds are not escaped a
        // second time.
        std::string out;
        for (const char c : v) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '"' && quotes)
                out += "\\\"";
            else
                out += c;
        }
        return out;
    }

    // In the order of the family() calls, which is also the order of the output.
    std::vector<Family> families_;
};

// A positive whole number of the agent's status file, or 0 (not known).
long long epoch_field(const nlohmann::json& agent, const char* key)
{
    // unreadable_agent_status() does not look at the epoch fields, so their type is tested here.
    // An absent field, a text, a fraction and a value of zero or less all give 0, which the
    // callers take as a reason to leave the sample out.
    const auto it = agent.find(key);
    if (it == agent.end() || !it->is_number_integer())
        return 0;
    const long long v = it->get<long long>();
    return v > 0 ? v : 0;
}

// Goes family by family and visits the agents within each, because the format wants all samples of
// a family together.
void agent_metrics(Exposition& m, const nlohmann::json& agents)
{
    // Calls `add` for the agents whose status file could be read, which means that the fields
    // checked by unreadable_agent_status() have their proper types inside `add`.
    auto each = [&](const std::function<void(const char*, const nlohmann::json&)>& add) {
        for (const char* name : {"auditfwd", "reporting"}) {
            // The conditional yields a temporary copy, which the reference keeps alive until the
            // end of this turn. An agent that is not there becomes an empty object, for which
            // value() returns the fallback.
            const nlohmann::json& a = agents.contains(name) ? agents[name] : nlohmann::json::object();
            // A file that is not what the agents write says nothing but that
            // it exists; its check says the rest.
            if (a.value("readable", false))
                add(name, a);
        }
    };
    m.family("orvane_agent_status_file_present",
             "1 when the agent's status file exists, 0 when the agent has written none.");
    // Unlike the families below, this one has a sample for both agents, so an absent file shows as
    // 0.
    for (const char* name : {"auditfwd", "reporting"})
        m.sample(agents.contains(name) && agents[name].value("present", false) ? 1 : 0, {{"agent", name}});
    m.family("orvane_agent_status_updated_timestamp_seconds",
             "When the agent last wrote its status file, in unix seconds.");
    each([&](const char* name, const nlohmann::json& a) {
        if (const long long t = epoch_field(a, "updated_epoch"))
            m.sample(t, {{"agent", name}});
    });
    m.family("orvane_agent_last_delivery_timestamp_seconds",
             "When the agent last delivered a batch, in unix seconds (left out until its first delivery).");
    each([&](const char* name, const nlohmann::json& a) {
        if (const long long t = epoch_field(a, "last_delivered_epoch"))
            m.sample(t, {{"agent", name}});
    });
    m.family("orvane_agent_queue_length",
             "What the agent counts as still to deliver (the queue_length of its status file).");
    // A queue of 0 is a known value and is written; only an absent field leaves the sample out.
    each([&](const char* name, const nlohmann::json& a) {
        if (a.contains("queue_length"))
            m.sample(a["queue_length"].get<long long>(), {{"agent", name}});
    });
    m.family("orvane_agent_error",
             "1 when the agent's status file holds a last error (its last delivery failed), 0 when it holds none.");
    // An agent whose file has no such field gets no sample, as nothing is known about its errors;
    // an empty text gives 0.
    each([&](const char* name, const nlohmann::json& a) {
        if (a.contains("last_error"))
            m.sample(a["last_error"].get<std::string>().empty() ? 0 : 1, {{"agent", name}});
    });
    // The agent rewrites its file at each failure and a delivery clears the
    // error, so a file that holds an error was written when it happened.
    m.family("orvane_agent_last_error_timestamp_seconds",
             "When the agent's last error happened, in unix seconds (left out when it holds no error).");
    each([&](const char* name, const nlohmann::json& a) {
        const long long t = epoch_field(a, "updated_epoch");
        if (t != 0 && !a.value("last_error", "").empty())
            m.sample(t, {{"agent", name}});
    });
}

}  // namespace

// Needs no Status, for the case in which none can be made. The name and help text of the metric
// are repeated in status_prometheus() and have to stay the same in both.
std::string status_prometheus_unreadable()
{
    Exposition m;
    m.family("orvane_status_probe_success",
             "1 when orvane-status could read the appliance's state; 0 when it could not (it did not run as root), "
             "and then no other orvane_ metric is written.");
    m.sample(0);
    return m.text();
}

// Expects a Status completed by probe_status(): indexing a const JSON object with a key it lacks
// is undefined, while value() copes with a missing member.
std::string status_prometheus(const Status& s)
{
    const nlohmann::json& j = s.state;
    Exposition m;
    m.family("orvane_status_probe_success",
             "1 when orvane-status could read the appliance's state; 0 when it could not (it did not run as root), "
             "and then no other orvane_ metric is written.");
    m.sample(1);
    m.family("orvane_healthy", "1 when the appliance is healthy (every check passed), 0 when it is not.");
    m.sample(s.health == Health::healthy ? 1 : 0);
    m.family("orvane_health",
             "The health as orvane-status's exit status gives it: 0 healthy, 1 degraded, 2 not enforcing.");
    m.sample(static_cast<int>(s.health));
    m.family("orvane_check_healthy",
             "1 when the check passed, 0 when it failed (orvane-status without options says why); a check that "
             "could not be made is left out.");
    // A check that was not made is not in the list and so gets no sample. Check names must be
    // unique within a Status, or two samples would carry the same labels.
    for (const auto& [name, ok] : s.checks)
        m.sample(ok ? 1 : 0, {{"check", name}});

    const nlohmann::json& map = j["map"];
    const bool in_force = map.value("in_force", false);
    m.family("orvane_map_in_force", "1 when a permission map is in force, 0 when none is (every operation is denied).");
    m.sample(in_force ? 1 : 0);
    m.family("orvane_map_generation", "Generation number of the map in force (left out when none is).");
    if (in_force)
        m.sample(map.value("generation", 0LL));
    m.family("orvane_map_loaded_timestamp_seconds",
             "When the map in force was loaded (its shared memory segment's change time), in unix seconds.");
    // The type of the fallback decides the type value() returns. With a plain 0 the seconds would
    // pass through an int, which ends in 2038, and sizes above 2 GB would not fit either.
    if (in_force)
        m.sample(map.value("loaded_epoch", 0LL));
    m.family("orvane_map_age_seconds", "Seconds since the map in force was loaded, when orvane-status ran.");
    // Reckoned from the time the probes began, not from the time of writing, so the ages in one
    // output refer to the same moment. Loaded at 1000 and probed at 1600 gives 600.
    if (in_force)
        m.sample(static_cast<long long>(s.time) - map.value("loaded_epoch", 0LL));
    m.family("orvane_map_size_bytes", "Size of the map in force.");
    if (in_force)
        m.sample(map.value("size", 0LL));
    m.family("orvane_map_folders", "Folders in the map in force.");
    if (in_force)
        m.sample(map.value("folders", 0LL));

    const nlohmann::json& st = j["staging"];
    const bool staging = st.value("present", false);
    m.family("orvane_staging_buffer_size_bytes",
             "Size of the staging buffer of change events, its header included (left out when there is none).");
    if (staging)
        m.sample(st.value("size", 0LL));
    m.family("orvane_staging_buffer_used_bytes", "Bytes of change events held in the staging buffer.");
    if (staging)
        m.sample(st.value("used", 0LL));
    m.family("orvane_staging_buffer_events", "Change events held in the staging buffer.");
    if (staging)
        m.sample(st.value("records", 0LL));
    m.family("orvane_staging_dump_files",
             "Dump files of change events waiting in the staging folder (left out when the folder is not known "
             "or cannot be read).");
    // Depends on the folder having been read and not on the buffer, so dump files show even when
    // there is no staging buffer.
    if (st.value("dump_files_listed", false))
        m.sample(st.value("dump_files_waiting", 0LL));

    const nlohmann::json& au = j["audit"];
    const bool listed = au.value("listed", false);
    m.family("orvane_audit_waiting_files",
             "Audit files waiting in the auditing folder for the audit forwarder (left out when the folder is not "
             "known or cannot be read).");
    if (listed)
        m.sample(au.value("files_waiting", 0LL));
    m.family("orvane_audit_waiting_bytes", "Bytes of the audit files waiting in the auditing folder.");
    if (listed)
        m.sample(au.value("bytes_waiting", 0LL));
    m.family("orvane_audit_oldest_file_age_seconds",
             "Age of the oldest audit file waiting, when orvane-status ran (left out when none waits).");
    // probe_audit() sets this key only when it counted a file, so its presence is the test.
    if (au.contains("oldest_age_seconds"))
        m.sample(au.value("oldest_age_seconds", 0LL));

    m.family("orvane_rescan_marker_set", "1 when the rescan marker is set (change events were lost), 0 when not.");
    m.sample(j.value("rescan_marker", false) ? 1 : 0);

    agent_metrics(m, j["agents"]);
    return m.text();
}

Status probe_status(const StatusLimits& limits)
{
    Status s;
    // Read once for the whole run; the age of the map and of the audit files are both reckoned
    // from it.
    s.time = time(nullptr);
    s.state["time"] = time_text(s.time);
    probe_processes(s);
    probe_map(s);
    probe_perm_log(s);
    // These stay empty when there is no configuration block, and pending_files() then reports the
    // folders as not listed.
    std::string staging_dir, audit_dir;
    int threshold = 0;
    probe_config(s, staging_dir, audit_dir, threshold);
    probe_staging(s, limits, staging_dir);
    probe_audit(s, limits, audit_dir);
    // Only the marker's existence is looked at. It is reported but is not a check, so it changes
    // neither the health nor the reasons.
    s.state["rescan_marker"] = access(paths::fixed(paths::Fixed::rescan_marker).c_str(), F_OK) == 0;
    s.state["agents"] = nlohmann::json::object();
    // The agent names are repeated as literals in agent_metrics() and status_text(). An agent
    // named in status_text() must be probed here, because its entry is indexed there without a
    // test.
    probe_agent(s, "auditfwd", paths::fixed(paths::Fixed::auditfwd_status));
    probe_agent(s, "reporting", paths::fixed(paths::Fixed::reporting_status));
    // Indexed by the value of Health, so the order has to follow the enumeration.
    const char* names[] = {"healthy", "degraded", "not enforcing"};
    // Health and reasons are copied into the JSON after the last check; a check made later would
    // be missing from them.
    s.state["health"] = names[static_cast<int>(s.health)];
    s.state["reasons"] = s.reasons;
    return s;
}

// Lays out a completed Status for a terminal. Most values have a fallback in value(), but the
// top-level sections are indexed directly and must exist.
std::string status_text(const Status& s)
{
    const nlohmann::json& j = s.state;
    std::ostringstream o;
    // The label comes with its own padding, which puts the values of all lines at column 15.
    auto proc = [&](const char* label, const nlohmann::json& p) {
        o << label << (p.value("running", false) ? "running, pid " + std::to_string(p.value("pid", 0L)) : "not running")
          << "\n";
    };
    o << "Health:        " << j.value("health", "") << "\n";
    for (const std::string& r : s.reasons)
        o << "  - " << r << "\n";
    proc("Daemon:        ", j["daemon"]);
    proc("Messenger:     ", j["messenger"]);
    const nlohmann::json& map = j["map"];
    if (map.value("in_force", false))
        o << "Map in force:  " << map.value("name", "") << ", generation " << map.value("generation", 0) << ", loaded "
          << map.value("loaded", "") << ", slot " << map.value("slot", 0) << ", " << map.value("size", 0ULL)
          << " bytes, " << map.value("folders", 0) << " folders\n";
    else
        o << "Map in force:  none\n";
    o << "Last loads:\n";
    if (j["permission_log"].empty())
        o << "  (the permission log is empty)\n";
    for (const nlohmann::json& r : j["permission_log"])
        o << "  " << r.value("time", "") << "  severity " << r.value("severity", 0) << "  " << r.value("text", "")
          << "\n";
    // probe_config() stores null when there is no configuration block, and value() would throw on
    // that.
    if (j["config"].is_object()) {
        const nlohmann::json& c = j["config"];
        o << "Configuration: debug level " << c.value("debug_level", 0) << "; staging " << c.value("staging_dir", "")
          << " (" << c.value("staging_buffer_size", 0) << " bytes, flush every " << c.value("flush_period", 0)
          << " s or at " << c.value("flush_fill_threshold", 0) << " %); auditing " << c.value("auditing_dir", "")
          << "; messenger " << c.value("messenger_socket", "") << "\n";
    } else {
        o << "Configuration: no configuration block\n";
    }
    const nlohmann::json& st = j["staging"];
    if (st.value("present", false))
        o << "Staging:       " << st.value("fill_pct", 0) << " % full (" << st.value("records", 0) << " events, "
          << st.value("used", 0LL) << " of " << st.value("size", 0ULL) << " bytes); ";
    else
        o << "Staging:       no staging buffer; ";
    // Ends the line that either branch above has begun, so the dump files show with or without a
    // buffer.
    o << st.value("dump_files_waiting", 0) << " dump file(s) waiting\n";
    const nlohmann::json& au = j["audit"];
    o << "Audit files:   " << au.value("files_waiting", 0) << " waiting";
    if (au.contains("oldest_age_seconds"))
        o << ", the oldest for " << au.value("oldest_age_seconds", 0L) << " s";
    o << "\n";
    o << "Rescan marker: " << (j.value("rescan_marker", false) ? "set" : "not set") << "\n";
    for (const char* name : {"auditfwd", "reporting"}) {
        const nlohmann::json& a = j["agents"][name];
        // Pads name and colon to the 15 columns of the other labels: "auditfwd" has 8 characters
        // and gets 6 spaces. The count is unsigned, so a name must not be longer than 14
        // characters.
        o << (std::string(name) + ":").append(15 - std::strlen(name) - 1, ' ');
        if (!a.value("present", false)) {
            o << "no status file\n";
            continue;
        }
        // Tested after "present", because the entry of an absent file has no "readable" member and
        // would be reported as unreadable.
        if (!a.value("readable", false)) {
            o << "status file cannot be read\n";
            continue;
        }
        // A readable file may still lack any of these fields, so each has a fallback. Their types
        // were checked when the file was read.
        o << "updated " << a.value("updated", "?") << ", last delivered batch " << a.value("last_delivered", "none")
          << ", queue " << a.value("queue_length", 0) << ", last error "
          << (a.value("last_error", "").empty() ? "none" : a.value("last_error", "")) << "\n";
    }
    return o.str();
}

}  // namespace orvane::tools
