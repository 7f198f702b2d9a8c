// GoogleTest fixture around the appliance in miniature: shows smbd's and the
// daemon's logs when a test fails, so that a failure can be understood from
// the CI output alone.
#pragma once

#include <iostream>
#include <memory>

#include <unistd.h>

#include <gtest/gtest.h>

#include "appliance.h"

namespace orvane::test {

class ApplianceTest : public testing::Test {
protected:
    // Starts the daemon and smbd; the test is skipped when not run as root.
    void start(SmbSandboxOptions options = {}, const std::string& libvfs = "")
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon, smbd and the module install need root";
        appliance_ = std::make_unique<Appliance>(std::move(options), libvfs);
    }

    void TearDown() override
    {
        if (HasFailure() && appliance_) {
            std::cerr << "---- smbd log ----\n" << appliance_->smb().smbd_log() << "---- end of smbd log ----\n";
            std::cerr << "---- sweeper log ----\n" << appliance_->daemon().log() << "---- end of sweeper log ----\n";
        }
    }

    Appliance& app() { return *appliance_; }
    SmbSandbox& smb() { return appliance_->smb(); }

private:
    std::unique_ptr<Appliance> appliance_;
};

}  // namespace orvane::test
