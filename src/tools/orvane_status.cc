// orvane-status: one screen of the appliance's state, read-only and fast:
// the daemon and its messenger, the map in force and the last loads, the
// configuration's key values, the staging buffer and the files waiting for
// the sync engine and the audit forwarder, the rescan marker, and what the
// agents say of themselves.
//
// Exit status: 0 healthy; 1 degraded (the reasons are printed); 2 the file
// path is not enforcing (no daemon, no map); 3 usage; 4 not run as root
// (the state is root's to read: a monitoring check must not take "cannot
// see" for "not running").
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/log.h"
#include "tools/status_probe.h"

int main(int argc, char** argv)
{
    // Reading the state never writes the system log.
    orvane::log::set_capture([](int, std::string_view) {});
    static const option options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"audit-max-age", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    orvane::tools::StatusLimits limits;
    int c;
    while ((c = getopt_long(argc, argv, "ja:h", options, nullptr)) != -1) {
        switch (c) {
        case 'j': json = true; break;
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
        case 'h':
            std::printf("usage: orvane-status [--json] [--audit-max-age SECONDS]\n");
            return 0;
        default:
            std::fprintf(stderr, "usage: orvane-status [--json] [--audit-max-age SECONDS]\n");
            return 3;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "usage: orvane-status [--json] [--audit-max-age SECONDS]\n");
        return 3;
    }
    if (geteuid() != 0) {
        const char* why = "orvane-status must run as root: the daemon's shared memory, pid files and logs are "
                          "root's, so the appliance's state cannot be told without it";
        if (json)
            std::cout << nlohmann::json{{"health", "unknown"}, {"reasons", nlohmann::json::array({why})}}.dump(2) << "\n";
        std::fprintf(stderr, "orvane-status: %s\n", why);
        return 4;
    }
    const orvane::tools::Status status = orvane::tools::probe_status(limits);
    if (json)
        std::cout << status.state.dump(2) << "\n";
    else
        std::cout << orvane::tools::status_text(status);
    return static_cast<int>(status.health);
}
