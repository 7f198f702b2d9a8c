/*
 * Fills an AuditConfig from an INI file. load_config checks the path with stat before parsing, so
 * a missing file, a directory and a failed parse give different error texts. Each key then goes
 * through string_or_default, so an absent key or section is not an error.
 */
#include "auditfwd/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <iniparser/iniparser.h>

#include "common/fixed_paths.h"

namespace orvane::auditfwd {
namespace {

struct DictionaryFree {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};

std::string string_or_default(dictionary* ini, const char* section, const char* key, const std::string& def)
{
    // iniparser addresses an entry as "section:key", here for example "Logging:dir". A key that is
    // present with an empty value yields an empty string, not the default.
    const std::string name = std::string(section) + ":" + key;
    const char* value = iniparser_getstring(ini, name.c_str(), nullptr);
    return value != nullptr ? value : def;
}

}  // namespace

std::string default_config_path() { return paths::fixed(paths::Fixed::audit_conf); }

cloud::Result<AuditConfig> load_config(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return cloud::Error{"open " + path + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return cloud::Error{"read " + path + ": not a regular file"};
    // The dictionary owns the strings that the lookups return; they are copied into config before
    // it is freed on return.
    std::unique_ptr<dictionary, DictionaryFree> ini(iniparser_load(path.c_str()));
    if (!ini)
        return cloud::Error{path + ": not an INI file"};
    AuditConfig config;
    config.logging.dir = string_or_default(ini.get(), "Logging", "dir", paths::under_root("/orvane/.log"));
    config.logging.level = string_or_default(ini.get(), "Logging", "level", "Info");
    config.audit.audit_dir = string_or_default(ini.get(), "Audit", "audit_dir", paths::under_root("/var/spool/orvane/audit"));
    config.audit.config_dir = string_or_default(ini.get(), "Audit", "config_dir", paths::under_root("/orvane/.conf"));
    config.audit.settings_path =
        string_or_default(ini.get(), "Audit", "settings_path", paths::fixed(paths::Fixed::audit_settings));
    config.audit.local_root = string_or_default(ini.get(), "Audit", "local_root", "");
    return config;
}

}  // namespace orvane::auditfwd
