#include "permmap/json_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

uint64_t leading_unsigned(std::string_view text)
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

bool JsonParser::parse_stream(std::FILE* in, size_t chunk, std::FILE* errors)
{
    std::vector<unsigned char> buf(chunk + 1);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, chunk, in);
        if (n == 0) {
            if (std::ferror(in))
                std::fprintf(errors, "error on file read.\n");
            break;
        }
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
