// The reading of the permission files' text before and beside the parser:
// the guard that refuses over-long tokens (the first byte past a token's
// limit is found wherever the chunks the file is read in happen to cut the
// token), and the reading of numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "permmap/json_input.h"

using orvane::permmap::kMaxCommentToken;
using orvane::permmap::kMaxValueToken;
using orvane::permmap::TokenGuard;

namespace {

// The offset in `text` of the first byte past a limit, or its length, with
// the text fed in chunks of `chunk` bytes.
size_t scan_in_chunks(const std::string& text, size_t chunk)
{
    TokenGuard guard;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at < text.size(); at += chunk) {
        const size_t n = std::min(chunk, text.size() - at);
        const size_t within = guard.scan(bytes + at, n);
        if (within < n)
            return at + within;
    }
    return text.size();
}

std::string repeated(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

}  // namespace

TEST(TokenGuard, FindsTheFirstBytePastATokensLimitWhereverTheChunksCut)
{
    const size_t V = kMaxValueToken;  // counts a string's quotes
    const std::string names = "[" + repeated(R"("a name", 123, )", 2000) + R"("last"])";
    struct Case {
        const char* what;
        std::string text;
        size_t refused_at;  // npos: accepted
    } cases[] = {
        {"a string at the limit", "[\"" + std::string(V - 2, 'x') + "\"]", std::string::npos},
        {"a string one past it, at its closing quote", "[\"" + std::string(V - 1, 'x') + "\"]", 1 + V},
        {"a long string, at its byte past the limit", "[\"" + std::string(3 * V, 'x') + "\"]", 1 + V},
        {"escapes count as they stand", "[\"" + repeated("\\\"", (V - 2) / 2) + "\"]", std::string::npos},
        {"escapes past the limit", "[\"" + repeated("\\\\", V) + "\"]", 1 + V},
        {"a long number", "[" + std::string(V + 10, '7') + "]", 1 + V},
        {"a number ends where the next token starts", "[" + std::string(V - 1, '7') + ",\"x\"]", std::string::npos},
        {"a long block comment", "/*" + std::string(kMaxCommentToken + 10, 'c'), kMaxCommentToken},
        {"a block comment with stars", "/*" + repeated("*c", kMaxCommentToken), kMaxCommentToken},
        {"many short tokens", names, std::string::npos},
    };
    for (const Case& c : cases) {
        const size_t expected = c.refused_at == std::string::npos ? c.text.size() : c.refused_at;
        for (size_t chunk : {c.text.size(), size_t{1}, size_t{7}, size_t{64}, size_t{4096}})
            EXPECT_EQ(scan_in_chunks(c.text, chunk), expected) << c.what << ", chunks of " << chunk;
    }
}

// The guard takes most of a file 64 bytes at a time and leaves blocks with
// escapes, comments or tokens near their limit to its bytewise reading; both
// must answer alike and leave the same state behind, wherever the chunks
// cut. The state shows in how far each of two probes gets after the text: a
// run of letters continues only a string or a comment, a run of digits
// also a number.
TEST(TokenGuard, TheBlockStepsAnswerAsTheBytewiseReading)
{
    std::mt19937 random(20261217);
    // Pieces weighted toward what permission files hold, with the bytes that
    // change the reading (quotes, escapes, slashes, stars, line ends) and
    // runs long enough to near the limits.
    const std::vector<std::string> pieces = {
        "{\"DIR\":\"Finance\",\"ACL\":[{\"NUMUSERS\":1}", ",", ":", "[", "]", "{", "}", " ", "\n",
        "\"", "\\", "\\\"", "/", "//", "/*", "*/", "*", "-", "+", ".", "e", "E", "12", "-7.5e+3",
        "true", "caf\xc3\xa9", std::string(300, 'x'), std::string(700, '9'), std::string(1500, 'n'),
        "\"" + std::string(2040, 's'), std::string(2030, '4'),
    };
    const auto probe = [](TokenGuard guard, char fill) {
        const std::string text(3 * kMaxValueToken, fill);
        return guard.scan_bytewise(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const size_t length = std::uniform_int_distribution<size_t>(1, 12000)(random);
        while (text.size() < length)
            text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        TokenGuard blocks;
        TokenGuard bytewise;
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min(text.size() - at, std::uniform_int_distribution<size_t>(1, 9000)(random));
            const size_t fast = blocks.scan(bytes + at, n);
            ASSERT_EQ(fast, bytewise.scan_bytewise(bytes + at, n)) << "round " << round << ", bytes from " << at;
            if (fast < n)
                break;
            ASSERT_EQ(probe(blocks, 'x'), probe(bytewise, 'x')) << "round " << round << ", after byte " << at + n;
            ASSERT_EQ(probe(blocks, '7'), probe(bytewise, '7')) << "round " << round << ", after byte " << at + n;
            at += n;
        }
    }
}

// Numbers of the files are read as strtoull reads base 10, without its copy
// to a terminated buffer: the same value for every text, overflow included.
TEST(JsonInput, NumbersReadAsStrtoullReadsThem)
{
    for (const char* text : {"0", "7", "  42", "+7x", "-5", "1234567890123456789", "9999999999999999999",
                             "18446744073709551615", "18446744073709551616", "99999999999999999999",
                             "00000000000000000000000012", "184467440737095516150", "", "-", "x1", "1.5e3"}) {
        errno = 0;
        const unsigned long long expected = std::strtoull(text, nullptr, 10);
        EXPECT_EQ(orvane::permmap::leading_unsigned(text), expected) << '"' << text << '"';
    }
}
