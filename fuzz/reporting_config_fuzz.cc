// Arbitrary bytes as the reporting agent's configuration file: parsing
// fails with an error, or gives a configuration; one whose texts are
// printable ASCII is written out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reporting/config.h"

using namespace orvane::reporting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto config = parse_config(std::string(reinterpret_cast<const char*>(data), size));
    if (!config)
        return 0;
    const auto printable = [](const std::string& text) {
        for (const char c : text)
            if (c < 0x20 || c > 0x7e)
                return false;
        return true;
    };
    const Config& read = config.value();
    bool plain = printable(read.db.events) && printable(read.log.level);
    for (const std::string& unit : read.poll.services)
        plain = plain && printable(unit);
    if (!plain)
        return 0;
    auto again = parse_config(encode_config(config.value()));
    if (!again)
        std::abort();
    const Config& a = config.value();
    const Config& b = again.value();
    if (a.db.events != b.db.events || a.report.interval != b.report.interval || a.poll.services != b.poll.services ||
        a.poll.interval != b.poll.interval || a.poll.ntp_threshold != b.poll.ntp_threshold ||
        a.log.level != b.log.level)
        std::abort();
    return 0;
}
