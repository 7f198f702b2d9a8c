// The daemon's reading of its INI file into the configuration block it has
// just created. A key the file lacks reads -1 (integers and booleans) or
// leaves the record UNDEF (texts); a text that does not fit the record's
// 1023 characters is refused the same way rather than cut, since a cut path
// would name another place.
#include "sweeper/config_file.h"

#include <sys/un.h>

#include <iniparser/iniparser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "events/config_block.h"

namespace {

// The integer settings the daemon checks: their range and the default a
// missing key takes.
struct IntLimits {
    e_orvane_global_index index;
    long long min;
    long long max;
    // Used only when the key is missing; a value that is present but out of range stops the start
    // instead.
    int32_t fallback;
    const char* unit;
};

// Each maximum must fit an int32_t, since check_config narrows the accepted value to that type.
// The largest here, 1073741824, does.
constexpr IntLimits kIntLimits[] = {
    {PARAM_STAGING_BUFFER_SIZE, 256, 1073741824, 4194304, "bytes"},
    {PARAM_FLUSH_PERIOD, 1, 86400, 30, "seconds"},
};

// The raw text of each checked key, as the file gives it (the block only
// keeps what iniparser made of it: "text" reads 0, "1e20" reads 1).
std::string g_raw[PARAM_MAX_INDEX];
// Tells a missing key, which takes its default, from one present with an empty value, which is
// refused. read_config_into fills this and g_raw for the whole process, so check_config judges the
// file read last and must follow the read of the same block.
bool g_present[PARAM_MAX_INDEX];

bool whole_number(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    // strtoll reports overflow only through errno and does not reset it on success, so an old
    // value has to be cleared first. The whole text must be consumed: "30s" stops at the 's' and
    // "1e20" at the 'e', and both are refused.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

bool orvane::sweeper::check_config()
{
    return check_config(orvane::config::created_block());
}

bool orvane::sweeper::check_config(global_param_t* block)
{
    if (block == nullptr)
        return false;
    // Checking goes on after a bad value, so one run reports every problem in the file.
    bool usable = true;
    for (const IntLimits& l : kIntLimits) {
        global_param_t& p = block[l.index];
        if (!g_present[l.index]) {
            OV_ERROR("SWEEPER sweeper:%s is not set: taking %d %s", p.varname, static_cast<int>(l.fallback), l.unit);
            p.value.intval = l.fallback;
            continue;
        }
        long long value = 0;
        // The range is tested on the 64-bit value, before narrowing: 5000000000 cut to 32 bits
        // would be 705032704 and pass as a buffer size.
        if (!whole_number(g_raw[l.index], value) || value < l.min || value > l.max) {
            OV_ERROR("SWEEPER sweeper:%s must be a whole number of %s from %lld to %lld, not \"%s\": not starting",
                     p.varname, l.unit, l.min, l.max, g_raw[l.index].c_str());
            usable = false;
            continue;
        }
        // Replaces iniparser's reading with the decimal one. iniparser takes "010" as octal, 8,
        // whereas the value stored here is 10.
        p.value.intval = static_cast<int32_t>(value);
    }
    const global_param_t& socket = block[PARAM_SOCKET_PATH];
    // Leaves one byte for the terminating NUL; on Linux, where sun_path has 108 bytes, the limit
    // is 107.
    const size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    // read_config_into marks a missing or overlong text as UNDEF, so both end up here. A key with
    // an empty value keeps its string type, which is why the first character is tested as well.
    if (socket.type != PARAM_VAL_TYPE_STRING || socket.value.strval[0] == '\0') {
        OV_ERROR("SWEEPER sweeper:%s is not set: the messenger has nowhere to listen: not starting", socket.varname);
        usable = false;
    } else if (std::strlen(socket.value.strval) > limit) {
        OV_ERROR("SWEEPER sweeper:%s holds %zu bytes, more than a socket address holds (%zu): not starting",
                 socket.varname, std::strlen(socket.value.strval), limit);
        usable = false;
    }
    return usable;
}

extern "C" long read_config_file(void) noexcept
{
    global_param_t* block = orvane::config::created_block();
    const std::string path = orvane::paths::fixed(orvane::paths::Fixed::sweeper_conf);
    if (block == nullptr || !orvane::sweeper::read_config_into(block, path.c_str()))
        return -1;
    orvane::config::use_params(block);  // the debug level is known now
    return 0;
}

int orvane::sweeper::check_config_file()
{
    const std::string path = orvane::paths::fixed(orvane::paths::Fixed::sweeper_conf);
    std::vector<global_param_t> block(PARAM_MAX_INDEX);
    // The types and keys must be in place before the read, which looks up each record by its key
    // and converts by its type.
    orvane::config::define_params(block.data());
    bool usable = read_config_into(block.data(), path.c_str());
    // check_config stands on the left of && so that it runs, and reports its findings, even when
    // the file could not be loaded.
    usable = check_config(block.data()) && usable;
    if (usable)
        std::printf("orvane_sweeper: configuration OK (%s)\n", path.c_str());
    else
        std::fprintf(stderr, "orvane_sweeper: the daemon would not start with %s\n", path.c_str());
    return usable ? 0 : 1;
}

bool orvane::sweeper::read_config_into(global_param_t* block, const char* path)
{
    dictionary* ini = iniparser_load(path);
    if (ini == nullptr) {
        OV_ERROR("SWEEPER sweeper:cannot parse file config file name %s", path);
        return false;
    }
    for (int i = PARAM_MIN_INDEX; i < PARAM_MAX_INDEX; ++i) {
        global_param_t& p = block[i];
        const char* key = p.varname;
        const char* raw = key != nullptr ? iniparser_getstring(ini, key, nullptr) : nullptr;
        // The strings iniparser returns belong to `ini` and go with it at the end, so the raw text
        // is copied into g_raw.
        g_present[i] = raw != nullptr;
        g_raw[i] = raw != nullptr ? raw : "";
        switch (p.type) {
        case PARAM_VAL_TYPE_INT:
            p.value.intval = iniparser_getint(ini, key, -1);
            break;
        case PARAM_VAL_TYPE_BOOLEAN:
            // The -1 covers more than a missing key: iniparser also returns it for a text it does
            // not recognise as a boolean.
            p.value.intval = iniparser_getboolean(ini, key, -1);
            break;
        case PARAM_VAL_TYPE_STRING: {
            const char* text = iniparser_getstring(ini, key, nullptr);
            // Cleared first, so a missing or refused text leaves an empty string behind and not an
            // earlier value.
            std::memset(p.value.strval, 0, sizeof p.value.strval);
            if (text == nullptr) {
                // This changes the record itself, and a later read skips UNDEF records, so the
                // types must be set again before a block is reused.
                p.type = PARAM_VAL_TYPE_UNDEF;
            } else if (std::strlen(text) >= sizeof p.value.strval) {
                OV_ERROR("SWEEPER sweeper:value of %s is longer than %zu characters, ignored", key,
                         sizeof p.value.strval - 1);
                p.type = PARAM_VAL_TYPE_UNDEF;
            } else {
                std::strcpy(p.value.strval, text);
            }
            break;
        }
        case PARAM_VAL_TYPE_UNDEF:
            break;
        default:
            OV_ERROR("SWEEPER sweeper:unrecognized parameter type %d", static_cast<int>(p.type));
        }
    }
    iniparser_freedict(ini);
    return true;
}
