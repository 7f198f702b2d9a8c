// The reporting agent's report of one full batch: 100 stored events read
// from the event database, encoded and posted to the cloud stand-in over
// TLS (a fresh connection each time, as the agent makes one per report).
// Beside it, the parts without the network: reading the batch, and
// encoding the body.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud/agent_log.h"
#include "cloud_fixture.h"
#include "reporting/event_db.h"
#include "reporting/report.h"

using namespace orvane;
using namespace orvane::reporting;
namespace fs = std::filesystem;

namespace {

struct Appliance {
    Appliance()
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char tmpl[] = "/tmp/ov-reporting-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        root = tmpl;
        setenv("ORVANE_ROOT", root.c_str(), 1);
        agent::set_sink([](agent::Level, const std::string&) {}, agent::Level::error);
        cloud = std::make_unique<test::CloudStandIn>(root + "/cloud");
        setenv("ORVANE_CA_BUNDLE", cloud->ca_bundle().c_str(), 1);
        test::ApplianceIdentity identity;
        identity.url = cloud->server_url();
        test::write_identity(root, root + "/orvane/.conf", identity);
        fs::create_directories(root + "/var/lib");
        db = std::move(EventDB::open(root + "/var/lib/events.db")).value();
        // Stores exactly kReadLimit events, with timestamps one apart and the state alternating
        // between "failed" and "active".
        for (uint64_t i = 0; i < kReadLimit; ++i)
            (void)db->store_event({"orvane.service", "state_changed", 1'700'000'000 + i,
                                   {{"state", i % 2 ? "active" : "failed"},
                                    {"os_version", "12"},
                                    {"os_long_version", "12.11"},
                                    {"client_version", "3.0.0-1"}}});
    }
    ~Appliance()
    {
        cloud.reset();
        fs::remove_all(root);
    }
    std::string root;
    std::unique_ptr<test::CloudStandIn> cloud;
    std::unique_ptr<EventDB> db;
};

Appliance& appliance()
{
    // Built by the first benchmark that asks for it, before its timed loop, so the set-up is not
    // in the figures.
    static Appliance a;
    return a;
}

void BM_ReadBatch(benchmark::State& state)
{
    EventDB& db = *appliance().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db.read_events(0));
}
BENCHMARK(BM_ReadBatch)->Unit(benchmark::kMicrosecond);

void BM_EncodeBatch(benchmark::State& state)
{
    // Read once outside the loop, so that only the encoding is timed.
    const std::vector<Event> events = appliance().db->read_events(0).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(report_body(events));
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMicrosecond);

void BM_ReportBatch(benchmark::State& state)
{
    EventDB& db = *appliance().db;
    for (auto _ : state) {
        // The read is inside the loop, so this figure covers reading as well as sending.
        auto events = db.read_events(0);
        if (!send_events(events.value())) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("the report failed");
            break;
        }
    }
}
BENCHMARK(BM_ReportBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
