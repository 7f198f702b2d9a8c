// Shared pieces of the two JSON loaders (size file and data file): opening
// the input, the build-context stack of parser states, the number reading
// rule, and feeding a file to yajl in bounded chunks.
#pragma once

#include <yajl/yajl_parse.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
uint64_t leading_unsigned(std::string_view text);

// Allocates a zeroed stack element with the given state and no folder.
jsonstack_t* new_stack_element(uint32_t state);
// Frees every element left on a stack.
void clear_stack(orvane_stack_head_t* stack);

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
    // error (a syntax error or a callback that stopped the parse) is written
    // to `errors` with its verbose text. Returns true when the document
    // parsed to its end without error.
    bool parse_stream(std::FILE* in, size_t chunk, std::FILE* errors);

private:
    void report_error(const unsigned char* data, size_t len, std::FILE* errors);

    yajl_handle handle_ = nullptr;
};

}  // namespace orvane::permmap
