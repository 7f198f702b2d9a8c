// The ctdb tool is CTDB's own client: the appliance links no part of CTDB
// and speaks no protocol of its own between nodes. Each call is one run of
// the tool, found on PATH, with a time limit.
#include "cluster/ctdb.h"

#include <sstream>

#include "common/run_command.h"

namespace orvane::cluster {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

Result<std::string> run_ctdb(const std::vector<std::string>& args, const std::string& input = "")
{
    std::vector<std::string> argv{"ctdb"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r;
    try {
        r = run_command(argv, input, "", kLimit);
    } catch (const std::exception& e) {
        return Error{std::string("cannot run ctdb: ") + e.what()};
    }
    if (!r.ok()) {
        std::string said = r.output;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
            said.pop_back();
        return Error{"ctdb " + args.front() + " failed" + (said.empty() ? "" : ": " + said)};
    }
    return r.output;
}

}  // namespace

Result<std::vector<Node>> parse_status(const std::string& text)
{
    // |Node|IP|Disconnected|Unknown|Banned|Disabled|Unhealthy|Stopped|Inactive|PartiallyOnline|ThisNode|
    std::vector<Node> out;
    std::istringstream in(text);
    bool header = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() != '|')
            continue;
        std::vector<std::string> fields;
        for (size_t at = 1, bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
            fields.push_back(line.substr(at, bar - at));
        if (fields.size() < 11)
            return Error{"unexpected line from ctdb status: " + line};
        if (fields[0] == "Node") {
            header = true;
            continue;
        }
        Node n;
        try {
            n.pnn = static_cast<unsigned>(std::stoul(fields[0]));
        } catch (const std::exception&) {
            return Error{"unexpected node number from ctdb status: " + fields[0]};
        }
        n.address = fields[1];
        const auto set = [&](size_t i) { return fields[i] == "1"; };
        n.connected = !set(2) && !set(3);
        n.healthy = n.connected && !set(4) && !set(5) && !set(6) && !set(7) && !set(8);
        n.this_node = fields[10] == "Y";
        out.push_back(std::move(n));
    }
    if (!header)
        return Error{"ctdb status printed no node table"};
    return out;
}

Result<std::vector<Node>> nodes()
{
    auto text = run_ctdb({"-X", "status"});
    // A node table also comes with a failure status when some node is not
    // healthy; only a missing table is a failure here.
    if (!text) {
        const std::string& said = text.error().text;
        const size_t table = said.find("|Node|");
        if (table == std::string::npos)
            return text.error();
        return parse_status(said.substr(table));
    }
    return parse_status(*text);
}

cloud::Status attach(const std::string& db)
{
    auto r = run_ctdb({"attach", db, "persistent"});
    if (!r)
        return r.error();
    return cloud::done();
}

Result<std::string> fetch(const std::string& db, const std::string& key)
{
    auto r = run_ctdb({"pfetch", db, key});
    if (!r)
        return r.error();
    std::string value = *r;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

bool storable(const std::string& text)
{
    if (text.empty())
        return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c > 0x7e || c == '"')
            return false;
    // The tool reads a text that starts with 0x as hexadecimal bytes.
    return text.rfind("0x", 0) != 0;
}

cloud::Status store(const std::string& db, const std::vector<std::pair<std::string, std::string>>& records)
{
    std::string input;
    for (const auto& [key, value] : records) {
        if (!storable(key) || !storable(value))
            return Error{"cannot store \"" + key + "\" in " + db + ": only printable ASCII without double quotes"};
        input += "\"" + key + "\" \"" + value + "\"\n";
    }
    auto r = run_ctdb({"ptrans", db}, input);
    if (!r)
        return r.error();
    return cloud::done();
}

}  // namespace orvane::cluster
