// The forwarder's INI file: where it logs and at which level, where the
// audit files and the appliance databases are, and where the settings store
// lives. Each key has its own default; a missing section reads as empty.
// The defaults are the installed paths, under ORVANE_ROOT when it is set;
// values from the file are used as they are.
#pragma once

#include <string>

#include "cloud/result.h"

namespace orvane::auditfwd {

struct LoggingSection {
    std::string dir;
    std::string level;
};

struct AuditSection {
    std::string audit_dir;
    std::string config_dir;
    std::string settings_path;
    // The share's mount point on this machine, cut off audited paths (empty:
    // config.db's local root).
    std::string local_root;
};

struct AuditConfig {
    LoggingSection logging;
    AuditSection audit;
};

// The file that is read when the command line names none.
std::string default_config_path();

cloud::Result<AuditConfig> load_config(const std::string& path);

}  // namespace orvane::auditfwd
