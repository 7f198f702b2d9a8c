// Arbitrary bytes as an audit file: the walk stays within the bytes, moves
// forward at every frame, also when resumed at an arbitrary offset, and
// every event it yields goes through the filter and the duplicate cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "auditfwd/audit_file.h"
#include "auditfwd/event_cache.h"
#include "auditfwd/filters.h"
#include "cloud/agent_log.h"

using namespace orvane;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every line is composed, none is written.
    agent::set_sink([](agent::Level, const std::string&) {}, agent::Level::trace);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auditfwd::EventCache cache(15, 8);
    const size_t starts[] = {0, size > 0 ? data[0] % (size + 1) : 0};
    for (size_t from : starts) {
        size_t last = from;
        auditfwd::read_frames(
            data, size,
            [&](auditfwd::DecodedEvent&& event, size_t next_frame) {
                if (next_frame <= last || next_frame > size)
                    std::abort();
                last = next_frame;
                if (!auditfwd::is_temp_file(event.path) && !cache.process_event(std::move(event)))
                    cache.reset();
                return true;
            },
            from);
    }
    if (cache.cache_len() > 8 || cache.count_skipped() < 0)
        std::abort();
    return 0;
}
