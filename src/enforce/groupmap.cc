// The group map readers: map the published file, then answer "which gid has
// this reserved group" and "which groups has this user" from the mapping.
//
// The file comes from outside the system, so every offset and count in it is
// suspect. Each table entry is checked before it is used, in table order, and
// the first bad entry ends the search: the answer is then "not found" (0, or
// null with a zero count) and one "bail" line says why. Offsets and counts
// are added in 64 bits, so no sum wraps around 32 bits into a small value.
// The tables and lists may start at any byte, so every integer is copied
// out of the mapping rather than read in place.
//
// Names are compared with a bounded comparison rather than by requiring the
// file's last byte to be 0 (the dump tool makes that demand of the files it
// prints). A reader that refused such a map would drop every user's groups
// over one stray byte, while the bounded comparison answers correctly for
// every name that is terminated and never looks past the mapping: a stored
// name that runs into the end of the mapping without its 0 byte matches
// nothing.
//
// This file is also compiled straight into groupdump, which links nothing
// else of the system, so it depends on no other project code: diagnostics go
// through debug_printf to standard error (or the stream set for a fuzz run).
#include "orvane/groupmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enforce/groupmap_diag.h"

namespace orvane::groupmap {
namespace {

std::atomic<std::FILE*> g_diagnostics{nullptr};

// A mapping and its size as given by the caller. Offsets handed to read()
// have been checked against size.
struct MapView {
    const unsigned char* base;
    uint64_t size;

    template <typename T>
    T read(uint64_t offset) const
    {
        T value;
        std::memcpy(&value, base + offset, sizeof value);
        return value;
    }
};

unsigned char ascii_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// strcasecmp(name at offset, wanted) == 0 in the C locale, reading no byte at
// or past the end of the mapping.
bool name_matches(const MapView& map, uint64_t offset, const char* wanted)
{
    const unsigned char* stored = map.base + offset;
    const auto* want = reinterpret_cast<const unsigned char*>(wanted);
    for (uint64_t i = 0; offset + i < map.size; ++i) {
        if (ascii_lower(stored[i]) != ascii_lower(want[i]))
            return false;
        if (stored[i] == 0)
            return true;
    }
    return false;  // unterminated before the end of the mapping
}

// Common entry checks of both readers: a usable map is at least the minimum
// size (a null map has no bytes at all).
bool usable(const void* map, uint32_t mapsize)
{
    if (map == nullptr || mapsize < ORVANE_GROUPMAP_MIN_SIZE) {
        debug_printf("map too short, bail\n");
        return false;
    }
    return true;
}

uint32_t* copy_group_list(const MapView& map, const uitem_t& user, const char* username, uint32_t* grouplen)
{
    // One byte at least, so that a user without groups still gets an array.
    const size_t bytes = static_cast<size_t>(user.glen) * sizeof(uint32_t);
    auto* list = static_cast<uint32_t*>(std::malloc(bytes > 0 ? bytes : 1));
    if (list == nullptr)
        return nullptr;
    if (bytes > 0)
        std::memcpy(list, map.base + user.goffs, bytes);
    *grouplen = user.glen;
    debug_printf("New gid list begins for user %s = 0x%x\n", username,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(list)));
    for (uint32_t i = 0; i < user.glen; ++i)
        debug_printf("gid[%d] = %u\t", static_cast<int>(i), list[i]);
    debug_printf("\nEnd of Gid List\n");
    return list;
}

}  // namespace

void set_diagnostics(std::FILE* stream) noexcept { g_diagnostics.store(stream, std::memory_order_relaxed); }

}  // namespace orvane::groupmap

using orvane::groupmap::MapView;

extern "C" void debug_printf(const char* fmt, ...) noexcept
{
    std::FILE* out = orvane::groupmap::g_diagnostics.load(std::memory_order_relaxed);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(out != nullptr ? out : stderr, fmt, args);
    va_end(args);
}

