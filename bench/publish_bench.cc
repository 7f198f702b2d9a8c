// Publication time of a large map through the daemon (load message to the
// flip of the current slot: sizing, shared-memory creation, build, persist,
// swap) next to the map build alone in private memory. Takes a size file and
// a data file (bench/permgen writes them); they are not consumed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "orvane/map_slots.h"
#include "orvane/permmap_load.h"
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
    std::unique_ptr<unsigned char[]> image(new unsigned char[sum->memsize]);
    sum->membuf = image.get();
    init_shmbe(sum);
    std::FILE* in = std::fopen(data_path.c_str(), "r");
    orvane::permmap::load_data_file(sum, in);
    std::fclose(in);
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
    if (!sandbox.send_load(size, data))
        return 1;
    if (!SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 1; }, std::chrono::minutes(5))) {
        std::fprintf(stderr, "the map was not published:\n%s\n", sandbox.log().c_str());
        return 1;
    }
    const double publish = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double build = build_alone(argv[1], argv[2]);
    std::fprintf(stderr, "map build alone            %8.2f s\n", build);
    std::fprintf(stderr, "publication via the daemon %8.2f s  (%.2f x the build; includes persisting the map file)\n",
                 publish, publish / build);
    return 0;
}
