// The permission log. Each record is one open in append mode, one write of
// one line, and a close, so records from the daemon's loaders and from the
// tools interleave line by line without a lock.
#include "orvane/perm_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "common/fixed_paths.h"
#include "common/log.h"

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
    log->fp = std::fopen(fname, "a");
    if (log->fp == nullptr) {
        OV_ERROR("sweeper: Cannot create log file %s. Error: %s\n", fname, std::strerror(errno));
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
