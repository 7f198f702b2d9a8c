// Waiting in tests for something another process or thread does: the
// condition is asked every 20 ms until it holds or the limit passes, and
// asked once more at the limit. True when it held.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvane::test {

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace orvane::test
