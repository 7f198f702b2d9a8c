/*
 * Exercises two path helpers that return C strings on the heap: one collapses slashes and resolves
 * dot components, the other cuts a path back to its parent. A CText owns each result in the loops,
 * so std::free runs even when a failed assertion leaves the test early.
 */
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "orvane/orvane_utils.h"

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

}  // namespace

TEST(NormalizePath, Examples)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a//b/", "a/b"},     {"/a/b/../c", "/a/c"}, {"a/./b", "a/b"},   {"/", "/"},
        {"", ""},             {"./a", "a"},          {".", "."},         {"/..", "/"},
        {"a/..", ""},         {"//a//b//", "/a/b"},  {"/a/./b/.", "/a/b"}, {"./a/b/..", "a"},
        {"/a/../..", "/"},    {"a/b/../../c", "c"},  {"./.", "."},       {"/Shared/x/..", "/Shared"},
        {"..a/b..", "..a/b.."},
    };
    for (const Case& c : cases) {
        CText out(normalize_path(c.in));
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_STREQ(out.get(), c.out) << c.in;
    }
}

TEST(NormalizePath, ClimbingAboveTheStartFails)
{
    // A relative path may not climb past its start: in "a/../.." the first ".." cancels "a" and
    // the second has nothing left to remove. An absolute path stops at "/" instead. Clearing errno
    // first keeps the previous round's ENOENT from satisfying the check.
    for (const char* in : {"..", "../x", "./..", "a/../..", "./a/../.."}) {
        errno = 0;
        CText out(normalize_path(in));
        EXPECT_EQ(out, nullptr) << in;
        EXPECT_EQ(errno, ENOENT) << in;
    }
    EXPECT_EQ(normalize_path(nullptr), nullptr);
}

TEST(ParentDirFromPath, Examples)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc", ""}, {"/", "/"},   {"///", "/"},     {"", ""},          {"/x", "/"},
        {"//x/", "/"}, {"a//b/", "a"}, {"/x/y", "/x"}, {"/x//y//", "/x"}, {"a/b/c", "a/b"},
    };
    for (const Case& c : cases) {
        CText out(parent_dir_from_path(c.in));
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_STREQ(out.get(), c.out) << c.in;
    }
    EXPECT_EQ(parent_dir_from_path(nullptr), nullptr);
}
