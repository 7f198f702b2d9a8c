// What the hooks add to each open of an existing file: open_preprocess and
// open_postprocess around open and close, next to open and close alone, for
// a file one and eight folders deep, with auditing off and on; and the close
// hook on its own. Runs against a real daemon and map, as a test user with
// root as its saved user id, like a Samba worker. Needs root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "deep_share.h"
#include "orvane/lib_config.h"
#include "orvane/map_slots.h"
#include "orvane/processing.h"
#include "share_fixture.h"
#include "sweeper_sandbox.h"
#include "groupmap_builder.h"
#include "test_users.h"

using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

constexpr int kOpens = 100000;

// open + close of `name` with the hooks around them, as the module makes them.
void hooked_open(const std::string& share, const char* name, ov_connection_private_data_t* pd, int audit)
{
    ov_perm_ctx_t* ctx = nullptr;
    e_open_mode_t mode = OPENMODE_READ;
    e_fsop_type_t op = FSOP_INVAL;
    int created = 0;
    struct stat st {};
    char* full = get_full_path(share.c_str(), name);
    if (open_preprocess(share.c_str(), name, &mode, &op, &full, &created, 0, pd, &st, "192.0.2.1", &ctx, audit) != 0)
        std::abort();
    const int fd = open(full, O_RDONLY);
    if (fd < 0 || open_postprocess(&st, &ctx, &full, created) != 0)
        std::abort();
    close(fd);
    std::free(full);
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
    fs::create_directories(sandbox.audit_dir());
    const std::string share = sandbox.root.at("share");
    const std::string shallow = "Shared/L1/file.txt";
    const std::string deep = "Shared/L1/L2/L3/L4/L5/L6/L7/file.txt";
    fs::create_directories(share + "/Shared/L1/L2/L3/L4/L5/L6/L7");
    fs::create_directories(share + "/Private");
    for (const std::string& f : {shallow, deep}) {
        std::ofstream(share + "/" + f) << "content";
        fs::permissions(share + "/" + f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    write_groupmap(sandbox.root.at("etc/orvane/groupmap_refresh"),
                   {{{"orvane-admins", kAdmins}, {"orvane-powerusers", kPowerUsers}}, {{kUser1, {kPowerUsers}}}});
    auto [size_json_text, data_json] = deep_share(u1->uid);
    auto [size, data] = sandbox.write_pair("deep", size_json_text, data_json);
    if (!sandbox.send_load(size, data) || !SweeperSandbox::wait_for([] { return get_current_perm_table_index() == 1; }))
        return 1;

    const std::string report = run_in_child([&]() -> std::string {
        if (!become_worker(kUser1).empty())
            return "cannot become the test user";
        if (read_orvane_config() != 0)
            return "cannot read the configuration";
        ov_connection_private_data_t pd{};
        init_private_data(&pd);
        pd.user_name_as_passed_in = strdup(kUser1);
        int users = 0;
        if (connect_preprocess(kUser1, &pd, 1, &users) != 0)
            return "cannot connect";

        std::string out;
        char line[256];
        for (const std::string& name : {shallow, deep}) {
            const std::string full = share + "/" + name;
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kOpens; ++i)
                close(open(full.c_str(), O_RDONLY));
            const double plain = seconds_since(start);
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kOpens; ++i)
                hooked_open(share, name.c_str(), &pd, 0);
            const double hooked = seconds_since(start);
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kOpens; ++i)
                hooked_open(share, name.c_str(), &pd, 1);
            const double audited = seconds_since(start);
            std::snprintf(line, sizeof line,
                          "%s\n  %-36s %8.2f us\n  %-36s %8.2f us  (+%.2f us)\n  %-36s %8.2f us  (+%.2f us)\n",
                          name.c_str(), "open + close", plain / kOpens * 1e6, "with the open hooks",
                          hooked / kOpens * 1e6, (hooked - plain) / kOpens * 1e6, "with the open hooks, audited",
                          audited / kOpens * 1e6, (audited - plain) / kOpens * 1e6);
            out += line;
        }

        // One switch to root and back, which each hook makes once or twice.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kOpens; ++i)
            orvane_vfs_unbecome_root(orvane_vfs_become_root());
        const double switches = seconds_since(start);
        std::snprintf(line, sizeof line, "switch to root and back                 %8.2f us\n", switches / kOpens * 1e6);
        out += line;

        // The close hook of an unmodified file, audited.
        std::string path = deep;
        modify_file_evt_s_t record{path.data(), 0, 0};
        pd.pmodify = &record;
        modify_file_evt_s_t* handed = nullptr;
        const int fd = open((share + "/" + deep).c_str(), O_RDONLY);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kOpens; ++i)
            close_preprocess(1, fd, &pd, &handed, 1, "192.0.2.1");
        const double closes = seconds_since(start);
        close(fd);
        pd.pmodify = nullptr;
        std::snprintf(line, sizeof line, "close hook, unmodified file, audited   %8.2f us\n", closes / kOpens * 1e6);
        out += line;
        disconnect_preprocess(&pd, 1);
        return "\n" + out;
    });
    std::printf("%s", report.c_str());
    return 0;
}
