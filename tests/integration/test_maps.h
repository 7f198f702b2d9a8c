// Permission file pairs the daemon tests load: small maps that carry their
// generation, and a large one whose load takes a noticeable time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "map_load.h"

namespace orvane::test {

// A small share named after `n`: the map name "map<n>" and a user 10000 + n
// on Shared. Its size file announces `generation`.
inline std::pair<std::string, std::string> share_pair(int n, uint32_t generation = 7)
{
    const std::string data = R"([{"NUMCHILDREN": 1}, {"DIR": "/", "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {}}, {"GROUPS": {"100": 1}}], "CHILDREN": [{"NUMCHILDREN": 2}, {"DIR": "Shared", "ACL": [{"NUMUSERS": 1}, {"NUMGROUPS": 0}, {"USERS": {")" +
                             std::to_string(10000 + n) +
                             R"(": 7}}, {"GROUPS": {}}], "CHILDREN": [{"NUMCHILDREN": 1}, {"DIR": "Docs", "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {}}, {"GROUPS": {}}], "CHILDREN": [{"NUMCHILDREN": 0}]}]}, {"DIR": "Private", "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {}}, {"GROUPS": {}}], "CHILDREN": [{"NUMCHILDREN": 0}]}]}])";
    return {size_json(4, 2, 2 + 7 + 5 + 8, "map" + std::to_string(n), generation), data};
}

// A share with one folder holding `folders` subfolders: a load that takes a
// noticeable time.
inline std::pair<std::string, std::string> big_pair(int folders, const std::string& name)
{
    std::string data = R"([{"NUMCHILDREN": 1}, {"DIR": "/", "ACL": [{"NUMUSERS": 0}, {"NUMGROUPS": 0}, {"USERS": {"1": 1}}, {"GROUPS": {}}], "CHILDREN": [{"NUMCHILDREN": )" +
                       std::to_string(folders) + "}";
    data.reserve(data.size() + static_cast<size_t>(folders) * 140);
    uint32_t names = 2;
    for (int i = 0; i < folders; ++i) {
        const std::string n = "folder-" + std::to_string(i);
        names += static_cast<uint32_t>(n.size()) + 1;
        data += R"(, {"DIR": ")" + n +
                R"(", "ACL": [{"NUMUSERS": 1}, {"NUMGROUPS": 0}, {"USERS": {"5": 7}}, {"GROUPS": {}}], "CHILDREN": [{"NUMCHILDREN": 0}]})";
    }
    data += "]}]";
    return {size_json(static_cast<uint32_t>(folders) + 1, static_cast<uint32_t>(folders) + 1, names, name), data};
}

}  // namespace orvane::test
