// The service poller against the systemd stand-in on a message bus of the
// test's own, reached as the system bus through DBUS_SYSTEM_BUS_ADDRESS:
// the poller's real sdbus-c++ calls, a real dbus-daemon, a real process
// owning org.freedesktop.systemd1.
//
// The hand-off queue has no buffer: a poller that has an event waits in
// its send until the test takes it, and reads nothing more meanwhile. So
// once the stand-in has counted two more reads of a unit's state, the
// first of them gave no event; that is how the tests see that nothing was
// sent, without waiting for a while and hoping.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/agent_log.h"
#include "cloud/stop_signal.h"
#include "agent_lines.h"
#include "private_bus.h"
#include "reporting/event_queue.h"
#include "reporting/service_poller.h"
#include "wait.h"

using namespace orvane;
using namespace orvane::test;
using reporting::Event;
using reporting::EventQueue;

namespace orvane::reporting {

void PrintTo(const Event& e, std::ostream* out)
{
    *out << "{" << e.module << " " << e.name << " " << e.timestamp << " {";
    for (const auto& [key, value] : e.properties)
        *out << key << ":" << value << " ";
    *out << "}}";
}

}  // namespace orvane::reporting

namespace {

constexpr uint64_t kInterval = 1;  // seconds
constexpr auto kLimit = std::chrono::seconds(30);
constexpr uint64_t kUsec = 1'000'000;
// Changes "after the poller started" are dated this far after the test's
// start, so that a slow start cannot make them earlier than the poller's.
constexpr uint64_t kLater = 60;  // seconds

uint64_t now_seconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// True once `done` holds; false when kLimit passes first.
bool eventually(const std::function<bool()>& done) { return wait_until(done, kLimit); }

class ServicePollerTest : public ::testing::Test {
protected:
    ~ServicePollerTest() override
    {
        stop_.raise();
        other_stop_.raise();
        queue_.close();  // a poller waiting in a send gives up
        for (std::thread& t : pollers_)
            t.join();
    }

    void start_bus(const std::vector<ServedUnit>& units)
    {
        bus_.emplace(units);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }

    // Starts a poller of the unit on a thread of the fixture's; the future
    // is ready once the poller has returned.
    std::shared_future<void> start_poller(const std::string& unit, uint64_t interval = kInterval,
                                          const cloud::StopSignal* stop = nullptr)
    {
        auto ended = std::make_shared<std::promise<void>>();
        std::shared_future<void> future = ended->get_future().share();
        pollers_.emplace_back([this, unit, interval, stop, ended] {
            reporting::poll_service(queue_, unit, interval, stop != nullptr ? *stop : stop_);
            ended->set_value();
        });
        return future;
    }

