// orvane-why USER OP PATH: why may (or may not) a user do an operation on a
// path of the share? It judges the operation with the library's own
// processing functions and path verdict, with the user's groups from the
// group map and the permission map in force, and prints the verdict and how
// it was reached. It changes nothing: no call it makes performs the
// operation, and the library's lines go to the output, never to the system
// log.
//
// Exit status: 0 allowed, 1 refused, 2 usage (unknown operation, missing
// arguments), 3 unknown user, 4 a path that is not a path of the share (or
// a stream named for another operation than read and write),
// 5 no permission map in force, 6 not run as root or the state cannot be read.
// -h/--help and --version print on standard output and exit 0.
#include <getopt.h>
#include <pwd.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "common/program_info.h"
#include "enforce/groupmap_diag.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "permmap/current_map.h"
#include "tools/why_report.h"
#include "tools/why_steps.h"

namespace {

enum Exit { kAllowed = 0, kRefused = 1, kUsage = 2, kUnknownUser = 3, kBadPath = 4, kNoMap = 5, kSystem = 6 };
constexpr int kVersionOption = 256;  // --version has no short form

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvane-why [--share DIR] [--json] USER OP PATH [NEWPATH]\n"
                 "       orvane-why -h | --help | --version\n"
                 "  OP: list, read, write, create (a file), mkdir (a folder), delete, rename (NEWPATH), stat,\n"
                 "      setattr (attributes or times), link (NEWPATH: a hard link to the file PATH)\n"
                 "  PATH and NEWPATH are relative to the share root (\".\" is the root itself);\n"
                 "  read and write may name a stream as FILE:STREAM, judged as its file or folder\n"
                 "  --share DIR  the share root (default: the installed mount point)\n"
                 "  --json       one JSON object instead of text\n"
                 "Exit status: 0 allowed, 1 refused, 2 usage, 3 unknown user, 4 a path outside the share,\n"
                 "5 no permission map in force, 6 not root or the state cannot be read\n");
}

int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "orvane-why: %s\n", message.c_str());
    return status;
}

// A share-relative path as the client would name it: relative, without
// "." or ".." components (nothing may lead outside the share), without
// empty components. The share root itself is ".".
bool share_path(std::string in, std::string& out, std::string& why)
{
    if (in.empty() || in == "." || in == "./") {
        out = ".";
        return true;
    }
    if (in[0] == '/') {
        why = "'" + in + "' is absolute; give the path relative to the share root";
        return false;
    }
    std::string result;
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = in.find('/', start);
        if (end == std::string::npos)
            end = in.size();
        const std::string part = in.substr(start, end - start);
        if (part == "..") {
            why = "'" + in + "' has a '..' component; only paths inside the share are judged";
            return false;
        }
        if (!part.empty() && part != ".")
            result += (result.empty() ? "" : "/") + part;
        start = end + 1;
    }
    out = result.empty() ? "." : result;
    return true;
}

// Whether a map is published, without creating anything: the map semaphore
// set must exist (the library would make an empty one for root).
bool map_in_force()
{
    const key_t key = ftok(orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID);
    if (key == -1 || semget(key, 2, 0) == -1)
        return false;
    if (init_perm_map_semaphore() != 0)
        return false;
    return orvane::permmap::current_map() != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    // The library's lines are kept for the output, never sent to the system
    // log; those of the start-up are shown only when it fails.
    std::vector<std::string> startup_lines;
    orvane::log::set_capture([&](int, std::string_view line) { startup_lines.emplace_back(line); });

    static const option options[] = {
        {"share", required_argument, nullptr, 's'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOption},
        {nullptr, 0, nullptr, 0},
    };
    std::string share = orvane::paths::fixed(orvane::paths::Fixed::share_root);
    bool json = false;
    int c;
    while ((c = getopt_long(argc, argv, "s:jh", options, nullptr)) != -1) {
        switch (c) {
        case 's': share = optarg; break;
        case 'j': json = true; break;
        case 'h': usage(stdout); return kAllowed;
        case kVersionOption: orvane::program::print_version("orvane-why"); return kAllowed;
        default: usage(stderr); return kUsage;
        }
    }
    const int args = argc - optind;
    if (args < 3 || args > 4) {
        usage(stderr);
        return kUsage;
    }
    orvane::tools::WhyRequest q;
    q.user = argv[optind];
    const std::string op_text = argv[optind + 1];
    const auto op = orvane::tools::parse_op(op_text);
    if (!op) {
        usage(stderr);
        return fail(kUsage, "unknown operation '" + op_text + "'");
    }
    q.op = *op;
    const bool takes_target = orvane::operations::takes_target(q.op);
    if (takes_target != (args == 4)) {
        usage(stderr);
        return fail(kUsage,
                    takes_target ? op_text + " needs PATH and NEWPATH" : "only rename and link take a NEWPATH");
    }

    if (geteuid() != 0)
        return fail(kSystem, "must run as root (it takes the user's identity to judge)");

    const passwd* pw = getpwnam(q.user.c_str());
    if (pw == nullptr)
        return fail(kUnknownUser, "unknown user '" + q.user + "'");
    q.uid = pw->pw_uid;
    if (q.uid == 0)
        return fail(kUnknownUser, "'" + q.user + "' is root, which the verdict allows everything");

    std::string why;
    if (!share_path(argv[optind + 2], q.path, why))
        return fail(kBadPath, why);
    if (takes_target) {
        if (!share_path(argv[optind + 3], q.target, why))
            return fail(kBadPath, why);
        if (q.target == ".")
            return fail(kBadPath, "the share root cannot be the new name");
        if (q.path == ".")
            return fail(kBadPath, "the share root cannot be renamed or linked");
    }
    for (const std::string* p : {&q.path, &q.target}) {
        const orvane::operations::StreamName named = orvane::operations::split_stream(*p);
        if (named.object != *p && (p != &q.path || !orvane::operations::takes_stream(q.op) || named.stream.empty() ||
                                   named.object == "."))
            return fail(kBadPath, "'" + *p + "' names a stream: only read and write judge a stream (FILE:STREAM)");
    }

    struct stat st {};
    if (share.empty() || share[0] != '/' || stat(share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(kBadPath, "the share root '" + share + "' is not a folder");
    while (share.size() > 1 && share.back() == '/')
        share.pop_back();
    q.share = share;

    // The library's own configuration copy, as a worker takes it at start.
    if (read_orvane_config() != 0)
        return fail(kSystem, "cannot read the configuration block");
    if (!map_in_force())
        return fail(kNoMap, "no permission map is in force: every operation outside Private is refused "
                            "(is the sweeper daemon running, and was a map loaded?)");

    // The group map reader's tracing of every group list it builds is not
    // for the operator.
    std::FILE* quiet = std::fopen("/dev/null", "we");
    orvane::groupmap::set_diagnostics(quiet);
    orvane::tools::WhyConnection connection(q.share, q.user, q.uid);
    if (!connection.ready()) {
        for (const std::string& line : startup_lines)
            std::fprintf(stderr, "  %s\n", line.c_str());
        return fail(kSystem, "cannot take the groups of '" + q.user + "'");
    }
    const orvane::tools::WhyResult result = connection.judge(q.op, q.path, q.target);
    if (json)
        std::cout << orvane::tools::why_json(q, connection.trustees(), result).dump(2) << "\n";
    else
        std::cout << orvane::tools::why_text(q, connection.trustees(), result);
    return result.allowed ? kAllowed : kRefused;
}
