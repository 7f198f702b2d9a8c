// The hand-off from the pollers to the main loop. It holds nothing: a
// poller's send waits until the main loop has taken its event, so a slow
// database slows every poller and no event sits in memory unseen. A signal
// is posted without waiting and is taken before any event. Once closed
// (the agent is stopping), sends return at once and their events are
// discarded.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

#include "reporting/event.h"

namespace orvane::reporting {

struct StopRequest {
    int signal = 0;
};

class EventQueue {
public:
    // Waits until the main loop takes the event; false when the queue was
    // closed first (the event is discarded).
    bool send(Event event)
    {
        std::unique_lock lock(mutex_);
        senders_.wait(lock, [this] { return closed_ || !offered_; });
        if (closed_)
            return false;
        offered_ = std::move(event);
        const uint64_t ticket = ++offers_;
        ready_.notify_all();
        senders_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
        return taken_ >= ticket;
    }

    void post_signal(int signal)
    {
        {
            std::lock_guard lock(mutex_);
            if (!stop_)
                stop_ = StopRequest{signal};
        }
        ready_.notify_all();
    }

    // The next event, or the stop request once one is posted.
    std::variant<Event, StopRequest> next()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stop_.has_value() || offered_.has_value(); });
        if (stop_)
            return *stop_;
        Event event = std::move(*offered_);
        offered_.reset();
        ++taken_;
        senders_.notify_all();
        return event;
    }

    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        senders_.notify_all();
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;    // the main loop waits here
    std::condition_variable senders_;  // pollers wait here
    std::optional<Event> offered_;
    std::optional<StopRequest> stop_;
    uint64_t offers_ = 0;
    uint64_t taken_ = 0;
    bool closed_ = false;
};

}  // namespace orvane::reporting
