// A steady tick every `period`, the first one period after the start, as
// the agent's timers keep it: a tick that comes while the previous one's
// work still runs is skipped, never queued.
#pragma once

#include <chrono>

#include "cloud/stop_signal.h"

namespace orvane::reporting {

class Ticker {
public:
    using Clock = std::chrono::steady_clock;

    explicit Ticker(std::chrono::seconds period) : period_(period), next_(Clock::now() + period) {}

    // Waits for the next tick; false when the stop came first.
    bool wait(const cloud::StopSignal& stop)
    {
        const auto now = Clock::now();
        while (next_ + period_ <= now)
            next_ += period_;  // ticks missed while working
        if (stop.wait_until(next_))
            return false;
        next_ += period_;
        return true;
    }

private:
    std::chrono::seconds period_;
    Clock::time_point next_;
};

}  // namespace orvane::reporting
