// orvane-status: one screen of the appliance's state, read-only and fast:
// the daemon and its messenger, the map in force and the last loads, the
// configuration's key values, the staging buffer and the files waiting for
// the sync engine and the audit forwarder, the rescan marker, and what the
// agents say of themselves. --json gives the same as one JSON object,
// --prometheus as metrics for node exporter's textfile collector.
//
// Exit status: 0 healthy; 1 degraded (the reasons are printed); 2 the file
// path is not enforcing (no daemon, no map); 3 usage; 4 not run as root
// (the state is root's to read: a monitoring check must not take "cannot
// see" for "not running"). With --prometheus the health is in the metrics,
// so a collector that runs it on a timer keeps going: 0 whenever the
// metrics were written (also when not root: they say that nothing could be
// read), 1 when standard output could not take them (the collector must
// keep its last file), 3 usage.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/program_info.h"
#include "tools/status_probe.h"

namespace {

constexpr const char* kUsage =
    "usage: orvane-status [--json | --prometheus] [--audit-max-age SECONDS]\n"
    "       orvane-status --help | --version\n";

constexpr const char* kHelp =
    "Prints the appliance's state, read-only; run as root.\n"
    "\n"
    "  --json                   the state as one JSON object\n"
    "  --prometheus             the state as metrics in Prometheus's text format\n"
    "                           (for node exporter's textfile collector)\n"
    "  --audit-max-age SECONDS  age of a waiting audit file that counts as a\n"
    "                           backlog (default 900)\n"
    "  --help                   this text\n"
    "  --version                the program's version\n"
    "\n"
    "Exit status: 0 healthy, 1 degraded, 2 not enforcing, 3 usage, 4 not root.\n"
    "With --prometheus: 0 when the metrics were written (the health is in them),\n"
    "1 when standard output could not take them, 3 usage.\n";

int usage_error()
{
    std::fputs(kUsage, stderr);
    return 3;
}

// Writes `text` whole to standard output; false when it could not (a full
// disk under a collector's temporary file).
bool write_out(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "orvane-status: cannot write the output: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Reading the state never writes the system log.
    orvane::log::set_capture([](int, std::string_view) {});
    static const option options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"prometheus", no_argument, nullptr, 'p'},
        {"audit-max-age", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    enum class Form { text, json, prometheus } form = Form::text;
    bool help = false, version = false;
    orvane::tools::StatusLimits limits;
    int c;
    while ((c = getopt_long(argc, argv, "ja:h", options, nullptr)) != -1) {
        switch (c) {
        case 'j':
        case 'p': {
            const Form asked = c == 'j' ? Form::json : Form::prometheus;
            if (form != Form::text && form != asked) {
                std::fprintf(stderr, "orvane-status: --json and --prometheus exclude each other\n");
                return usage_error();
            }
            form = asked;
            break;
        }
        case 'a': {
            char* end = nullptr;
            errno = 0;
            limits.audit_max_age = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || limits.audit_max_age < 0) {
                std::fprintf(stderr, "orvane-status: --audit-max-age wants seconds, not '%s'\n", optarg);
                return 3;
            }
            break;
        }
        case 'h': help = true; break;
        case 'V': version = true; break;
        default: return usage_error();
        }
    }
    // --help and --version answer whatever else is asked, and read nothing.
    if (help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (version) {
        orvane::program::print_version("orvane-status");
        return 0;
    }
    if (optind != argc)
        return usage_error();
    if (geteuid() != 0) {
        const char* why = "orvane-status must run as root: the daemon's shared memory, pid files and logs are "
                          "root's, so the appliance's state cannot be told without it";
        std::fprintf(stderr, "orvane-status: %s\n", why);
        if (form == Form::json)
            write_out(nlohmann::json{{"health", "unknown"}, {"reasons", nlohmann::json::array({why})}}.dump(2) + "\n");
        if (form == Form::prometheus)
            return write_out(orvane::tools::status_prometheus_unreadable()) ? 0 : 1;
        return 4;
    }
    const orvane::tools::Status status = orvane::tools::probe_status(limits);
    switch (form) {
    case Form::prometheus: return write_out(orvane::tools::status_prometheus(status)) ? 0 : 1;
    case Form::json: write_out(status.state.dump(2) + "\n"); break;
    case Form::text: write_out(orvane::tools::status_text(status)); break;
    }
    return static_cast<int>(status.health);
}
