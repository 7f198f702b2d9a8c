// The boot and shutdown pollers: once at start-up, the latest reboot and
// shutdown in the login records. The database ignores an identical event,
// so the same boot reported after every restart of the agent is stored once.
#include <charconv>

#include "cloud/agent_log.h"
#include "reporting/command.h"
#include "reporting/pollers.h"

namespace orvane::reporting {
namespace {

constexpr const char* kLastShutdown =
    "last -x --time-format iso | grep -m1 shutdown | tr -s ' ' | cut -d' ' -f5 | xargs -I{} date --date={} +'%s'";
constexpr const char* kLastReboot =
    "last -x --time-format iso | grep -m1 reboot | tr -s ' ' | cut -d' ' -f5 | xargs -I{} date --date={} +'%s'";
constexpr const char* kBootPartition = "df /boot --output=source | tail -n +2";

}  // namespace

cloud::Result<uint64_t> bytes_to_timestamp(const std::string& output)
{
    const std::string text = trim_space(output);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;  // a sign is allowed, as "+1614834367"
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range)
        return cloud::Error{"Failed to convert timestamp " + text + ": strconv.ParseInt: parsing \"" + text +
                            "\": value out of range"};
    if (ec != std::errc() || end != last || first == last)
        return cloud::Error{"Failed to convert timestamp " + text + ": strconv.ParseInt: parsing \"" + text +
                            "\": invalid syntax"};
    return static_cast<uint64_t>(value);
}

void poll_system_shutdown(EventQueue& queue)
{
    auto output = run_bash(kLastShutdown);
    if (!output) {
        agent::error("Failed to get system shutdown time: " + output.error().text);
        return;
    }
    auto time = bytes_to_timestamp(output.value());
    if (!time) {
        agent::error(time.error().text);  // also when there is no shutdown record
        return;
    }
    queue.send({"system", "system_shutdown", time.value(), {}});
}

void poll_system_boot(EventQueue& queue)
{
    auto output = run_bash(kLastReboot);
    auto time = output ? bytes_to_timestamp(output.value()) : cloud::Result<uint64_t>(output.error());
    if (!time) {
        agent::error("Failed to get system boot time: " + time.error().text);
        return;
    }
    auto partition = run_bash(kBootPartition);
    if (!partition) {
        agent::error("Failed to get boot partition: " + partition.error().text);
        return;
    }
    queue.send({"system", "system_boot", time.value(), {{"boot_partition", trim_space(partition.value())}}});
}

}  // namespace orvane::reporting
