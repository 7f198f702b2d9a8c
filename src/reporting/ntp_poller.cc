// The clock poller: reads the NTP daemon's reference time and clock every
// interval and reports a clock jump larger than the threshold that came
// with a new reference time (a step by NTP, not a drift).
#include <charconv>
#include <cstdlib>
#include <regex>

#include "cloud/agent_log.h"
#include "reporting/command.h"
#include "reporting/pollers.h"
#include "reporting/ticker.h"

namespace orvane::reporting {
namespace {

constexpr int64_t kNtpToUnix = 2208988800;  // seconds from 1900 to 1970

// The match stops at the first dot, which drops the fraction of a second:
// "reftime=83aa7e80.00000000" gives 2208988800, and so 0 after the subtraction.
cloud::Result<int64_t> ntp_seconds(const std::string& output, const char* key)
{
    const std::regex pattern(std::string(key) + "=(\\w+)");
    std::smatch match;
    if (!std::regex_search(output, match, pattern)) {
        agent::debug("NTP stats: " + output);
        return cloud::Error{std::string("Unable to parse ") + key};
    }
    const std::string digits = match[1].str();
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec == std::errc::result_out_of_range)
        return cloud::Error{"strconv.ParseInt: parsing \"" + digits + "\": value out of range"};
    // \w also matches letters that are not hexadecimal digits; from_chars stops at them, so the
    // end check is what rejects them.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return cloud::Error{"strconv.ParseInt: parsing \"" + digits + "\": invalid syntax"};
    return value - kNtpToUnix;
}

}  // namespace

cloud::Result<NtpTimes> parse_ntp_times(const std::string& output)
{
    auto reftime = ntp_seconds(output, "reftime");
    if (!reftime)
        return reftime.error();
    auto clock = ntp_seconds(output, "clock");
    if (!clock)
        return clock.error();
    return NtpTimes{reftime.value(), clock.value()};
}

// expected_ is the clock value due at this reading. With interval 10 and threshold 60, a clock of
// 1000 makes 1010 due; if 1100 comes instead, the shift is 90 and is reported when the reference
// time differs from ref_.
std::optional<Event> NtpShiftRule::on_reading(const cloud::Result<NtpTimes>& reading)
{
    const auto interval = static_cast<int64_t>(interval_);
    if (!reading) {
        // The missed reading still took an interval, so the due value moves on: from 1010 to 1020.
        // Otherwise the next good reading would show a false shift of 10.
        if (expected_ != 0)
            expected_ += interval;
        agent::error("Error getting NTP timestamps: " + reading.error().text);
        return std::nullopt;
    }
    const NtpTimes& now = reading.value();
    // The first good reading is its own baseline: its shift is 0 and it cannot report a jump.
    if (first_) {
        ref_ = now.reftime;
        expected_ = now.clock;
        first_ = false;
    }
    std::optional<Event> jump;
    if (now.clock != expected_) {
        const int64_t shift = now.clock - expected_;
        agent::debug(agent::format("NTP time shift: %lld, old reftime: %lld, new reftime: %lld",
                                   static_cast<long long>(shift), static_cast<long long>(ref_),
                                   static_cast<long long>(now.reftime)));
        // A shift equal to the threshold is not reported, and a backward jump counts by its size.
        // ref_ moves only with a reported jump, so it holds the reference time of the first
        // reading or of the last such jump.
        if (now.reftime != ref_ && static_cast<uint64_t>(std::llabs(shift)) > threshold_) {
            jump = Event{"system", "ntp_time_change", static_cast<uint64_t>(ref_), {{"time_shift", std::to_string(shift)}}};
            ref_ = now.reftime;
        }
    }
    // Starting again from the clock just read means that a jump is seen once and small drifts do
    // not add up.
    expected_ = now.clock + interval;
    return jump;
}

void poll_ntp_time_shift(const cloud::StopSignal& stop, EventQueue& queue, uint64_t threshold, uint64_t interval)
{
    agent::info("Start polling NTP time shifts with interval " + std::to_string(interval) +
                " seconds and time shift threshold " + std::to_string(threshold) + " seconds");
    NtpShiftRule rule(threshold, interval);
    Ticker ticker{std::chrono::seconds(interval)};
    while (ticker.wait(stop)) {
        auto output = run_bash("ntpq -c rv");
        // A failed command goes to the rule as a failed reading instead of being skipped, so that
        // expected_ keeps pace.
        const auto reading = output ? parse_ntp_times(output.value()) : cloud::Result<NtpTimes>(output.error());
        if (auto jump = rule.on_reading(reading); jump && !queue.send(std::move(*jump)))
            return;
    }
}

}  // namespace orvane::reporting
