// Arbitrary bytes as the forwarder's settings store: opening it fails with
// an error, or gives settings whose integer values read (with the defaults
// where the store has none or nonsense), which merge the cloud's values and
// write themselves back into a file that opens again with the same content.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "auditfwd/settings.h"
#include "cloud/agent_log.h"

using namespace orvane;

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    agent::set_sink([](agent::Level, const std::string&) {}, agent::Level::trace);
    char dir[] = "/dev/shm/ov-settings-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    g_path = std::string(dir) + "/settings.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::ofstream(g_path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
    auto opened = auditfwd::AuditSettings::open(g_path);
    if (!opened)
        return 0;
    auditfwd::AuditSettings& settings = *opened.value();
    for (const char* key : {auditfwd::kMaxPendingFiles, auditfwd::kWaitIntervalSeconds,
                            auditfwd::kSkipDuplicatesIntervalSec, auditfwd::kSkipEventCacheMaxSize})
        settings.get_int(key);
    static const nlohmann::json server = {{"audit.maxPendingFiles", 20}, {"audit.waitIntervalSeconds", "x"}};
    if (!settings.inner().merge_server_settings(server))
        std::abort();

    auto storage = auditfwd::JsonStorage::open(g_path);
    if (!storage)
        std::abort();
    const auto before = storage.value()->snapshot();
    if (!storage.value()->flush())
        std::abort();
    auto again = auditfwd::JsonStorage::open(g_path);
    if (!again || again.value()->snapshot() != before)
        std::abort();
    return 0;
}
