/*
 * Turns a node's INI file into checked Settings, and the database's map record into a ClusterMap.
 * Reading stops at the first value that breaks a rule, so a caller that gets Settings holds an
 * absolute map folder and a database name ending in .tdb. map_record and parse_map_record are the
 * two directions of one text form and must change together. fetch_cluster_map attaches the
 * database before it fetches, then leaves the judging of the text to parse_map_record.
 */
#include "cluster/settings.h"

#include <iniparser/iniparser.h>
#include <sys/stat.h>

#include "cluster/ctdb.h"
#include "common/fixed_paths.h"

namespace orvane::cluster {

cloud::Result<Settings> read_settings() { return read_settings(paths::fixed(paths::Fixed::cluster_conf)); }

cloud::Result<Settings> read_settings(const std::string& path)
{
    // Asked before parsing, so that a missing file gets a message of its own.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return cloud::Error{path + " does not exist: this node is not set up as a node of a cluster"};
    dictionary* ini = iniparser_load(path.c_str());
    if (ini == nullptr)
        return cloud::Error{"cannot read " + path};
    Settings s;
    // Both pointers lead into the dictionary, so their text is copied into `s` before
    // iniparser_freedict releases it.
    const char* folder = iniparser_getstring(ini, "CLUSTER:map folder", nullptr);
    const char* db = iniparser_getstring(ini, "CLUSTER:database", nullptr);
    if (folder != nullptr)
        s.map_folder = folder;
    if (db != nullptr && *db != '\0')
        s.database = db;
    iniparser_freedict(ini);
    if (s.map_folder.empty())
        return cloud::Error{path + " names no \"CLUSTER:map folder\""};
    // Both go into the cluster's database and into commands run on the
    // other nodes: plain text only.
    if (s.map_folder.front() != '/' || !storable(s.map_folder) || s.map_folder.find('\'') != std::string::npos)
        return cloud::Error{"\"CLUSTER:map folder\" of " + path +
                            " must be an absolute path of printable ASCII without quotes, not \"" + s.map_folder +
                            "\""};
    // "/cluster/maps//" becomes "/cluster/maps", so pair_folder gives "/cluster/maps/43"; a lone
    // "/" stays.
    while (s.map_folder.size() > 1 && s.map_folder.back() == '/')
        s.map_folder.pop_back();
    // The length test comes before compare, so size() - 4 cannot wrap, and it asks for at least
    // one character before ".tdb".
    if (!storable(s.database) || s.database.find('/') != std::string::npos || s.database.size() < 5 ||
        s.database.compare(s.database.size() - 4, 4, ".tdb") != 0)
        return cloud::Error{"\"CLUSTER:database\" of " + path + " must be a name ending in .tdb, not \"" + s.database +
                            "\""};
    return s;
}

std::string map_record(const ClusterMap& map) { return std::to_string(map.generation) + " " + map.name; }

cloud::Result<std::optional<ClusterMap>> parse_map_record(const std::string& record)
{
    if (record.empty())
        return std::optional<ClusterMap>{};
    const size_t space = record.find(' ');
    ClusterMap map;
    const std::string digits = record.substr(0, space);
    // Ten digits at most keep std::stoull from throwing; "4294967296" has ten but exceeds
    // UINT32_MAX and is refused. Only the first space separates, so "43 a b" gives generation 43
    // and name "a b".
    if (space == std::string::npos || space + 1 == record.size() || digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoull(digits) > UINT32_MAX)
        return cloud::Error{"the cluster's map record does not read: \"" + record + "\""};
    map.generation = static_cast<uint32_t>(std::stoull(digits));
    map.name = record.substr(space + 1);
    return std::optional<ClusterMap>{map};
}

cloud::Result<std::optional<ClusterMap>> fetch_cluster_map(const Settings& s)
{
    if (auto attached = attach(s.database); !attached)
        return attached.error();
    const auto record = fetch(s.database, kMapKey);
    if (!record)
        return record.error();
    return parse_map_record(*record);
}

}  // namespace orvane::cluster
