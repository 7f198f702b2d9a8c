// Where this build put what the sandbox runs and reads (set by the build).
#pragma once

namespace orvane::sandbox::programs {

inline constexpr const char* kSweeper = ORVANE_SANDBOX_SWEEPER;
inline constexpr const char* kIpcKeys = ORVANE_SANDBOX_IPCKEYS;
inline constexpr const char* kWhy = ORVANE_SANDBOX_WHY;
inline constexpr const char* kStatus = ORVANE_SANDBOX_STATUS;
inline constexpr const char* kGroupMap = ORVANE_SANDBOX_GROUPMAP;
inline constexpr const char* kLoad = ORVANE_SANDBOX_LOAD;
inline constexpr const char* kAuditFwd = ORVANE_SANDBOX_AUDITFWD;
inline constexpr const char* kReporting = ORVANE_SANDBOX_REPORTING;
inline constexpr const char* kCloudStandIn = ORVANE_SANDBOX_CLOUD_STANDIN;
inline constexpr const char* kLibVfs = ORVANE_SANDBOX_LIBVFS;
inline constexpr const char* kVfsModule = ORVANE_SANDBOX_VFS_MODULE;
inline constexpr const char* kSambaModulesDir = ORVANE_SANDBOX_SAMBA_MODULES_DIR;
// The deployment settings of the token, as shipped.
inline constexpr const char* kTokenConf = ORVANE_SANDBOX_TOKEN_CONF;
inline constexpr const char* kExamples = ORVANE_SANDBOX_EXAMPLES;

}  // namespace orvane::sandbox::programs
