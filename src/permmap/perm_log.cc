// The permission log. Each record is one open in append mode, one write of
// one line, and a close, so records from the daemon's loaders and from the
// tools interleave line by line without a lock.
//
// What the log says is what operators believe about the maps in force, so
// only root writes it: it is created 0640 and root's whatever the umask of
// the writer (the daemon runs with none), a link in its place is never
// followed, and a file found with other modes or another owner is put right
// by the first root writer (the daemon does so at its start).
#include "orvane/perm_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "permmap/perm_log_file.h"

namespace orvane::permlog {

int open_for_append(const char* path)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kMode);
    if (fd == -1)
        return -1;
    struct stat st {};
    const int status = fstat(fd, &st);
    if (status != 0 || !S_ISREG(st.st_mode)) {
        const int err = status != 0 ? errno : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    // Only root can put the owner and modes right; anyone else writes as
    // the file allows.
    if (geteuid() == 0) {
        if ((st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0)
            OV_ERROR("sweeper: cannot make the log file %s root's: %s\n", path, std::strerror(errno));
        if ((st.st_mode & 07777) != kMode && fchmod(fd, kMode) != 0)
            OV_ERROR("sweeper: cannot set the modes of the log file %s: %s\n", path, std::strerror(errno));
    }
    return fd;
}

void prepare()
{
    const std::string path = paths::fixed(paths::Fixed::perm_log);
    const int fd = open_for_append(path.c_str());
    if (fd == -1) {
        OV_ERROR("sweeper: Cannot create log file %s. Error: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    close(fd);
}

}  // namespace orvane::permlog

extern "C" {

ORVANE_API sweeper_log_t* open_sweeper_log(const char* fname) noexcept
{
    if (fname == nullptr) {
        OV_ERROR("sweeper: No file given for sweeper log file\n");
        return nullptr;
    }
    auto* log = static_cast<sweeper_log_t*>(std::calloc(1, sizeof(sweeper_log_t)));
    if (log == nullptr) {
        OV_ERROR("sweeper: Cannot create log file handle. No memory\n");
        return nullptr;
    }
    const int fd = orvane::permlog::open_for_append(fname);
    log->fp = fd != -1 ? fdopen(fd, "a") : nullptr;
    if (log->fp == nullptr) {
        OV_ERROR("sweeper: Cannot create log file %s. Error: %s\n", fname, std::strerror(errno));
        if (fd != -1)
            close(fd);
        std::free(log);
        return nullptr;
    }
    return log;
}

ORVANE_API void close_sweeper_log(sweeper_log_t* log) noexcept
{
    if (log == nullptr) {
        OV_ERROR("sweeper: Null sweeper log\n");
        return;
    }
    if (log->fp != nullptr)
        std::fclose(log->fp);
    log->fp = nullptr;
}

ORVANE_API int create_sweeperlog_msg(e_sweeper_logmsg_sev_t severity, const char* text, log_msg_indx index,
                                     char** buf, size_t* len) noexcept
{
    if (buf == nullptr || len == nullptr)
        return -1;
    if (text == nullptr)
        text = "";
    const time_t now = std::time(nullptr);
    char when[32];
    tm local{};
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, when) == nullptr)
        std::strcpy(when, "?\n");
    when[std::strcspn(when, "\n")] = '\0';

    size_t text_len = std::strlen(text);
    if (text_len > 0 && text[text_len - 1] == '\n')
        --text_len;

    const size_t size = std::strlen(when) + text_len + 32;
    char* out = static_cast<char*>(std::realloc(*buf, size));
    if (out == nullptr) {
        OV_ERROR("sweeper: Cannot allocate memory for sweeper log buffer\n");
        return -1;
    }
    std::memset(out, 0, size);
    std::snprintf(out, size, "%lu,%s,%d,%.*s,%d\n", static_cast<unsigned long>(now), when,
                  static_cast<int>(severity), static_cast<int>(text_len), text, static_cast<int>(index));
    *buf = out;
    *len = size;
    return 0;
}

ORVANE_API int write_sweeper_log(sweeper_log_t* log, size_t len, const char* msg) noexcept
{
    if (log == nullptr) {
        OV_ERROR("sweeper: Null log handle\n");
        return -1;
    }
    if (log->fp == nullptr) {
        OV_ERROR("sweeper: Null log file pointer in handle\n");
        return -1;
    }
    if (len == 0) {
        OV_ERROR("Message len is zero. Nothing to write\n");
        return -1;
    }
    if (msg == nullptr) {
        OV_ERROR("sweeper: Null message. Nothing to write\n");
        return -1;
    }
    // One write(2) of the whole line on the append-mode descriptor, so that
    // lines of several processes never mix.
    const size_t line = strnlen(msg, len);
    if (std::fflush(log->fp) != 0 || write(fileno(log->fp), msg, line) != static_cast<ssize_t>(line)) {
        OV_ERROR("sweeper: Write to log file failed %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

ORVANE_API void log_perm_error(const char* text, log_msg_indx index, e_sweeper_logmsg_sev_t severity) noexcept
{
    const std::string path = orvane::paths::fixed(orvane::paths::Fixed::perm_log);
    sweeper_log_t* log = open_sweeper_log(path.c_str());
    if (log == nullptr)
        return;
    char* record = nullptr;
    size_t len = 0;
    if (create_sweeperlog_msg(severity, text, index, &record, &len) == 0)
        write_sweeper_log(log, len, record);
    std::free(record);
    close_sweeper_log(log);
    std::free(log);
}

}  // extern "C"
