// GoogleTest fixture around an SmbSandbox: shows smbd's log when a test
// fails, so that a failure can be understood from the CI output alone.
#pragma once

#include <iostream>
#include <memory>

#include <unistd.h>

#include <gtest/gtest.h>

#include "smb_sandbox.h"

namespace orvane::test {

class SmbTest : public testing::Test {
protected:
    // Starts the sandbox's smbd; the test is skipped when not run as root.
    void start(SmbSandboxOptions options = {})
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "smbd and the module install need root";
        sandbox_ = std::make_unique<SmbSandbox>(std::move(options));
    }

    void TearDown() override
    {
        if (HasFailure() && sandbox_)
            std::cerr << "---- smbd log ----\n" << sandbox_->smbd_log() << "---- end of smbd log ----\n";
    }

    SmbSandbox& smb() { return *sandbox_; }

private:
    std::unique_ptr<SmbSandbox> sandbox_;
};

}  // namespace orvane::test
