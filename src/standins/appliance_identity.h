// What the appliance's registration component leaves for the agents, for
// the tests and the sandbox, which play that component: the configuration
// database config.db (the cloud's url, the local root of the share, the
// client id, the appliance user and the access token, enciphered with the
// deployment settings in force) and the user mapping database
// web_mapping.db (local user ids and their names in the cloud).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvane::standin {

struct ApplianceIdentity {
    std::string url;                   // the cloud's base URL
    std::string local_root;            // the share's path on disk
    std::string client_id;
    std::string user;                  // the appliance user, "name@tenant"
    std::optional<std::string> token;  // none: registration has not stored one yet
    std::map<uint32_t, std::string> users;  // local user id -> cloud name
};

// Replaces both databases in `conf_dir`. The token is enciphered with the
// deployment settings of the fixed paths (token.conf, and the local
// identifier file as key material when it exists), so those must be in
// place first. Throws std::runtime_error when a step fails.
void write_appliance_databases(const std::string& conf_dir, const ApplianceIdentity& identity);

// Stores `token`, enciphered the same way, in an existing config.db.
void store_token(const std::string& conf_dir, const std::string& token);

}  // namespace orvane::standin
