// groupdump: prints a group map file, checking its layout as it goes, or the
// group list of one user exactly as the library would load it.
//
//   groupdump <file> [<user>]
//   groupdump -h | --help | --version
//
// Exit status: 0 when done (also when the dump stopped at a layout error,
// and for --help and --version), 1 without a file argument or for an
// unknown option, 2 when the file cannot be reached, 3 when it cannot be
// mapped, 4 when the user is not found. "--" ends the options, for a file
// whose name starts with a dash.
//
// The dump goes to standard output, every "bail" line to standard error.
// Standard output is flushed before each line on standard error so that the
// two streams read in order when they share a terminal or a pipe. The dump
// insists on a final 0 byte (which bounds every name it prints) before it
// reads any name. The mapping is left to the end of the process.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/program_info.h"
#include "orvane/groupmap.h"

namespace {

enum Status { kDone = 0, kUsage = 1, kNoFile = 2, kNotMapped = 3, kNoUser = 4 };
constexpr int kVersionOption = 256;  // --version has no short form

void print_usage(std::FILE* to, const char* program)
{
    std::fprintf(to, "Usage:\n%s <filename>\n", program);
}

void print_help(const char* program)
{
    print_usage(stdout, program);
    std::printf("%s <filename> <user>\n"
                "%s -h | --help | --version\n"
                "  <filename>         a group map: dump it whole, checking its layout\n"
                "  <filename> <user>  the user's group list, as the library loads it\n"
                "Exit status: 0 done, 1 usage, 2 the file cannot be reached, 3 it cannot be mapped,\n"
                "4 the user was not found.\n",
                program, program);
}

struct Map {
    const unsigned char* base;
    uint64_t size;

    template <typename T>
    T read(uint64_t offset) const
    {
        T value;
        std::memcpy(&value, base + offset, sizeof value);
        return value;
    }
    const char* text(uint64_t offset) const { return reinterpret_cast<const char*>(base + offset); }
};

__attribute__((format(printf, 1, 2))) void bail(const char* fmt, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

void print_group_list(const Map& map, const uitem_t& user)
{
    for (uint32_t g = 0; g < user.glen; ++g)
        std::printf(" %u", map.read<uint32_t>(user.goffs + uint64_t{sizeof(uint32_t)} * g));
    std::printf("\n");
}

// Prints the reserved table; false after a bail line.
bool dump_reserved(const Map& map, const mapheader_t& header)
{
    const uint64_t table_end = uint64_t{header.roffs} + uint64_t{sizeof(ritem_t)} * header.rnum;
    if (header.roffs > map.size || table_end > map.size) {
        bail("reserved group table beyond map, bail\n");
        return false;
    }
    for (uint32_t i = 0; i < header.rnum; ++i) {
        const auto item = map.read<ritem_t>(header.roffs + uint64_t{sizeof(ritem_t)} * i);
        if (item.noffs > map.size - 1) {
            bail("reserved item %u name beyond map, bail\n", i);
            return false;
        }
        std::printf("  '%s': %u\n", map.text(item.noffs), item.gid);
    }
    return true;
}

void dump_users(const Map& map, const mapheader_t& header)
{
    const uint64_t table_end = uint64_t{header.uoffs} + uint64_t{sizeof(uitem_t)} * header.unum;
    if (header.uoffs > map.size || table_end > map.size) {
        bail("user table beyond map, bail\n");
        return;
    }
    const uint64_t last = map.size - 1;
    for (uint32_t i = 0; i < header.unum; ++i) {
        const auto user = map.read<uitem_t>(header.uoffs + uint64_t{sizeof(uitem_t)} * i);
        if (user.noffs > last || uint64_t{user.noffs} + user.nlen > last) {
            bail("user item %u name beyond map, bail\n", i);
            return;
        }
        if (uint64_t{user.goffs} + uint64_t{sizeof(uint32_t)} * user.glen > last) {
            bail("group item %u name beyond map, bail\n", i);
            return;
        }
        std::printf("  '%s':", map.text(user.noffs));
        print_group_list(map, user);
    }
}

void dump(const Map& map)
{
    if (map.size < ORVANE_GROUPMAP_MIN_SIZE) {
        bail("map too short, bail\n");
        return;
    }
    const auto header = map.read<mapheader_t>(0);
    std::printf("%u reserved groups\n", header.rnum);
    if (map.base[map.size - 1] != 0) {
        bail("map must end with zero byte, bail\n");
        return;
    }
    if (!dump_reserved(map, header))
        return;
    std::printf("%u users\n", header.unum);
    dump_users(map, header);
}

int print_user(const void* map, uint32_t size, const char* user)
{
    uint32_t count = 0;
    uint32_t* groups = orvane_getgrouplist(map, size, user, &count);
    if (groups == nullptr) {
        std::fprintf(stderr, "User '%s' not found\n", user);
        return kNoUser;
    }
    std::printf("User '%s'", user);
    for (uint32_t i = 0; i < count; ++i)
        std::printf(" %u", groups[i]);
    std::printf("\n");
    std::free(groups);
    return kDone;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "groupdump";
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOption},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // an unknown option gets the usage text alone
    // "+": the options come first; the file and the user are taken as given.
    for (int c; (c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'h': print_help(program); return kDone;
        case kVersionOption: orvane::program::print_version("groupdump"); return kDone;
        default: print_usage(stderr, program); return kUsage;
        }
    }
    if (optind >= argc) {
        print_usage(stderr, program);
        return kUsage;
    }
    const char* file = argv[optind];
    const char* user = optind + 1 < argc ? argv[optind + 1] : nullptr;
    struct stat st {};
    if (stat(file, &st) != 0) {
        std::perror(file);
        return kNoFile;
    }
    uint32_t size = 0;
    void* map = orvane_mapfile(file, &size);
    if (map == nullptr)
        return kNotMapped;
    std::fprintf(stderr, "Mapped '%s' at %p size %u\n", file, map, size);

    if (user != nullptr)
        return print_user(map, size, user);
    dump(Map{static_cast<const unsigned char*>(map), size});
    return kDone;
}
