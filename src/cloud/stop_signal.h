// An agent's stop: raised once (on a signal), seen by every
// thread at its next wait, which it also ends early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::cloud {

class StopSignal {
public:
    void raise()
    {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    bool raised() const
    {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    // Waits for `d` unless the stop comes first; true when it did.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) const
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, d, [this] { return raised_; });
    }

    // Waits until `t` unless the stop comes first; true when it did.
    template <typename Clock, typename Duration>
    bool wait_until(std::chrono::time_point<Clock, Duration> t) const
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, t, [this] { return raised_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace orvane::cloud
