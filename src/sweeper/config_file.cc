// The daemon's reading of its INI file into the configuration block it has
// just created. A key the file lacks reads -1 (integers and booleans) or
// leaves the record UNDEF (texts); a text that does not fit the record's
// 1023 characters is refused the same way rather than cut, since a cut path
// would name another place.
#include "sweeper/config_file.h"

#include <iniparser/iniparser.h>

#include <cstring>
#include <string>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "events/config_block.h"

extern "C" long read_config_file(void) noexcept
{
    global_param_t* block = orvane::config::created_block();
    const std::string path = orvane::paths::fixed(orvane::paths::Fixed::sweeper_conf);
    dictionary* ini = block != nullptr ? iniparser_load(path.c_str()) : nullptr;
    if (ini == nullptr) {
        OV_ERROR("SWEEPER sweeper:cannot parse file config file name %s", path.c_str());
        return -1;
    }
    for (int i = PARAM_MIN_INDEX; i < PARAM_MAX_INDEX; ++i) {
        global_param_t& p = block[i];
        const char* key = p.varname;
        switch (p.type) {
        case PARAM_VAL_TYPE_INT:
            p.value.intval = iniparser_getint(ini, key, -1);
            break;
        case PARAM_VAL_TYPE_BOOLEAN:
            p.value.intval = iniparser_getboolean(ini, key, -1);
            break;
        case PARAM_VAL_TYPE_STRING: {
            const char* text = iniparser_getstring(ini, key, nullptr);
            std::memset(p.value.strval, 0, sizeof p.value.strval);
            if (text == nullptr) {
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
    orvane::config::use_params(block);  // the debug level is known now
    return 0;
}
