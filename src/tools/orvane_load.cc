// orvane-load: publishes a permission pair (size file and data file) to the
// running sweeper daemon and reports how the load ended, from the
// permission log, and which map is in force afterwards.
//
//   orvane-load [--socket PATH] [--timeout SECONDS] [--force] [--prepare] SIZE-FILE DATA-FILE
//   orvane-load [--socket PATH] [--timeout SECONDS] [--force] --commit GENERATION
//
// The daemon's loader consumes the files it is given, so it gets copies
// (root's, in the load folder); the operator's files stay as they are.
// The daemon refuses a pair of an older generation than the map in force
// unless --force says the operator means it. --prepare builds the map
// beside the one in force without a switch, and --commit puts a prepared map
// in force: the two halves of a publication that several nodes make
// together.
//
// Exit status: 0 the map is in force; 1 the daemon refused it (the
// permission log's reason is printed); 2 usage or unreadable files; 3 the
// daemon cannot be reached, or the load did not end in time.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iniparser/iniparser.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "common/program_info.h"
#include "orvane/map_slots.h"
#include "orvane/messenger.h"
#include "orvane/permmap_image.h"
#include "sweeper/messenger_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum Exit { kInForce = 0, kRefused = 1, kUsage = 2, kUnreachable = 3 };

constexpr const char* kSucceeded = "Successfully processed permission map";
constexpr const char* kFailed = "Failed processing permission map";
constexpr const char* kPrepared = "Prepared permission map";
constexpr const char* kCommitted = "Committed permission map";
constexpr const char* kCommitFailed = "Failed committing permission map";

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvane-load [--socket PATH] [--timeout SECONDS] [--force] [--prepare] SIZE-FILE DATA-FILE\n"
                 "       orvane-load [--socket PATH] [--timeout SECONDS] [--force] --commit GENERATION\n"
                 "\n"
                 "Publishes a permission pair to the running sweeper daemon, waits until the\n"
                 "load ends and prints what the permission log says of it (%s).\n"
                 "The files are copied first; they stay as they are.\n"
                 "\n"
                 "  --socket PATH      the daemon's messenger socket (default: \"MESSENGER:socket\n"
                 "                     path\" of %s)\n"
                 "  --timeout SECONDS  how long to wait for the load to end (default 60)\n"
                 "  --force            load the pair even when its generation is older than the\n"
                 "                     map in force (the daemon refuses that otherwise)\n"
                 "  --prepare          build the map beside the one in force and persist it\n"
                 "                     beside the map file, without putting it in force\n"
                 "  --commit GENERATION  put the prepared map of that generation in force\n"
                 "  --help             this text\n"
                 "  --version          the version\n"
                 "\n"
                 "Exit status: 0 the map is in force, 1 the daemon refused it, 2 usage or\n"
                 "unreadable files, 3 the daemon cannot be reached or the load did not end in time.\n",
                 orvane::paths::fixed(orvane::paths::Fixed::perm_log).c_str(),
                 orvane::paths::fixed(orvane::paths::Fixed::sweeper_conf).c_str());
}

std::string configured_socket()
{
    const std::string conf = orvane::paths::fixed(orvane::paths::Fixed::sweeper_conf);
    dictionary* ini = iniparser_load(conf.c_str());
    if (ini == nullptr)
        return {};
    const char* value = iniparser_getstring(ini, "MESSENGER:socket path", nullptr);
    std::string socket = value != nullptr ? value : "";
    iniparser_freedict(ini);
    return socket;
}

using orvane::sweeper::MapId;
using orvane::sweeper::announced;

// The map the workers read now; no name when none is in force.
MapId in_force()
{
    MapId id;
    void* map = get_perm_map_addr();
    if (map == nullptr)
        return id;
    const auto* header = static_cast<const orvane_be_header_t*>(map);
    id.name.assign(header->mapname, strnlen(header->mapname, MAXMAP_NAMELEN));
    id.generation = header->generationnum;
    put_perm_map_addr(map);
    return id;
}

