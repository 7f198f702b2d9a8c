// normalize_path and parent_dir_from_path: pure text operations on share
// paths. Nothing here touches the file system, so a symbolic link does not
// change what ".." removes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/path_text.h"
#include "orvane/orvane_utils.h"

namespace {

char* copy_text(const char* text, size_t len)
{
    char* out = static_cast<char*>(std::malloc(len + 1));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(out, text, len);
    out[len] = '\0';
    return out;
}

// The result of normalize_path, built in place: never longer than the input.
class NormalizedPath {
public:
    NormalizedPath(char* buf, bool absolute) : buf_(buf), absolute_(absolute)
    {
        if (absolute_)
            buf_[len_++] = '/';
    }

    // A relative path that begins with "." keeps it while it is built, so
    // that "./.." can be told from "..", and drops it at the end.
    void keep_leading_dot()
    {
        buf_[len_++] = '.';
        leading_dot_ = true;
        ++components_;
    }

    void append(const char* comp, size_t n)
    {
        if (components_ > 0)
            buf_[len_++] = '/';
        std::memcpy(buf_ + len_, comp, n);
        len_ += n;
        ++components_;
    }

    // Removes the last component; false when that would climb above the
    // start of the path.
    bool remove_last()
    {
        if (absolute_ && components_ == 0)
            return true;  // "/.." stays at the root
        if (components_ == 0 || (leading_dot_ && components_ == 1))
            return false;
        size_t slash = len_;
        while (slash > 0 && buf_[slash - 1] != '/')
            --slash;
        if (slash == 0)
            len_ = 0;
        else if (absolute_ && slash == 1)
            len_ = 1;
        else
            len_ = slash - 1;
        --components_;
        return true;
    }

    void finish()
    {
        if (leading_dot_ && components_ > 1) {
            std::memmove(buf_, buf_ + 2, len_ - 2);
            len_ -= 2;
        }
        buf_[len_] = '\0';
    }

private:
    char* buf_;
    size_t len_ = 0;
    size_t components_ = 0;
    bool absolute_;
    bool leading_dot_ = false;
};

}  // namespace

namespace orvane {

bool normalize_path_into(const char* path, char* buf, size_t size)
{
    const size_t n = std::strlen(path);
    if (size < n + 1) {
        errno = ENAMETOOLONG;
        return false;
    }
    NormalizedPath out(buf, path[0] == '/');
    bool first = true;
    size_t i = 0;
    while (i < n) {
        while (i < n && path[i] == '/')
            ++i;
        size_t start = i;
        while (i < n && path[i] != '/')
            ++i;
        size_t clen = i - start;
        if (clen == 0)
            break;
        const char* comp = path + start;
        if (clen == 1 && comp[0] == '.') {
            if (first && path[0] != '/')
                out.keep_leading_dot();
        } else if (clen == 2 && comp[0] == '.' && comp[1] == '.') {
            if (!out.remove_last()) {
                errno = ENOENT;
                return false;
            }
        } else {
            out.append(comp, clen);
        }
        first = false;
    }
    out.finish();
    return true;
}

}  // namespace orvane

extern "C" ORVANE_API char* normalize_path(const char* path) noexcept
{
    if (path == nullptr)
        return nullptr;
    const size_t size = std::strlen(path) + 1;
    char* buf = static_cast<char*>(std::malloc(size));
    if (buf == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!orvane::normalize_path_into(path, buf, size)) {
        std::free(buf);
        return nullptr;
    }
    return buf;
}

std::string_view orvane::parent_of(const char* path)
{
    size_t end = std::strlen(path);
    const bool only_slashes_or_empty = end == 0 || std::strspn(path, "/") == end;
    if (only_slashes_or_empty)
        return end == 0 ? "" : "/";

    while (path[end - 1] == '/')
        --end;
    size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/')
        --slash;
    if (slash == 0)
        return "";  // a relative path with one component
    size_t parent_end = slash - 1;
    while (parent_end > 0 && path[parent_end - 1] == '/')
        --parent_end;
    if (parent_end == 0)
        return "/";  // an absolute path with one component
    return {path, parent_end};
}

extern "C" ORVANE_API char* parent_dir_from_path(const char* path) noexcept
{
    if (path == nullptr)
        return nullptr;
    const std::string_view parent = orvane::parent_of(path);
    return copy_text(parent.data(), parent.size());
}
