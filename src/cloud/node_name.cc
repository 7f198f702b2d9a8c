/*
 * Takes the node's name from the cluster settings, or from the host when they give none, and
 * accepts it only if printable agrees. Without a regular settings file there is no name at all,
 * whatever the host is called.
 */
#include "cloud/node_name.h"

#include <iniparser/iniparser.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_paths.h"

namespace orvane::cloud {
namespace {

bool printable(const std::string& text)
{
    if (text.empty() || text.size() > 255)
        return false;
    // Unsigned, so that bytes of UTF-8 letters compare above 0x7e and are refused.
    for (const unsigned char c : text)
        if (c < 0x20 || c > 0x7e || c == '/')  // it also names files
            return false;
    return true;
}

}  // namespace

std::optional<std::string> node_name() { return node_name(paths::fixed(paths::Fixed::cluster_conf)); }

std::optional<std::string> node_name(const std::string& cluster_conf)
{
    struct stat st {};
    if (stat(cluster_conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string name;
    if (dictionary* ini = iniparser_load(cluster_conf.c_str())) {
        if (const char* value = iniparser_getstring(ini, "CLUSTER:node name", nullptr))
            name = value;
        // Frees the value's text too, hence the copy into name before it.
        iniparser_freedict(ini);
    }
    if (name.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0)
            name = host;
    }
    if (!printable(name))
        return std::nullopt;
    return name;
}

}  // namespace orvane::cloud
