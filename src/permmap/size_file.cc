// Sizing a map: the size file names the map and announces how many folders,
// ACL entries and name bytes the data file brings. The parser keeps its
// position on the build context's stack; the image size follows from the
// three counts, and init_shmbe lays out the header of an image of that size.
//
// The size file is outside input. A size file that does not parse to its
// end sizes nothing: the load stops there. Its counts must give an image
// whose size fits in 32 bits, and may not announce more than the data file
// could hold even in its most compact form (a folder takes at least 3 bytes
// of text, an ACL entry 5, a name byte 1): a small pair of files can never
// make a loader reserve gigabytes before the data shows the counts wrong.
// init_shmbe refuses counts whose sections do not fit in the memory
// provided, so a wrong size file can never make a build write past the
// image.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/log.h"
#include "orvane/perm_log.h"
#include "orvane/permmap_load.h"
#include "permmap/data_loader.h"
#include "permmap/image.h"
#include "permmap/json_input.h"
#include "permmap/size_file.h"

namespace orvane::permmap {
namespace {

constexpr size_t kSizeFileChunk = 65535;
// The fewest bytes of data-file text one folder ("{}" and a comma) and one
// ACL entry ("1":1 and a comma) can take.
constexpr uint64_t kMinFolderText = 3;
constexpr uint64_t kMinAceText = 5;

const json_mapszstate_arr_t state_arr1[] = {
    {SHMMAPSZ_STATE_MAPNAME, "MAPNAME"},
    {SHMMAPSZ_STATE_VERSION, "VERSION"},
    {SHMMAPSZ_STATE_GENERATIONNUM, "GENERATIONNUM"},
    {SHMMAPSZ_STATE_TIMESTAMP, "TIMESTAMP"},
    {SHMMAPSZ_STATE_TOTALFSELEMS, "TOTALFSELEMS"},
    {SHMMAPSZ_STATE_TOTALACES, "TOTALACES"},
    {SHMMAPSZ_STATE_TOTALNAMELEN, "TOTALNAMELEN"},
};

uint32_t key_state(std::string_view key)
{
    for (const json_mapszstate_arr_t& row : state_arr1)
        if (key == row.name)
            return row.state;
    return SHMMAPSZ_STATE_INVAL;
}

std::string_view text_of(const unsigned char* s, size_t len) { return {reinterpret_cast<const char*>(s), len}; }

memsummary_t* summary(void* ctx) { return static_cast<memsummary_t*>(ctx); }

// Takes the top element off the stack; SHMMAPSZ_STATE_INVAL when it is empty.
uint32_t pop_state(memsummary_t* sum)
{
    jsonstack_t* top = nullptr;
    if (POP_ELEM(&sum->sth, &top) != OVLIST_ERR_OK || top == nullptr)
        return SHMMAPSZ_STATE_INVAL;
    const uint32_t state = top->state;
    std::free(top);
    return state;
}

bool push_state(memsummary_t* sum, uint32_t state)
{
    jsonstack_t* elem = new_stack_element(state);
    if (elem == nullptr || PUSH_ELEM(&sum->sth, elem) != OVLIST_ERR_OK) {
        OV_ERROR("Cannot create stack element err %d", errno);
        std::free(elem);
        return false;
    }
    return true;
}

int beshm_start_map(void* ctx)
{
    memsummary_t* sum = summary(ctx);
    if (sum->sth.totalelems != 0)
        return 0;  // only the top-level object is allowed
    return push_state(sum, SHMMAPSZ_STATE_STARTMAP) ? 1 : 0;
}

int beshm_map_key(void* ctx, const unsigned char* key, size_t len)
{
    const std::string_view name = text_of(key, len);
    const uint32_t state = key_state(name);
    std::printf("%s(%d) Here name %.*s st %d\n", __func__, __LINE__, static_cast<int>(len), name.data(),
                static_cast<int>(state));
    if (state == SHMMAPSZ_STATE_INVAL) {
        OV_ERROR("Invalid state %.*s state %d", static_cast<int>(len), name.data(), SHMMAPSZ_STATE_INVAL);
        return 0;
    }
    return push_state(summary(ctx), state) ? 1 : 0;
}

int beshm_string(void* ctx, const unsigned char* value, size_t len)
{
    memsummary_t* sum = summary(ctx);
    const uint32_t state = pop_state(sum);
    std::printf("%s(%d) Here %.*s cstate %d\n", __func__, __LINE__, static_cast<int>(len),
                reinterpret_cast<const char*>(value), static_cast<int>(state));
    switch (state) {
    case SHMMAPSZ_STATE_MAPNAME:
        if (len >= MAXMAP_NAMELEN) {
            OV_ERROR("MAPNAME of %zu bytes is longer than %d", len, MAXMAP_NAMELEN - 1);
            return 0;
        }
        std::memset(sum->mapname, 0, sizeof sum->mapname);
        std::memcpy(sum->mapname, value, len);
        return 1;
    case SHMMAPSZ_STATE_VERSION:
        if (len > MAXMAP_VERSION_NAMELEN) {
            OV_ERROR("VERSION of %zu bytes is longer than %d", len, MAXMAP_VERSION_NAMELEN);
            return 0;
        }
        std::memset(sum->version, 0, sizeof sum->version);
        std::memcpy(sum->version, value, len);
        return 1;
    default:
        return 0;
    }
}

int beshm_number(void* ctx, const char* text, size_t len)
{
    memsummary_t* sum = summary(ctx);
    const uint64_t value = leading_unsigned({text, len});
    std::printf("%s(%d) Here val %lu\n", __func__, __LINE__, static_cast<unsigned long>(value));
    switch (pop_state(sum)) {
    case SHMMAPSZ_STATE_GENERATIONNUM:
        sum->generationnum = static_cast<uint32_t>(value);
        return 1;
    case SHMMAPSZ_STATE_TIMESTAMP:
        sum->timestamp = static_cast<int64_t>(value);
        return 1;
    case SHMMAPSZ_STATE_TOTALFSELEMS:
        sum->total_fselems = static_cast<uint32_t>(value);
        return 1;
    case SHMMAPSZ_STATE_TOTALACES:
        sum->total_aces = static_cast<uint32_t>(value);
        return 1;
    case SHMMAPSZ_STATE_TOTALNAMELEN:
        sum->total_namelen = static_cast<uint32_t>(value);
        return 1;
    default:
        return 0;
    }
}

int beshm_end_map(void* ctx)
{
    memsummary_t* sum = summary(ctx);
    std::printf("%s(%d) Here \n", __func__, __LINE__);
    if (pop_state(sum) == SHMMAPSZ_STATE_INVAL)
        return 0;
    return sum->sth.totalelems == 0 ? 1 : 0;
}

// A size file holds one object of scalars: an array anywhere departs from
// it.
int beshm_array(void*)
{
    OV_ERROR("an array has no place in a size file");
    return 0;
}

const yajl_callbacks callbacks = {
    nullptr,          // null
    nullptr,          // boolean
    nullptr,          // integer
    nullptr,          // double
    beshm_number,     // numbers arrive as text
    beshm_string,
    beshm_start_map,
    beshm_map_key,
    beshm_end_map,
    beshm_array,      // start array
    beshm_array,      // end array
};

void perm_log(const std::string& text, log_msg_indx index, e_sweeper_logmsg_sev_t severity)
{
    log_perm_error(text.c_str(), index, severity);
}

std::string format(const char* fmt, const char* arg)
{
    char buf[4200];
    std::snprintf(buf, sizeof buf, fmt, arg);
    return buf;
}

e_membe_shm_err size_from_map_file(memsummary_t** msum)
{
    char* location = get_permbe_map_location();
    if (location == nullptr) {
        OV_ERROR("Error getting permbe map location");
        perm_log("Error getting permbe map location", CONFIG_FILE_ERROR, SWEEPER_LOGSEV_FATAL);
        return SHM_MEMBE_ERR_NOMEM;
    }
    if (msum == nullptr || *msum == nullptr) {
        OV_ERROR("%s(%d): no build context given", __func__, __LINE__);
        std::free(location);
        return SHM_MEMBE_ERR_BADARGS;
    }
    struct stat st {};
    if (stat(location, &st) != 0) {
        OV_ERROR("Perm map does not exist %s", location);
        perm_log(format("Perm map location does not exist %s", location), CONFIG_FILE_ERROR, SWEEPER_LOGSEV_FATAL);
        std::free(location);
        return SHM_MEMBE_ERR_NOCACHE_FILE;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFll || st.st_size < ORVANE_BE_HEADER_SIZE) {
        const std::string text =
            format("Permission map file %s is not a regular file of a header's size up to 4 GiB: nothing loaded",
                   location);
        OV_ERROR("%s", text.c_str());
        perm_log(text, CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
        std::free(location);
        return SHM_MEMBE_ERR_PERMMAP_RDERR;
    }
    std::free(location);
    (*msum)->memsize = static_cast<uint32_t>(st.st_size);
    return SHM_MEMBE_OK;
}

}  // namespace

bool read_size_file(std::FILE* in, memsummary_t* sum, std::FILE* errors)
{
    clear_stack(&sum->sth);
    bool complete = false;
    {
        JsonParser parser(&callbacks, sum);
        if (parser.valid())
            complete = parser.parse_stream(in, kSizeFileChunk, errors);
    }
    clear_stack(&sum->sth);
    return complete;
}

}  // namespace orvane::permmap

using namespace orvane::permmap;

extern "C" {

ORVANE_API e_membe_shm_err init_mem_summary(memsummary_t** msum) noexcept
{
    if (msum == nullptr)
        return SHM_MEMBE_ERR_BADARGS;
    *msum = static_cast<memsummary_t*>(std::calloc(1, sizeof(memsummary_t)));
    return *msum != nullptr ? SHM_MEMBE_OK : SHM_MEMBE_ERR_NOMEM;
}

ORVANE_API void free_mem_summary(memsummary_t* msum) noexcept
{
    if (msum == nullptr)
        return;
    clear_stack(&msum->sth);
    std::free(msum->perm_map_name_size);
    std::free(msum->perm_map_name_data);
    std::free(msum);
}

ORVANE_API e_membe_shm_err estimate_shmbe_size(memsummary_t* msum) noexcept
{
    OV_TRACE("In here");
    if (msum == nullptr) {
        OV_ERROR(" NULL summary");
        return SHM_MEMBE_ERR_BADARGS;
    }
    msum->memsize = image_size(msum->total_fselems, msum->total_aces, msum->total_namelen);
    return SHM_MEMBE_OK;
}

ORVANE_API e_membe_shm_err get_permbe_shmsize(const char* perm_size_file, const char* perm_file_data,
                                              memsummary_t** msum) noexcept
{
    OV_TRACE("Calling permbe_shmsize");
    if (perm_size_file == nullptr && perm_file_data == nullptr)
        return size_from_map_file(msum);
    if (perm_size_file == nullptr || perm_file_data == nullptr || msum == nullptr) {
        OV_ERROR("perm be size file is blank ");
        perm_log("perm be JSON files are not given", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
        return SHM_MEMBE_ERR_BADARGS;
    }

    OV_TRACE("Calling permbe_shmsize size file %s data file %s", perm_size_file, perm_file_data);
    struct stat st {};
    if (lstat(perm_size_file, &st) != 0) {
        OV_ERROR("perm be size file %s is missing ", perm_size_file);
        perm_log("Missing JSON size file", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
        return SHM_MEMBE_ERR_NOPERM_SIZE_FILE;
    }
    struct stat data_st {};
    if (lstat(perm_file_data, &data_st) != 0) {
        OV_ERROR("perm be data file %s is missing ", perm_file_data);
        perm_log("Missing JSON data file", MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
        return SHM_MEMBE_ERR_NOPERM_FILE;
    }

    std::FILE* in = open_regular_file(perm_size_file);
    if (in == nullptr) {
        OV_ERROR("Cannot open perm size file %s", perm_size_file);
        perm_log(format("Cannot open perm size file %s", perm_size_file), MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
        return SHM_MEMBE_ERR_BADARGS;
    }

    memsummary_t* sum = nullptr;
    if (init_mem_summary(&sum) != SHM_MEMBE_OK) {
        char text[256];
        std::snprintf(text, sizeof text, "Cannot allocate mem summary retval %d err %s", SHM_MEMBE_ERR_NOMEM,
                      std::strerror(errno));
        OV_ERROR("Could not allocate memory for memory summary");
        perm_log(text, OUT_OF_MEMORY, SWEEPER_LOGSEV_FATAL);
        OV_ERROR("%s", text);
        std::fclose(in);
        return SHM_MEMBE_ERR_NOMEM;
    }
    sum->perm_map_name_size = strdup(perm_size_file);
    sum->perm_map_name_data = strdup(perm_file_data);
    if (sum->perm_map_name_size == nullptr || sum->perm_map_name_data == nullptr) {
        char text[256];
        std::snprintf(text, sizeof text, "Cannot allocate mem summary size path retval %d err %s", 0,
                      std::strerror(errno));
        perm_log(text, OUT_OF_MEMORY, SWEEPER_LOGSEV_FATAL);
        OV_ERROR("%s", text);
        free_mem_summary(sum);
        std::fclose(in);
        return SHM_MEMBE_ERR_NOMEM;
    }

    ParseErrors errors;
    const bool complete = read_size_file(in, sum, errors.stream());
    std::fclose(in);
    std::string refusal;
    if (!complete) {
        refusal = "does not parse: " + errors.line();
    } else if (!image_size_fits(sum->total_fselems, sum->total_aces, sum->total_namelen)) {
        refusal = "announces a map larger than 4 GiB";
    } else if (const auto data_bytes = static_cast<uint64_t>(data_st.st_size);
               sum->total_fselems > data_bytes / kMinFolderText + 1 || sum->total_aces > data_bytes / kMinAceText ||
               sum->total_namelen > data_bytes) {
        refusal = "announces more folders, ACL entries or name bytes than the data file of " +
                  std::to_string(data_bytes) + " bytes can hold";
    }
    if (!refusal.empty()) {
        char counts[128];
        std::snprintf(counts, sizeof counts, " (%u folders, %u ACL entries, %u name bytes)", sum->total_fselems,
                      sum->total_aces, sum->total_namelen);
        const std::string text = "Permission size file " + std::string(perm_size_file) + " " + refusal +
                                 (complete ? counts : "") + ": nothing loaded";
        OV_ERROR("%s", text.c_str());
        perm_log(text, CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
        free_mem_summary(sum);
        return SHM_MEMBE_ERR_MAP_CORRUPTION;
    }

    *msum = sum;
    return estimate_shmbe_size(sum);
}

ORVANE_API e_membe_shm_err init_shmbe(memsummary_t* sum) noexcept
{
    return orvane::permmap::lay_out_image(sum, orvane::permmap::ImageMemory::any);
}

}  // extern "C"

namespace orvane::permmap {

e_membe_shm_err lay_out_image(memsummary_t* sum, ImageMemory memory)
{
    OV_TRACE("init_shmbe");
    if (sum == nullptr) {
        OV_ERROR("Null summary");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (sum->membuf == nullptr) {
        OV_ERROR("Shared memory not present");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (!image_size_fits(sum->total_fselems, sum->total_aces, sum->total_namelen) ||
        image_size(sum->total_fselems, sum->total_aces, sum->total_namelen) > sum->memsize) {
        OV_ERROR("counts of %u folders, %u ACEs and %u name bytes do not fit in an image of %u bytes",
                 sum->total_fselems, sum->total_aces, sum->total_namelen, sum->memsize);
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (memory == ImageMemory::any) {
        std::memset(sum->membuf, 0, sum->memsize);
    } else {
#if defined(MADV_POPULATE_WRITE)
        // Fresh memory is faulted in page by page as the build first writes
        // it, and each fault is a trap (costly under a hypervisor): the
        // kernel maps it all in one call instead. Memory whose mapping does
        // not start at the image (or a kernel without the call) is left to
        // the faults.
        if (reinterpret_cast<uintptr_t>(sum->membuf) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) == 0)
            (void)madvise(sum->membuf, sum->memsize, MADV_POPULATE_WRITE);
#endif
    }
    OV_TRACE("sum->membuf initialized");
    auto* header = static_cast<orvane_be_header_t*>(sum->membuf);
    std::memcpy(header->mapname, sum->mapname, sizeof header->mapname);
    OV_TRACE("beheader->mapname initialized");
    std::memcpy(header->version, sum->version, sizeof header->version);
    OV_TRACE("beheader->version initialized");
    OV_TRACE("beheader->nextmap initialized");
    header->generationnum = sum->generationnum;
    header->timestamp = sum->timestamp;
    lay_out_sections(*header, sum->total_fselems, sum->total_aces, sum->total_namelen);
    OV_TRACE("remaining fields initialized");
    return SHM_MEMBE_OK;
}

}  // namespace orvane::permmap
