#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/perm_utils.h"
#include "permmap/path_parts.h"

namespace {

struct Component {
    std::string name;
    uint32_t index;
    bool operator==(const Component&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Component& c) { return os << c.name << "#" << c.index; }

std::vector<Component> components(const path_array_t* array)
{
    std::vector<Component> out;
    for (uint32_t i = 0; i < array->num_elems; ++i) {
        const path_elems_t* e = array->elems[i];
        EXPECT_EQ(e->len, std::strlen(e->name_elem));
        EXPECT_EQ(e->hashval, permbe_fname_hash(e->name_elem, static_cast<int>(e->len)));
        out.push_back({e->name_elem, e->index});
    }
    return out;
}

}  // namespace

TEST(NameHash, FoldsAsciiCaseAndSkipsMultibyteBytes)
{
    // The values are stored in every map: they may never change. Names of
    // eight bytes and more are hashed eight ASCII bytes at a time, so the
    // table holds them with a multibyte character inside a word and the
    // bytes just outside the lower-case letters, which are never folded.
    const struct {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"Shared", 1483512950u},
        {"SHARED", 1483512950u},
        {"shared", 1483512950u},
        {"SURVEY RESULTS 2012", 1112449299u},
        {"Survey Results 2012", 1112449299u},
        {"survey results 2012", 1112449299u},
        {"SURVEY RESULTS 20\xc3\xa9"
         "12",
         1112449299u},
        {"`{@[`{@[", 1263785222u},
        {"Project 000042", 773689445u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permbe_fname_hash(c.name, static_cast<int>(std::strlen(c.name))), c.hash) << c.name;
    const char* multibyte = "\xc3\x9cn\xc3\xaf";  // Ünï
    EXPECT_EQ(permbe_fname_hash(multibyte, 5), permbe_fname_hash("n", 1));
    EXPECT_NE(permbe_fname_hash("Shared", 6), permbe_fname_hash("Sharee", 6));
}

TEST(SplitPath, Examples)
{
    struct Case {
        std::string path;
        unsigned extra;  // bytes counted beyond the text (a caller passing the terminator)
        std::vector<Component> expected;
    } cases[] = {
        {"/", 0, {{"/", 0}}},
        {"///", 0, {{"/", 0}}},
        {"/Shared//Docs/", 0, {{"/", 0}, {"Shared", 1}, {"Docs", 2}}},
        {"Shared/Docs", 0, {{"Shared", 0}, {"Docs", 1}}},
        {"a//b", 0, {{"a", 0}, {"b", 1}}},
        {"/a/b", 1, {{"/", 0}, {"a", 1}, {"b", 2}}},
        {"abc/", 1, {{"abc", 0}}},
        {"x", 0, {{"x", 0}}},
    };
    for (const Case& c : cases) {
        path_array_t* array = nullptr;
        get_path_elem_smb4(c.path.c_str(), static_cast<unsigned>(c.path.size() + c.extra), &array);
        ASSERT_NE(array, nullptr) << c.path;
        EXPECT_EQ(components(array), c.expected) << c.path;
        cleanup_path_array_smb4(&array);
        EXPECT_EQ(array, nullptr);

        // The tools' variant splits the same way and leaves the array to its caller.
        path_array_t* tools = get_path_elem(c.path.c_str(), static_cast<unsigned>(c.path.size() + c.extra));
        ASSERT_NE(tools, nullptr);
        EXPECT_EQ(components(tools), c.expected) << c.path;
        cleanup_path_array(tools);
        EXPECT_EQ(tools->num_elems, 0u);
        free(tools);

        // A verdict's split, held in place, splits the same way.
        const orvane::permmap::PathParts parts(c.path.c_str(), c.path.size() + c.extra);
        ASSERT_NE(parts.array(), nullptr);
        EXPECT_EQ(components(parts.array()), c.expected) << c.path;
    }
}

// A split held in place has room for so many components and bytes; past
// either it is made on the heap, and both give what get_path_elem_smb4 gives.
TEST(SplitPath, InPlaceAndOnTheHeapAlike)
{
    const auto levels = [](size_t n, const std::string& name) {
        std::string path;
        for (size_t i = 0; i < n; ++i)
            path += "/" + name;
        return path;
    };
    const std::string paths[] = {
        levels(31, "a"), levels(32, "a"), levels(33, "bb"), levels(1, std::string(1019, 'n')),
        levels(1, std::string(1022, 'n')), levels(2, std::string(600, 'n')), "//",
    };
    for (const std::string& path : paths) {
        path_array_t* expected = nullptr;
        get_path_elem_smb4(path.c_str(), static_cast<unsigned>(path.size()), &expected);
        ASSERT_NE(expected, nullptr);
        const orvane::permmap::PathParts parts(path.c_str(), path.size());
        ASSERT_NE(parts.array(), nullptr);
        EXPECT_EQ(components(parts.array()), components(expected)) << path.size() << " bytes";
        cleanup_path_array_smb4(&expected);
    }
}

TEST(SplitPath, OnlyTheGivenLengthCounts)
{
    path_array_t* array = nullptr;
    get_path_elem_smb4("/Shared/Docs", 7, &array);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(components(array), (std::vector<Component>{{"/", 0}, {"Shared", 1}}));
    cleanup_path_array_smb4(&array);
}

TEST(SplitPath, NothingToSplit)
{
    path_array_t* array = reinterpret_cast<path_array_t*>(1);
    get_path_elem_smb4(nullptr, 4, &array);
    EXPECT_EQ(array, nullptr);
    get_path_elem_smb4("abc", 0, &array);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(get_path_elem(nullptr, 3), nullptr);
    cleanup_path_array_smb4(nullptr);
    cleanup_path_array_smb4(&array);
    cleanup_path_array(nullptr);

    unsigned len = 5;
    EXPECT_EQ(process_namecomponent_4hash(&len, "abcde"), SHM_MEMBE_OK);
    EXPECT_EQ(len, 5u);
}
