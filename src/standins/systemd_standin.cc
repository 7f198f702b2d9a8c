// systemd_standin: a local stand-in of the systemd manager on the system
// bus, for tests and the sandbox. Never installed.
//
// It owns the bus name org.freedesktop.systemd1 and serves one object per
// unit at the path systemd gives it (/org/freedesktop/systemd1/unit/ and
// the unit name escaped as a bus label), with the read-only properties
// "Id", "LoadState", "ActiveState" (s) and "StateChangeTimestamp" (t,
// microseconds since the epoch) on org.freedesktop.systemd1.Unit; sd-bus
// answers org.freedesktop.DBus.Properties Get and GetAll for them. Units
// that it does not serve are unknown objects (systemd itself would load
// them as "not-found" units).
//
// Control, on the object /org/orvane/standin, interface org.orvane.StandIn:
//   SetUnitState(s unit, s state, t timestamp_usec): serves the unit (from
//     now on, if it was not served yet) with that state and change time.
//   StateReads(s unit) -> t: how many times the unit's "ActiveState" was
//     read so far (one per GetAll), 0 for a unit that is not served. A test
//     that waits for this count knows that a client has polled.
//
// The bus is the system bus as sd-bus finds it: DBUS_SYSTEM_BUS_ADDRESS,
// else the well-known socket. Start-up, in order: options; the bus
// connection; the unit and control objects; the name; the ready file; the
// "ready" line. A test that sees the ready file can call the stand-in at
// once.
//
// Threads: the main thread runs the bus's event loop, so every method and
// property getter runs there. SIGTERM and SIGINT are blocked in every thread
// and taken by one thread with sigwait(), which ends the event loop; a
// signal that comes before the loop has started ends it as soon as it
// starts.
//
// Exit status: 0 after a stop by signal, 1 when start-up fails or the bus
// goes away, 2 for bad options (with the usage text).
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "reporting/service_poller.h"
#include "standins/standin_files.h"
#include "standins/stop_signals.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kFailedStatus = 1;

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kControlPath = "/org/orvane/standin";
constexpr const char* kControlInterface = "org.orvane.StandIn";

constexpr const char* kUsage =
    "Usage: systemd_standin [--unit NAME=STATE,USEC]... [--ready-file PATH]\n"
    "\n"
    "Plays the systemd manager on the system bus (DBUS_SYSTEM_BUS_ADDRESS):\n"
    "owns org.freedesktop.systemd1 and serves the units' ActiveState and\n"
    "StateChangeTimestamp.\n"
    "\n"
    "  --unit NAME=STATE,USEC  serve unit NAME with active state STATE, changed\n"
    "                          at USEC microseconds since the epoch (repeatable)\n"
    "  --ready-file PATH       write the bus's unique name there once serving\n"
    "  --help                  print this text\n"
    "\n"
    "Control: object /org/orvane/standin, interface org.orvane.StandIn,\n"
    "SetUnitState(s unit, s state, t usec) and StateReads(s unit) -> t.\n";

struct UnitOption {
    std::string name;
    std::string state;
    uint64_t changed_usec = 0;
};

struct Options {
    std::vector<UnitOption> units;
    std::string ready_file;
};

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "systemd_standin: %s\n\n%s", message.c_str(), kUsage);
    std::exit(kUsageStatus);
}

// NAME=STATE,USEC (unit names hold no "=", states no ",").
UnitOption parse_unit(std::string_view text)
{
    const size_t equals = text.find('=');
    const size_t comma = text.rfind(',');
    if (equals == std::string_view::npos || comma == std::string_view::npos || comma < equals)
        usage_error("--unit wants NAME=STATE,USEC, not '" + std::string(text) + "'");
    UnitOption unit;
    unit.name = text.substr(0, equals);
    unit.state = text.substr(equals + 1, comma - equals - 1);
    const std::string_view digits = text.substr(comma + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), unit.changed_usec);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        usage_error("--unit: '" + std::string(digits) + "' is not a number of microseconds");
    return unit;
}

