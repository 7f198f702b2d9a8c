// Who the appliance is, read from the appliance configuration database
// ("config.db": table "configuration") and the user mapping database
// ("web_mapping.db": table "user_mapping"). Other components write both; the
// agents open them read-only for each read and keep nothing open.
//
// The forwarder and the reporting agent read the configuration differently
// (the forwarder takes every row, the last one winning, and logs what fails;
// the reporting agent takes the first row and returns what fails), so each
// has its own function here.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/result.h"

namespace orvane::cloud {

// The forwarder's view of the configuration: texts left empty where they
// could not be read.
struct ApplianceConfig {
    std::string url;
    std::string local_root;
    std::string client_id;
    std::string user;
};

// "config.db" and "web_mapping.db" in a configuration directory.
std::string config_db_path(const std::string& config_dir);
std::string mapping_db_path(const std::string& config_dir);

// The forwarder's reads (errors are logged here as well as returned).
Result<ApplianceConfig> read_config_data(const std::string& config_dir);
// The stored access token, still enciphered, with NUL bytes removed from
// both ends.
Result<std::string> read_stored_token(const std::string& config_dir);
// The cloud user name of a local user id; the empty name when no row maps it.
Result<std::string> cloud_user_name(const std::string& config_dir, uint32_t local_id);

// The reporting agent's read: the first row of the configuration.
struct ReportingConfig {
    std::string client_id;
    std::string base_url;
    std::string access_token;  // as stored, enciphered
    std::string user;
};
Result<ReportingConfig> read_reporting_config(const std::string& db_path);

// The part of an appliance user from its first at sign to the end (at sign
// included); empty when it has none.
std::string user_domain(const std::string& user);

}  // namespace orvane::cloud
