// The load driver and the map file.
//
// A JSON load builds the image from the data file, persists it to the map
// file and consumes both JSON files; a reload reads the map file back into
// an image. The map file holds the permissions of the whole share: it is
// created 0600 and replaced atomically (written beside, synced, renamed), so
// a crash during a load never leaves a torn map behind and readers only ever
// see a whole file.
//
// The data file is streamed through the parser in 64 KiB chunks; only the
// loader's stack and the ACL under construction are kept in memory. Only a
// data file read to its end makes a map: a parse that stops (a damaged,
// truncated or foreign file, or one that needs more than its size file
// announced) persists nothing, so the caller publishes nothing and the map
// in force stays. The permission log and the system log say why; the JSON
// files are consumed either way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "orvane/orvane_utils.h"
#include "orvane/perm_log.h"
#include "orvane/permmap_load.h"
#include "permmap/data_loader.h"
#include "permmap/image.h"
#include "permmap/json_input.h"
#include "tools/mapverify_checks.h"

namespace orvane::permmap {

// The map file read into `buf` (zeroed first unless it is already), and the
// load of a build context, for memory in the state `memory` says.
e_membe_shm_err read_map_file(const char* perm_map_file, orvane_be_header_t* buf, unsigned int size,
                              ImageMemory memory);
e_membe_shm_err process_map(memsummary_t* msum, ImageMemory memory, const std::string& persist_to = {});

namespace {

void perm_log(const char* fmt, const char* arg, log_msg_indx index, e_sweeper_logmsg_sev_t severity)
{
    char text[4200];
    std::snprintf(text, sizeof text, fmt, arg);
    log_perm_error(text, index, severity);
}

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};
using MapLocation = std::unique_ptr<char, FreeText>;

// Reads exactly `len` bytes unless the file ends first; returns the count.
size_t read_fully(int fd, unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

e_membe_shm_err reload_from_map_file(memsummary_t* msum, ImageMemory memory)
{
    OV_TRACE("reading from local permmap");
    MapLocation location(get_permbe_map_location());
    if (!location)
        return SHM_MEMBE_ERR_NOMEM;
    e_membe_shm_err ret = read_map_file(location.get(), static_cast<orvane_be_header_t*>(msum->membuf),
                                        msum->memsize, memory);
    if (ret == SHM_MEMBE_OK) {
        // A map file is served only when it passes every check of mapverify:
        // a damaged one would otherwise replace the map in force at the
        // daemon's start and refuse everyone in the folders it covers.
        const std::string failure =
            mapverify::verify_image(static_cast<const unsigned char*>(msum->membuf), msum->memsize);
        if (!failure.empty()) {
            const std::string text = "Permission map file " + std::string(location.get()) +
                                     " is damaged (" + failure + "): it is not served";
            log_perm_error(text.c_str(), CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
            OV_ERROR("%s", text.c_str());
            return SHM_MEMBE_ERR_MAP_CORRUPTION;
        }
    }
    if (ret == SHM_MEMBE_OK)
        log_perm_error("Successfully read the permission map", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
    OV_TRACE("done reading from local permmap");
    return ret;
}

void remove_json_file(const char* path, const char* what)
{
    if (path == nullptr || unlink(path) == 0)
        return;
    char text[4200];
    std::snprintf(text, sizeof text, "Could not unlink %s file %s errno %d", what, path, errno);
    log_perm_error(text, CANNOT_UNLINK_JSON_FILES, SWEEPER_LOGSEV_WARN);
    OV_ERROR("%s", text);
}

e_membe_shm_err build_from_json(memsummary_t* msum, const std::string& persist_to)
{
    OV_TRACE("in process_permmap");
    clear_stack(&msum->sth);
    const char* data_path = msum->perm_map_name_data;
    OV_TRACE("stat'ing data file");
    struct stat st {};
    if (lstat(data_path, &st) != 0) {
        perm_log("No such file %s", data_path, MISSING_JSON_FILES, SWEEPER_LOGSEV_FATAL);
        OV_ERROR("No such file %s", data_path);
        return SHM_MEMBE_ERR_BADARGS;
    }
    OV_TRACE("opening data file");
    std::FILE* in = open_regular_file(data_path);
    if (in == nullptr) {
        perm_log("cannot open file %s", data_path, CANNOT_READ_JSON_FILE, SWEEPER_LOGSEV_FATAL);
        OV_ERROR("cannot open file %s", data_path);
        return SHM_MEMBE_ERR_BADARGS;
    }
    OV_TRACE("calling yajl_parse");
    ParseErrors errors;
    const bool complete = load_data_file(msum, in, errors.stream());
    OV_TRACE("before fclose");
    std::fclose(in);

    e_membe_shm_err ret = SHM_MEMBE_ERR_MAP_CORRUPTION;
    if (!complete) {
        const std::string text = "Permission data file " + std::string(data_path) +
                                 " does not make a map (nothing persisted or published): " + errors.line();
        log_perm_error(text.c_str(), CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
        OV_ERROR("%s", text.c_str());
    } else {
        OV_TRACE("calling get_permbe_map_location");
        MapLocation location(persist_to.empty() ? get_permbe_map_location() : strdup(persist_to.c_str()));
        ret = location ? persist_perm_map(location.get(), static_cast<const orvane_be_header_t*>(msum->membuf),
                                          msum->memsize)
                       : SHM_MEMBE_ERR_NOMEM;
    }

    OV_TRACE("Removiing permission files size %s data %s", msum->perm_map_name_size, data_path);
    remove_json_file(data_path, "data");
    remove_json_file(msum->perm_map_name_size, "size");
    return ret;
}

}  // namespace

// Visits the folders below `start` depth first, children in slot order, each
// at most once: an unfilled slot (offset 0, the root) or a damaged image
// cannot make the walk loop.
template <typename Visit>
void walk_folders(const ImageView& view, uint32_t start, int level, Visit visit)
{
    std::vector<bool> seen(view.folder_capacity(), false);
    std::vector<std::pair<uint32_t, int>> todo{{start, level}};
    while (!todo.empty()) {
        auto [offset, depth] = todo.back();
        todo.pop_back();
        const fs_elem_t* f = view.folder(offset);
        if (f == nullptr || seen[offset / FSELEM_SIZE])
            continue;
        seen[offset / FSELEM_SIZE] = true;
        const child_list_t* list = view.child_list(f->clist_offset);
        if (list == nullptr)
            continue;
        visit(*f, depth);
        if (f->flags & FSELEM_FLAG_NOCHILDREN)
            continue;
        for (uint32_t slot = list->num_children; slot-- > 0;) {
            const uint32_t child = list->children_offsets[slot];
            if (child != 0)
                todo.emplace_back(child, depth + 1);
        }
    }
}

}  // namespace orvane::permmap

using namespace orvane::permmap;

extern "C" {

ORVANE_API char* get_permbe_map_location(void) noexcept
{
    OV_TRACE("in permbe_map_location");
    OV_TRACE("before strncpy");
    char* location = strdup(orvane::paths::fixed(orvane::paths::Fixed::map_file).c_str());
    if (location == nullptr)
        OV_ERROR("get_permbe_map_location: returns NULL");
    return location;
}

ORVANE_API e_membe_shm_err persist_perm_map(const char* perm_map_file, const orvane_be_header_t* buf,
                                            unsigned int size) noexcept
{
    OV_TRACE("in persist_perm_map");
    if (perm_map_file == nullptr) {
        OV_ERROR("Null perm map file");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (buf == nullptr || size == 0) {
        OV_ERROR("Empty buffer");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (size < ORVANE_BE_HEADER_SIZE || buf->signature != ORVANE_BE_HEADER_SIGNATURE) {
        OV_ERROR("Invalid or uninitialized buffer");
        return SHM_MEMBE_ERR_BADARGS;
    }

    OV_TRACE("opening perm_map_file %s", perm_map_file);
    std::string tmp = std::string(perm_map_file) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 1) {
        OV_ERROR("Cannot persist permission map");
        if (fd == 0)
            close(fd);
        return SHM_MEMBE_ERR_PERMMAP_WRERR;
    }
    OV_TRACE("writing perm_map_file %d bytes to %p", static_cast<int>(size), static_cast<const void*>(buf));
    const bool written = write_all(fd, buf, size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(tmp.c_str(), perm_map_file) != 0) {
        OV_ERROR("Cannot persist permission map");
        unlink(tmp.c_str());
        return SHM_MEMBE_ERR_PERMMAP_WRERR;
    }
    // Make the rename itself durable.
    std::string dir(perm_map_file);
    dir = dir.find('/') == std::string::npos ? "." : dir.substr(0, dir.rfind('/') + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return SHM_MEMBE_OK;
}

ORVANE_API e_membe_shm_err readperms_from_map(const char* perm_map_file, orvane_be_header_t* buf,
                                              unsigned int size) noexcept
{
    return orvane::permmap::read_map_file(perm_map_file, buf, size, ImageMemory::any);
}

ORVANE_API e_membe_shm_err process_permmap(memsummary_t* msum) noexcept
{
    return orvane::permmap::process_map(msum, ImageMemory::any);
}

ORVANE_API e_membe_shm_err init_permbe_shm(memsummary_t* perm_be_shm) noexcept
{
    return orvane::permmap::build_map(perm_be_shm, ImageMemory::any);
}

}  // extern "C"

namespace orvane::permmap {

e_membe_shm_err read_map_file(const char* perm_map_file, orvane_be_header_t* buf, unsigned int size,
                              ImageMemory memory)
{
    if (perm_map_file == nullptr) {
        OV_ERROR("Null perm map file");
        return SHM_MEMBE_ERR_BADARGS;
    }
    if (buf == nullptr || size == 0) {
        OV_ERROR("Empty buffer");
        return SHM_MEMBE_ERR_BADARGS;
    }
    struct stat st {};
    if (stat(perm_map_file, &st) != 0) {
        OV_ERROR("perm map fille %s does not exist", perm_map_file);
        return SHM_MEMBE_ERR_BADARGS;
    }
    OV_TRACE("Reading perms from file %s of size %d file size %d", perm_map_file, static_cast<int>(size),
             static_cast<int>(st.st_size));
    if (st.st_size > static_cast<off_t>(size)) {
        OV_ERROR("perm map file %s larger than buffer size %d", perm_map_file, static_cast<int>(size));
        return SHM_MEMBE_ERR_PERMMAP_BUFFER2SMALL;
    }

    OV_TRACE("Reading file %s size %d", perm_map_file, static_cast<int>(size));
    if (memory == ImageMemory::any)
        std::memset(buf, 0, size);
    int fd = open(perm_map_file, O_RDONLY | O_CLOEXEC);
    if (fd < 1) {
        OV_ERROR("Cannot read permission map");
        if (fd == 0)
            close(fd);
        return SHM_MEMBE_ERR_PERMMAP_RDERR;
    }
    const size_t want = static_cast<size_t>(st.st_size);
    const size_t got = read_fully(fd, reinterpret_cast<unsigned char*>(buf), want);
    close(fd);
    if (got < want) {
        OV_ERROR("Cannot read permission map");
        return SHM_MEMBE_ERR_PERMMAP_RDERR;
    }
    if (size < ORVANE_BE_HEADER_SIZE || buf->signature != ORVANE_BE_HEADER_SIGNATURE) {
        OV_ERROR("Invalid buffer %0x", size < ORVANE_BE_HEADER_SIZE ? 0u : buf->signature);
        return SHM_MEMBE_ERR_PERMMAP_RDERR;
    }
    // Readers trust the header's section table once they have this image, so
    // the table must describe memory the image really has.
    if (!header_is_consistent(*buf) || described_size(*buf) > size) {
        OV_ERROR("perm map file %s does not hold the image its header describes", perm_map_file);
        return SHM_MEMBE_ERR_PERMMAP_RDERR;
    }
    return SHM_MEMBE_OK;
}

e_membe_shm_err process_map(memsummary_t* msum, ImageMemory memory, const std::string& persist_to)
{
    OV_TRACE("in process_permmap");
    if (msum == nullptr) {
        OV_ERROR("Null summary ");
        return SHM_MEMBE_ERR_BADARGS;
    }
    OV_TRACE("process_permmap");
    if (msum->perm_map_name_data == nullptr)
        return reload_from_map_file(msum, memory);
    return build_from_json(msum, persist_to);
}

e_membe_shm_err build_map(memsummary_t* perm_be_shm, ImageMemory memory, const std::string& persist_to)
{
    OV_TRACE("In init permbe");
    if (perm_be_shm == nullptr) {
        OV_ERROR("%s(%d) perm be shmbe is NULL ", "init_permbe_shm", __LINE__);
        return SHM_MEMBE_ERR_BADARGS;
    }
    OV_TRACE("Calling shmbe");
    e_membe_shm_err ret = lay_out_image(perm_be_shm, memory);
    OV_TRACE("After Calling shmbe");
    if (ret != SHM_MEMBE_OK)
        return ret;
    OV_TRACE("Calling permmap");
    ret = process_map(perm_be_shm, memory, persist_to);
    OV_TRACE("After Calling permmap");
    if (ret == SHM_MEMBE_OK)
        log_perm_error("Successfully processed permission map", PERMISSION_MAP_SUCCESS, SWEEPER_LOGSEV_INFO);
    else
        log_perm_error("Failed processing permission map", CORRUPTED_PERMISSION_MAP, SWEEPER_LOGSEV_CRIT);
    return ret;
}

}  // namespace orvane::permmap

extern "C" {

ORVANE_API void walk_tree(const orvane_be_header_t* beheader, const fs_elem_t* parent, int level) noexcept
{
    OV_TRACE("in walk_tree");
    ImageView view(beheader);
    if (!view.valid() || parent == nullptr)
        return;
    const auto* base = reinterpret_cast<const unsigned char*>(beheader) + beheader->fselem_offset;
    const auto* at = reinterpret_cast<const unsigned char*>(parent);
    if (at < base || static_cast<size_t>(at - base) >= beheader->fselem_size)
        return;
    walk_folders(view, static_cast<uint32_t>(at - base), level, [&](const fs_elem_t& f, int depth) {
        const name_elem_t* name = view.name(f.name_elem_offset);
        OV_TRACE("Level %d Name %s", depth + 1, name != nullptr ? name->name : "?");
    });
}

ORVANE_API void print_tree(const orvane_be_header_t* h) noexcept
{
    if (h == nullptr || !orvane::log::enabled(7))
        return;
    OV_LOG(7, "Summary");
    OV_LOG(7, "Map name %.*s", MAXMAP_NAMELEN, h->mapname);
    OV_LOG(7, "next map %.*s", 32, h->nextmap);
    OV_LOG(7, "Generation number %lu", static_cast<unsigned long>(h->generationnum));
    OV_LOG(7, "Time stamp %lu", static_cast<unsigned long>(h->timestamp));
    OV_LOG(7, "Total filesystem elems %u", h->total_fselems);
    OV_LOG(7, "Total ACEs %u", h->total_aces);
    OV_LOG(7, "Total lists %u", h->total_lists);
    OV_LOG(7, "Fselem offset %u", h->fselem_offset);
    OV_LOG(7, "Fselem size %u", h->fselem_size);
    OV_LOG(7, "Next free fselem  %u", h->next_free_fselem);
    OV_LOG(7, "Name elem offser %u", h->nameelem_offset);
    OV_LOG(7, "Name eleem size %u", h->nameelem_size);
    OV_LOG(7, "Next free nameelem %u", h->next_free_nameelem);
    OV_LOG(7, "Acl offset %u", h->acl_offset);
    OV_LOG(7, "ACL size %u", h->acl_size);
    OV_LOG(7, "Next free ACL %u", h->next_free_acl);
    OV_LOG(7, "List offset %u", h->list_offset);
    OV_LOG(7, "List size %u", h->list_size);
    OV_LOG(7, "Next free list %u", h->next_free_list);
    OV_LOG(7, "Signature %u", h->signature);
    ImageView view(h);
    if (!view.valid() || view.folder(0) == nullptr)
        return;
    walk_tree(h, view.folder(0), 0);
}

}  // extern "C"
