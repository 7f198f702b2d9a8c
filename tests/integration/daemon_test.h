// Fixtures of the tests that run their own daemon in a sandbox: the daemon
// needs root, and a failing test shows the daemon's log.
#pragma once

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sweeper_sandbox.h"
#include "test_users.h"

namespace orvane::test {

class DaemonTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon runs as root";
    }
    void TearDown() override
    {
        if (HasFailure() && sandbox)
            std::cerr << "---- sweeper log ----\n" << sandbox->log() << "---- end ----\n";
    }
    // Starts the daemon; a start that fails fails the test.
    void start(SweeperOptions options = {})
    {
        sandbox = std::make_unique<SweeperSandbox>(options);
        const CommandResult r = sandbox->start();
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }

    std::unique_ptr<SweeperSandbox> sandbox;
};

// A running daemon, the two test users and the sandbox's share folder (its
// tree is each test's own), for tests that act as a Samba worker would.
class ShareTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        if (IsSkipped())
            return;
        u1_ = *account(kUser1);
        u2_ = *account(kUser2);
        start();
        share_ = sandbox->root.at("share");
    }

    Account u1_{}, u2_{};
    std::string share_;
};

}  // namespace orvane::test
