#include <gtest/gtest.h>

#include "orvane/orvane_utils.h"

TEST(OrvaneStrncasecmp, Examples)
{
    struct Case {
        const char* a;
        const char* b;
        int n;
        int expected;
    } cases[] = {
        {"ABC", "abd", 2, 0},
        {"ABC", "abd", 3, -1},
        {"abd", "ABC", 3, 1},
        {"Shared", "sHARED", 6, 0},
        {"abc", "abc", 0, 0},
        {"abc", "xyz", -5, 0},
        {"ab", "abc", 3, -1},    // the first text ends first
        {"abc", "ab", 3, 1},     // the second text ends first
        {"ab", "ab", 10, 0},     // both end together
        {"a\xc3\x9c", "A\xc3\xbc", 3, 2},   // both non-ASCII at the deciding byte
        {"a\xc3\x9c", "Ab", 3, 1},          // only the first is non-ASCII
        {"ab", "A\xc3\xbc", 3, -1},         // only the second is non-ASCII
        {"[", "{", 1, -1},                  // not letters: no folding
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvane_strncasecmp(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(SambaComparison, FoldsNonAsciiLetters)
{
    EXPECT_EQ(strcasecmp_m_wrapper("\xc3\x9cn\xc3\xaf", "\xc3\xbcN\xc3\x8f"), 0);  // Ünï / üNÏ
    EXPECT_NE(strcasecmp_m_wrapper("\xc3\x9cn", "\xc3\xa4n"), 0);                   // Ün / än
    EXPECT_EQ(strncasecmp_m_wrapper("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", 5), 0);  // Été / éTÉ
    EXPECT_LT(strcasecmp_m_wrapper("abc", "ABD"), 0);
}