// The permission log from `offset` on, and the offset after what was read.
std::string read_from(const std::string& path, std::streamoff& offset)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < offset)  // rotated meanwhile
        offset = 0;
    in.seekg(offset);
    std::string text(static_cast<size_t>(end - offset), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    offset = end;
    return text;
}

// A copy the daemon may read and remove: root's, in the load folder.
bool copy_in(const std::string& from, const std::string& to)
{
    std::error_code error;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
        std::fprintf(stderr, "orvane-load: cannot copy %s to %s: %s\n", from.c_str(), to.c_str(),
                     error.message().c_str());
        return false;
    }
    chmod(to.c_str(), 0600);
    return true;
}

// Waits for the permission log to end the request: prints every line it
// gains, and answers kInForce when a line holds `succeeded`, kRefused when
// one holds `failed`, -1 when the deadline came first.
int follow_log(const std::string& log_path, std::streamoff offset, const char* succeeded, const char* failed,
               std::chrono::steady_clock::time_point deadline, std::string* success_line = nullptr)
{
    std::string pending;  // a line not yet ended
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        pending += read_from(log_path, offset);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::printf("  %s\n", line.c_str());
            if (line.find(succeeded) != std::string::npos) {
                if (success_line != nullptr)
                    *success_line = line;
                return kInForce;
            }
            if (line.find(failed) != std::string::npos)
                return kRefused;
        }
    }
    return -1;
}

// Waits until the map in force is `wanted`; prints it and answers kInForce,
// or says the load did not end and answers kUnreachable.
int wait_in_force(const MapId& wanted, std::chrono::steady_clock::time_point deadline, long long timeout,
                  const std::string& log_path)
{
    MapId now = in_force();
    while (!wanted.names(now) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        now = in_force();
    }
    if (wanted.names(now)) {
        std::printf("orvane-load: in force: map \"%s\", generation %lld\n", now.name.c_str(), now.generation);
        return kInForce;
    }
    std::fprintf(stderr,
                 "orvane-load: the load did not end within %lld s (the map in force: %s); see %s and the system log\n",
                 timeout, now.name.empty() ? "none" : ("\"" + now.name + "\"").c_str(), log_path.c_str());
    return kUnreachable;
}

