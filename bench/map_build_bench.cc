// Map build cost against the bare parse of the same data file.
//
// Each measurement runs in its own child process so that its peak resident
// memory can be read on its own:
//  - bare parse: yajl over the file with callbacks that do nothing, in the
//    same 64 KiB chunks the loader uses (the floor);
//  - map build: size file, header layout and the full data loader into
//    private memory of the image's size;
//  - the image's pages alone: a mapping of the image's size, made resident
//    as the build makes it, then one byte written per page. Where the
//    kernel's page tables are not the hardware's (a hypervisor that shadows
//    them), each page's first write costs microseconds that the build pays
//    and the parse never does; this row shows that share of the build;
//  - full load: the same through init_permbe_shm, which also persists the
//    map file (in a scratch ORVANE_ROOT) and removes the JSON files (hard
//    links to the originals are given to it).
// The run of median CPU time among several is reported, with its wall time
// and peak resident memory.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yajl/yajl_parse.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvane/permmap_load.h"
#include "permmap/data_loader.h"
#include "permmap/image.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
    double seconds = 0;      // wall
    double cpu_seconds = 0;  // user and system
    long max_rss_kib = 0;
    bool ok = false;
};

int ok_number(void*, const char*, size_t) { return 1; }
int ok_string(void*, const unsigned char*, size_t) { return 1; }
int ok_event(void*) { return 1; }
int ok_key(void*, const unsigned char*, size_t) { return 1; }

bool bare_parse(const char* data_path)
{
    static const yajl_callbacks callbacks = {nullptr, nullptr, nullptr, nullptr, ok_number, ok_string,
                                             ok_event, ok_key, ok_event, ok_event, ok_event};
    yajl_handle h = yajl_alloc(&callbacks, nullptr, nullptr);
    yajl_config(h, yajl_allow_comments, 1);
    std::FILE* in = std::fopen(data_path, "r");
    if (in == nullptr)
        return false;
    std::vector<unsigned char> buf(64 * 1024 + 1);
    bool ok = true;
    for (size_t n; ok && (n = std::fread(buf.data(), 1, 64 * 1024, in)) > 0;)
        ok = yajl_parse(h, buf.data(), n) == yajl_status_ok;
    ok = ok && yajl_complete_parse(h) == yajl_status_ok;
    std::fclose(in);
    yajl_free(h);
    return ok;
}

// Image memory as a fresh shared-memory segment gives it: untouched pages
// the kernel zeroes on first touch, which the daemon's build does not zero
// again.
struct ImageMapping {
    explicit ImageMapping(size_t size)
        : size_(size), at_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~ImageMapping()
    {
        if (at_ != MAP_FAILED)
            munmap(at_, size_);
    }
    void* get() const { return at_ != MAP_FAILED ? at_ : nullptr; }

private:
    size_t size_;
    void* at_;
};

bool build_only(const char* size_path, const char* data_path)
{
    memsummary_t* sum = nullptr;
    if (get_permbe_shmsize(size_path, data_path, &sum) != SHM_MEMBE_OK)
        return false;
    ImageMapping image(sum->memsize);
    sum->membuf = image.get();
    bool ok = orvane::permmap::lay_out_image(sum, orvane::permmap::ImageMemory::zeroed) == SHM_MEMBE_OK;
    std::FILE* in = std::fopen(data_path, "r");
    ok = ok && in != nullptr && orvane::permmap::load_data_file(sum, in);
    if (in != nullptr)
        std::fclose(in);
    free_mem_summary(sum);
    return ok;
}

// The image's memory without the build: what lay_out_image does to fresh
// memory, then a first write to every page.
bool image_pages_only(size_t size)
{
    ImageMapping image(size);
    auto* bytes = static_cast<volatile unsigned char*>(image.get());
    if (bytes == nullptr)
        return false;
#if defined(MADV_POPULATE_WRITE)
    (void)madvise(image.get(), size, MADV_POPULATE_WRITE);
#endif
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < size; at += page)
        bytes[at] = 1;
    return true;
}

bool full_load(const std::string& scratch, const char* size_path, const char* data_path)
{
    const std::string size_link = scratch + "/size.json", data_link = scratch + "/data.json";
    if (link(size_path, size_link.c_str()) != 0 || link(data_path, data_link.c_str()) != 0)
        return false;
    memsummary_t* sum = nullptr;
    if (get_permbe_shmsize(size_link.c_str(), data_link.c_str(), &sum) != SHM_MEMBE_OK)
        return false;
    ImageMapping image(sum->memsize);
    sum->membuf = image.get();
    const bool ok = orvane::permmap::build_map(sum, orvane::permmap::ImageMemory::zeroed) == SHM_MEMBE_OK;
    free_mem_summary(sum);
    return ok;
}

