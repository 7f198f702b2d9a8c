// The library's private configuration copy and its store of deletable-file
// patterns.
//
// A worker copies the configuration block once, when the module loads, into
// a heap buffer of its own and hands that copy to orvane::config as the
// process's parameters: from then on the log gate and every consumer read the
// copy, and later changes to the shared block are not seen. A later call
// copies the block again into the same buffer.
//
// The pattern store holds up to 256 compiled POSIX extended expressions
// (case-insensitive, no sub-matches, no implicit anchors) read from the file
// the configuration names, one a line. Each reading replaces what the store
// held before.
#include "orvane/lib_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "events/config_block.h"
#include "orvane/config_block.h"

namespace {

constexpr int kRegexFlags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
constexpr size_t kInitialLineSize = 1024;
constexpr size_t kRegexErrorSize = 1024;

// The private copy (null until a copy was first attempted) and the pattern
// store; both live as long as the process.
global_param_t* global_params = nullptr;
pattern_buf_t g_orvane_pattern_buf;

void free_pattern(regex_list_elem_t& elem)
{
    if (elem.compiled_pattern != nullptr) {
        regfree(elem.compiled_pattern);
        std::free(elem.compiled_pattern);
    }
    std::free(elem.pattern);
    elem = {};
}

void clear_patterns()
{
    for (int i = 0; i < g_orvane_pattern_buf.num_elems; ++i)
        free_pattern(g_orvane_pattern_buf.elems[i]);
    g_orvane_pattern_buf.num_elems = 0;
}

// Compiles into an object the caller provides; logs the reason of a failure.
bool compile(regex_t* re, const char* pattern)
{
    const int rc = regcomp(re, pattern, kRegexFlags);
    if (rc == 0)
        return true;
    char reason[kRegexErrorSize];
    regerror(rc, re, reason, sizeof reason);
    OV_ERROR("Cannot compile pattern %s due to %s", pattern, reason);
    return false;
}

// Opens the configured pattern file for reading; null (with the reason
// logged) when there is none to read.
FILE* open_pattern_file()
{
    // The configured text need not end with a NUL inside its record.
    const std::string_view configured = orvane::config::str_param(PARAM_REGEX_FILE_NAME);
    char path[ORVANE_PARAM_STRLEN + 1];
    std::memcpy(path, configured.data(), configured.size());
    path[configured.size()] = '\0';

    if (path[0] == '\0') {
        OV_ERROR("no regex file specified");
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        OV_ERROR("regular expression file does not exist");
        return nullptr;
    }
    // A directory opens but cannot be read as lines: refuse it here.
    const int fd = S_ISDIR(st.st_mode) ? -1 : open(path, O_RDONLY | O_CLOEXEC);
    FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0)
            close(fd);
        OV_ERROR("cannot open regular expression file");
    }
    return file;
}

// Adds one line (newline already cut) to the store unless it does not
// compile.
void add_pattern(const char* line)
{
    regex_list_elem_t& elem = g_orvane_pattern_buf.elems[g_orvane_pattern_buf.num_elems];
    elem.pattern = strdup(line);
    if (elem.pattern == nullptr) {
        OV_ERROR("cannot allocate pattern text. errno = %d(%s)", errno, std::strerror(errno));
        return;
    }
    elem.compiled_pattern = nullptr;
    if (get_regex_matchbuf(elem.pattern, &elem.compiled_pattern) != REGEX_TRUE) {
        free_pattern(elem);
        return;
    }
    OV_LOG(2, "read pattern %s", elem.pattern);
    ++g_orvane_pattern_buf.num_elems;
}

}  // namespace

