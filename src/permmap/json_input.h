// Shared pieces of the two JSON loaders (size file and data file): opening
// the input, the build-context stack of parser states, the number reading
// rule, and feeding a file to yajl in bounded chunks.
#pragma once

#include <yajl/yajl_parse.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "orvane/perm_utils.h"

namespace orvane::permmap {

// Opens an input file for reading only when it is a regular file, never
// through a symbolic link and never blocking on a FIFO; anything else fails
// with EINVAL.
std::FILE* open_regular_file(const char* path);

// Reads numbers and id keys the way the permission files are defined: an
// unsigned decimal from the start of the text (no digits reads 0), fractions
// and exponents ignored, a leading minus wrapping around modulo 2^64.
uint64_t leading_unsigned_in_full(std::string_view text);
// Inline for the common case, a short run of digits alone (every number of
// a permission file).
inline uint64_t leading_unsigned(std::string_view text)
{
    if (text.empty() || text.size() > 19)
        return leading_unsigned_in_full(text);
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return leading_unsigned_in_full(text);
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Allocates a zeroed stack element with the given state and no folder.
jsonstack_t* new_stack_element(uint32_t state);
// Frees every element left on a stack.
void clear_stack(orvane_stack_head_t* stack);

// The longest string or number token a permission file may hold, and the
// longest comment. Names are folder names (at most 255 bytes on disk, 6
// bytes of text each when fully escaped); ids, counts and map names are
// short.
constexpr size_t kMaxValueToken = 2048;
constexpr size_t kMaxCommentToken = 64 * 1024;

// Watches the text fed to the parser for tokens longer than the limits
// above. yajl keeps a token that spans two chunks and lexes it again from
// its start with every new chunk, so one long token costs time quadratic in
// its length; refusing it where it is seen keeps every parse linear.
class TokenGuard {
public:
    // Looks at the next `len` bytes; the offset within them of the first
    // byte past a limit, or `len` when all are within.
    size_t scan(const unsigned char* data, size_t len);
    // The same, a byte or a run at a time: what scan answers, and how it
    // reads what its 64-byte steps leave to it.
    size_t scan_bytewise(const unsigned char* data, size_t len);

private:
    enum class In { nothing, string, escape, number, slash, line_comment, block_comment, block_star };
    // Takes the 64 bytes at `block` in one step when nothing in them needs
    // the bytewise reading: no backslash, no slash outside a string, a
    // token carried in far from its limit. False leaves them to it.
    bool pass_block(const unsigned char* block);
    In in_ = In::nothing;
    size_t length_ = 0;  // of the current token
};

// Owns a yajl parser configured as both loaders need: comments allowed,
// strings checked as UTF-8.
class JsonParser {
public:
    JsonParser(const yajl_callbacks* callbacks, void* ctx);
    ~JsonParser();
    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;

    bool valid() const { return handle_ != nullptr; }

    // Feeds the stream in chunks of at most `chunk` bytes until its end or
    // until the parser rejects a chunk, then completes the parse. A parse
    // error (a syntax error, a callback that stopped the parse, a token
    // longer than the limits) is written to `errors` with its verbose text.
    // Returns true when the document parsed to its end without error.
    bool parse_stream(std::FILE* in, size_t chunk, std::FILE* errors);

private:
    void report_error(const unsigned char* data, size_t len, std::FILE* errors);

    yajl_handle handle_ = nullptr;
};

// Collects what a parser reports (its `stream`) and gives it back on one
// line short enough for a log line.
class ParseErrors {
public:
    ParseErrors();
    ~ParseErrors();
    ParseErrors(const ParseErrors&) = delete;
    ParseErrors& operator=(const ParseErrors&) = delete;

    std::FILE* stream() const { return stream_ != nullptr ? stream_ : stderr; }
    std::string line();

private:
    char* text_ = nullptr;
    size_t size_ = 0;
    std::FILE* stream_;
};

}  // namespace orvane::permmap
