/*
 * Checks write_all against a pipe, a bad descriptor and a full device, then rename_noreplace
 * against a free and a taken target name. Failures are judged by the -1 result together with the
 * errno, read from the captured log for write_all and directly for the rename.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/rename_noreplace.h"
#include "log_capture.h"
#include "orvane/orvane_utils.h"

TEST(WriteAll, WritesEverythingOrFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 3000 bytes fit in a Linux pipe's buffer, so the write can finish although nothing reads
    // until afterwards.
    const std::string data(3000, 'z');
    EXPECT_EQ(write_all(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(write_all(fds[1], data.data(), 0), 0);
    close(fds[1]);
    // Larger than what was written, so surplus bytes would show up as a count above 3000.
    std::string read_back(4000, '\0');
    ssize_t n = read(fds[0], read_back.data(), read_back.size());
    close(fds[0]);
    EXPECT_EQ(n, 3000);

    orvane::test::LogCapture capture(0);
    EXPECT_EQ(write_all(-1, data.data(), data.size()), -1);
    EXPECT_TRUE(capture.contains("Failed to write to fd. nwritten=-1, nleft=3000, size=3000, errno=9"));
}

TEST(WriteAll, ReportsAFullDevice)
{
    // On Linux every write to this device fails with ENOSPC, which is the 28 expected in the log.
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    orvane::test::LogCapture capture(0);
    EXPECT_EQ(write_all(fd, "abc", 3), -1);
    close(fd);
    EXPECT_TRUE(capture.contains("errno=28"));
}

// A finished file takes its name only when the name is free: the one that
// has it is never replaced.
TEST(RenameNoReplace, TakesOnlyAFreeName)
{
    const std::string dir = std::filesystem::temp_directory_path() / ("rename-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* what;
        bool taken;
        int result;
        const char* target_holds;
    } cases[] = {
        {"a free name", false, 0, "new"},
        {"a taken name", true, -1, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = dir + "/tmp", to = dir + "/pending_1.2";
        std::filesystem::remove(to);
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the rename.
        std::ofstream(from) << "new";
        if (c.taken)
            std::ofstream(to) << "old";
        errno = 0;
        EXPECT_EQ(orvane::rename_noreplace(from.c_str(), to.c_str()), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, EEXIST);
        }
        std::ifstream in(to);
        std::string held;
        in >> held;
        EXPECT_EQ(held, c.target_holds);
        // A successful rename moves the old name away, while a refused one must leave the source
        // in place.
        EXPECT_EQ(std::filesystem::exists(from), c.taken) << "the file keeps its old name only when refused";
        std::filesystem::remove(from);
    }
    std::filesystem::remove_all(dir);
}
