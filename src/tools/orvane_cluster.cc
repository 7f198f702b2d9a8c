// orvane-cluster: the appliance on a CTDB cluster.
//
//   orvane-cluster publish [--force] [--timeout SECONDS] SIZE-FILE DATA-FILE
//   orvane-cluster groupmap [--timeout SECONDS] DESCRIPTION
//   orvane-cluster check [--no-catch-up]
//
// publish puts one permission map in force on every connected node at once
// (prepare everywhere, store the cluster's generation, commit everywhere)
// and reports how far apart the nodes switched. check answers CTDB's monitor
// event: 0 when this node serves the cluster's map, 1 when it is stale (and
// starts loading the cluster's map), 3 when it cannot tell.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cluster/check.h"
#include "cluster/publish.h"
#include "cluster/settings.h"
#include "common/fixed_paths.h"
#include "common/log.h"
#include "common/program_info.h"

namespace {

using namespace orvane::cluster;

// The caller picks the stream: stdout when help was asked for, stderr when the command line is
// wrong, so an error never mixes with a command's normal output. The one %s near the end takes the
// settings file's path; the string behind c_str() lives until the fprintf call is over.
void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvane-cluster publish [--force] [--timeout SECONDS] SIZE-FILE DATA-FILE\n"
                 "       orvane-cluster groupmap [--timeout SECONDS] DESCRIPTION\n"
                 "       orvane-cluster check [--no-catch-up]\n"
                 "\n"
                 "publish  puts a permission pair in force on every connected node of the CTDB\n"
                 "         cluster together: each node prepares it beside its map in force, the\n"
                 "         cluster's generation is stored in CTDB's persistent database, then\n"
                 "         every node commits. A generation older than the cluster's is refused\n"
                 "         unless --force; --timeout bounds each half on a node (default 120).\n"
                 "groupmap writes the group map of DESCRIPTION (as orvane-groupmap reads it)\n"
                 "         on every connected node, and keeps it for the nodes that return.\n"
                 "check    whether this node serves the cluster's map and group map (CTDB's\n"
                 "         monitor event); a stale node starts loading the cluster's map and\n"
                 "         writes the cluster's group map, unless --no-catch-up.\n"
                 "\n"
                 "The settings are in %s: \"CLUSTER:map folder\" (on the cluster file\n"
                 "system, outside the share) and \"CLUSTER:database\" (orvane_cluster.tdb).\n"
                 "\n"
                 "Exit status of publish: 0 in force on every connected node, 1 refused, 2 usage,\n"
                 "3 the cluster or its state cannot be reached, 4 in force on some nodes only (the\n"
                 "others are stale); of groupmap, the same. Of check: 0 this node serves the\n"
                 "cluster's map and group map, 1 stale,\n"
                 "2 usage, 3 cannot tell.\n",
                 orvane::paths::fixed(orvane::paths::Fixed::cluster_conf).c_str());
}

// A --timeout value: seconds from 1 to 86400.
bool seconds(const char* text, int& out)
{
    // `out` is written only once every test has passed, so on false the caller's default is
    // untouched. The message is printed here, and callers need not explain the value again.
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long t = std::strtol(text, &end, 10);
    // "" leaves end at text, "30s" leaves end on the 's', and "0" or "86401" falls outside the
    // range: each is refused. "30" ends on the terminator and passes.
    if (errno != 0 || end == text || *end != '\0' || t < 1 || t > 86400) {
        std::fprintf(stderr, "orvane-cluster: --timeout wants seconds from 1 to 86400, not '%s'\n", text);
        return false;
    }
    // The range test above makes the narrowing lossless.
    out = static_cast<int>(t);
    return true;
}

// stat follows symbolic links, so a link to a regular file passes, while a folder or a pipe does
// not. access judges by the real user id, not the effective one that main tests.
bool readable_file(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}

