// The group map readers on maps built by the test builder, and on copies
// patched to break one field at a time. The readers get buffers of exactly
// the map's size, so AddressSanitizer reports any read past the mapping.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "groupmap_builder.h"
#include "map_load.h"
#include "orvane/groupmap.h"

using namespace orvane::test;
using Bytes = std::vector<unsigned char>;

namespace {

// Two pages of 4096 bytes, the smallest size that the readers accept. SizeRules asserts that the
// built sample has exactly this size, on which the offsets near the end depend.
constexpr uint32_t kSize = 8192;
const std::string kUni = "\xc3\x9cn\xc3\xaf";      // Ünï
const std::string kUniCase = "\xc3\xbcn\xc3\xaf";  // ünï: differs only in a non-ASCII letter's case

// Three reserved entries and four users; every table offset below follows
// the builder's fixed layout.
GroupMapSpec sample()
{
    // bob has no groups, which separates an empty list from an unknown user, and the third user
    // has a name outside ASCII.
    return {{{ORVANE_ADMINS_GROUP, 500}, {ORVANE_POWERUSERS_GROUP, 501}, {"staff", 502}},
            {{"Alice", {500, 1000}}, {"bob", {}}, {kUni, {7}}, {"carol", {42}}}};
}

// The header takes 16 bytes, as four 32-bit words: offset and count of the reserved table, then
// offset and count of the user table. A reserved entry is 8 bytes and starts with its name offset,
// so entry 1 is at 24.
constexpr size_t reserved_item(size_t i) { return 16 + 8 * i; }
// Holds only for a map with three reserved entries, like the sample: the user table starts at 16 +
// 24 = 40, and user 3 is at 40 + 48 = 88.
constexpr size_t user_item(size_t i) { return 16 + 8 * 3 + 16 * i; }
// Byte positions of the four 32-bit words within a 16-byte user entry, to be added to user_item.
enum UserField { noffs = 0, nlen = 4, goffs = 8, glen = 12 };

// Copies bytes instead of storing through a uint32_t pointer, because some tests write to odd
// offsets such as kSize - 5. The offset is not checked against the buffer.
void put32(Bytes& map, size_t offset, uint32_t value) { std::memcpy(map.data() + offset, &value, 4); }
void put_text(Bytes& map, size_t offset, const std::string& text)
{
    // No terminator is written. The test for unterminated names depends on that.
    std::memcpy(map.data() + offset, text.data(), text.size());
}

struct Groups {
    std::optional<std::vector<uint32_t>> ids;  // nullopt: null answer
    // The trace prints the array's address with 32 bits, so this is the part needed to rebuild the
    // expected text.
    uint32_t address = 0;                      // low 32 bits of the returned array
    std::string err;
};

Groups groups_of(const Bytes& map, const char* user, uint32_t mapsize)
{
    // The trace goes to stderr, and googletest allows one stderr capture at a time, so callers
    // must not have one open around this helper.
    testing::internal::CaptureStderr();
    // Starts at a value that no map here yields, so a null answer that left the count untouched
    // would show up in the check for 0.
    uint32_t count = 77;
    uint32_t* list = orvane_getgrouplist(map.data(), mapsize, user, &count);
    Groups g;
    g.err = testing::internal::GetCapturedStderr();
    if (list == nullptr) {
        EXPECT_EQ(count, 0u) << user;
        return g;
    }
    // The ids and the address are taken before the array is freed. The caller of
    // orvane_getgrouplist owns the array, even when it is empty.
    g.ids.emplace(list, list + count);
    g.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list));
    std::free(list);
    return g;
}
Groups groups_of(const Bytes& map, const char* user) { return groups_of(map, user, static_cast<uint32_t>(map.size())); }

