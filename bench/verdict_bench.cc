// The path verdict for a folder eight levels deep, next to its floor (the
// system calls it makes: the effective user id, the status of the folder,
// taken as the user when the user may, and the read of the current map
// slot), next to the per-verdict attach and detach of the
// map that a verdict without a kept map would make; and cached stat verdicts
// through check_perms. Runs against a real daemon and map, as a test user
// with root as its saved user id, like a Samba worker. Needs root.
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "child_process.h"
#include "deep_share.h"
#include "common/fixed_paths.h"
#include "orvane/connection.h"
#include "orvane/map_slots.h"
#include "orvane/processing.h"
#include "share_fixture.h"
#include "sweeper_sandbox.h"
#include "test_users.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

constexpr int kVerdicts = 100000;
constexpr int kHits = 2000000;

}  // namespace

int main()
{
    const auto u1 = bench_user();
    if (!u1)
        return 1;
    SweeperSandbox sandbox;
    if (sandbox.start().exit_code != 0)
        return 1;
    const std::string share = sandbox.root.at("share");
    const std::string deep = "Shared/L1/L2/L3/L4/L5/L6/L7";
    fs::create_directories(share + "/" + deep);
    fs::create_directories(share + "/Private");
    auto [size_json_text, data_json] = deep_share(u1->uid);
    auto [size, data] = sandbox.write_pair("deep", size_json_text, data_json);
    if (!sandbox.send_load(size, data) || !SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 1; }))
        return 1;

    const std::string report = run_in_child([&]() -> std::string {
        if (const std::string failed = become_worker(kUser1); !failed.empty())
            return failed;
        vfs_set_admins_powerusers(kAdmins, kPowerUsers);
        gid_t groups[] = {kPowerUsers};
        process_trustees_t pts{u1->uid, u1->gid, 1, groups, 0, 0, 0, 0};
        int nav = 0;
        if (vfs_enforce_perms(share.c_str(), deep.c_str(), FSOP_OPENDIR, &pts, 0, &nav) != OVPERMS_HAS_PERMS)
            return "the deep folder is not allowed";

        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kVerdicts; ++i)
            vfs_enforce_perms(share.c_str(), deep.c_str(), FSOP_OPENDIR, &pts, 0, &nav);
        const double verdict = seconds_since(start);

        // The floor: the effective user id, one status call, one read of
        // the current slot.
        const std::string full = share + "/" + deep;
        const int sem = semget(ftok(orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID), 2, 0);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kVerdicts; ++i) {
            (void)geteuid();
            struct stat st {};
            stat(full.c_str(), &st);
            semctl(sem, 0, GETVAL);
        }
        const double floor = seconds_since(start);

        // What attaching and detaching the map for each verdict would add.
        (void)!seteuid(0);
        const int slot = shmget(orvane::paths::map_slot_key(1), 0, 0);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kVerdicts; ++i) {
            void* map = shmat(slot, nullptr, SHM_RDONLY);
            volatile unsigned char touch = static_cast<unsigned char*>(map)[0];
            (void)touch;
            shmdt(map);
        }
        const double attach = seconds_since(start);
        (void)!seteuid(u1->uid);

        // Cached stat verdicts.
        auto pd = std::make_unique<ov_connection_private_data_t>();
        std::memset(pd.get(), 0, sizeof *pd);
        init_private_data(pd.get());
        init_tlb(&pd->vfs_table_cache);
        pd->groupmap = pts;
        check_perms(share.c_str(), deep.c_str(), FSOP_STAT, pd.get(), 0);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kHits; ++i)
            check_perms(share.c_str(), deep.c_str(), FSOP_STAT, pd.get(), 0);
        const double hits = seconds_since(start);
        std::vector<std::string> listing;
        for (int i = 0; i < 100; ++i) {
            listing.push_back(deep + "/entry-" + std::to_string(i));
            check_perms(share.c_str(), listing.back().c_str(), FSOP_STAT, pd.get(), FSTYPE_FILE);
        }
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kHits / 10; ++i)
            check_perms(share.c_str(), listing[static_cast<size_t>(i % 100)].c_str(), FSOP_STAT, pd.get(), FSTYPE_FILE);
        const double listing_hits = seconds_since(start);
        // Samba looks a new name up by scanning its folder, and the module
        // judges every folder entry of the scan: 500 cached folder names in
        // turn, through readir_postprocess as the module calls it (with a
        // buffer of the bytes the path needs).
        constexpr int kScanned = 500;
        char full_path[8192];
        int allowed = 0;
        std::vector<std::string> scanned;
        for (int i = 0; i < kScanned; ++i)
            scanned.push_back("d" + std::to_string(i));
        const auto scan_entry = [&](const std::string& name) {
            readir_postprocess(&allowed, name.c_str(), deep.c_str(), full_path, deep.size() + name.size() + 2,
                               share.c_str(), pd.get());
        };
        for (const std::string& name : scanned)
            scan_entry(name);
        // Names used since the scan began (the new file's own, others')
        // stay behind the scanned ones: those sit in the middle.
        for (int i = 0; i < kScanned; ++i)
            check_perms(share.c_str(), (deep + "/other-" + std::to_string(i)).c_str(), FSOP_STAT, pd.get(), FSTYPE_FILE);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kHits / 10; ++i)
            scan_entry(scanned[static_cast<size_t>(i % kScanned)]);
        const double scan_hits = seconds_since(start);
        pd->groupmap.gids = nullptr;
        destroy_tlb(&pd->vfs_table_cache);

        char out[1024];
        std::snprintf(out, sizeof out,
                      "%-44s %10.2f us\n%-44s %10.2f us  (verdict / floor %.2f)\n%-44s %10.2f us\n"
                      "%-44s %10.0f /s\n%-44s %10.0f /s\n%-44s %10.0f /s\n",
                      "uncached verdict, folder 8 levels deep", verdict / kVerdicts * 1e6,
                      "floor: euid + stat + slot read", floor / kVerdicts * 1e6, verdict / floor,
                      "attach + detach of the map per verdict", attach / kVerdicts * 1e6,
                      "cached check_perms hits, one path", kHits / hits,
                      "cached check_perms hits, 100 paths in turn", (kHits / 10) / listing_hits,
                      "cached folder entries of a scan, 500 of 1000", (kHits / 10) / scan_hits);
        return std::string("\n") + out;
    });
    std::printf("%s", report.c_str());
    return 0;
}
