/*
 * Runs an smbtorture suite against one share and reduces its output to a map from subtest to
 * outcome, so that two runs can be compared by name. A preloaded library moves the suite's file
 * names into a working folder, as "a.txt" to "Shared\torture\a.txt".
 */
#include "torture_suite.h"

#include <sstream>

#include "process.h"

namespace orvane::test {

const std::vector<std::pair<std::string, std::string>> kMacShareFruit = {{"fruit:resource", "stream"}};
const std::pair<std::string, std::string> kFruitCopyfile = {"fruit:copyfile", "yes"};

SuiteRun run_torture_suite(const SmbSandbox& smb, const std::string& share, const std::string& user,
                           const std::string& suite)
{
    CommandOptions opts;
    opts.cwd = smb.client_dir();
    opts.env = {std::string("LD_PRELOAD=") + ORVANE_TORTURE_SHIM,
                std::string("ORVANE_TORTURE_DIR=Shared\\") + kTortureFolder};
    opts.timeout = std::chrono::seconds(1800);
    // The empty configuration keeps the host's smb.conf from influencing the client. The exit code
    // is not passed on; a run that reports nothing leaves the outcomes empty.
    const CommandResult r =
        run_command({"smbtorture", "//127.0.0.1/" + share, "--configfile=/dev/null", "--basedir=" + smb.client_dir(),
                     "-p", std::to_string(smb.port()), "-U", user + "%" + SmbSandbox::password(), "--format=subunit",
                     suite},
                    opts);
    SuiteRun run;
    run.output = r.output;
    // Subunit lines: "success: <name>", "failure: <name> [", ...
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        for (const char* word : {"success", "failure", "error", "skip", "xfail"}) {
            const std::string prefix = std::string(word) + ": ";
            // Matches only at the start of the line, so the word inside other text is not counted.
            if (line.rfind(prefix, 0) != 0)
                continue;
            std::string name = line.substr(prefix.size());
            const size_t bracket = name.find(" [");
            if (bracket != std::string::npos)
                name.resize(bracket);
            // A name reported twice keeps its last outcome.
            run.outcomes[name] = word;
        }
    }
    return run;
}

std::vector<std::string> lost_subtests(const SuiteRun& reference, const SuiteRun& compared)
{
    std::vector<std::string> lost;
    for (const auto& [name, outcome] : reference.outcomes) {
        const auto it = compared.outcomes.find(name);
        // A subtest missing from the compared run counts as lost, just like one that failed or was
        // skipped.
        if (outcome == "success" && (it == compared.outcomes.end() || it->second != "success"))
            lost.push_back(name);
    }
    return lost;
}

}  // namespace orvane::test
