/*
 * Turns the sandbox's text samples into a Samples value, and pulls folder paths and the map name
 * out of a permission pair. Samples::read goes through read_lines, which strips comments and
 * splits words, and throws at the first users line that does not fit. user() and role() then
 * search what was loaded, while a PermissionPair holds just two paths and parses its JSON file
 * again on each call.
 */
#include "sandbox/samples.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "orvane/groupmap.h"

namespace orvane::sandbox {
namespace {

// The words of every line that is not a comment, with the line's number.
struct Line {
    int number;
    std::vector<std::string> words;
};

std::vector<Line> read_lines(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<Line> lines;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        // Counted before blank and comment lines are dropped, so that an error names the line as
        // an editor shows it.
        ++number;
        // A # ends the line wherever it stands, even inside a word: x#y is read as x.
        if (const size_t hash = text.find('#'); hash != std::string::npos)
            text.erase(hash);
        std::istringstream words(text);
        Line line{number, {}};
        for (std::string w; words >> w;)
            line.words.push_back(w);
        if (!line.words.empty())
            lines.push_back(std::move(line));
    }
    return lines;
}

[[noreturn]] void bad_line(const std::string& path, const Line& line, const std::string& what)
{
    throw std::runtime_error(path + ":" + std::to_string(line.number) + ": " + what);
}

uint32_t number(const std::string& path, const Line& line, const std::string& text)
{
    size_t end = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &end);
    } catch (const std::exception&) {
        // Words from read_lines are not empty, so an end of 0 differs from the text's size, and a
        // failed parse is reported like trailing characters: for "12x" end is 2 and the size 3.
        end = 0;
    }
    if (end != text.size() || value > UINT32_MAX)
        bad_line(path, line, "'" + text + "' is not an id");
    return static_cast<uint32_t>(value);
}

nlohmann::json read_json(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    try {
        return nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

// A child array: [{"NUMCHILDREN": n}, folder...].
void collect_folders(const nlohmann::json& children, const std::string& parent, std::vector<std::string>& out)
{
    for (const nlohmann::json& child : children) {
        if (!child.contains("DIR"))
            continue;
        // The top level has an empty parent, so its names get no leading slash: "Shared" first,
        // then "Shared/Sales" one level down.
        const std::string path = parent.empty() ? child["DIR"].get<std::string>() : parent + "/" + child["DIR"].get<std::string>();
        out.push_back(path);
        collect_folders(child.value("CHILDREN", nlohmann::json::array()), path, out);
    }
}

}  // namespace

Samples Samples::read(const std::string& dir)
{
    Samples s;
    s.dir = dir;

    const std::string users = dir + "/users.txt";
    for (const Line& line : read_lines(users)) {
        if (line.words.size() != 3)
            bad_line(users, line, "expected: name uid password");
        s.users.push_back({line.words[0], number(users, line, line.words[1]), line.words[2]});
    }

    s.group_map = enforce::read_groupmap_description(s.group_map_description());

    for (const Line& line : read_lines(dir + "/fixed-folders.txt"))
        s.fixed_folders.push_back(line.words[0]);
    return s;
}

const SampleUser& Samples::user(const std::string& name) const
{
    for (const SampleUser& u : users)
        if (u.name == name)
            return u;
    throw std::runtime_error("no sample user " + name + " in " + dir + "/users.txt");
}

std::string Samples::role(const std::string& name) const
{
    // A gid of 0 means that the map reserves no such group. member below turns 0 down, so a
    // missing group does not match a user listed with gid 0.
    auto reserved = [&](const char* group) -> uint32_t {
        for (const auto& [n, gid] : group_map.reserved)
            if (n == group)
                return gid;
        return 0;
    };
    for (const auto& [user, gids] : group_map.users) {
        if (user != name)
            continue;
        auto member = [&](uint32_t gid) { return gid != 0 && std::find(gids.begin(), gids.end(), gid) != gids.end(); };
        // Tested first, so a user in both groups counts as administrator. A user in neither, or
        // absent from the map, ends up as a standard user.
        if (member(reserved(ORVANE_ADMINS_GROUP)))
            return "administrator";
        if (member(reserved(ORVANE_POWERUSERS_GROUP)))
            return "power user";
    }
    return "standard user";
}

std::string PermissionPair::map_name() const { return read_json(size_file).value("MAPNAME", ""); }

std::vector<std::string> PermissionPair::folders() const
{
    // [{"NUMCHILDREN": 1}, root]: the root's children are the share's top.
    std::vector<std::string> out;
    for (const nlohmann::json& top : read_json(data_file))
        if (top.contains("DIR"))
            collect_folders(top.value("CHILDREN", nlohmann::json::array()), "", out);
    return out;
}

}  // namespace orvane::sandbox
