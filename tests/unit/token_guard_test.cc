// The guard that refuses over-long tokens before the parser sees them: the
// first byte past a token's limit is found wherever the chunks the file is
// read in happen to cut the token.
#include <gtest/gtest.h>

#include <string>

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
