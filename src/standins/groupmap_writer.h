// The group map as the cloud side publishes it, for the tests and the
// sandbox, which play that side: the system itself only reads group maps.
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
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::standin {

struct GroupMapSpec {
    std::vector<std::pair<std::string, uint32_t>> reserved;            // name, gid
    std::vector<std::pair<std::string, std::vector<uint32_t>>> users;  // name, group ids
};

// A well-formed group map: header, reserved table, user table, names, group
// lists, padded with zeros to a multiple of 4096 bytes and at least 8192,
// last byte 0.
std::vector<unsigned char> build_groupmap(const GroupMapSpec& contents);
// Writes build_groupmap(contents) to `path`; throws when the file cannot be written.
void write_groupmap(const std::string& path, const GroupMapSpec& contents);

}  // namespace orvane::standin
