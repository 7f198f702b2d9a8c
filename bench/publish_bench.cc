// Publication time of a large map through the daemon, from the load message
// to the first verdict a worker makes under it (sizing, shared-memory
// creation, build, persisting the map file, the switch, then the worker's
// attach and lookup), next to the map build alone in private memory. Takes a
// size file and a data file (bench/permgen writes them); they are not
// consumed.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "orvane/map_slots.h"
#include "orvane/perm_utils.h"
#include "orvane/permmap_load.h"
#include "permmap/current_map.h"
#include "permmap/data_loader.h"
#include "sweeper_sandbox.h"

namespace fs = std::filesystem;
using orvane::test::SweeperSandbox;

namespace {

double build_alone(const std::string& size_path, const std::string& data_path)
{
    const auto start = std::chrono::steady_clock::now();
    std::freopen("/dev/null", "w", stdout);
    memsummary_t* sum = nullptr;
    if (get_permbe_shmsize(size_path.c_str(), data_path.c_str(), &sum) != SHM_MEMBE_OK)
        return -1;
    // Untouched pages the kernel zeroes, as a fresh segment's are.
    void* image = mmap(nullptr, sum->memsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (image == MAP_FAILED)
        return -1;
    sum->membuf = image;
    orvane::permmap::lay_out_image(sum, orvane::permmap::ImageMemory::zeroed);
    std::FILE* in = std::fopen(data_path.c_str(), "r");
    orvane::permmap::load_data_file(sum, in);
    std::fclose(in);
    munmap(image, sum->memsize);
    free_mem_summary(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <size file> <data file>\n", argv[0]);
        return 2;
    }
    SweeperSandbox sandbox;
    if (sandbox.start().exit_code != 0) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", sandbox.log().c_str());
        return 1;
    }
    const std::string size = sandbox.root.at("import/size.json"), data = sandbox.root.at("import/data.json");
    fs::create_hard_link(argv[1], size);
    fs::create_hard_link(argv[2], data);

    const auto start = std::chrono::steady_clock::now();
    const auto since_start = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (!sandbox.send_load(size, data))
        return 1;
    // As a worker does: the map in force at each operation, until there is
    // one (the daemon started without any), then the first verdict's lookup.
    double switched = -1, first_verdict = -1;
    while (since_start() < 300) {
        if (switched < 0 && get_current_perm_table_index() == 1)
            switched = since_start();
        if (const void* map = orvane::permmap::current_map()) {
            path_array_t* parts = nullptr;
            get_path_elem_smb4("Shared", 6, &parts);
            uint32_t offset = 0;
            find_fselem_fromname(map, parts, &offset);
            cleanup_path_array_smb4(&parts);
            first_verdict = since_start();
            if (switched < 0)
                switched = first_verdict;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (first_verdict < 0) {
        std::fprintf(stderr, "the map was not published:\n%s\n", sandbox.log().c_str());
        return 1;
    }
    const double build = build_alone(argv[1], argv[2]);
    std::fprintf(stderr, "map build alone                 %8.2f s\n", build);
    std::fprintf(stderr, "load message to the switch      %8.2f s  (%.2f x the build; the map file persisted first)\n",
                 switched, switched / build);
    std::fprintf(stderr, "load message to a first verdict %8.2f s  (%.2f x the build)\n", first_verdict,
                 first_verdict / build);
    return 0;
}