std::pair<uint32_t, std::string> reserved_gid(const Bytes& map, const char* name)
{
    testing::internal::CaptureStderr();
    const uint32_t gid = orvane_reserved_gid(map.data(), static_cast<uint32_t>(map.size()), name);
    return {gid, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(GroupMapFile, SizeRules)
{
    ScratchRoot root;
    const Bytes built = build_groupmap(sample());
    ASSERT_EQ(built.size(), kSize);
    // A file must be longer than one page and a multiple of the page size: 4096 is too short, 8193
    // is not aligned, 8192 and 12288 map. The zero-filled cases show that mapping does not judge
    // the content.
    struct Case {
        const char* what;
        Bytes content;
        std::string err;  // empty: the file maps
    } cases[] = {
        {"one page", Bytes(4096, 0), "File too short\n"},
        {"one byte over two pages", Bytes(8193, 0), "File not aligned\n"},
        {"empty header", Bytes(8192, 0), ""},
        {"three pages", Bytes(12288, 0), ""},
        {"built map", built, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = root.at("groupmap");
        // Truncating matters because every case reuses the path: the 8192-byte built map follows a
        // file of 12288 bytes.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.content.data()), static_cast<std::streamsize>(c.content.size()));
        // On failure orvane_mapfile must leave this value alone, unlike orvane_getgrouplist, which
        // sets its count to 0.
        uint32_t size = 77;
        testing::internal::CaptureStderr();
        void* map = orvane_mapfile(path.c_str(), &size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(size, 77u);
            continue;
        }
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(size, c.content.size());
        EXPECT_EQ(std::memcmp(map, c.content.data(), size), 0);
        orvane_unmap(map, size);
    }
}

TEST(GroupMapFile, MissingFileAnswersNullSilently)
{
    ScratchRoot root;
    uint32_t size = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvane_mapfile(root.at("absent").c_str(), &size), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(size, 77u);
}

TEST(GroupMapFile, UnmapFailureIsReported)
{
    ScratchRoot root;
    write_groupmap(root.at("groupmap"), sample());
    uint32_t size = 0;
    void* map = orvane_mapfile(root.at("groupmap").c_str(), &size);
    ASSERT_NE(map, nullptr);
    testing::internal::CaptureStderr();
    orvane_unmap(static_cast<char*>(map) + 1, size);  // not page-aligned: EINVAL
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("unmapping group map ") + std::strerror(EINVAL));
    // The failed call left the mapping in place, so it still has to be released through its real
    // address.
    orvane_unmap(map, size);
}

TEST(GroupMapReaders, EmptyHeaderHasNoGroupsAndNoUsers)
{
    // With all words zero both tables have no entries, so the lookups end without a match and
    // without a message.
    const Bytes map(kSize, 0);
    // A gid of 0 is how orvane_reserved_gid says that the name was not found.
    EXPECT_EQ(reserved_gid(map, ORVANE_ADMINS_GROUP), std::make_pair(0u, std::string()));
    const Groups g = groups_of(map, "alice");
    EXPECT_FALSE(g.ids);
    EXPECT_EQ(g.err, "");
}

TEST(GroupMapReaders, UnusableMapsAnswerNotFound)
{
    const Bytes map = build_groupmap(sample());
    struct Case {
        const void* data;
        // Even one byte less than two pages makes the map unusable, and a null map is turned away
        // although its size is right.
        uint32_t size;
    } cases[] = {{map.data(), 4096}, {map.data(), kSize - 1}, {map.data(), 0}, {nullptr, kSize}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        testing::internal::CaptureStderr();
        EXPECT_EQ(orvane_reserved_gid(c.data, c.size, ORVANE_ADMINS_GROUP), 0u);
        uint32_t count = 77;
        EXPECT_EQ(orvane_getgrouplist(c.data, c.size, "Alice", &count), nullptr);
        EXPECT_EQ(count, 0u);
        // Each of the two lookups writes the message once, hence two lines.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "map too short, bail\nmap too short, bail\n");
    }
}

TEST(GroupMapReaders, ReservedGidByNameIgnoringAsciiCase)
{
    const Bytes map = build_groupmap(sample());
    const std::pair<const char*, uint32_t> cases[] = {
        {ORVANE_ADMINS_GROUP, 500},
        {ORVANE_POWERUSERS_GROUP, 501},
        {"ORVANE-Admins", 500},
        {"staff", 502},
        {"orvane-admin", 0},    // a prefix of a stored name
        {"orvane-adminsx", 0},  // a stored name is a prefix of it
        {"", 0},
    };
    for (const auto& [name, gid] : cases)
        EXPECT_EQ(reserved_gid(map, name), std::make_pair(gid, std::string())) << name;

    const Bytes without_admins = build_groupmap({{{ORVANE_POWERUSERS_GROUP, 501}}, {}});
    EXPECT_EQ(reserved_gid(without_admins, ORVANE_ADMINS_GROUP).first, 0u);
    // Names that differ only in ASCII case count as the same name, and the first entry wins.
    const Bytes twice = build_groupmap({{{"orvane-admins", 500}, {"ORVANE-ADMINS", 600}}, {}});
    EXPECT_EQ(reserved_gid(twice, ORVANE_ADMINS_GROUP).first, 500u);
}

TEST(GroupMapReaders, GroupListByNameIgnoringAsciiCase)
{
    const Bytes map = build_groupmap(sample());
    struct Case {
        std::string name;
        // nullopt stands for an unknown user. "Alic" and "Alice " show that the whole name must
        // match, and kUniCase shows that letters outside ASCII are compared exactly.
        std::optional<std::vector<uint32_t>> ids;
    } cases[] = {
        {"Alice", std::vector<uint32_t>{500, 1000}},
        {"alice", std::vector<uint32_t>{500, 1000}},
        {"ALICE", std::vector<uint32_t>{500, 1000}},
        {"Alic", std::nullopt},
        {"Alice ", std::nullopt},
        {kUni, std::vector<uint32_t>{7}},
        {kUniCase, std::nullopt},
        {"carol", std::vector<uint32_t>{42}},
        {"dave", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(groups_of(map, c.name.c_str()).ids, c.ids) << c.name;

    // Duplicates are not merged: the answer is the list of the first matching entry alone.
    const Bytes twice = build_groupmap({{}, {{"alice", {1}}, {"Alice", {2}}}});
    EXPECT_EQ(groups_of(twice, "ALICE").ids, std::vector<uint32_t>{1});
}

TEST(GroupMapReaders, TraceOfAFoundList)
{
    const Bytes map = build_groupmap(sample());
    // The address differs from run to run, so the expected text is built from the pointer that was
    // returned. Eight hexadecimal digits and a terminator fit easily.
    char address[16];

    const Groups alice = groups_of(map, "alice");
    std::snprintf(address, sizeof address, "%x", alice.address);
    EXPECT_EQ(alice.err, std::string("New gid list begins for user alice = 0x") + address +
                             "\ngid[0] = 500\tgid[1] = 1000\t\nEnd of Gid List\n");

    // No groups: an empty array, not a null answer, and the same trace.
    const Groups bob = groups_of(map, "bob");
    ASSERT_TRUE(bob.ids);
    EXPECT_TRUE(bob.ids->empty());
    std::snprintf(address, sizeof address, "%x", bob.address);
    // The first newline ends the heading, the second ends the line of gids, which is empty here.
    EXPECT_EQ(bob.err, std::string("New gid list begins for user bob = 0x") + address + "\n\nEnd of Gid List\n");
}

// One field broken at a time. The wanted entries ("staff", "carol") come
// last, so a bad entry ahead of them must end the search.
TEST(GroupMapReaders, ReservedTableBounds)
{
    struct Case {
        const char* what;
        // Changes a fresh copy of the sample. The table's 24 bytes may end exactly at 8192, from
        // offset 8168, but not at 8193. With 0x20000000 entries the byte count is 8 * 0x20000000 =
        // 2^32, which is 0 in 32 bits, so the check has to be done in wider arithmetic.
        std::function<void(Bytes&)> patch;
        uint32_t gid;
        std::string err;
    } cases[] = {
        {"roffs past the end", [](Bytes& m) { put32(m, 0, kSize + 1); }, 0, "reserved group table beyond map, bail\n"},
        {"table ends one byte past the end", [](Bytes& m) { put32(m, 0, kSize - 3 * 8 + 1); }, 0,
         "reserved group table beyond map, bail\n"},
        {"8 x rnum wraps 32 bits", [](Bytes& m) { put32(m, 4, 0x20000000); }, 0,
         "reserved group table beyond map, bail\n"},
        {"table ends at the last byte",
         [](Bytes& m) {
             // Name offsets count from the start of the map, so the entries stay valid when the
             // table is moved. Only the header's table offset has to follow.
             std::memcpy(m.data() + kSize - 24, m.data() + reserved_item(0), 24);
             put32(m, 0, kSize - 24);
         },
         502, ""},
        {"rnum 0", [](Bytes& m) { put32(m, 4, 0); }, 0, ""},
        {"name offset past the end", [](Bytes& m) { put32(m, reserved_item(1), kSize); }, 0,
         "reserved group item 1 beyond map, bail\n"},
        {"name offset 0xffffffff", [](Bytes& m) { put32(m, reserved_item(0), 0xffffffff); }, 0,
         "reserved group item 0 beyond map, bail\n"},
        {"empty name at the last byte", [](Bytes& m) { put32(m, reserved_item(1), kSize - 1); }, 502, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes map = build_groupmap(sample());
        c.patch(map);
        EXPECT_EQ(reserved_gid(map, "staff"), std::make_pair(c.gid, c.err));
    }
}

TEST(GroupMapReaders, UserTableBounds)
{
    const std::vector<uint32_t> carol{42};
    struct Case {
        const char* what;
        // The user table may end at the last byte, but names and group lists must end before it.
        // For a name, 8188 + 4 = 8192 is refused. For a list of one gid, offset 8188 is refused
        // and 8187 passes, as 8187 + 4 = 8191. The wrapping cases reach 2^32 and would look small
        // in 32 bits: 16 * 0x10000000, 4 * 0x40000000, and 0xfffffffc + 4 for the third user's
        // single gid.
        std::function<void(Bytes&)> patch;
        std::optional<std::vector<uint32_t>> ids;
        std::string err;
    } cases[] = {
        {"unum 0", [](Bytes& m) { put32(m, 12, 0); }, std::nullopt, ""},
        {"uoffs past the end", [](Bytes& m) { put32(m, 8, kSize + 1); }, std::nullopt, "user table beyond map, bail\n"},
        {"table ends one byte past the end", [](Bytes& m) { put32(m, 8, kSize - 4 * 16 + 1); }, std::nullopt,
         "user table beyond map, bail\n"},
        {"16 x unum wraps 32 bits", [](Bytes& m) { put32(m, 12, 0x10000000); }, std::nullopt,
         "user table beyond map, bail\n"},
        {"table ends at the last byte",
         [](Bytes& m) {
             // Moves all four 16-byte entries to the end. Their offsets count from the start of
             // the map, so names and lists are still found.
             std::memcpy(m.data() + kSize - 64, m.data() + user_item(0), 64);
             put32(m, 8, kSize - 64);
         },
         carol, ""},
        {"name offset past the end", [](Bytes& m) { put32(m, user_item(1) + noffs, kSize); }, std::nullopt,
         "user item 1 name beyond map, bail\n"},
        {"empty name at the last byte",
         [](Bytes& m) { put32(m, user_item(1) + noffs, kSize - 1); put32(m, user_item(1) + nlen, 0); }, carol, ""},
        {"name length reaches the end",
         [](Bytes& m) { put32(m, user_item(1) + noffs, kSize - 4); put32(m, user_item(1) + nlen, 4); }, std::nullopt,
         "user item 1 name beyond map, bail\n"},
        {"noffs + nlen wraps 32 bits", [](Bytes& m) { put32(m, user_item(1) + nlen, 0xffffffff); }, std::nullopt,
         "user item 1 name beyond map, bail\n"},
        {"group list offset past the end, glen 0",
         [](Bytes& m) { put32(m, user_item(1) + goffs, kSize); }, std::nullopt, "group item 1 name beyond map, bail\n"},
        {"goffs + 4 x glen wraps 32 bits", [](Bytes& m) { put32(m, user_item(0) + glen, 0x40000000); }, std::nullopt,
         "group item 0 name beyond map, bail\n"},
        {"goffs near 2^32",
         [](Bytes& m) { put32(m, user_item(2) + goffs, 0xfffffffc); }, std::nullopt,
         "group item 2 name beyond map, bail\n"},
        {"wanted list ends exactly at the last byte",
         [](Bytes& m) { put32(m, user_item(3) + goffs, kSize - 4); put32(m, kSize - 4, 9); }, std::nullopt,
         "group item 3 name beyond map, bail\n"},
        {"wanted list ends one byte earlier",
         [](Bytes& m) { put32(m, user_item(3) + goffs, kSize - 5); put32(m, kSize - 5, 9); },
         std::vector<uint32_t>{9}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes map = build_groupmap(sample());
        c.patch(map);
        // The search is for the last user, so it passes the broken entry first. A bad group list
        // ends it even when it belongs to another user, because entries are checked before they
        // are known to match.
        const Groups g = groups_of(map, "carol");
        EXPECT_EQ(g.ids, c.ids);
        // A found list prints an address that varies, so only the start of the trace is compared.
        // A refused map must print exactly the expected message, or nothing.
        if (c.ids)
            EXPECT_EQ(g.err.rfind("New gid list begins for user carol", 0), 0u) << g.err;
        else
            EXPECT_EQ(g.err, c.err);
    }
}

// The last byte is not 0 and a name runs into the end of the mapping: the
// readers must neither match it nor read past it.
TEST(GroupMapReaders, UnterminatedNamesAtTheEnd)
{
    Bytes map = build_groupmap(sample());
    // Fills bytes 8187 to 8191, so the final "l" is the last byte of the map and no terminator
    // follows.
    put_text(map, kSize - 5, "carol");
    put32(map, user_item(3) + noffs, kSize - 5);
    // The check sees 8187 + 4 = 8191, which is inside the map, although the text has five letters.
    // Only the comparison itself can then stop at the end.
    put32(map, user_item(3) + nlen, 4);  // a short nlen passes the bounds check
    put_text(map, kSize - 10, "staff");
    // "staff" lies at 8182 to 8186, directly before "carol", so both texts read as one name that
    // runs to the end of the map.
    put32(map, reserved_item(2), kSize - 10);  // "staffcarol", unterminated

    // "caro" agrees with the stored length of 4 but not with the text, and "carolx" would need a
    // byte beyond the map to be compared.
    for (const char* name : {"carol", "caro", "carolx"})
        EXPECT_FALSE(groups_of(map, name).ids) << name;
    for (const char* name : {"staff", "staffcarol", "staffcaro"})
        EXPECT_EQ(reserved_gid(map, name), std::make_pair(0u, std::string())) << name;

    // Terminated names elsewhere still answer.
    EXPECT_EQ(groups_of(map, "ALICE").ids, (std::vector<uint32_t>{500, 1000}));
    // This entry comes before the unterminated one in the table, so the search reaches it first.
    EXPECT_EQ(reserved_gid(map, ORVANE_POWERUSERS_GROUP).first, 501u);

    // One byte earlier, with the last byte as terminator, the name matches.
    put_text(map, kSize - 6, "carol");
    // The moved text ends at byte 8190, which frees the last byte for the terminator.
    map[kSize - 1] = 0;
    // The stored length is still 4, yet the five-letter name matches: the length serves the bounds
    // check, while the comparison goes by the terminator.
    put32(map, user_item(3) + noffs, kSize - 6);
    EXPECT_EQ(groups_of(map, "Carol").ids, std::vector<uint32_t>{42});
}