// Expects the subcommand's name in argv[0], where getopt_long looks for a program name and skips
// it. Arguments are tested first, then the files, then the settings, so a mistyped path yields
// kUsage whatever state the cluster is in.
int run_publish(int argc, char** argv)
{
    static const option options[] = {
        {"force", no_argument, nullptr, 'f'},
        {"timeout", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    PublishOptions o;
    // The empty short-option string leaves the long options alone; each yields its table row's
    // last field, since the flag pointer is null.
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case 'f': o.force = true; break;
        case 't':
            // The reason is already on stderr, so the long usage text is left out.
            if (!seconds(optarg, o.timeout))
                return kUsage;
            break;
        default: usage(stderr); return kUsage;
        }
    }
    // Exactly two operands must remain. For "publish --timeout 30 S D", argc is 5 and optind stops
    // at 3, so 3 + 2 matches; a third file would not.
    if (optind + 2 != argc) {
        usage(stderr);
        return kUsage;
    }
    o.size_file = argv[optind];
    o.data_file = argv[optind + 1];
    for (const std::string& f : {o.size_file, o.data_file})
        if (!readable_file(f.c_str())) {
            std::fprintf(stderr, "orvane-cluster: %s is not a readable file\n", f.c_str());
            return kUsage;
        }
    const auto settings = read_settings();
    if (!settings) {
        std::fprintf(stderr, "orvane-cluster: %s\n", settings.error().text.c_str());
        return kUnreachable;
    }
    return publish(*settings, o).status;
}

// Same order of tests as run_publish, with a single operand.
int run_groupmap(int argc, char** argv)
{
    static const option options[] = {
        {"timeout", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    // Keep this equal to the default that usage() prints.
    int timeout = 120;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        // The option letter is tested first: for an unknown option there is no value in optarg to
        // parse. A bad number prints its own message and then the usage text.
        if (c != 't' || !seconds(optarg, timeout)) {
            usage(stderr);
            return kUsage;
        }
    }
    if (optind + 1 != argc) {
        usage(stderr);
        return kUsage;
    }
    if (!readable_file(argv[optind])) {
        std::fprintf(stderr, "orvane-cluster: %s is not a readable file\n", argv[optind]);
        return kUsage;
    }
    const auto settings = read_settings();
    if (!settings) {
        std::fprintf(stderr, "orvane-cluster: %s\n", settings.error().text.c_str());
        return kUnreachable;
    }
    return publish_groupmap(*settings, argv[optind], timeout);
}

// Takes no operands, so anything left after the options is a usage error.
int run_check(int argc, char** argv)
{
    static const option options[] = {
        {"no-catch-up", no_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    bool catch_up = true;
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (c != 'n') {
            usage(stderr);
            return kUsage;
        }
        catch_up = false;
    }
    if (optind != argc) {
        usage(stderr);
        return kUsage;
    }
    const auto settings = read_settings();
    if (!settings) {
        // Settings that cannot be read end in kCannotTell, not in a stale verdict, and the text
        // goes to stdout like the report below.
        std::printf("orvane-cluster: %s\n", settings.error().text.c_str());
        return kCannotTell;
    }
    // With catch_up false the node is only judged; otherwise a stale one also starts to catch up.
    const CheckReport r = check(*settings, catch_up);
    std::printf("orvane-cluster: %s\n", r.text.c_str());
    return r.status;
}

}  // namespace

int main(int argc, char** argv)
{
    // The map slots' readers log to the system log; this tool says what it
    // found itself.
    orvane::log::set_capture([](int, std::string_view) {});
    // Help and version come before the root test, so any user can ask for them. The argc test
    // guards each read of argv[1].
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        orvane::program::print_version("orvane-cluster");
        return 0;
    }
    if (argc < 2) {
        usage(stderr);
        return kUsage;
    }
    // Tested before the subcommand is looked at, so without root even an unknown command gets this
    // message and kUnreachable.
    if (geteuid() != 0) {
        std::fprintf(stderr, "orvane-cluster: run it as root\n");
        return kUnreachable;
    }
    // Dropping one argument puts the subcommand where a program name would stand: "orvane-cluster
    // publish S D" has argc 4, and run_publish sees 3, with "publish" as argv[0].
    const std::string command = argv[1];
    // The subcommand's options follow it.
    if (command == "publish")
        return run_publish(argc - 1, argv + 1);
    if (command == "groupmap")
        return run_groupmap(argc - 1, argv + 1);
    if (command == "check")
        return run_check(argc - 1, argv + 1);
    // Reached when the word matches no subcommand.
    usage(stderr);
    return kUsage;
}
