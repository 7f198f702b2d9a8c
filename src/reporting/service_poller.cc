/*
 * Turns state changes of one systemd unit into events, by polling the unit over D-Bus. A poll goes
 * from the unit name to its bus object path, then through a GetAll call to a map of variants, and
 * from that map to a ServiceState in whole seconds. poll_service does this on one connection that
 * it opens itself, and keeps the time last reported in a local variable, so a new call starts
 * afresh. Bus failures travel as cloud::Error values; a failed poll is logged and tried again
 * after the next interval, while a failed connect ends the poller.
 */
#include "reporting/service_poller.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "cloud/agent_log.h"

namespace orvane::reporting {
namespace {

constexpr const char* kSystemdBusName = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit/";
constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;
// Waits longer than this (about a century) are cut to it: a clock wait of
// any configured length must not overflow.
constexpr uint64_t kLongestWaitSeconds = 100ULL * 366 * 24 * 3600;

// Compares ASCII ranges directly, because isalnum follows the C locale and could let bytes above
// 127 into an object path.
bool is_ascii_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// systemd's bus label of a name (sd_bus_path_encode's escaping).
std::string bus_label(std::string_view name)
{
    // An element of a D-Bus path may not be empty, so the empty name needs a label of its own.
    if (name.empty())
        return "_";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string label;
    // Room for the worst case, in which each byte becomes three characters.
    label.reserve(name.size() * 3);
    for (size_t i = 0; i < name.size(); ++i) {
        // Unsigned, so that a byte above 127 gives table indexes from 0 to 15 below, not negative
        // ones.
        const auto c = static_cast<unsigned char>(name[i]);
        // A digit is escaped in first place only: "ssh.service" gives "ssh_2eservice" and "3proxy"
        // gives "_33proxy". The underscore is escaped too, as "_5f", so that two names cannot end
        // up with the same label.
        if (is_ascii_alnum(c) && !(i == 0 && is_ascii_digit(c))) {
            label += static_cast<char>(c);
            continue;
        }
        label += '_';
        label += kHex[c >> 4];
        label += kHex[c & 0xf];
    }
    return label;
}

// A bus error's own message when it has one ("Unknown object '/...'."),
// else its name.
std::string error_text(const sdbus::Error& error)
{
    return error.getMessage().empty() ? error.getName() : error.getMessage();
}

// The property's value when it is there and of type T.
template <typename T>
std::optional<T> property_of(const UnitProperties& properties, const std::string& name)
{
    const auto it = properties.find(name);
    // An empty variant cannot even say its type.
    if (it == properties.end() || it->second.isEmpty())
        return std::nullopt;
    try {
        // A value of another type counts as absent, so the caller has one case to handle, not an
        // exception as well.
        if (!it->second.containsValueOfType<T>())
            return std::nullopt;
        return it->second.get<T>();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// Wall-clock time, because it is compared with systemd's time stamps, which count from the Unix
// epoch; a steady clock has another origin.
uint64_t now_seconds()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::string unit_object_path(std::string_view unit) { return kUnitPathPrefix + bus_label(unit); }

DbusConn::DbusConn(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {}
// Defined here, where IConnection is a complete type; the header only declares it, and unique_ptr
// needs the whole type to delete the connection.
DbusConn::DbusConn(DbusConn&&) noexcept = default;
DbusConn& DbusConn::operator=(DbusConn&&) noexcept = default;
DbusConn::~DbusConn() = default;

cloud::Result<DbusConn> DbusConn::open()
{
    try {
        return DbusConn(sdbus::createSystemBusConnection());
    } catch (const sdbus::Error& error) {
        return cloud::Error{error_text(error)};
    } catch (const std::exception& error) {
        return cloud::Error{error.what()};
    }
}

// Leaves connection_ null, as a move does to its source; get_unit_properties then answers with an
// error.
void DbusConn::close() { connection_.reset(); }

cloud::Result<UnitProperties> DbusConn::get_unit_properties(std::string_view unit)
{
    if (!connection_)
        return cloud::Error{"the bus connection is closed"};
    try {
        // A proxy on our connection, without an event loop of its own: the
        // call waits for its answer on this thread.
        const auto proxy = sdbus::createProxy(*connection_, kSystemdBusName, unit_object_path(unit));
        UnitProperties properties;
        proxy->callMethod("GetAll")
            .onInterface(kPropertiesInterface)
            .withTimeout(kCallTimeout)
            .withArguments(std::string(kUnitInterface))
            .storeResultsTo(properties);
        return properties;
    } catch (const sdbus::Error& error) {
        return cloud::Error{error_text(error)};
    } catch (const std::exception& error) {
        return cloud::Error{error.what()};
    }
}

cloud::Result<ServiceState> service_state_of(std::string_view unit, const UnitProperties& properties)
{
    const std::string failed = "Failed to get " + std::string(unit) + " service state";
    const auto changed_usec = property_of<uint64_t>(properties, "StateChangeTimestamp");
    if (!changed_usec)
        return cloud::Error{failed + ": invalid timestamp"};
    auto active_state = property_of<std::string>(properties, "ActiveState");
    if (!active_state)
        return cloud::Error{failed + ": invalid state"};
    // The division rounds down: 1700000000900000 microseconds become 1700000000 seconds, so two
    // changes within one second carry the same time.
    return ServiceState{std::move(*active_state), *changed_usec / kMicrosecondsPerSecond};
}

cloud::Result<ServiceState> get_service_state(DbusConn& bus, std::string_view unit)
{
    const auto properties = bus.get_unit_properties(unit);
    if (!properties)
        return cloud::wrap("Failed to get " + std::string(unit) + " service state", properties.error());
    return service_state_of(unit, *properties);
}

void poll_service(EventQueue& queue, const std::string& unit, uint64_t interval_seconds,
                  const cloud::StopSignal& stop)
{
    auto bus = DbusConn::open();
    if (!bus) {
        agent::error("Failed to init dbus connection: " + bus.error().text);
        return;
    }
    agent::info(agent::format("Start polling %s with interval %llu seconds", unit.c_str(),
                              static_cast<unsigned long long>(interval_seconds)));
    // Cut before the cast: the limit is 3162240000 seconds, while a value above 2^63-1 would turn
    // negative as an int64_t.
    const std::chrono::seconds interval(static_cast<int64_t>(std::min(interval_seconds, kLongestWaitSeconds)));
    uint64_t last = now_seconds();
    // The wait comes first, so the first poll is one interval after the start.
    while (!stop.wait_for(interval)) {
        const auto state = get_service_state(bus.value(), unit);
        if (!state) {
            agent::error("Error during service status polling: " + state.error().text);
            continue;
        }
        // With last at 100, a change at 100 is passed over and one at 101 is sent. Several changes
        // between two polls give one event, with the latest state.
        if (state->changed_at <= last)
            continue;
        if (!queue.send(Event{unit, "state_changed", state->changed_at, {{"state", state->active_state}}}))
            return;
        last = state->changed_at;
    }
}

}  // namespace orvane::reporting
