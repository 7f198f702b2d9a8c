#include "private_bus.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "text_file.h"

namespace fs = std::filesystem;

namespace orvane::test {
namespace {

// Bounds each start, and in stop_standin also the wait for the bus name to be released.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kControlPath = "/org/orvane/standin";
constexpr const char* kControlInterface = "org.orvane.StandIn";

// Everyone may connect, own any name and send and receive anything; no
// service is ever activated (there is no service directory).
std::string bus_config(const std::string& socket)
{
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// Waits until `ready` holds; throws with `what` and the logs when the
// process ends or the limit passes first.
template <typename Ready>
void wait_for_start(BackgroundProcess& process, Ready ready, const std::string& what, const PrivateBus& bus)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!ready()) {
        // A process that dies early, say on a bad configuration, is reported at the next 20 ms
        // round instead of after the full limit.
        if (std::chrono::steady_clock::now() > deadline || !process.running())
            throw std::runtime_error(what + " did not start:\n" + bus.logs());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

PrivateBus::PrivateBus(const std::vector<ServedUnit>& units)
{
    // A short path: a unix socket's name must fit in 108 bytes.
    char tmpl[] = "/tmp/ov-bus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    try {
        start_daemon();
        control_ = sdbus::createSessionBusConnectionWithAddress(address_);
        start_standin(units);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the processes are stopped here
        // before the directory they write to is removed.
        standin_.reset();
        daemon_.reset();
        fs::remove_all(dir_);
        throw;
    }
}

PrivateBus::~PrivateBus()
{
    // Both clients go before the daemon they are connected to, and the directory goes last.
    control_.reset();
    standin_.reset();
    daemon_.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    fs::remove_all(dir_, ignored);
}

void PrivateBus::start_daemon()
{
    const std::string socket = dir_ + "/bus";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it.
    std::ofstream(dir_ + "/bus.conf") << bus_config(socket);
    // With --nofork the started process stays the daemon itself; otherwise its early exit would
    // look like a failed start.
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{DBUS_DAEMON, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nosyslog"},
        dir_ + "/daemon.log");
    // The socket is bound and listening before its file name appears.
    wait_for_start(*daemon_, [&] { return fs::exists(socket); }, "dbus-daemon", *this);
    address_ = "unix:path=" + socket;
}

void PrivateBus::start_standin(const std::vector<ServedUnit>& units)
{
    const std::string ready = dir_ + "/standin.ready";
    fs::remove(ready);
    std::vector<std::string> argv{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address_, SYSTEMD_STANDIN, "--ready-file", ready};
    for (const ServedUnit& unit : units)
        argv.push_back("--unit=" + unit.name + "=" + unit.state + "," + std::to_string(unit.changed_usec));
    standin_ = std::make_unique<BackgroundProcess>(argv, dir_ + "/standin.log");
    wait_for_start(*standin_, [&] { return fs::exists(ready); }, "the systemd stand-in", *this);
}

void PrivateBus::stop_standin()
{
    if (!standin_)
        return;
    const int status = standin_->stop();
    // Cleared before the status check, so a throw still leaves the fixture ready for
    // start_standin.
    standin_.reset();
    if (status != 0)
        throw std::runtime_error("the systemd stand-in ended with status " + std::to_string(status) + ":\n" + logs());
    // The bus sees the connection go on its own time; a new stand-in can
    // only take the name once it has.
    const auto bus_proxy = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        bool owned = true;
        bus_proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kCallTimeout)
            .withArguments(std::string(kManagerName))
            .storeResultsTo(owned);
        if (!owned)
            return;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the stopped systemd stand-in still owns its name");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PrivateBus::set_unit_state(const std::string& unit, const std::string& state, uint64_t changed_usec)
{
    const auto proxy = sdbus::createProxy(*control_, kManagerName, kControlPath);
    // With no results to store, sdbus-c++ makes the call at the end of this statement and still
    // waits for the reply, so an error throws here.
    proxy->callMethod("SetUnitState")
        .onInterface(kControlInterface)
        .withTimeout(kCallTimeout)
        .withArguments(unit, state, changed_usec);
}

uint64_t PrivateBus::state_reads(const std::string& unit)
{
    const auto proxy = sdbus::createProxy(*control_, kManagerName, kControlPath);
    uint64_t reads = 0;
    proxy->callMethod("StateReads")
        .onInterface(kControlInterface)
        .withTimeout(kCallTimeout)
        .withArguments(unit)
        .storeResultsTo(reads);
    return reads;
}

std::string PrivateBus::logs() const
{
    // A log that does not exist yet reads as empty, so this also works while the daemon is
    // starting.
    return "--- dbus-daemon:\n" + read_text_file(dir_ + "/daemon.log") + "--- systemd stand-in:\n" +
           read_text_file(dir_ + "/standin.log");
}

}  // namespace orvane::test
