// orvane-groupmap: writes the binary group map that Samba's workers read
// from a description an operator can write and review (the format of
// examples/groupmap.txt), and checks the result with the workers' own
// reader before it says it is done.
//
//   orvane-groupmap [--output FILE] [--check] DESCRIPTION
//
// Exit status: 0 written (or, with --check, it would be); 1 the description
// is not valid or the written map does not read back as described; 2 usage;
// 3 the map cannot be written.
#include <getopt.h>

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "common/program_info.h"
#include "enforce/groupmap_diag.h"
#include "enforce/groupmap_writer.h"
#include "orvane/groupmap.h"

namespace {

enum Exit { kDone = 0, kInvalid = 1, kUsage = 2, kCannotWrite = 3 };

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvane-groupmap [--output FILE] [--check] DESCRIPTION\n"
                 "\n"
                 "Writes the group map that Samba's workers read from DESCRIPTION, then\n"
                 "reads it back as they do. DESCRIPTION holds one entry a line (\"#\"\n"
                 "starts a comment):\n"
                 "  reserved orvane-admins <gid>       members are administrators\n"
                 "  reserved orvane-powerusers <gid>   members are power users\n"
                 "  <user> <gid>...                    an SMB user's groups\n"
                 "\n"
                 "  --output FILE  where to write (default %s)\n"
                 "  --check        check the description and the map it makes; write nothing\n"
                 "  --help         this text\n"
                 "  --version      the version\n"
                 "\n"
                 "Exit status: 0 done, 1 invalid description or the map does not read back,\n"
                 "2 usage, 3 the map cannot be written.\n",
                 orvane::paths::fixed(orvane::paths::Fixed::group_map).c_str());
}

bool names_reserved(const orvane::enforce::GroupMapSpec& spec, const char* group)
{
    for (const auto& [name, gid] : spec.reserved)
        if (name == group)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace orvane;
    // The workers' reader traces every list it reads and reports damage to
    // the system log; here the check's own lines say what differs.
    log::set_capture([](int, std::string_view) {});
    if (std::FILE* quiet = std::fopen("/dev/null", "w"))
        groupmap::set_diagnostics(quiet);
    static const option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"check", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::string output = paths::fixed(paths::Fixed::group_map);
    bool check_only = false;
    for (int c; (c = getopt_long(argc, argv, "o:ch", options, nullptr)) != -1;) {
        switch (c) {
        case 'o': output = optarg; break;
        case 'c': check_only = true; break;
        case 'h': usage(stdout); return kDone;
        case 'V': program::print_version("orvane-groupmap"); return kDone;
        default: usage(stderr); return kUsage;
        }
    }
    if (optind + 1 != argc) {
        usage(stderr);
        return kUsage;
    }
    const std::string description = argv[optind];

    enforce::GroupMapSpec spec;
    std::vector<unsigned char> bytes;
    try {
        spec = enforce::read_groupmap_description(description);
        bytes = enforce::build_groupmap(spec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-groupmap: %s\n", e.what());
        return kInvalid;
    }
    for (const char* group : {ORVANE_ADMINS_GROUP, ORVANE_POWERUSERS_GROUP})
        if (!names_reserved(spec, group))
            std::fprintf(stderr, "orvane-groupmap: warning: %s names no \"reserved %s\": nobody is in that role\n",
                         description.c_str(), group);
    const std::vector<std::string> problems = enforce::check_groupmap(bytes, spec);
    for (const std::string& p : problems)
        std::fprintf(stderr, "orvane-groupmap: %s\n", p.c_str());
    if (!problems.empty())
        return kInvalid;
    if (check_only) {
        std::printf("orvane-groupmap: %s is valid: %zu users and %zu reserved groups\n", description.c_str(),
                    spec.users.size(), spec.reserved.size());
        return kDone;
    }

    try {
        enforce::replace_groupmap(output, bytes);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "orvane-groupmap: %s\n", e.what());
        return kCannotWrite;
    }
    // What landed on disk is what the workers will read: check that too.
    uint32_t size = 0;
    void* map = orvane_mapfile(output.c_str(), &size);
    if (map == nullptr) {
        std::fprintf(stderr, "orvane-groupmap: %s cannot be read back\n", output.c_str());
        return kCannotWrite;
    }
    const std::vector<unsigned char> written(static_cast<unsigned char*>(map), static_cast<unsigned char*>(map) + size);
    orvane_unmap(map, size);
    const std::vector<std::string> after = enforce::check_groupmap(written, spec);
    for (const std::string& p : after)
        std::fprintf(stderr, "orvane-groupmap: %s: %s\n", output.c_str(), p.c_str());
    if (!after.empty())
        return kInvalid;
    std::printf("orvane-groupmap: wrote %zu users and %zu reserved groups to %s\n", spec.users.size(),
                spec.reserved.size(), output.c_str());
    return kDone;
}
