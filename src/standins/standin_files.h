// Files the stand-ins write for the tests that run them.
//
// Two kinds: files a test waits for and then reads whole (the port file, the
// certificate), and journals a test reads line by line while the stand-in
// keeps appending (the request records).
//
// A whole file is written beside its final name and renamed into place, so
// a reader that sees the name sees the whole content. A journal line goes
// out in one write(2) on a descriptor opened with O_APPEND, so a reader
// never sees half a line from us and nothing stays buffered in the process.
// Failures throw std::runtime_error with the path and the system's reason.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvane::standin {

// Writes `text` to `path` through a temporary file in the same directory,
// with the given mode.
void write_file_atomically(const std::string& path, std::string_view text, mode_t mode);

// A journal opened for appending (created 0644 if missing).
class AppendFile {
public:
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Appends `line` and a newline in a single write.
    void append_line(std::string_view line);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace orvane::standin
