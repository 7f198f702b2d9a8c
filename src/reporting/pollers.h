// The pollers: each watches one aspect of the appliance on a thread of its
// own and sends what changed to the main loop as an event. They never write
// events to the database themselves. A failed check is logged and the next
// one goes on; no poller ends the process. Every poller ends when the stop
// is raised or the queue is closed.
//
//   boot, shutdown   once at start-up, from the login records
//   update           the update component's status file, every interval
//   core dumps       file creations in the core folder (inotify)
//   IP address       the address of eth0, every interval
//   clock            the NTP reference time and clock, every interval
//   event files      files other components drop into a folder
//
// The service poller (one per systemd unit, over D-Bus) is in
// service_poller.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/result.h"
#include "cloud/stop_signal.h"
#include "reporting/event.h"
#include "reporting/event_db.h"
#include "reporting/event_queue.h"

namespace orvane::reporting {

// --- boot and shutdown -------------------------------------------------------

// Command output as seconds: the trimmed text read as a decimal integer.
cloud::Result<uint64_t> bytes_to_timestamp(const std::string& output);

void poll_system_shutdown(EventQueue& queue);
void poll_system_boot(EventQueue& queue);

// --- update status ----------------------------------------------------------

struct UpdateStatus {
    std::string status, version, component;
    uint64_t timestamp = 0;
};

// The status file's content; nullopt when there is no file.
cloud::Result<std::optional<UpdateStatus>> read_update_status(const std::string& path);
cloud::Result<UpdateStatus> parse_update_status(const std::string& text);

void poll_updates(EventQueue& queue, uint64_t interval, const cloud::StopSignal& stop);

// --- core dumps ---------------------------------------------------------------

inline constexpr std::chrono::seconds kCoreFolderCheck{5};

void poll_core_dumps(const cloud::StopSignal& stop, EventQueue& queue, const std::string& folder);

// --- IP address ---------------------------------------------------------------

// The interface the IP poller watches: "eth0", or ORVANE_NET_INTERFACE.
std::string watched_interface();

// The change rule: a new non-empty address is a change at once; an empty
// one only after 10 empty readings since start-up (the count is never
// reset), so a short loss of the address at boot is not reported.
class IpChangeRule {
public:
    explicit IpChangeRule(std::string last) : last_(std::move(last)) {}
    // The address to report, when this reading is a change.
    std::optional<std::string> on_reading(const std::string& current);

private:
    std::string last_;
    int retries_ = 10;
};

// The first IPv4 address of the interface, or empty (with warnings).
cloud::Result<std::string> current_ip_address(const std::string& interface);

void poll_ip_address_change(EventQueue& queue, const std::string& interface, EventDB& db, uint64_t interval,
                            const cloud::StopSignal& stop);

// --- NTP clock -------------------------------------------------------------------

struct NtpTimes {
    int64_t reftime = 0;  // seconds since 1970
    int64_t clock = 0;
};

// "reftime" and "clock" of `ntpq -c rv` output (hexadecimal seconds since
// 1900, up to the first character that is not a word character).
cloud::Result<NtpTimes> parse_ntp_times(const std::string& output);

// The clock jump rule: a reading whose clock differs from the expected one
// by more than the threshold, while the reference time has changed, is a
// time change, dated at the previous reference time.
class NtpShiftRule {
public:
    NtpShiftRule(uint64_t threshold, uint64_t interval) : threshold_(threshold), interval_(interval) {}
    std::optional<Event> on_reading(const cloud::Result<NtpTimes>& reading);

private:
    uint64_t threshold_, interval_;
    int64_t ref_ = 0;
    int64_t expected_ = 0;
    bool first_ = true;
};

void poll_ntp_time_shift(const cloud::StopSignal& stop, EventQueue& queue, uint64_t threshold, uint64_t interval);

// --- event files ----------------------------------------------------------------

// Deletes a dropped event file (the main loop, once its event is stored).
void remove_event_file(const std::string& path);

void poll_event_files(EventQueue& queue, const std::string& folder, uint64_t interval,
                      const cloud::StopSignal& stop);

}  // namespace orvane::reporting
