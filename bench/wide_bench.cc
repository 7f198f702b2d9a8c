// The uncached path verdict against the width of a folder on the path and
// the depth of the path: the last child of Shared/Wide, a folder of 10,
// 1,000 or 100,000 subfolders in the map, judged at depth 3 (the child
// itself) and at depth 8 (a folder five levels below it). The floor of
// each depth is its figure in the 10-subfolder folder; the ratio to it is
// what the folder's width costs. Runs against a real daemon and map, as a
// test user with root as its saved user id, like a Samba worker. Needs root.
//
// Then the verdicts of a listing of the widest folder: every child in a
// shuffled order (a folder's entries come in the file system's order, not
// the map's), each judged as the module judges a listed folder and then
// asked again from the cache as the entry's open asks (each call given the
// caller's ids, as the module gives them), with and without
// 8 MiB of other memory touched between entries (what the rest of a
// worker's work does to the cache).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "deep_share.h"
#include "orvane/connection.h"
#include "orvane/map_slots.h"
#include "orvane/orvane_utils.h"
#include "orvane/processing.h"
#include "share_fixture.h"
#include "sweeper_sandbox.h"
#include "test_users.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

constexpr int kWidths[] = {10, 1000, 100000};
constexpr int kBelow = 5;  // levels below the wide folder's last child

std::string child_name(int i)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "Project %06d", i);
    return buf;
}

