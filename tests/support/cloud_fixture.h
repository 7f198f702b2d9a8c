// The cloud side of the agents' tests: the local stand-in of the cloud
// running as its own process (HTTPS with a certificate it makes, on a port
// of its own), and the appliance's identity as other components write it
// (the token settings, the key file, config.db with an enciphered token,
// web_mapping.db), in a scratch installation root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace orvane::test {

inline constexpr const char* kTestToken = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";  // 36 bytes
inline constexpr const char* kTestClientId = "appliance-0001";
// The reporting agent reaches the cloud at its tenant's own host: for the
// appliance user "appliance@acme" and the cloud url
// "https://cloud.localhost:<port>", https://acme.localhost:<port> (libcurl
// resolves every name under localhost to the loopback addresses). The
// stand-in's certificate carries that name.
inline constexpr const char* kTenantHost = "acme.localhost";

class CloudStandIn {
public:
    // Starts the stand-in with its files under `dir`; `settings` is what the
    // settings download answers.
    CloudStandIn(const std::string& dir, nlohmann::json settings = nlohmann::json::object());
    ~CloudStandIn();

    // https://127.0.0.1:<port>, and the certificate to trust.
    std::string base_url() const;
    // https://cloud.localhost:<port>: a cloud url with a server label, as
    // the reporting agent derives its tenant's host from.
    std::string server_url() const { return "https://cloud.localhost:" + std::to_string(port_); }
    std::string ca_bundle() const { return dir_ + "/cert.pem"; }
    int port() const { return port_; }

    // Every accepted request so far, as recorded.
    std::vector<nlohmann::json> requests(const std::string& path_suffix = "") const;
    // The next `count` cloud requests fail as planned: answered `status`
    // after `delay`, or with `drop`, their connection cut after it.
    struct Failure {
        int status = 503;
        std::chrono::milliseconds delay{};
        bool drop = false;
    };
    void fail_next(int count, const Failure& failure);
    void fail_next(int count) { fail_next(count, Failure{}); }
    // The stand-in's counters: "accepted", "rejected", "failed" (a failure
    // counts from the moment it starts).
    nlohmann::json stats() const;
    void set_settings(const nlohmann::json& settings);
    // Stopped (connections refused) and started again on the same port.
    void stop();
    void start();

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

// The appliance as the agents find it under ORVANE_ROOT.
struct ApplianceIdentity {
    std::string url;  // the cloud base URL
    std::string local_root = "/srv/share";
    std::string client_id = kTestClientId;
    std::string user = "appliance@acme";
    std::string token = kTestToken;
    bool with_token = true;  // false: the configuration holds no token yet
    std::map<uint32_t, std::string> users;  // local id -> cloud name
};

// Writes the token settings, the key file, and both databases into
// `conf_dir` (the appliance's configuration directory).
void write_identity(const std::string& root, const std::string& conf_dir, const ApplianceIdentity& identity);
// Stores a token (enciphered) in an existing config.db.
void store_token(const std::string& conf_dir, const std::string& token);

}  // namespace orvane::test
