#include "reporting/additional_properties.h"

#include "cloud/agent_log.h"
#include "cloud/node_name.h"
#include "reporting/command.h"

namespace orvane::reporting {

Properties additional_properties()
{
    Properties properties{{"os_version", ""}, {"os_long_version", ""}, {"client_version", ""}};
    if (auto release = run_bash("cat /etc/debian_version"); release) {
        const std::string& text = release.value();
        properties["os_version"] = trim_space(text.substr(0, text.find('.')));
        properties["os_long_version"] = trim_space(text);
    } else {
        agent::error("Failed to get OS version: " + release.error().text);
    }
    if (auto version = run_bash("dpkg-query -W -f '${Version}' zlm"); version)
        properties["client_version"] = version.value();
    else
        agent::error("Failed to get ZLM version. Error: " + version.error().text);
    // The nodes of a clustered Samba share one client id: each names itself
    // among the properties, which the cloud keeps as they come.
    if (const auto node = cloud::node_name())
        properties["node_name"] = *node;
    return properties;
}

Properties with_additional_properties(const Properties& own)
{
    Properties properties = additional_properties();
    for (const auto& [key, value] : own)
        properties[key] = value;
    return properties;
}

}  // namespace orvane::reporting
