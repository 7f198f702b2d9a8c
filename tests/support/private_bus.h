// A message bus of the test's own, with the systemd stand-in on it: a real
// dbus-daemon, started with a configuration written for it (one unix socket
// in a fresh directory, EXTERNAL authentication, everything allowed to
// everyone), and the stand-in as a real process that owns
// org.freedesktop.systemd1 there. Code under test reaches it as the system
// bus when DBUS_SYSTEM_BUS_ADDRESS holds address(); the machine's own
// system bus is never touched.
//
// The fixture controls the stand-in over the bus with a connection of its
// own. Everything is stopped, and the directory removed, when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace sdbus {
class IConnection;
}

namespace orvane::test {

// A unit the stand-in serves from its start.
struct ServedUnit {
    std::string name;
    std::string state;
    uint64_t changed_usec = 0;  // "StateChangeTimestamp", microseconds
};

class PrivateBus {
public:
    explicit PrivateBus(const std::vector<ServedUnit>& units = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus's address ("unix:path=...").
    const std::string& address() const { return address_; }
    // A directory of the fixture's, removed with it.
    const std::string& dir() const { return dir_; }

    // Serves the unit (from now on, if it was not served) with that state
    // and change time.
    void set_unit_state(const std::string& unit, const std::string& state, uint64_t changed_usec);
    // How many times the unit's state has been read from the stand-in
    // (one per property read of a client), 0 for a unit it does not serve.
    uint64_t state_reads(const std::string& unit);

    // Stops the stand-in (its name leaves the bus, the bus stays) and
    // starts a new one serving `units`, as a restart of systemd would.
    void stop_standin();
    void start_standin(const std::vector<ServedUnit>& units);

    // What the bus and the stand-in wrote, for failure messages.
    std::string logs() const;

private:
    void start_daemon();

    std::string dir_;
    std::string address_;
    std::unique_ptr<BackgroundProcess> daemon_;
    std::unique_ptr<BackgroundProcess> standin_;
    std::unique_ptr<sdbus::IConnection> control_;
};

}  // namespace orvane::test