template <typename Work>
Sample measure(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The loaders' trace lines are for the terminal, not the benchmark.
        std::freopen("/dev/null", "w", stdout);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Sample s;
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.max_rss_kib = usage.ru_maxrss;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

// The run of median CPU time among `runs` (wall times swing with the
// machine's load; CPU times much less).
template <typename Work>
Sample median_of(int runs, Work work)
{
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) {
        Sample s = measure(work);
        if (!s.ok)
            return s;
        samples.push_back(s);
    }
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.cpu_seconds < b.cpu_seconds; });
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <size file> <data file> [runs]\n       %s --build-once <size file> <data file>\n"
                     "       %s --parse-once <data file>\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "--build-once") == 0 && argc == 4)  // for profilers
        return build_only(argv[2], argv[3]) ? 0 : 1;
    if (std::strcmp(argv[1], "--parse-once") == 0 && argc == 3)
        return bare_parse(argv[2]) ? 0 : 1;
    const char* size_path = argv[1];
    const char* data_path = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string scratch = tmpl;
    fs::create_directories(scratch + "/etc/orvane");
    fs::create_directories(scratch + "/var/log");
    setenv("ORVANE_ROOT", scratch.c_str(), 1);

    memsummary_t* sum = nullptr;
    const Sample probe = measure([&] {
        return get_permbe_shmsize(size_path, data_path, &sum) == SHM_MEMBE_OK;  // in a child: traces silenced
    });
    const e_membe_shm_err sized = probe.ok ? get_permbe_shmsize(size_path, data_path, &sum) : SHM_MEMBE_ERR_BADARGS;
    if (sized != SHM_MEMBE_OK) {
        std::fprintf(stderr, "cannot size the map from %s: %d\n", size_path, sized);
        return 1;
    }
    const double image_mib = sum->memsize / 1048576.0;
    const size_t image_bytes = sum->memsize;
    const uint32_t folders = sum->total_fselems;
    free_mem_summary(sum);

    // Parse and build in turn, so that each pair meets the same machine: the
    // ratio of each pair, and their median, are steadier than the ratio of
    // two medians taken apart.
    std::vector<Sample> parses, builds, pages;
    std::vector<double> ratios, ratios_less_pages;
    for (int i = 0; i < runs; ++i) {
        parses.push_back(measure([&] { return bare_parse(data_path); }));
        builds.push_back(measure([&] { return build_only(size_path, data_path); }));
        pages.push_back(measure([&] { return image_pages_only(image_bytes); }));
        if (!parses.back().ok || !builds.back().ok || !pages.back().ok)
            break;
        ratios.push_back(builds.back().cpu_seconds / parses.back().cpu_seconds);
        ratios_less_pages.push_back((builds.back().cpu_seconds - pages.back().cpu_seconds) /
                                    parses.back().cpu_seconds);
    }
    const auto median = [](std::vector<Sample> v) {
        std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.cpu_seconds < b.cpu_seconds; });
        return v[v.size() / 2];
    };
    const Sample parse = median(parses), build = median(builds), image_pages = median(pages);
    std::sort(ratios.begin(), ratios.end());
    std::sort(ratios_less_pages.begin(), ratios_less_pages.end());
    const Sample load = median_of(1, [&] {
        fs::remove(scratch + "/size.json");
        fs::remove(scratch + "/data.json");
        return full_load(scratch, size_path, data_path);
    });
    fs::remove_all(scratch);
    if (!parse.ok || !build.ok || !image_pages.ok || !load.ok) {
        std::fprintf(stderr, "a run failed (parse %d, build %d, image pages %d, load %d)\n", parse.ok, build.ok,
                     image_pages.ok, load.ok);
        return 1;
    }

    std::fprintf(stderr, "%u folders, data file %.1f MiB, image %.1f MiB, median of %d runs by CPU time\n", folders,
                 fs::file_size(data_path) / 1048576.0, image_mib, runs);
    std::fprintf(stderr, "%-26s %8s %8s %10s %10s\n", "", "CPU s", "wall s", "CPU ratio", "peak RSS");
    const auto row = [&](const char* what, const Sample& s, const char* extra) {
        std::fprintf(stderr, "%-26s %8.2f %8.2f %10.2f %7.1f MiB%s\n", what, s.cpu_seconds, s.seconds,
                     s.cpu_seconds / parse.cpu_seconds, s.max_rss_kib / 1024.0, extra);
    };
    row("bare yajl parse", parse, "");
    char beside[64];
    std::snprintf(beside, sizeof beside, "  (image %.1f MiB)", image_mib);
    row("map build", build, beside);
    row("  of which image pages", image_pages, "  (resident, one write per page)");
    row("full load (persist, once)", load, "");
    if (!ratios.empty()) {
        std::fprintf(stderr, "map build / parse, run by run: median %.2f  min %.2f  max %.2f\n",
                     ratios[ratios.size() / 2], ratios.front(), ratios.back());
        std::fprintf(stderr, "(map build - image pages) / parse, run by run: median %.2f  min %.2f  max %.2f\n",
                     ratios_less_pages[ratios_less_pages.size() / 2], ratios_less_pages.front(),
                     ratios_less_pages.back());
    }
    return 0;
}