Options parse_options(int argc, char** argv)
{
    enum { kUnit = 256, kReadyFile, kHelp };
    static const option kLongOptions[] = {
        {"unit", required_argument, nullptr, kUnit},
        {"ready-file", required_argument, nullptr, kReadyFile},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int id;
    while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
        switch (id) {
        case kUnit: options.units.push_back(parse_unit(optarg)); break;
        case kReadyFile: options.ready_file = optarg; break;
        case kHelp:
            std::fputs(kUsage, stdout);
            std::exit(0);
        default:
            // getopt_long has already said what is wrong.
            std::fprintf(stderr, "\n%s", kUsage);
            std::exit(kUsageStatus);
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    return options;
}

// The units served and their objects. Getters and control methods run on
// the event loop's thread; the lock keeps the table whole should that ever
// change.
class Manager {
public:
    explicit Manager(sdbus::IConnection& bus) : bus_(bus) {}

    void set_unit_state(const std::string& name, const std::string& state, uint64_t changed_usec)
    {
        std::lock_guard lock(mutex_);
        auto [it, added] = units_.try_emplace(name);
        it->second.state = state;
        it->second.changed_usec = changed_usec;
        if (added)
            it->second.object = make_unit_object(name);
    }

    uint64_t state_reads(const std::string& name) const
    {
        std::lock_guard lock(mutex_);
        const auto it = units_.find(name);
        return it == units_.end() ? 0 : it->second.state_reads;
    }

private:
    struct Unit {
        std::string state;
        uint64_t changed_usec = 0;
        uint64_t state_reads = 0;
        std::unique_ptr<sdbus::IObject> object;
    };

    std::unique_ptr<sdbus::IObject> make_unit_object(const std::string& name)
    {
        auto object = sdbus::createObject(bus_, orvane::reporting::unit_object_path(name));
        object->registerProperty("Id").onInterface(kUnitInterface).withGetter([name] { return name; });
        object->registerProperty("LoadState").onInterface(kUnitInterface).withGetter([] {
            return std::string("loaded");
        });
        object->registerProperty("ActiveState").onInterface(kUnitInterface).withGetter([this, name] {
            std::lock_guard lock(mutex_);
            Unit& unit = units_.at(name);
            ++unit.state_reads;
            return unit.state;
        });
        object->registerProperty("StateChangeTimestamp").onInterface(kUnitInterface).withGetter([this, name] {
            std::lock_guard lock(mutex_);
            return units_.at(name).changed_usec;
        });
        object->finishRegistration();
        return object;
    }

    sdbus::IConnection& bus_;
    mutable std::mutex mutex_;
    std::map<std::string, Unit> units_;
};

std::unique_ptr<sdbus::IObject> make_control_object(sdbus::IConnection& bus, Manager& manager)
{
    auto object = sdbus::createObject(bus, kControlPath);
    object->registerMethod("SetUnitState")
        .onInterface(kControlInterface)
        .withInputParamNames("unit", "state", "timestamp_usec")
        .implementedAs([&manager](const std::string& unit, const std::string& state, uint64_t usec) {
            manager.set_unit_state(unit, state, usec);
        });
    object->registerMethod("StateReads")
        .onInterface(kControlInterface)
        .withInputParamNames("unit")
        .withOutputParamNames("reads")
        .implementedAs([&manager](const std::string& unit) { return manager.state_reads(unit); });
    object->finishRegistration();
    return object;
}

// Waits for a stop signal and ends the bus's event loop. The loop's wake-up
// stays pending, so a stop that comes before the loop has started ends it
// at once. A stopper destroyed without a signal wakes its own thread.
class Stopper {
public:
    Stopper(sigset_t signals, sdbus::IConnection& bus) : thread_([this, signals, &bus] { run(signals, bus); }) {}
    ~Stopper()
    {
        if (!signalled_)
            pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    Stopper(const Stopper&) = delete;
    Stopper& operator=(const Stopper&) = delete;

    bool signalled() const { return signalled_; }

private:
    void run(sigset_t signals, sdbus::IConnection& bus)
    {
        int signal_number = 0;
        while (sigwait(&signals, &signal_number) != 0) {
        }
        signalled_ = true;
        bus.leaveEventLoop();
    }

    std::atomic<bool> signalled_ = false;
    std::thread thread_;  // last: starts once the flag exists
};

int serve(const Options& options, const sigset_t& signals)
{
    const auto bus = sdbus::createSystemBusConnection();
    Manager manager(*bus);
    for (const UnitOption& unit : options.units)
        manager.set_unit_state(unit.name, unit.state, unit.changed_usec);
    const auto control = make_control_object(*bus, manager);
    bus->requestName(kManagerName);

    const std::string unique_name = bus->getUniqueName();
    if (!options.ready_file.empty())
        orvane::standin::write_file_atomically(options.ready_file, unique_name + "\n", 0644);
    std::printf("ready: %s as %s\n", kManagerName, unique_name.c_str());
    std::fflush(stdout);

    Stopper stopper(signals, *bus);
    bus->enterEventLoop();
    if (stopper.signalled())
        return 0;
    std::fprintf(stderr, "systemd_standin: the event loop ended without a stop signal\n");
    return kFailedStatus;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    const sigset_t signals = orvane::standin::block_stop_signals();
    try {
        return serve(options, signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "systemd_standin: %s\n", error.what());
        return kFailedStatus;
    }
}