bool whole_number(const char* text, long long max, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= max;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace orvane;
    // The map slots' readers log to the system log; this tool says what it
    // found itself.
    log::set_capture([](int, std::string_view) {});
    static const option options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"timeout", required_argument, nullptr, 't'},
        {"force", no_argument, nullptr, 'f'},
        {"prepare", no_argument, nullptr, 'p'},
        {"commit", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string socket;
    long long timeout = 60;
    uint32_t flags = 0;
    long long commit = -1;  // the generation to commit
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        switch (c) {
        case 's': socket = optarg; break;
        case 't':
            if (!whole_number(optarg, 86400, timeout) || timeout < 1) {
                std::fprintf(stderr, "orvane-load: --timeout wants seconds from 1 to 86400, not '%s'\n", optarg);
                return kUsage;
            }
            break;
        case 'f': flags |= MSG_LOAD_FORCE; break;
        case 'p': flags |= MSG_LOAD_PREPARE; break;
        case 'c':
            if (!whole_number(optarg, UINT32_MAX, commit)) {
                std::fprintf(stderr, "orvane-load: --commit wants a generation from 0 to %u, not '%s'\n", UINT32_MAX,
                             optarg);
                return kUsage;
            }
            break;
        case 'h': usage(stdout); return kInForce;
        case 'V': program::print_version("orvane-load"); return kInForce;
        default: usage(stderr); return kUsage;
        }
    }
    const bool committing = commit != -1, preparing = (flags & MSG_LOAD_PREPARE) != 0;
    if (optind + (committing ? 0 : 2) != argc || (committing && preparing)) {
        usage(stderr);
        return kUsage;
    }
    // A commit names no files.
    const std::string size_file = committing ? "" : argv[optind], data_file = committing ? "" : argv[optind + 1];
    for (const std::string& f : {size_file, data_file}) {
        struct stat st {};
        if (!f.empty() && (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(f.c_str(), R_OK) != 0)) {
            std::fprintf(stderr, "orvane-load: %s is not a readable file\n", f.c_str());
            return kUsage;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "orvane-load: run it as root: the daemon takes load requests from root alone\n");
        return kUnreachable;
    }
    if (socket.empty())
        socket = configured_socket();
    if (socket.empty()) {
        std::fprintf(stderr, "orvane-load: %s names no \"MESSENGER:socket path\"; give --socket\n",
                     paths::fixed(paths::Fixed::sweeper_conf).c_str());
        return kUnreachable;
    }

    const std::string log_path = paths::fixed(paths::Fixed::perm_log);
    std::streamoff offset = 0;
    struct stat log_stat {};
    if (stat(log_path.c_str(), &log_stat) == 0)
        offset = log_stat.st_size;  // only what the request adds is read
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);

    if (committing) {
        const uint32_t generation = static_cast<uint32_t>(commit);
        if (!sweeper::send_to_messenger(socket, sweeper::commit_message(generation, flags))) {
            std::fprintf(stderr, "orvane-load: the sweeper daemon does not answer on %s: is orvane-sweeper running?\n",
                         socket.c_str());
            return kUnreachable;
        }
        std::printf("orvane-load: asked the sweeper daemon to commit generation %u\n", generation);
        std::string committed;
        const int outcome = follow_log(log_path, offset, kCommitted, kCommitFailed, deadline, &committed);
        if (outcome == kRefused) {
            std::fprintf(stderr, "orvane-load: the daemon did not commit; the map in force stays (see the lines above)\n");
            return kRefused;
        }
        // The log names the committed map; the workers must read it now.
        MapId wanted;
        wanted.generation = generation;
        const size_t quote = committed.find('"'), close = committed.find('"', quote + 1);
        if (outcome == kInForce && quote != std::string::npos && close != std::string::npos)
            wanted.name = committed.substr(quote + 1, close - quote - 1);
        return wait_in_force(wanted, deadline, timeout, log_path);
    }

    const std::string folder = paths::fixed(paths::Fixed::load_dir);
    std::error_code error;
    fs::create_directories(folder, error);
    chmod(folder.c_str(), 0700);
    const std::string stem = folder + "/" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
    const std::string size_copy = stem + "-size.json", data_copy = stem + "-data.json";
    // Whatever the daemon did not consume goes when the tool ends.
    struct Cleanup {
        std::string a, b;
        ~Cleanup()
        {
            unlink(a.c_str());
            unlink(b.c_str());
        }
    } cleanup{size_copy, data_copy};
    if (!copy_in(size_file, size_copy) || !copy_in(data_file, data_copy))
        return kUnreachable;
    if (!sweeper::send_to_messenger(socket, sweeper::load_message(size_copy, data_copy, flags))) {
        std::fprintf(stderr, "orvane-load: the sweeper daemon does not answer on %s: is orvane-sweeper running?\n",
                     socket.c_str());
        return kUnreachable;
    }
    std::printf("orvane-load: asked the sweeper daemon to %s %s and %s\n", preparing ? "prepare" : "load",
                size_file.c_str(), data_file.c_str());

    const int outcome = follow_log(log_path, offset, preparing ? kPrepared : kSucceeded, kFailed, deadline);
    if (outcome == kRefused) {
        std::fprintf(stderr, "orvane-load: the daemon refused the map; the map in force stays (see the lines above)\n");
        return kRefused;
    }
    const MapId wanted = announced(size_file);
    if (outcome == kInForce && preparing) {
        std::printf("orvane-load: prepared: map \"%s\", generation %lld; orvane-load --commit %lld puts it in force\n",
                    wanted.name.c_str(), wanted.generation, wanted.generation);
        return kInForce;
    }
    if (outcome != kInForce) {
        std::fprintf(stderr, "orvane-load: the load did not end within %lld s; see %s and the system log\n", timeout,
                     log_path.c_str());
        return kUnreachable;
    }
    // The loader says it built the map before the switch: wait for it.
    return wait_in_force(wanted, deadline, timeout, log_path);
}
