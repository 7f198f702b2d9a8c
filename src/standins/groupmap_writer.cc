/*
 * Builds a group map in memory and writes it to a file. The work goes in two passes: the first
 * walks the entries and assigns each name and group list its offset, which fixes the total size;
 * the second fills a zeroed buffer at those offsets. Both passes must visit entries in the same
 * order, since the offsets are looked up by index. Nothing is sorted, deduplicated or checked for
 * meaning, so tests get exactly the entries they pass.
 */
#include "standins/groupmap_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "orvane/groupmap.h"

namespace orvane::standin {
namespace {

template <typename T>
void put(std::vector<unsigned char>& bytes, size_t offset, const T& value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

uint32_t u32(size_t n)
{
    // Table fields are 32 bits wide, so a larger offset or count throws instead of wrapping.
    if (n > UINT32_MAX)
        throw std::length_error("group map too large");
    return static_cast<uint32_t>(n);
}

}  // namespace

std::vector<unsigned char> build_groupmap(const GroupMapSpec& contents)
{
    const size_t roffs = sizeof(mapheader_t);
    const size_t uoffs = roffs + sizeof(ritem_t) * contents.reserved.size();
    size_t end = uoffs + sizeof(uitem_t) * contents.users.size();

    std::vector<size_t> reserved_names, user_names, group_lists;
    for (const auto& [name, gid] : contents.reserved) {
        reserved_names.push_back(end);
        end += name.size() + 1;
    }
    for (const auto& [name, groups] : contents.users) {
        user_names.push_back(end);
        end += name.size() + 1;
    }
    for (const auto& [name, groups] : contents.users) {
        group_lists.push_back(end);
        end += sizeof(uint32_t) * groups.size();
    }

    // Room for one more byte, so that the last byte is always padding.
    const size_t unit = ORVANE_GROUPMAP_SIZE_UNIT;
    // Rounds up with a unit of 4096: an end of 8191 gives 8192, but 8192 gives 12288, since the
    // padding byte no longer fits.
    size_t size = (end + 1 + unit - 1) / unit * unit;
    if (size < ORVANE_GROUPMAP_MIN_SIZE)
        size = ORVANE_GROUPMAP_MIN_SIZE;
    // The zero fill also supplies each name's 0 byte; the copies below write only the name itself.
    std::vector<unsigned char> bytes(size, 0);

    put(bytes, 0, mapheader_t{u32(roffs), u32(contents.reserved.size()), u32(uoffs), u32(contents.users.size())});
    for (size_t i = 0; i < contents.reserved.size(); ++i) {
        const auto& [name, gid] = contents.reserved[i];
        put(bytes, roffs + sizeof(ritem_t) * i, ritem_t{u32(reserved_names[i]), gid});
        std::memcpy(bytes.data() + reserved_names[i], name.data(), name.size());
    }
    for (size_t i = 0; i < contents.users.size(); ++i) {
        const auto& [name, groups] = contents.users[i];
        put(bytes, uoffs + sizeof(uitem_t) * i,
            uitem_t{u32(user_names[i]), u32(name.size()), u32(group_lists[i]), u32(groups.size())});
        std::memcpy(bytes.data() + user_names[i], name.data(), name.size());
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!groups.empty())
            std::memcpy(bytes.data() + group_lists[i], groups.data(), sizeof(uint32_t) * groups.size());
    }
    return bytes;
}

void write_groupmap(const std::string& path, const GroupMapSpec& contents)
{
    const std::vector<unsigned char> bytes = build_groupmap(contents);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close(), so a failed open, write or final flush all end up here.
    if (!out)
        throw std::runtime_error("cannot write group map " + path);
}

}  // namespace orvane::standin
