// What an operator sees of an agent: its status file as the agent wrote it,
// and what orvane-status makes of it (the agent's part of the JSON form, the
// agent's line of the screen, and the reasons that name the agent). The
// agents' tests run no daemon, so orvane-status's health as a whole is "not
// enforcing" there; the agent's part is what they look at.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "process.h"
#include "text_file.h"

namespace orvane::test {

struct AgentHealth {
    nlohmann::json file;    // the status file; an empty object when there is none or it is not JSON
    nlohmann::json shown = nlohmann::json::object();  // orvane-status --json: agents.<name>
    std::string line;       // the screen's line of the agent
    std::string reason;     // orvane-status's reason that names the agent, or empty
    int exit_code = -1;     // orvane-status's exit status
};

inline nlohmann::json read_agent_status(const std::string& path)
{
    nlohmann::json j = nlohmann::json::parse(read_text_file(path), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

// `status_program`: orvane-status; `name`: "auditfwd" or "reporting";
// `path`: its status file; `root`: the test's ORVANE_ROOT, which also
// gives the IPC keys a file of their own, so that no other run's objects
// are seen.
inline AgentHealth agent_health(const std::string& status_program, const std::string& name, const std::string& path,
                                const std::string& root)
{
    AgentHealth h;
    h.file = read_agent_status(path);
    std::ofstream(root + "/ftok", std::ios::app).flush();
    CommandOptions options;
    options.env = {"ORVANE_IPC_FTOK_PATH=" + root + "/ftok"};
    const CommandResult json = run_command({status_program, "--json"}, options);
    const CommandResult text = run_command({status_program}, options);
    h.exit_code = json.exit_code;
    const nlohmann::json all = nlohmann::json::parse(json.output, nullptr, false);
    if (all.is_object()) {
        if (all.contains("agents") && all["agents"].contains(name))
            h.shown = all["agents"][name];
        for (const nlohmann::json& r : all.value("reasons", nlohmann::json::array()))
            if (r.get<std::string>().rfind(name + " ", 0) == 0)
                h.reason = r.get<std::string>();
    }
    const size_t at = text.output.find("\n" + name + ":");
    if (at != std::string::npos)
        h.line = text.output.substr(at + 1, text.output.find('\n', at + 1) - at - 1);
    return h;
}

inline mode_t file_mode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace orvane::test
