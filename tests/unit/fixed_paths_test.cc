/*
 * Checks how environment variables redirect the fixed paths and the shared map keys. Each lookup
 * runs under ScopedEnv guards, which put the earlier environment back when they go out of scope,
 * so no case affects the next. The tests expect different answers within one process, so the path
 * functions must follow the environment as it is at the time of the call.
 */
#include "common/fixed_paths.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace paths = orvane::paths;

namespace {

// Sets or clears an environment variable for the life of a test.
class ScopedEnv {
public:
    // A null value clears the variable, while an empty one sets it to nothing. The name is kept as
    // a pointer, so it must outlive the guard, as a string literal does.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the variable changes, because setenv may invalidate the
        // pointer from getenv. had_ tells a variable that was set but empty from one that was not
        // set.
        if (const char* old = getenv(name))
            saved_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, saved_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

}  // namespace

TEST(FixedPaths, RootPrefixesEveryInstalledPath)
{
    // An empty root counts the same as an unset one, and a trailing slash on the root does not
    // produce a double slash in the result.
    struct Case {
        const char* root;
        paths::Fixed which;
        const char* expected;
    } cases[] = {
        {nullptr, paths::Fixed::map_file, "/etc/orvane/.permbe_map"},
        {"", paths::Fixed::map_file, "/etc/orvane/.permbe_map"},
        {"/tmp/sandbox", paths::Fixed::map_file, "/tmp/sandbox/etc/orvane/.permbe_map"},
        {"/tmp/sandbox/", paths::Fixed::perm_log, "/tmp/sandbox/var/log/orvane_perms.log"},
        {"/tmp/sandbox", paths::Fixed::rescan_marker, "/tmp/sandbox/orvane/.conf/orvane_event_status.dirty"},
        {"/tmp/sandbox", paths::Fixed::update_status, "/tmp/sandbox/orchestrator/.update_status.json"},
        {nullptr, paths::Fixed::auditfwd_status, "/var/lib/orvane/auditfwd.status.json"},
        {"/tmp/sandbox", paths::Fixed::reporting_status, "/tmp/sandbox/var/lib/orvane/reporting.status.json"},
    };
    for (const Case& c : cases) {
        ScopedEnv root("ORVANE_ROOT", c.root);
        EXPECT_EQ(paths::fixed(c.which), c.expected) << (c.root ? c.root : "(unset)");
    }
}

TEST(FixedPaths, SystemPathsAndKeysAreRedirectedOnlyByTheirOwnVariables)
{
    // Stays set for the whole test, to show that these paths and keys do not follow the root
    // prefix.
    ScopedEnv root("ORVANE_ROOT", "/tmp/sandbox");
    {
        ScopedEnv ftok("ORVANE_IPC_FTOK_PATH", nullptr);
        ScopedEnv key("ORVANE_MAP_SLOT_KEY", nullptr);
        ScopedEnv lib("ORVANE_LIBVFS", nullptr);
        EXPECT_EQ(paths::ftok_path(), "/dev/null");
        EXPECT_EQ(paths::map_slot_key(0), 0x70657269);
        // The slot number is added to the base key: 0x70657269 + 1 = 0x7065726A.
        EXPECT_EQ(paths::map_slot_key(1), 0x7065726A);
        EXPECT_EQ(paths::libvfs_path(), "/usr/lib/x86_64-linux-gnu/orvane/liborvanevfs.so");
    }
    ScopedEnv ftok("ORVANE_IPC_FTOK_PATH", "/tmp/sandbox/ftok");
    ScopedEnv key("ORVANE_MAP_SLOT_KEY", "5a000010");
    ScopedEnv lib("ORVANE_LIBVFS", "/tmp/build/liborvanevfs.so");
    EXPECT_EQ(paths::ftok_path(), "/tmp/sandbox/ftok");
    // The variable is read as hexadecimal without a 0x prefix, and slot 1 again lies one above it.
    EXPECT_EQ(paths::map_slot_key(0), 0x5a000010);
    EXPECT_EQ(paths::map_slot_key(1), 0x5a000011);
    EXPECT_EQ(paths::libvfs_path(), "/tmp/build/liborvanevfs.so");
}

TEST(FixedPaths, MalformedSlotKeyIsReportedAndIgnored)
{
    // "12g" starts with valid digits, so the whole text must be checked. "0" and "ffffffff" are
    // valid hexadecimal but are refused as keys all the same.
    for (const char* bad : {"zz", "12g", "0", "ffffffff"}) {
        // A fresh capture for each value, started before the lookup, so every bad value has to
        // produce its own report.
        orvane::test::LogCapture capture(0);
        ScopedEnv key("ORVANE_MAP_SLOT_KEY", bad);
        EXPECT_EQ(paths::map_slot_key(0), 0x70657269) << bad;
        EXPECT_TRUE(capture.contains("ORVANE_MAP_SLOT_KEY")) << bad;
    }
}
