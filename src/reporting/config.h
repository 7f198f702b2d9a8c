// The reporting agent's configuration, /etc/orvane/reporting.yaml:
//
//   db:
//     events: /var/lib/orvane-reporting/device_events.db
//   report:
//     interval: 900
//   poll:
//     services: [orvane.service, orchestrator.service]
//     interval: 10
//     ntp_threshold: 60
//   log:
//     level: Info
//
// A file that reads and parses is used as it is: keys it lacks stay zero or
// empty (no default is merged in). When there is no usable file, the
// built-in defaults above are used and written to the path (its folder
// created, mode 0751). A file that exists but does not parse is kept beside
// it as <path>.invalid before the defaults replace it, so that an
// operator's edit is never lost.
//
// A timer needs a positive period: a zero report or poll interval (a file
// that lacks the key, or sets 0) runs at the default period of that key,
// with a warning, and one longer than a century runs at a century (see
// `effective_intervals`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/result.h"

namespace orvane::reporting {

inline constexpr uint64_t kDefaultReportInterval = 900;
inline constexpr uint64_t kDefaultPollInterval = 10;
inline constexpr uint64_t kLongestInterval = 100ull * 366 * 24 * 3600;  // about a century

struct Config {
    struct {
        std::string events;
    } db;
    struct {
        uint64_t interval = 0;
    } report;
    struct {
        std::vector<std::string> services;
        uint64_t interval = 0;
        uint64_t ntp_threshold = 0;
    } poll;
    struct {
        std::string level;
    } log;
};

// The configuration file's path (the fixed path under ORVANE_ROOT).
std::string config_path();

// The configuration to run with; fails only when the built-in document does
// not parse.
cloud::Result<Config> get_config(const std::string& path);

// The file's configuration, or nothing (with an error line) when it cannot
// be read or does not parse.
std::optional<Config> read_config(const std::string& path);
// The text as a configuration, or why not.
cloud::Result<Config> parse_config(const std::string& text);
// The built-in defaults (the event database under ORVANE_ROOT).
cloud::Result<Config> default_config();
// The YAML form of a configuration.
std::string encode_config(const Config& config);
cloud::Status save_config(const Config& config, const std::string& path);

// Replaces a zero report or poll interval by its default, saying so.
void effective_intervals(Config& config);

}  // namespace orvane::reporting
