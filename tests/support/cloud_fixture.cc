#include "cloud_fixture.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cloud/http.h"
#include "standins/appliance_identity.h"
#include "text_file.h"

namespace fs = std::filesystem;

namespace orvane::test {

CloudStandIn::CloudStandIn(const std::string& dir, nlohmann::json settings) : dir_(dir)
{
    fs::create_directories(dir_);
    set_settings(settings);
    start();
}

CloudStandIn::~CloudStandIn() { stop(); }

// The text goes to a temporary file, closed at the end of its statement, and is then renamed over
// the target, so a reader finds the old settings or the new ones but never half a document.
void CloudStandIn::set_settings(const nlohmann::json& settings)
{
    const std::string tmp = dir_ + "/settings.json.tmp";
    std::ofstream(tmp) << settings.dump();
    fs::rename(tmp, dir_ + "/settings.json");
}

void CloudStandIn::start()
{
    // A port file left from an earlier run would end the wait below before the new process has
    // written its own.
    fs::remove(dir_ + "/port");
    // On the first start port_ is 0; the port read back at the end is kept, so a start after
    // stop() passes that same number and URLs handed out earlier stay usable.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{CLOUD_STANDIN, "--port", std::to_string(port_), "--port-file", dir_ + "/port",
                                 "--cert-dir", dir_, "--host", kTenantHost, "--token", kTestToken, "--client-id", kTestClientId,
                                 "--settings-file", dir_ + "/settings.json", "--record", dir_ + "/requests.jsonl",
                                 "--rejected", dir_ + "/rejected.jsonl"},
        dir_ + "/standin.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks every 20 ms for up to 20 seconds. A process that exits early ends the wait at once,
    // and its log becomes part of the exception.
    while (!fs::exists(dir_ + "/port")) {
        if (std::chrono::steady_clock::now() > deadline || !process_->running())
            throw std::runtime_error("the cloud stand-in did not start:\n" + read_text_file(dir_ + "/standin.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(read_text_file(dir_ + "/port"));
}

// May be called again when already stopped, as the destructor does after an explicit stop, because
// process_ is null by then.
void CloudStandIn::stop()
{
    if (process_)
        process_->stop();
    process_.reset();
}

std::string CloudStandIn::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<nlohmann::json> CloudStandIn::requests(const std::string& path_suffix) const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions lets a line that is not complete JSON be skipped instead of
        // ending the read.
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_discarded())
            continue;
        const std::string path = r.value("path", "");
        // Compares the tail of the path: the suffix "/events" (7 characters) against "/v1/events"
        // (10) starts at index 3. An empty suffix matches every path.
        if (path.size() >= path_suffix.size() && path.compare(path.size() - path_suffix.size(), path_suffix.size(),
                                                              path_suffix) == 0)
            out.push_back(r);
    }
    return out;
}

namespace {

// Turns a transport error or any status but 200 into an exception, so callers can use the response
// directly. ORVANE_CA_BUNDLE stays set in this process afterwards.
cloud::HttpResponse control(const std::string& ca_bundle, cloud::HttpRequest request)
{
    setenv("ORVANE_CA_BUNDLE", ca_bundle.c_str(), 1);
    auto response = cloud::http_send(request);
    if (!response || response->status != 200)
        throw std::runtime_error("the cloud stand-in refused " + request.url +
                                 (response ? ": " + response->body : ": " + response.error().text));
    return response.value();
}

}  // namespace

void CloudStandIn::fail_next(int count, const Failure& failure)
{
    cloud::HttpRequest request;
    request.method = "POST";
    request.url = base_url() + "/_standin/fail";
    request.headers = {{"Content-Type", "application/json"}};
    // A default Failure goes out as status 503, delay_ms 0 and drop false.
    request.body = nlohmann::json{{"count", count},
                                  {"status", failure.status},
                                  {"delay_ms", failure.delay.count()},
                                  {"drop", failure.drop}}
                       .dump();
    control(ca_bundle(), request);
}

nlohmann::json CloudStandIn::stats() const
{
    cloud::HttpRequest request;
    request.method = "GET";
    request.url = base_url() + "/_standin/stats";
    return nlohmann::json::parse(control(ca_bundle(), request).body);
}

void write_identity(const std::string& root, const std::string& conf_dir, const ApplianceIdentity& identity)
{
    fs::create_directories(root + "/etc/orvane");
    std::ofstream(root + "/etc/orvane/token.conf")
        << "[token]\npurpose_label = tkn\ninitial_counter = 00112233445566778899aabbccddeeff\n"
        << "fallback_key = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";
    const fs::path key_file = root + "/orvane/.conf/.local_uuid";
    fs::create_directories(key_file.parent_path());
    std::ofstream(key_file) << "3f6c1a2b-8d4e-4f50-9a61-7b8c9d0e1f23";
    // Root's alone, as the registration component keeps them.
    for (const fs::path& secret : {fs::path(root + "/etc/orvane/token.conf"), key_file})
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

    standin::ApplianceIdentity written;
    written.url = identity.url;
    written.local_root = identity.local_root;
    written.client_id = identity.client_id;
    written.user = identity.user;
    // Without with_token the identity's token is left out even if it is filled in, and store_token
    // can add one later.
    if (identity.with_token)
        written.token = identity.token;
    written.users = identity.users;
    standin::write_appliance_databases(conf_dir, written);
}

void store_token(const std::string& conf_dir, const std::string& token) { standin::store_token(conf_dir, token); }

}  // namespace orvane::test