// The size stored is the file's size cut to 32 bits, as the readers take it;
// a file of 4 GiB or more therefore reads as a shorter (or too short) map.
extern "C" void* orvane_mapfile(const char* path, uint32_t* mapsize) noexcept
{
    struct stat st {};
    if (path == nullptr || mapsize == nullptr || stat(path, &st) != 0)
        return nullptr;
    if (st.st_size < static_cast<off_t>(ORVANE_GROUPMAP_MIN_SIZE)) {
        debug_printf("File too short\n");
        return nullptr;
    }
    if (st.st_size % ORVANE_GROUPMAP_SIZE_UNIT != 0) {
        debug_printf("File not aligned\n");
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        debug_printf("Failed to open %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    const int map_errno = errno;
    close(fd);
    if (map == MAP_FAILED) {
        debug_printf("Failed to mmap %s: %s", path, std::strerror(map_errno));
        *mapsize = 0;
        return nullptr;
    }
    *mapsize = static_cast<uint32_t>(st.st_size);
    return map;
}

// A null map is what a failed orvane_mapfile left: nothing to remove.
extern "C" void orvane_unmap(void* map, uint32_t size) noexcept
{
    if (map == nullptr)
        return;
    if (munmap(map, size) != 0)
        debug_printf("unmapping group map %s", std::strerror(errno));
}

extern "C" uint32_t orvane_reserved_gid(const void* map, uint32_t mapsize, const char* groupname) noexcept
{
    if (!orvane::groupmap::usable(map, mapsize))
        return 0;
    const MapView view{static_cast<const unsigned char*>(map), mapsize};
    const auto header = view.read<mapheader_t>(0);
    const uint64_t table_end = uint64_t{header.roffs} + uint64_t{sizeof(ritem_t)} * header.rnum;
    if (header.roffs > view.size || table_end > view.size) {
        debug_printf("reserved group table beyond map, bail\n");
        return 0;
    }
    if (groupname == nullptr)
        return 0;
    for (uint32_t i = 0; i < header.rnum; ++i) {
        const auto item = view.read<ritem_t>(header.roffs + uint64_t{sizeof(ritem_t)} * i);
        if (item.noffs > view.size - 1) {
            debug_printf("reserved group item %u beyond map, bail\n", i);
            return 0;
        }
        if (orvane::groupmap::name_matches(view, item.noffs, groupname))
            return item.gid;
    }
    return 0;
}

// An empty user table answers before the table's position is checked: it
// reads nothing. A table that does not fit is reported like the dump tool
// reports it.
extern "C" uint32_t* orvane_getgrouplist(const void* map, uint32_t mapsize, const char* username,
                                         uint32_t* grouplen) noexcept
{
    if (grouplen == nullptr)
        return nullptr;
    *grouplen = 0;
    if (!orvane::groupmap::usable(map, mapsize))
        return nullptr;
    const MapView view{static_cast<const unsigned char*>(map), mapsize};
    const auto header = view.read<mapheader_t>(0);
    if (header.unum == 0)
        return nullptr;
    const uint64_t table_end = uint64_t{header.uoffs} + uint64_t{sizeof(uitem_t)} * header.unum;
    if (header.uoffs > view.size || table_end > view.size) {
        debug_printf("user table beyond map, bail\n");
        return nullptr;
    }
    if (username == nullptr)
        return nullptr;
    const uint64_t last = view.size - 1;
    for (uint32_t i = 0; i < header.unum; ++i) {
        const auto user = view.read<uitem_t>(header.uoffs + uint64_t{sizeof(uitem_t)} * i);
        if (user.noffs > last || uint64_t{user.noffs} + user.nlen > last) {
            debug_printf("user item %u name beyond map, bail\n", i);
            return nullptr;
        }
        if (uint64_t{user.goffs} + uint64_t{sizeof(uint32_t)} * user.glen > last) {
            debug_printf("group item %u name beyond map, bail\n", i);
            return nullptr;
        }
        if (orvane::groupmap::name_matches(view, user.noffs, username))
            return orvane::groupmap::copy_group_list(view, user, username, grouplen);
    }
    return nullptr;
}