extern "C" {

ORVANE_API int read_orvane_config(void) noexcept
{
    // The same buffer serves every call. While it is the process's
    // parameters, a moved buffer must be handed on again at once.
    const bool in_use = global_params != nullptr && orvane::config::params() == global_params;
    const bool first = global_params == nullptr;
    void* resized = std::realloc(global_params, ORVANE_CONFIG_BLOCK_SIZE);
    if (resized == nullptr) {
        if (in_use)
            orvane::config::use_params(nullptr);
        std::free(global_params);
        global_params = nullptr;
        // No configuration is left to gate this line on.
        orvane::log::emit(0, __FILE__, __LINE__, __func__, "could not allocate global_params buffer");
        return -1;
    }
    global_params = static_cast<global_param_t*>(resized);
    if (first)
        std::memset(global_params, 0, ORVANE_CONFIG_BLOCK_SIZE);
    if (in_use)
        orvane::config::use_params(global_params);

    // A block the daemon has not made yet, or one that is not the daemon's,
    // reads as zero values (the reason is logged there); a worker never
    // creates the block.
    const global_param_t* block = orvane::config::attach_block();
    std::memset(global_params, 0, ORVANE_CONFIG_BLOCK_SIZE);
    if (block == nullptr) {
        if (errno != ENOENT && errno != EACCES)
            return -1;
        orvane::config::use_params(global_params);
        return 0;
    }
    std::memcpy(global_params, block, ORVANE_CONFIG_BLOCK_SIZE);
    orvane::config::detach_block(block);

    orvane::config::use_params(global_params);
    OV_LOG(5, "orvane:%s have read orvane config", __func__);
    return 0;
}

ORVANE_API int read_and_compile_patterns(void) noexcept
{
    clear_patterns();
    FILE* file = open_pattern_file();
    if (file == nullptr)
        return -1;

    size_t size = kInitialLineSize;
    char* line = static_cast<char*>(std::malloc(size));
    if (line == nullptr)
        size = 0;  // getline allocates the buffer itself
    ssize_t len;
    while (g_orvane_pattern_buf.num_elems < ORVANE_MAX_PATTERNS && (len = getline(&line, &size, file)) != -1) {
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        add_pattern(line);
    }
    std::free(line);
    std::fclose(file);
    return 0;
}

ORVANE_API int is_deletable_file(const char* fname) noexcept
{
    OV_TRACE("Checking for deletable file");
    if (fname == nullptr) {
        OV_ERROR("Bad file name");
        return 0;
    }
    for (int i = 0; i < g_orvane_pattern_buf.num_elems; ++i) {
        if (match_string_with_regex_buf(fname, g_orvane_pattern_buf.elems[i].compiled_pattern) == REGEX_TRUE) {
            OV_ERROR("Found deletable file %s", fname);
            return 1;
        }
    }
    return 0;
}

ORVANE_API e_regex_matchres_t match_regex_string(const char* pattern, const char* strng) noexcept
{
    if (pattern == nullptr || strng == nullptr) {
        if (pattern == nullptr)
            OV_ERROR("Pattern is null");
        if (strng == nullptr)
            OV_ERROR("String is null");
        return REGEX_ERROR;
    }
    regex_t re;
    if (!compile(&re, pattern))
        return REGEX_ERROR;
    const bool matched = regexec(&re, strng, 0, nullptr, 0) == 0;
    regfree(&re);
    return matched ? REGEX_TRUE : REGEX_FALSE;
}

ORVANE_API e_regex_matchres_t get_regex_matchbuf(const char* pattern, regex_t** reg_buf) noexcept
{
    if (pattern == nullptr || reg_buf == nullptr) {
        OV_ERROR("Bad arguments");
        return REGEX_ERROR;
    }
    const bool allocated = *reg_buf == nullptr;
    if (allocated) {
        *reg_buf = static_cast<regex_t*>(std::malloc(sizeof(regex_t)));
        if (*reg_buf == nullptr) {
            OV_ERROR("cannot allocate regex buffer. errno = %d(%s)", errno, std::strerror(errno));
            return REGEX_ERROR;
        }
    }
    std::memset(*reg_buf, 0, sizeof(regex_t));
    if (compile(*reg_buf, pattern))
        return REGEX_TRUE;
    if (allocated) {
        std::free(*reg_buf);
        *reg_buf = nullptr;
    }
    return REGEX_ERROR;
}

ORVANE_API e_regex_matchres_t match_string_with_regex_buf(const char* strng, regex_t* regbuf) noexcept
{
    if (strng == nullptr || regbuf == nullptr) {
        OV_ERROR("Bad arguments");
        if (regbuf == nullptr)
            OV_ERROR("Bad regbuf");
        if (strng == nullptr)
            OV_ERROR("Bad file name");
        return REGEX_ERROR;
    }
    return regexec(regbuf, strng, 0, nullptr, 0) == 0 ? REGEX_TRUE : REGEX_FALSE;
}

ORVANE_API char* get_full_path(const char* folder, const char* path) noexcept
{
    if (folder == nullptr || path == nullptr) {
        OV_ERROR("Bad arguments: %s is null", folder == nullptr ? "folder" : "path");
        return nullptr;
    }
    const size_t folder_len = std::strlen(folder);
    const size_t path_len = std::strlen(path);
    char* full = static_cast<char*>(std::calloc(folder_len + path_len + 2, 1));
    if (full == nullptr) {
        OV_ERROR("calloc failed. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    std::memcpy(full, folder, folder_len);
    full[folder_len] = '/';
    std::memcpy(full + folder_len + 1, path, path_len);
    return full;
}

}  // extern "C"
