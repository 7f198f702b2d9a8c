// Whole files written beside and renamed; journals appended a line per
// write. See standin_files.h.
#include "standins/standin_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::standin {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error)
{
    throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// Writes all of `text`; false with errno set on failure.
bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A short write is not an error: if 3 of 10 bytes were taken, the loop goes on with the
        // other 7.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view text, mode_t mode)
{
    // Staying in the target's directory keeps both names on one filesystem, which rename() needs;
    // mkstemp fills in the X's in place.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        fail("cannot create a file beside", path, errno);
    // mkstemp creates the file 0600, so the mode is set here, before the rename makes the file
    // visible. fchmod is not subject to the umask.
    const bool written = fchmod(fd, mode) == 0 && write_all(fd, text);
    // Saved because close() may overwrite errno; when both fail, the earlier error is reported.
    const int write_error = errno;
    // close() comes first in the condition so that the descriptor is released even after a failed
    // write.
    if (::close(fd) != 0 || !written) {
        const int error = written ? errno : write_error;
        ::unlink(temporary.c_str());
        fail("cannot write", temporary, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot rename into", path, error);
    }
}

AppendFile::AppendFile(const std::string& path) : path_(path)
{
    // Without O_TRUNC, an existing journal keeps its lines and new ones follow them.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        fail("cannot open", path, errno);
}

AppendFile::~AppendFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void AppendFile::append_line(std::string_view line)
{
    // Joined first so that the line and its newline go to the same write call.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    if (!write_all(fd_, text))
        fail("cannot append to", path_, errno);
}

}  // namespace orvane::standin
