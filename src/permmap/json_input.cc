#include "permmap/json_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"

namespace orvane::permmap {

// strtoull's reading of base 10, without its copy to a terminated buffer
// and its locale: leading white space, an optional sign, then digits; a
// value beyond 64 bits reads as the largest one, a minus sign negates.
std::FILE* open_regular_file(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

uint64_t leading_unsigned_in_full(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            overflow = true;
        value = value * 10 + digit;
    }
    if (overflow)
        return UINT64_MAX;
    return negative ? 0 - value : value;
}

jsonstack_t* new_stack_element(uint32_t state)
{
    auto* elem = static_cast<jsonstack_t*>(std::calloc(1, sizeof(jsonstack_t)));
    if (elem != nullptr) {
        elem->state = state;
        elem->stetype = STELEM_TYPE_INVALID;
    }
    return elem;
}

void clear_stack(orvane_stack_head_t* stack)
{
    for (;;) {
        jsonstack_t* elem = nullptr;
        if (POP_ELEM(stack, &elem) != OVLIST_ERR_OK || elem == nullptr)
            break;
        std::free(elem);
    }
    stack->totalelems = 0;
    stack->sthead.first_elem = nullptr;
}

JsonParser::JsonParser(const yajl_callbacks* callbacks, void* ctx) : handle_(yajl_alloc(callbacks, nullptr, ctx))
{
    if (handle_ != nullptr)
        yajl_config(handle_, yajl_allow_comments, 1);
}

JsonParser::~JsonParser()
{
    if (handle_ != nullptr)
        yajl_free(handle_);
}

void JsonParser::report_error(const unsigned char* data, size_t len, std::FILE* errors)
{
    unsigned char* text = yajl_get_error(handle_, 1, data, len);
    if (text != nullptr) {
        std::fprintf(errors, "%s", reinterpret_cast<const char*>(text));
        yajl_free_error(handle_, text);
    }
}

namespace {

// The end of the run of bytes from `from` that continue the token as they
// are: up to the first byte for which `stops` holds, or `len`.
template <typename Stops>
size_t run_end(const unsigned char* data, size_t from, size_t len, Stops stops)
{
    while (from < len && !stops(data[from]))
        ++from;
    return from;
}

bool number_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}
bool number_start(unsigned char c) { return (c >= '0' && c <= '9') || c == '-'; }

// Bit i set when an odd number of the bits 0..i of `x` are.
uint64_t prefix_xor(uint64_t x)
{
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

#if defined(__SSE2__)
// Where the 64 bytes at `p` hold a quote, a backslash and a slash, as bit
// masks.
struct BlockBytes {
    uint64_t quotes = 0;
    uint64_t backslashes = 0;
    uint64_t slashes = 0;
};
BlockBytes block_bytes(const unsigned char* p)
{
    const auto mask = [](__m128i v, char c) {
        return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))))};
    };
    __m128i v[4];
    __m128i either = _mm_setzero_si128();
    BlockBytes b;
    for (int k = 0; k < 4; ++k) {
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        b.quotes |= mask(v[k], '"') << (16 * k);
        either = _mm_or_si128(either, _mm_or_si128(_mm_cmpeq_epi8(v[k], _mm_set1_epi8('\\')),
                                                   _mm_cmpeq_epi8(v[k], _mm_set1_epi8('/'))));
    }
    // Most blocks hold neither a backslash nor a slash: one test answers
    // for both.
    if (_mm_movemask_epi8(either) == 0)
        return b;
    for (int k = 0; k < 4; ++k) {
        b.backslashes |= mask(v[k], '\\') << (16 * k);
        b.slashes |= mask(v[k], '/') << (16 * k);
    }
    return b;
}
#endif

}  // namespace

bool TokenGuard::pass_block(const unsigned char* block)
{
#if defined(__SSE2__)
    constexpr size_t kBlock = 64;
    if (in_ != In::nothing && in_ != In::string && in_ != In::number)
        return false;
    // A token carried in ends within the block, or stays open, without
    // reaching its limit; tokens begun in the block are shorter than it.
    if (in_ != In::nothing && length_ + kBlock > kMaxValueToken)
        return false;
    const BlockBytes bytes = block_bytes(block);
    if (bytes.backslashes != 0)
        return false;
    const uint64_t quotes = bytes.quotes;
    // Bit i: byte i lies in a string, from its opening quote to the byte
    // before its closing one.
    const uint64_t in_string = prefix_xor(quotes) ^ (in_ == In::string ? ~uint64_t{0} : 0);
    if ((bytes.slashes & ~in_string) != 0)
        return false;  // a comment, or a byte the parser refuses
    if ((in_string >> 63) != 0) {
        // The block ends in a string: the one opened at its last quote, or
        // the one carried through it.
        if (quotes != 0) {
            const size_t opened = 63 - static_cast<size_t>(__builtin_clzll(quotes));
            length_ = kBlock - opened;
        } else {
            length_ += kBlock;
        }
        in_ = In::string;
        return true;
    }
    // Outside a string at the end: a number token is open when the block
    // ends in a run of number bytes that holds the start of one (or that
    // continues the number carried in through the whole block).
    size_t run = kBlock;
    while (run > 0 && number_byte(block[run - 1]))
        --run;
    if (run == 0 && in_ == In::number) {
        length_ += kBlock;
        return true;
    }
    size_t start = run;
    while (start < kBlock && !number_start(block[start]))
        ++start;
    if (start < kBlock) {
        in_ = In::number;
        length_ = kBlock - start;
    } else {
        in_ = In::nothing;
    }
    return true;
#else
    (void)block;
    return false;
#endif
}

