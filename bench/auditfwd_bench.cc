// The forwarder's intake and its upload encoding.
//
// Intake: a synthetic audit file of 1,000,000 frames in memory (3 users,
// 5,000 paths, four opens a second, one event in ten on a temporary file)
// walked, decoded, filtered and fed to the duplicate cache with the default
// settings (15 s window, 500 entries; a full cache is emptied as a
// delivered upload would leave it). The floor is a bare protobuf-c unpack
// and free of the same frames.
//
// Encoding: one full batch of 500 held events turned into upload records
// and dumped as the JSON body.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audit_event.pb-c.h"
#include "auditfwd/audit_file.h"
#include "auditfwd/event_cache.h"
#include "auditfwd/filters.h"
#include "auditfwd/upload_records.h"
#include "cloud/agent_log.h"
#include "cloud_fixture.h"

using namespace orvane;

namespace {

// Builds one in-memory audit file and runs two benchmarks over it, so that the gap between their
// times is what decoding into events, filtering and caching add to the protobuf work. audit_file()
// builds the buffer on first use and hands the same bytes to BM_BareUnpack and BM_Intake.
// BM_EncodeBatch shares only the path scheme: it fills a cache of its own and needs a scratch
// identity directory on disk. main installs a log sink that discards messages before a benchmark
// runs.
constexpr size_t kFrames = 1'000'000;

// The area follows from the report number, because 50 divides 5000: events 7 and 5007 both give
// "Area 7/Report 7.pdf". Repeats are what give the duplicate cache something to merge.
std::string path_of(size_t i)
{
    if (i % 10 == 9)
        return "/srv/share/Projects/~$draft" + std::to_string(i % 50) + ".docx";
    return "/srv/share/Projects/Area " + std::to_string(i % 50) + "/Report " + std::to_string(i % 5000) + ".pdf";
}

// Writes the lowest byte first whatever the host's byte order, which le32 reads back: 0x01020304
// becomes 04 03 02 01.
void put_le32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

const std::string& audit_file()
{
    // Both callers fetch the buffer before their timing loop, so the cost of building it stays out
    // of the results.
    static const std::string file = [] {
        std::string out;
        out.reserve(kFrames * 90);
        // audit_event__pack takes no buffer size, so this must hold the largest message; a longer
        // path_of needs a new look at it.
        std::vector<uint8_t> packed(1024);
        for (size_t i = 0; i < kFrames; ++i) {
            const std::string path = path_of(i);
            ::AuditEvent message = AUDIT_EVENT__INIT;
            // The generated struct wants a mutable pointer though packing just reads it; path has
            // to outlive the pack call.
            message.path = const_cast<char*>(path.c_str());
            message.uid = 1001 + static_cast<uint32_t>(i % 3);
            message.time_sec = 1'700'000'000 + static_cast<int32_t>(i / 4);
            message.ip_address = const_cast<char*>("10.0.0.7");
            message.size = 4096 + i;
            const size_t n = audit_event__pack(&message, packed.data());
            // A frame is the payload length, the signature, then the payload, so the header takes
            // 8 bytes and the length leaves it out.
            put_le32(out, static_cast<uint32_t>(n));
            put_le32(out, auditfwd::kFrameSignature);
            out.append(reinterpret_cast<const char*>(packed.data()), n);
        }
        return out;
    }();
    return file;
}

// The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 does not
// fit a signed int.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void BM_BareUnpack(benchmark::State& state)
{
    const std::string& file = audit_file();
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    for (auto _ : state) {
        size_t events = 0;
        for (size_t at = 0; at + 8 <= file.size();) {
            const uint32_t length = le32(data + at);
            ::AuditEvent* message = audit_event__unpack(nullptr, length, data + at + 8);
            events += message != nullptr;
            audit_event__free_unpacked(message, nullptr);
            at += 8 + length;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_BareUnpack)->Unit(benchmark::kMillisecond);

void BM_Intake(benchmark::State& state)
{
    const std::string& file = audit_file();
    // One cache serves all iterations; the reset after each pass keeps its events from merging
    // with the next pass.
    auditfwd::EventCache cache(15, 500);
    for (auto _ : state) {
        size_t kept = 0;
        auditfwd::read_frames(reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                              [&](auditfwd::DecodedEvent&& event, size_t) {
                                  if (auditfwd::is_temp_file(event.path))
                                      return true;
                                  ++kept;
                                  if (!cache.process_event(std::move(event)))
                                      cache.reset();
                                  return true;
                              });
        cache.reset();
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_Intake)->Unit(benchmark::kMillisecond);

void BM_EncodeBatch(benchmark::State& state)
{
    // The appliance's databases, for the user names and the local root.
    char tmpl[] = "/tmp/ov-auditfwd-bench-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template is a writable array and root is
    // copied from it afterwards.
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    const std::string root = tmpl;
    test::ApplianceIdentity identity;
    identity.url = "https://cloud.example";
    identity.with_token = false;
    identity.users = {{1001, "alice"}, {1002, "bob"}, {1003, "carol"}};
    test::write_identity(root, root + "/conf", identity);

    auditfwd::EventCache cache(0, 500);  // no merging: 500 records
    // Runs until the cache holds 500 entries. Multiples of ten miss the temporary-file branch of
    // path_of, and the first 500 of them name 500 different reports.
    for (size_t i = 0; cache.cache_len() < 500; ++i) {
        auditfwd::DecodedEvent event;
        event.path = path_of(i * 10);
        event.uid = 1001 + static_cast<uint32_t>(i % 3);
        event.time_sec = 1'700'000'000 + static_cast<int32_t>(i);
        event.ip_address = "10.0.0.7";
        event.size = 4096 + i;
        cache.process_event(std::move(event));
    }
    auditfwd::UploadRecords records(root + "/conf");
    const auto entries = cache.content();
    size_t bytes = 0;
    for (auto _ : state) {
        // Invalid UTF-8 in a path is replaced instead of making dump throw.
        const std::string body =
            records.batch(entries).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        bytes += body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.size()));
    // bytes has summed the bodies of all iterations, so it is not multiplied again.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    agent::set_sink([](agent::Level, const std::string&) {}, agent::Level::info);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
