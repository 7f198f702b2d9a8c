#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "orvane/orvane_utils.h"

TEST(WriteAll, WritesEverythingOrFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data(3000, 'z');
    EXPECT_EQ(write_all(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(write_all(fds[1], data.data(), 0), 0);
    close(fds[1]);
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
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    orvane::test::LogCapture capture(0);
    EXPECT_EQ(write_all(fd, "abc", 3), -1);
    close(fd);
    EXPECT_TRUE(capture.contains("errno=28"));
}
