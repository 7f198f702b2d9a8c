// mapverify: checks a permission map file section by section and prints
// what it examined.
//
//   mapverify -{h|c|f|n|a|v} -m <perm-map>
//
// The program reads the file with plain stdio into private memory and hands
// the bytes to the checks in mapverify_checks.cc; it uses no shared memory
// and no library code. Exit status: 0 when every requested check passed (and
// after the usage text, which goes to standard output), errno when the file cannot be opened or the
// image cannot be allocated, 65 (EX_DATAERR) when a check fails. -h is the
// header check, so help has only its long form.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/program_info.h"
#include "tools/mapverify_checks.h"

namespace {

using orvane::mapverify::Options;

enum LongOnly { kHelp = 256, kVersion };

void print_usage(std::FILE* to, const char* program)
{
    std::fprintf(to, "Usage: %s -{h|c|f|n|a|v} -m <perm-map>\n", program);
    std::fprintf(to, "-h Check permissions map header\n");
    std::fprintf(to, "-f Check permissions map fs elements section\n");
    std::fprintf(to, "-c Check permissions map child lists\n");
    std::fprintf(to, "-a Check permissions map acl lists\n");
    std::fprintf(to, "-n Check permissions map name lists\n");
    std::fprintf(to, "-v verbose output\n");
}

// A usage error: the usage text, and status 0 as ever (scripts that call
// the verifier rely on both).
int usage(const char* program)
{
    print_usage(stdout, program);
    return 0;
}

int help(const char* program)
{
    print_usage(stdout, program);
    std::printf("--help this text; --version the program's version\n"
                "Exit status: 0 every requested check passed (also after a usage error), errno of a file that\n"
                "cannot be opened or an image that cannot be allocated, 65 a check failed.\n");
    return 0;
}

// Reads up to `size` bytes into `buffer`; returns how many were read and
// stores the read error, 0 at the end of the file.
size_t read_into(std::FILE* file, void* buffer, size_t size, int* error)
{
    errno = 0;
    const size_t got = std::fread(buffer, 1, size, file);
    *error = std::ferror(file) ? errno : 0;
    return got;
}

void report_short_read(size_t got, int error)
{
    std::printf("read error/short-read size:%zu, ERROR:%d\n", got, error);
}

int verify_file(const char* path, const Options& options)
{
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        const int error = errno;
        std::printf("cannot open files [%s]. ERROR:%d\n", path, error);
        return error;
    }

    orvane_be_header_t header;
    std::memset(&header, 0, sizeof header);
    int error = 0;
    size_t have = read_into(file.get(), &header, sizeof header, &error);
    if (have < sizeof header)
        report_short_read(have, error);  // the missing bytes stay zero
    if (options.header && orvane::mapverify::check_header(header, stdout, stderr) != 0)
        return orvane::mapverify::kCheckFailed;
    if (orvane::mapverify::check_described_size(header, orvane::mapverify::kMaxImageSize, stdout, stderr) != 0)
        return orvane::mapverify::kCheckFailed;

    // The image is the file from its start: the header already read is its
    // first bytes and the rest follows from where that read ended.
    const size_t image_size = orvane::mapverify::described_size(header);
    std::unique_ptr<unsigned char, decltype(&std::free)> image(
        static_cast<unsigned char*>(std::calloc(image_size, 1)), &std::free);
    if (!image) {
        const int alloc_error = errno != 0 ? errno : ENOMEM;
        std::printf("malloc(%zu) failed\n", image_size);
        return alloc_error;
    }
    std::memcpy(image.get(), &header, sizeof header);
    if (have == sizeof header)
        have += read_into(file.get(), image.get() + sizeof header, image_size - sizeof header, &error);
    if (have < image_size)
        report_short_read(have, error);  // the rest stays zero
    return orvane::mapverify::check_sections(image.get(), image_size, options, stdout, stderr);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const char* map_path = nullptr;
    opterr = 0;  // an unknown option answers with the usage text alone
    static const option long_options[] = {
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "acfhnm:v", long_options, nullptr)) != -1) {
        switch (option) {
        case 'a': options.acls = true; break;
        case 'c': options.lists = true; break;
        case 'f': options.fselems = true; break;
        case 'h': options.header = true; break;
        case 'n': options.names = true; break;
        case 'v': options.verbose = true; break;
        case 'm': map_path = optarg; break;
        case kHelp: return help(argv[0]);
        case kVersion: orvane::program::print_version("mapverify"); return 0;
        default: return usage(argv[0]);
        }
    }
    if (!options.any_section() || map_path == nullptr)
        return usage(argv[0]);
    return verify_file(map_path, options);
}
