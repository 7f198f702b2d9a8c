// The service poller: one thread per watched systemd unit, which reads the
// unit's active state from the systemd manager over the system bus and
// reports every state change as a "state_changed" event.
//
// Each poller opens its own bus connection (an sd-bus connection belongs to
// one thread) and asks for all properties of the unit's object on the
// interface org.freedesktop.systemd1.Unit in one call; only "ActiveState"
// and "StateChangeTimestamp" are used. The call has a time-out, so a hung
// bus costs one failed poll, not the poller.
//
// A change is reported when the unit's state-change time (whole seconds)
// is later than the last one reported, or than the poller's start for the
// first one: a change made while the agent was not running, or in the
// second the poller started, is not reported.
//
// The system bus is the one sd-bus finds: DBUS_SYSTEM_BUS_ADDRESS when set,
// the well-known socket otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <sdbus-c++/Types.h>

#include "cloud/result.h"
#include "cloud/stop_signal.h"
#include "reporting/event_queue.h"

namespace sdbus {
class IConnection;
}

namespace orvane::reporting {

// The object path under which systemd serves a unit: the unit name as a
// bus label (every byte other than an ASCII letter or digit, and a leading
// digit, as "_" and two lower-case hex digits; the empty name as "_") under
// /org/freedesktop/systemd1/unit/.
std::string unit_object_path(std::string_view unit);

// A unit's properties as the bus delivers them, by name.
using UnitProperties = std::map<std::string, sdbus::Variant>;

// A connection to the system bus, as the service poller uses it.
class DbusConn {
public:
    // How long one call may wait for its answer.
    static constexpr std::chrono::seconds kCallTimeout{10};

    static cloud::Result<DbusConn> open();

    DbusConn(DbusConn&&) noexcept;
    DbusConn& operator=(DbusConn&&) noexcept;
    ~DbusConn();

    // Every property of the unit's org.freedesktop.systemd1.Unit interface,
    // or the bus's error.
    cloud::Result<UnitProperties> get_unit_properties(std::string_view unit);
    void close();

private:
    explicit DbusConn(std::unique_ptr<sdbus::IConnection> connection);

    std::unique_ptr<sdbus::IConnection> connection_;
};

struct ServiceState {
    std::string active_state;  // "active", "inactive", "failed", ...
    uint64_t changed_at = 0;   // seconds since the Unix epoch

    bool operator==(const ServiceState&) const = default;
};

// The unit's state from its properties: "ActiveState" must be a string and
// "StateChangeTimestamp" (microseconds) an unsigned 64-bit number.
cloud::Result<ServiceState> service_state_of(std::string_view unit, const UnitProperties& properties);

// Reads the unit's state over the connection.
cloud::Result<ServiceState> get_service_state(DbusConn& bus, std::string_view unit);

// Polls the unit every `interval_seconds` and sends its state changes to
// the queue. Returns when the stop is raised, when the queue is closed, or
// at once when no bus connection can be opened.
void poll_service(EventQueue& queue, const std::string& unit, uint64_t interval_seconds,
                  const cloud::StopSignal& stop);

}  // namespace orvane::reporting