// Shared/Wide with `width` subfolders; the last holds a chain of kBelow
// folders. The user may use Shared (inherited below).
std::pair<std::string, std::string> wide_share(uid_t uid, int width)
{
    const std::string user = "\"" + std::to_string(uid) + "\": 7";
    std::string chain = folder("D" + std::to_string(kBelow), acl(""));
    for (int level = kBelow - 1; level >= 1; --level)
        chain = folder("D" + std::to_string(level), acl(""), {chain});
    std::vector<std::string> children;
    uint32_t name_bytes = 1 + 6 + 7 + 4 * 2 * kBelow;
    for (int i = 0; i < width; ++i) {
        const std::string name = child_name(i);
        children.push_back(i + 1 == width ? folder(name, acl(""), {chain}) : folder(name, acl("")));
        name_bytes += static_cast<uint32_t>(name.size() + 1);
    }
    const std::string data =
        "[{\"NUMCHILDREN\": 1}, " +
        folder("/", acl("", "\"100\": 1"),
               {folder("Shared", acl(user), {folder("Wide", acl(""), children)}), folder("Private", acl(""))}) +
        "]";
    const uint32_t folders = static_cast<uint32_t>(width) + 4 + kBelow;
    return {size_json(folders, 2, name_bytes, "wide"), data};
}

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
    fs::create_directories(share + "/Private");
    std::printf("uncached verdict of the last child of Shared/Wide (depth 3) and of a folder below it (depth 8)\n");
    std::printf("%10s %14s %8s %14s %8s\n", "width", "depth 3 us", "ratio", "depth 8 us", "ratio");
    double floor3 = 0, floor8 = 0;
    int expected_index = get_current_perm_table_index() == 0 ? 1 : 0;
    for (const int width : kWidths) {
        const std::string child = "Shared/Wide/" + child_name(width - 1);
        std::string deep = child;
        for (int level = 1; level <= kBelow; ++level)
            deep += "/D" + std::to_string(level);
        fs::remove_all(share + "/Shared");
        fs::create_directories(share + "/" + deep);
        auto [size_text, data_text] = wide_share(u1->uid, width);
        auto [size, data] = sandbox.write_pair("wide" + std::to_string(width), size_text, data_text);
        const int want = expected_index;
        if (!sandbox.send_load(size, data) ||
            !SweeperSandbox::wait_for([want] { return get_current_perm_table_index() == want; }, std::chrono::seconds(120))) {
            std::fprintf(stderr, "the map of width %d was not published:\n%s\n", width, sandbox.log().c_str());
            return 1;
        }
        expected_index = 1 - expected_index;
        const int verdicts = width >= 100000 ? 20000 : 100000;
        const std::string report = run_in_child([&]() -> std::string {
            if (const std::string failed = become_worker(kUser1); !failed.empty())
                return failed;
            vfs_set_admins_powerusers(kAdmins, kPowerUsers);
            gid_t groups[] = {kPowerUsers};
            process_trustees_t pts{u1->uid, u1->gid, 1, groups, 0, 0, 0, 0};
            int nav = 0;
            double us[2];
            const std::string* paths[2] = {&child, &deep};
            for (int k = 0; k < 2; ++k) {
                if (vfs_enforce_perms(share.c_str(), paths[k]->c_str(), FSOP_OPENDIR, &pts, 0, &nav) !=
                    OVPERMS_HAS_PERMS)
                    return "not allowed: " + *paths[k];
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < verdicts; ++i)
                    vfs_enforce_perms(share.c_str(), paths[k]->c_str(), FSOP_OPENDIR, &pts, 0, &nav);
                us[k] = seconds_since(start) / verdicts * 1e6;
            }
            char out[128];
            std::snprintf(out, sizeof out, "%.3f %.3f", us[0], us[1]);
            return out;
        });
        double at3 = 0, at8 = 0;
        if (std::sscanf(report.c_str(), "%lf %lf", &at3, &at8) != 2) {
            std::fprintf(stderr, "width %d: %s\n", width, report.c_str());
            return 1;
        }
        if (floor3 == 0) {
            floor3 = at3;
            floor8 = at8;
        }
        std::printf("%10d %14.2f %7.2fx %14.2f %7.2fx\n", width, at3, at3 / floor3, at8, at8 / floor8);
    }

    // The widest map is in force: a listing of its wide folder.
    const int width = kWidths[std::size(kWidths) - 1];
    const std::string report = run_in_child([&]() -> std::string {
        if (const std::string failed = become_worker(kUser1); !failed.empty())
            return failed;
        vfs_set_admins_powerusers(kAdmins, kPowerUsers);
        static gid_t groups[] = {kPowerUsers};
        auto pd = std::make_unique<ov_connection_private_data_t>();
        std::memset(pd.get(), 0, sizeof *pd);
        init_private_data(pd.get());
        init_tlb(&pd->vfs_table_cache);
        pd->groupmap = process_trustees_t{u1->uid, u1->gid, 1, groups, 0, 0, 0, 0};
        std::vector<std::string> entries;
        for (int i = 0; i < width; ++i)
            entries.push_back("Shared/Wide/" + child_name(i));
        std::shuffle(entries.begin(), entries.end(), std::mt19937(28));
        std::vector<unsigned char> other(8u << 20, 1);
        double us[2];
        for (int polluted = 0; polluted < 2; ++polluted) {
            destroy_tlb(&pd->vfs_table_cache);
            std::chrono::steady_clock::duration judged{};
            for (const std::string& name : entries) {
                if (polluted)
                    for (size_t at = 0; at < other.size(); at += 64)
                        ++other[at];
                char entry[256];  // the module joins the path on its stack
                std::snprintf(entry, sizeof entry, "%s", name.c_str());
                const auto start = std::chrono::steady_clock::now();
                // Each call with the ids the module gives it, as Samba knows them.
                const auto judge = [&] {
                    orvane_vfs_assume_ids(u1->uid, u1->uid, 0);
                    const e_vfs_enforce_perms_t verdict =
                        check_perms(share.c_str(), entry, FSOP_STAT, pd.get(), FSTYPE_FOLDER);
                    orvane_vfs_forget_ids();
                    return verdict;
                };
                if (judge() != OVPERMS_HAS_PERMS || judge() != OVPERMS_HAS_PERMS)
                    return "not allowed: " + name;
                judged += std::chrono::steady_clock::now() - start;
            }
            us[polluted] = std::chrono::duration<double>(judged).count() / width * 1e6;
        }
        char out[128];
        std::snprintf(out, sizeof out, "%.3f %.3f", us[0], us[1]);
        return out;
    });
    double warm = 0, cold = 0;
    if (std::sscanf(report.c_str(), "%lf %lf", &warm, &cold) != 2) {
        std::fprintf(stderr, "listing: %s\n", report.c_str());
        return 1;
    }
    std::printf("\nlisting Shared/Wide (%d subfolders, shuffled): verdict and cached re-ask per entry\n", width);
    std::printf("%10s %14.2f us\n%10s %14.2f us  (8 MiB of other memory touched between entries)\n", "alone", warm,
                "evicted", cold);
    return 0;
}