size_t TokenGuard::scan(const unsigned char* data, size_t len)
{
    // Most of a permission file is short tokens between structure: taken
    // 64 bytes at a time, and only blocks with escapes, comments or a token
    // near its limit read byte by byte.
    size_t at = 0;
    for (; at + 64 <= len; at += 64) {
        if (pass_block(data + at))
            continue;
        const size_t within = scan_bytewise(data + at, 64);
        if (within < 64)
            return at + within;
    }
    const size_t within = scan_bytewise(data + at, len - at);
    return within < len - at ? at + within : len;
}

size_t TokenGuard::scan_bytewise(const unsigned char* data, size_t len)
{
    for (size_t i = 0; i < len;) {
        // The bytes that change nothing but the token's length (or, between
        // tokens, nothing at all) are taken as one run and checked against
        // the limit once: every byte of a permission file but the few that
        // begin or end a token.
        size_t end = i;
        if (in_ == In::nothing) {
            // Between tokens only the start of a string, a number or a
            // comment matters.
            i = run_end(data, i, len, [](unsigned char c) {
                return c == '"' || c == '/' || c == '-' || (c >= '0' && c <= '9');
            });
            if (i == len)
                break;
        } else if (in_ == In::string) {
            end = run_end(data, i, len, [](unsigned char c) { return c == '"' || c == '\\'; });
        } else if (in_ == In::number) {
            end = run_end(data, i, len, [](unsigned char c) {
                return !((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-');
            });
        } else if (in_ == In::line_comment) {
            end = run_end(data, i, len, [](unsigned char c) { return c == '\n'; });
        } else if (in_ == In::block_comment) {
            end = run_end(data, i, len, [](unsigned char c) { return c == '*'; });
        }
        if (end > i) {
            const size_t limit = in_ == In::string || in_ == In::number ? kMaxValueToken : kMaxCommentToken;
            const size_t run = end - i;
            if (length_ + run > limit)
                return i + (limit - length_);  // the first byte past the limit
            length_ += run;
            i = end;
            continue;
        }
        const unsigned char c = data[i];
        switch (in_) {
        case In::nothing:  // the run above stopped at the start of a token
            length_ = 1;
            in_ = c == '"' ? In::string : c == '/' ? In::slash : In::number;
            ++i;
            continue;
        case In::string:
            in_ = c == '\\' ? In::escape : In::nothing;  // the run above stopped at a quote or a backslash
            break;
        case In::escape:
            in_ = In::string;
            break;
        case In::number:  // the run above stopped past the number
            in_ = In::nothing;
            continue;  // the byte begins whatever follows the number
        case In::slash:
            if (c == '/') {
                in_ = In::line_comment;
            } else if (c == '*') {
                in_ = In::block_comment;
            } else {
                in_ = In::nothing;  // the parser refuses it
                continue;
            }
            break;
        case In::line_comment:
            in_ = In::nothing;  // the run above stopped at the line's end
            break;
        case In::block_comment:
            in_ = In::block_star;  // the run above stopped at a star
            break;
        case In::block_star:
            in_ = c == '/' ? In::nothing : c == '*' ? In::block_star : In::block_comment;
            break;
        }
        ++length_;
        const bool comment = in_ == In::line_comment || in_ == In::block_comment || in_ == In::block_star;
        if (length_ > (comment ? kMaxCommentToken : kMaxValueToken))
            return i;
        ++i;
    }
    return len;
}

ParseErrors::ParseErrors() : stream_(open_memstream(&text_, &size_)) {}

ParseErrors::~ParseErrors()
{
    if (stream_ != nullptr)
        std::fclose(stream_);
    std::free(text_);
}

std::string ParseErrors::line()
{
    if (stream_ == nullptr || std::fflush(stream_) != 0 || text_ == nullptr)
        return "no reason given";
    std::string out;
    for (size_t i = 0; i < size_ && out.size() < 300; ++i) {
        const char c = text_[i];
        if (c == '\n')
            out += out.empty() || i + 1 == size_ ? "" : " | ";
        else if (c != '\r')
            out += c;
    }
    return out.empty() ? "no reason given" : out;
}

bool JsonParser::parse_stream(std::FILE* in, size_t chunk, std::FILE* errors)
{
    std::vector<unsigned char> buf(chunk + 1);
    TokenGuard guard;
    uint64_t offset = 0;
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, chunk, in);
        if (n == 0) {
            if (std::ferror(in))
                std::fprintf(errors, "error on file read.\n");
            break;
        }
        const size_t within = guard.scan(buf.data(), n);
        if (within < n) {
            std::fprintf(errors, "a token longer than a permission file may hold ends past byte %llu: refused\n",
                         static_cast<unsigned long long>(offset + within));
            return false;
        }
        offset += n;
        buf[n] = '\0';
        if (yajl_parse(handle_, buf.data(), n) != yajl_status_ok) {
            report_error(buf.data(), n, errors);
            return false;
        }
    }
    if (yajl_complete_parse(handle_) != yajl_status_ok) {
        report_error(nullptr, 0, errors);
        return false;
    }
    return true;
}

}  // namespace orvane::permmap
