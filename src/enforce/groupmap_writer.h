// Writing group maps: what orvane-groupmap makes from an operator's
// description, and what the tests and the sandbox build their maps with.
// Samba's workers only read group maps; this is the one writer.
//
// The layout is fixed so that tests can patch a built map to break it:
//
//   0                      mapheader (roffs, rnum, uoffs, unum)
//   16                     reserved table: one ritem per reserved entry
//   16 + 8 x R             user table: one uitem per user (R reserved entries)
//   after the user table   names, each with its 0 byte: reserved names in
//                          order, then user names in order
//   after the names        group lists, users in order (not 4-byte aligned
//                          unless the names happen to make them so)
//
// then zeros up to a multiple of 4096 bytes, at least 8192, always with at
// least one zero byte at the end. Every offset in the tables is absolute;
// nlen is the name's length without its 0 byte.
//
// The description is text, one entry a line, "#" starting a comment:
//
//   reserved <group name> <gid>     orvane-admins, orvane-powerusers
//   <user> [<gid>...]               a user's groups
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::enforce {

struct GroupMapSpec {
    std::vector<std::pair<std::string, uint32_t>> reserved;            // name, gid
    std::vector<std::pair<std::string, std::vector<uint32_t>>> users;  // name, group ids
};

// A well-formed group map: header, reserved table, user table, names, group
// lists, padded with zeros to a multiple of 4096 bytes and at least 8192,
// last byte 0.
std::vector<unsigned char> build_groupmap(const GroupMapSpec& contents);
// Writes build_groupmap(contents) to `path` in place; throws when the file
// cannot be written. Tests use it to patch maps; operators get
// replace_groupmap.
void write_groupmap(const std::string& path, const GroupMapSpec& contents);
// Writes `bytes` beside `path` and renames the file into place, so that a
// worker reads the old map or the new one, never half of one. Throws
// std::system_error when it cannot.
void replace_groupmap(const std::string& path, const std::vector<unsigned char>& bytes);

// Reads a description; throws std::runtime_error "<path>:<line>: <reason>"
// at the first line that is not one (a bad id, a name given twice, in any
// case, as the workers compare names without case).
GroupMapSpec read_groupmap_description(const std::string& path);

// What the workers' own reader gets from `bytes` that differs from
// `contents`: one line per user or reserved group; empty when they agree.
std::vector<std::string> check_groupmap(const std::vector<unsigned char>& bytes, const GroupMapSpec& contents);

}  // namespace orvane::enforce
