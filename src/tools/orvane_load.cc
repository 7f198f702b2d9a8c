// orvane-load: publishes a permission pair (size file and data file) to the
// running sweeper daemon and reports how the load ended, from the
// permission log, and which map is in force afterwards.
//
//   orvane-load [--socket PATH] [--timeout SECONDS] [--force] SIZE-FILE DATA-FILE
//
// The daemon's loader consumes the files it is given, so it gets copies
// (root's, in the load folder); the operator's files stay as they are.
// The daemon refuses a pair of an older generation than the map in force
// unless --force says the operator means it.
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

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvane-load [--socket PATH] [--timeout SECONDS] [--force] SIZE-FILE DATA-FILE\n"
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

// The name and generation the size file announces, the generation as the
// loader stores it (32 bits); none when it is not a whole number, and then
// the name alone says which map is in force.
struct MapId {
    std::string name;
    long long generation = -1;

    bool names(const MapId& in_force) const
    {
        return name == in_force.name && (generation == -1 || generation == in_force.generation);
    }
};

MapId announced(const std::string& size_file)
{
    std::ifstream in(size_file);
    const nlohmann::json size = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    MapId id;
    if (!size.is_object())
        return id;
    if (size.contains("MAPNAME") && size["MAPNAME"].is_string())
        id.name = size["MAPNAME"].get<std::string>();
    if (size.contains("GENERATIONNUM") && size["GENERATIONNUM"].is_number_unsigned())
        id.generation = static_cast<uint32_t>(size["GENERATIONNUM"].get<uint64_t>());
    return id;
}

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
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string socket;
    long timeout = 60;
    uint32_t flags = 0;
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        switch (c) {
        case 's': socket = optarg; break;
        case 't': {
            char* end = nullptr;
            errno = 0;
            timeout = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || timeout < 1 || timeout > 86400) {
                std::fprintf(stderr, "orvane-load: --timeout wants seconds from 1 to 86400, not '%s'\n", optarg);
                return kUsage;
            }
            break;
        }
        case 'f': flags |= MSG_LOAD_FORCE; break;
        case 'h': usage(stdout); return kInForce;
        case 'V': program::print_version("orvane-load"); return kInForce;
        default: usage(stderr); return kUsage;
        }
    }
    if (optind + 2 != argc) {
        usage(stderr);
        return kUsage;
    }
    const std::string size_file = argv[optind], data_file = argv[optind + 1];
    for (const std::string& f : {size_file, data_file}) {
        struct stat st {};
        if (stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(f.c_str(), R_OK) != 0) {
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

    const std::string log_path = paths::fixed(paths::Fixed::perm_log);
    std::streamoff offset = 0;
    struct stat log_stat {};
    if (stat(log_path.c_str(), &log_stat) == 0)
        offset = log_stat.st_size;  // only what the load adds is read
    if (!sweeper::send_to_messenger(socket, sweeper::load_message(size_copy, data_copy, flags))) {
        std::fprintf(stderr, "orvane-load: the sweeper daemon does not answer on %s: is orvane-sweeper running?\n",
                     socket.c_str());
        return kUnreachable;
    }
    std::printf("orvane-load: asked the sweeper daemon to load %s and %s\n", size_file.c_str(), data_file.c_str());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    std::string pending;  // a line not yet ended
    int outcome = -1;
    while (outcome == -1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        pending += read_from(log_path, offset);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::printf("  %s\n", line.c_str());
            if (line.find(kSucceeded) != std::string::npos)
                outcome = kInForce;
            else if (line.find(kFailed) != std::string::npos)
                outcome = kRefused;
        }
    }
    if (outcome == kRefused) {
        std::fprintf(stderr, "orvane-load: the daemon refused the map; the map in force stays (see the lines above)\n");
        return kRefused;
    }

    // The loader says it built the map before the switch: wait for it.
    const MapId wanted = announced(size_file);
    MapId now = in_force();
    while (outcome == kInForce && !wanted.names(now) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        now = in_force();
    }
    if (outcome == kInForce && wanted.names(now)) {
        std::printf("orvane-load: in force: map \"%s\", generation %lld\n", now.name.c_str(), now.generation);
        return kInForce;
    }
    std::fprintf(stderr,
                 "orvane-load: the load did not end within %ld s (the map in force: %s); see %s and the system log\n",
                 timeout, now.name.empty() ? "none" : ("\"" + now.name + "\"").c_str(), log_path.c_str());
    return kUnreachable;
}
