// mapinspect: prints a persisted permission map (its header and folder tree,
// or the effective ACL of one path), or runs a complete map load from a
// JSON pair in private memory, replacing the map file as the daemon would.
//
// Exit status: 0 after a print or a successful build (and for --help and
// --version); 1 when the requested print or build failed (lookup error, no
// ACL, damaged map, failed load); 255 for usage errors and map files that
// cannot be read. --help and --version are answered before anything else
// (the configuration block is not even looked up).
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/program_info.h"
#include "events/config_block.h"
#include "orvane/perm_utils.h"
#include "orvane/permmap_load.h"
#include "permmap/image.h"
#include "tools/mapinspect_print.h"

namespace {

constexpr int kUsageStatus = 255;
constexpr int kVersionOption = 256;  // --version has no short form

struct Options {
    bool tree = false;
    bool acl = false;
    bool build = false;
    const char* map_file = nullptr;
    const char* path = nullptr;
    const char* size_file = nullptr;
    const char* data_file = nullptr;
};

void print_usage(std::FILE* to, const char* program)
{
    std::fprintf(to,
                 "%s [-t | --tree ] [ -a | --acl ] [-f | --permmap  <perm map file> ] [ -p | --path <fselem path> ]\n",
                 program);
}

// A usage error: the usage line, on standard output as ever.
[[noreturn]] void usage(const char* program)
{
    print_usage(stdout, program);
    std::exit(kUsageStatus);
}

[[noreturn]] void help(const char* program)
{
    print_usage(stdout, program);
    std::printf("%s -c | --createbemap -s | --sizefile <size file> -d | --datafile <data file>\n"
                "%s -h | --help | --version\n"
                "  -t, --tree        print the map's header and folder tree\n"
                "  -a, --acl         print the effective ACL of the -p path\n"
                "  -f, --permmap, --mapfile FILE   the map file to read\n"
                "  -p, --path PATH   a path of the share (with -a)\n"
                "  -c, --createbemap build a map from -s and -d and replace the map file\n"
                "  -s, --sizefile FILE, -d, --datafile FILE   the JSON permission pair (with -c)\n"
                "Exit status: 0 done, 1 the print or build failed, 255 usage or an unreadable map file.\n",
                program, program);
    std::exit(0);
}

Options parse_options(int argc, char** argv)
{
    static const option long_options[] = {
        {"tree", no_argument, nullptr, 't'},
        {"acl", no_argument, nullptr, 'a'},
        {"createbemap", no_argument, nullptr, 'c'},
        {"mapfile", required_argument, nullptr, 'f'},
        {"permmap", required_argument, nullptr, 'f'},  // the name the usage text shows
        {"path", required_argument, nullptr, 'p'},
        {"sizefile", required_argument, nullptr, 's'},
        {"datafile", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOption},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    while ((c = getopt_long(argc, argv, "tacf:p:s:d:h", long_options, nullptr)) != -1) {
        switch (c) {
        case 't': o.tree = true; break;
        case 'a': o.acl = true; break;
        case 'c': o.build = true; break;
        case 'f': o.map_file = optarg; break;
        case 'p': o.path = optarg; break;
        case 's': o.size_file = optarg; break;
        case 'd': o.data_file = optarg; break;
        case 'h': help(argv[0]);
        case kVersionOption:
            orvane::program::print_version("mapinspect");
            std::exit(0);
        default: usage(argv[0]);
        }
    }
    if (optind < argc) {
        std::printf("ddddd argci %d optind %d\n", argc, optind);
        usage(argv[0]);
    }
    return o;
}

int build_map(const Options& o)
{
    if (o.size_file == nullptr || o.data_file == nullptr) {
        std::printf("Invalid args: NULL files\n");
        return 0;
    }
    struct stat st {};
    if (stat(o.size_file, &st) != 0) {
        std::printf("Missing perm map descriptor\n");
        return orvane::tools::kInspectFailed;
    }
    if (stat(o.data_file, &st) != 0) {
        std::printf("Missing perm map \n");
        return orvane::tools::kInspectFailed;
    }
    memsummary_t* sum = nullptr;
    e_membe_shm_err ret = get_permbe_shmsize(o.size_file, o.data_file, &sum);
    if (ret != SHM_MEMBE_OK) {
        std::printf("Cannot size the permission map %d\n", ret);
        return orvane::tools::kInspectFailed;
    }
    std::vector<unsigned char> image;
    try {
        image.assign(sum->memsize, 0);
    } catch (const std::bad_alloc&) {
        std::printf("Cannot allocate %u bytes for the permission map\n", sum->memsize);
        free_mem_summary(sum);
        return orvane::tools::kInspectFailed;
    }
    sum->membuf = image.data();
    ret = init_permbe_shm(sum);
    free_mem_summary(sum);
    if (ret != SHM_MEMBE_OK) {
        std::printf("Cannot build the permission map %d\n", ret);
        return orvane::tools::kInspectFailed;
    }
    return 0;
}

// The whole map file, with at least a header's worth of bytes so that the
// header can be read even from a short file.
std::vector<unsigned char> read_map_file(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        std::printf("Invalid file %s\n", path);
        std::exit(kUsageStatus);
    }
    const size_t size = static_cast<size_t>(st.st_size);
    std::vector<unsigned char> bytes(size < ORVANE_BE_HEADER_SIZE ? ORVANE_BE_HEADER_SIZE : size, 0);
    int fd = open(path, O_RDONLY);
    if (fd < 1) {
        std::printf("Invalid file %s\n", path);
        std::exit(kUsageStatus);
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, bytes.data() + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done < size) {
        std::printf("Read error %s\n", path);
        std::exit(kUsageStatus);
    }
    bytes.resize(size < ORVANE_BE_HEADER_SIZE ? ORVANE_BE_HEADER_SIZE : size);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse_options(argc, argv);

    orvane::log::use_sink(orvane::log::Sink::program, "mapinspect", LOG_USER);
    orvane::permmap::set_name_fallback(orvane::permmap::NameFallback::c_library);
    const global_param_t* block = orvane::config::attach_block();
    if (block != nullptr)
        orvane::log::set_debug_level(orvane::config::debug_level(block));

    int status = 0;
    if (o.build) {
        status = build_map(o);
    } else if (o.map_file != nullptr) {
        const std::vector<unsigned char> bytes = read_map_file(o.map_file);
        if (o.tree)
            status = orvane::tools::print_map_tree(bytes);
        if (status == 0 && o.acl) {
            if (o.path == nullptr) {
                std::printf("Null filesystem elem\n");
                orvane::config::detach_block(block);
                usage(argv[0]);
            }
            status = orvane::tools::print_path_acl(bytes, o.path);
        }
    } else {
        orvane::config::detach_block(block);
        usage(argv[0]);
    }
    orvane::config::detach_block(block);
    std::fflush(stdout);
    return status;
}