    // The next event, or nullopt when none comes within kLimit (the queue
    // is then given a stop request and serves no more events).
    std::optional<Event> take_event()
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool taken = false;
        std::thread timer([&] {
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, kLimit, [&] { return taken; }))
                queue_.post_signal(0);
        });
        auto next = queue_.next();
        {
            std::lock_guard lock(mutex);
            taken = true;
        }
        cv.notify_all();
        timer.join();
        if (auto* event = std::get_if<Event>(&next))
            return *event;
        return std::nullopt;
    }

    // Waits until the stand-in has served the unit's state twice after
    // `reads`: the first of those reads gave no event.
    ::testing::AssertionResult no_event_after(const std::string& unit, uint64_t reads)
    {
        if (eventually([&] { return bus_->state_reads(unit) >= reads + 2; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the poller stopped reading " << unit << " (waiting in a send?)\n"
                                             << log_.text() << bus_->logs();
    }

    AgentLines log_;
    std::optional<PrivateBus> bus_;
    EventQueue queue_;
    cloud::StopSignal stop_;
    cloud::StopSignal other_stop_;  // raised only when the test ends
    std::vector<std::thread> pollers_;
};

TEST_F(ServicePollerTest, ReportsEachChangeLaterThanTheLastOneReported)
{
    const uint64_t start = now_seconds();
    start_bus({{"orvane.service", "active", (start - 100) * kUsec + 250'000}});
    start_poller("orvane.service");
    const uint64_t later = start + kLater;

    // Changed before the poller started: nothing to report.
    ASSERT_TRUE(no_event_after("orvane.service", 0));
    EXPECT_EQ(log_.count(agent::Level::info, "Start polling orvane.service with interval 1 seconds"), 1u)
        << log_.text();

    const struct {
        const char* state;
        uint64_t changed_usec;
        bool reported;
    } steps[] = {
        {"failed", later * kUsec + 654'321, true},
        // Not later than the last change reported (same second).
        {"activating", later * kUsec + 999'999, false},
        // Earlier than that, and earlier than the poller's start: a clock
        // that went back.
        {"active", (start - 50) * kUsec, false},
        {"deactivating", (later + 1) * kUsec, true},
        {"inactive", (later + 2) * kUsec + 1, true},
        // The same state again at a later time is a change all the same.
        {"inactive", (later + 3) * kUsec, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.state) + " at " + std::to_string(step.changed_usec));
        bus_->set_unit_state("orvane.service", step.state, step.changed_usec);
        const uint64_t reads = bus_->state_reads("orvane.service");
        if (!step.reported) {
            ASSERT_TRUE(no_event_after("orvane.service", reads));
            continue;
        }
        const auto event = take_event();
        ASSERT_TRUE(event) << "no event\n" << log_.text() << bus_->logs();
        const Event expected{"orvane.service", "state_changed", step.changed_usec / kUsec, {{"state", step.state}}};
        EXPECT_EQ(*event, expected);
        // Left alone, the unit gives nothing more.
        ASSERT_TRUE(no_event_after("orvane.service", bus_->state_reads("orvane.service")));
    }
    EXPECT_EQ(log_.count(agent::Level::error, ""), 0u) << log_.text();
}

TEST_F(ServicePollerTest, PollsEachUnitOnItsOwn)
{
    const uint64_t start = now_seconds();
    start_bus({{"orvane.service", "active", start * kUsec}, {"orchestrator.service", "active", start * kUsec}});
    start_poller("orvane.service");
    start_poller("orchestrator.service");

    bus_->set_unit_state("orchestrator.service", "failed", (start + kLater) * kUsec);
    const auto event = take_event();
    ASSERT_TRUE(event) << log_.text() << bus_->logs();
    EXPECT_EQ(*event, (Event{"orchestrator.service", "state_changed", start + kLater, {{"state", "failed"}}}));
    ASSERT_TRUE(no_event_after("orvane.service", bus_->state_reads("orvane.service")));
    ASSERT_TRUE(no_event_after("orchestrator.service", bus_->state_reads("orchestrator.service")));
}

TEST_F(ServicePollerTest, AUnitThatIsNotServedIsAnErrorAtEachPollUntilItIs)
{
    start_bus({});
    start_poller("absent.service");

    const std::string error = "Error during service status polling: Failed to get absent.service service state: ";
    ASSERT_TRUE(eventually([&] { return log_.count(agent::Level::error, error) >= 2; })) << log_.text();
    // The bus's own reason follows.
    const std::string reason = "Unknown object '/org/freedesktop/systemd1/unit/absent_2eservice'";
    EXPECT_EQ(log_.count(agent::Level::error, error + reason), log_.count(agent::Level::error, error))
        << log_.text();

    // The poller went on: once the unit is there, its changes are reported.
    const uint64_t changed = now_seconds() + kLater;
    bus_->set_unit_state("absent.service", "active", changed * kUsec);
    const auto event = take_event();
    ASSERT_TRUE(event) << log_.text() << bus_->logs();
    EXPECT_EQ(*event, (Event{"absent.service", "state_changed", changed, {{"state", "active"}}}));
}

TEST_F(ServicePollerTest, OutlivesARestartOfTheServiceManager)
{
    const uint64_t start = now_seconds();
    start_bus({{"orvane.service", "active", start * kUsec}});
    start_poller("orvane.service");
    ASSERT_TRUE(no_event_after("orvane.service", 0));

    bus_->stop_standin();
    // Nobody owns the manager's name now: every poll fails, on the same
    // connection.
    const std::string error = "Error during service status polling: Failed to get orvane.service service state: ";
    ASSERT_TRUE(eventually([&] { return log_.count(agent::Level::error, error) >= 2; })) << log_.text();

    bus_->start_standin({{"orvane.service", "reloading", (start + kLater) * kUsec}});
    const auto event = take_event();
    ASSERT_TRUE(event) << log_.text() << bus_->logs();
    EXPECT_EQ(*event, (Event{"orvane.service", "state_changed", start + kLater, {{"state", "reloading"}}}));
}

TEST_F(ServicePollerTest, EndsAtOnceWithoutABus)
{
    start_bus({});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_->dir() + "/no-bus-here").c_str(), 1);

    const auto ended = start_poller("orvane.service", kInterval, &other_stop_);
    EXPECT_EQ(ended.wait_for(kLimit), std::future_status::ready) << "the poller went on without a bus\n"
                                                                 << log_.text();
    EXPECT_EQ(log_.count(agent::Level::error, "Failed to init dbus connection: "), 1u) << log_.text();
    EXPECT_EQ(log_.count(agent::Level::info, "Start polling"), 0u) << log_.text();
}

TEST_F(ServicePollerTest, EndsOnStopAndWhenTheQueueCloses)
{
    const uint64_t start = now_seconds();
    start_bus({{"orvane.service", "active", start * kUsec}});

    // Stopped while waiting for its next poll.
    const auto stopped = start_poller("orvane.service", 3600);
    ASSERT_TRUE(eventually([&] { return log_.count(agent::Level::info, "Start polling orvane.service") == 1; }));
    stop_.raise();
    EXPECT_EQ(stopped.wait_for(kLimit), std::future_status::ready);

    // Closed while waiting in a send: with no stop raised, only the closed
    // queue can end it.
    const auto closed = start_poller("orvane.service", kInterval, &other_stop_);
    bus_->set_unit_state("orvane.service", "failed", (start + kLater) * kUsec);
    const uint64_t reads = bus_->state_reads("orvane.service");
    ASSERT_TRUE(eventually([&] { return bus_->state_reads("orvane.service") > reads; }));
    queue_.close();
    EXPECT_EQ(closed.wait_for(kLimit), std::future_status::ready);
}

}  // namespace
