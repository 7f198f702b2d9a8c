// Map slots: two fixed shared-memory keys that alternate, and a semaphore
// set whose member 0 names the current one. The writer (the daemon's loader)
// builds into the other slot and flips member 0; readers attach the current
// slot and check after attaching that no flip happened meanwhile.
//
// Slot segments carry no access bits: only root attaches them. The
// semaphore set is readable by everyone (readers take the index as the SMB
// user) and writable by root alone. IPC keys are public, so readers use a
// set or a segment only when root made it with the mode the daemon gives it;
// anything else counts as no map. Member 1 says whether a completed load has
// been published since the set was made: readers use the current slot only
// when it is 1, so a segment left half-built under a slot key is never
// served, whatever the index says.
//
// The set outlives the daemon, like the slots: a daemon that starts again
// keeps the map in force rather than resetting the index (which would leave
// every worker without a map until the republication ends, or, worse, name
// a slot that holds a load that never finished).
//
// The semaphore set is shared input for readers inside Samba workers, so an
// index or flag out of range is answered with an error, never by stopping
// the process.
#include "orvane/map_slots.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/fixed_paths.h"
#include "common/ipc_owner.h"
#include "common/log.h"
#include "events/notices.h"
#include "orvane/permmap_load.h"
#include "permmap/image.h"
#include "permmap/slot_state.h"

namespace {

constexpr const char* kLabel = "orvane_messenger";
constexpr int kSemMode = 0644;  // everyone reads the index; root alone changes it

union semun_arg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// The set's identifier as this process last obtained it, and the values
// written to both members when it is created or reset.
struct perm_map_sem_s {
    int sem = -1;
    unsigned short sarray[2] = {0, 0};
} perm_map_sem;

key_t semaphore_key() { return ftok(orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID); }

bool valid_index(int index) { return index == 0 || index == 1; }

key_t get_current_perm_table_key(int current) { return orvane::paths::map_slot_key(current); }

int get_current_perm_table_shmid(int current) { return shmget(get_current_perm_table_key(current), 0, 0); }

int read_member(int member)
{
    return semctl(perm_map_sem.sem, member, GETVAL);
}

int reset_members(int id)
{
    semun_arg arg{};
    arg.array = perm_map_sem.sarray;
    return semctl(id, 0, SETALL, arg);
}

// Makes the set when none exists, as root, with nothing published. Another
// process that made it meanwhile wins; its set is then looked up.
int _recreate_perm_map_semaphore(int* semid, const key_t* key)
{
    const orvane::notices::MapSetChange change;
    *semid = semget(*key, 2, IPC_CREAT | IPC_EXCL | kSemMode);
    if (*semid == -1 && errno == EEXIST) {
        *semid = semget(*key, 2, 0);
        if (*semid != -1)
            return 0;
    }
    if (*semid == -1) {
        OV_ERROR("PERM_MAP %s: recreate failed cannot create the permission map semaphore, code=%d (%s)", kLabel,
                 errno, std::strerror(errno));
        return -1;
    }
    OV_ERROR("PERM_MAP %s: recreate success key=0x%x", kLabel, static_cast<unsigned>(*key));
    if (reset_members(*semid) == -1) {
        OV_ERROR("PERM_MAP %s: recreate cannot set the permission map semaphore, code=%d (%s)", kLabel, errno,
                 std::strerror(errno));
        return -1;
    }
    OV_ERROR("PERM_MAP %s: recreate success assigning to map  key=0x%x", kLabel, static_cast<unsigned>(*key));
    return 0;
}

// The existing set under `key` when it is root's own; -1 otherwise (a set
// that is not is logged and, when `remove_foreign` is set, removed).
int trusted_set(key_t key, bool remove_foreign)
{
    const int id = semget(key, 2, 0);
    if (id == -1 || orvane::permmap::map_semaphore_trusted(id))
        return id;
    if (remove_foreign) {
        OV_ERROR("PERM_MAP %s:removing the foreign permission map semaphore set 0x%x", kLabel,
                 static_cast<unsigned>(key));
        semctl(id, 0, IPC_RMID);
    }
    errno = EACCES;
    return -1;
}

// True when the published slot `index` holds a whole image that the loader
// made.
bool published_slot_usable(int index)
{
    const int id = shmget(orvane::paths::map_slot_key(index), 0, 0);
    size_t size = 0;
    if (id == -1 || !orvane::permmap::slot_segment_trusted(id, &size))
        return false;
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1))
        return false;
    const orvane::permmap::ImageView view(at);
    const bool whole = view.valid() && orvane::permmap::described_size(view.header()) <= size;
    shmdt(at);
    return whole;
}

}  // namespace

namespace orvane::permmap {

namespace {

MapIdentity identity_of(const orvane_be_header_t& header)
{
    return {std::string(header.mapname, strnlen(header.mapname, MAXMAP_NAMELEN)), header.generationnum};
}

}  // namespace

std::optional<MapIdentity> slot_identity(key_t key)
{
    const int id = shmget(key, 0, 0);
    ipc_perm perm{};
    size_t size = 0;
    // The test of slot_segment_trusted, which would log a refusal.
    if (id == -1 || !ipc::segment_perm(id, perm, &size) || !ipc::root_made(perm, 0))
        return std::nullopt;
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1))
        return std::nullopt;
    const ImageView view(at);
    std::optional<MapIdentity> identity;
    if (view.valid() && described_size(view.header()) <= size)
        identity = identity_of(view.header());
    shmdt(at);
    return identity;
}

std::optional<MapIdentity> identity_in_force()
{
    const key_t key = semaphore_key();
    const int semid = key != -1 ? semget(key, 2, 0) : -1;
    int index = 0, published = 0;
    if (semid == -1 || !read_map_members(semid, index, published) || published != 1)
        return std::nullopt;
    return slot_identity(paths::map_slot_key(index));
}

std::optional<MapIdentity> file_identity(const std::string& path)
{
    alignas(orvane_be_header_t) char bytes[sizeof(orvane_be_header_t)];
    std::ifstream in(path, std::ios::binary);
    const auto* header = reinterpret_cast<const orvane_be_header_t*>(bytes);
    if (!in.read(bytes, sizeof bytes) || header->signature != ORVANE_BE_HEADER_SIGNATURE)
        return std::nullopt;
    return identity_of(*header);
}

std::string prepared_map_file() { return paths::fixed(paths::Fixed::map_file) + ".prepared"; }

bool read_map_members(int semid, int& index, int& published)
{
    unsigned short values[2] = {0, 0};
    semun_arg arg{};
    arg.array = values;
    if (semctl(semid, 0, GETALL, arg) == -1)
        return false;
    index = values[0];
    published = values[1];
    return true;
}

bool slot_segment_trusted(int shmid, size_t* size)
{
    ipc_perm perm{};
    if (!ipc::segment_perm(shmid, perm, size)) {
        OV_ERROR("PERM_MAP %s:cannot read the status of map segment %d, code=%d (%s)", kLabel, shmid, errno,
                 std::strerror(errno));
        return false;
    }
    if (ipc::root_made(perm, 0))
        return true;
    OV_ERROR("PERM_MAP %s:map segment %d was not made by the loader (%s): not used", kLabel, shmid,
             ipc::describe(perm).c_str());
    return false;
}

bool map_semaphore_trusted(int semid)
{
    ipc_perm perm{};
    if (!ipc::semaphore_perm(semid, perm)) {
        OV_ERROR("PERM_MAP %s:cannot read the status of the permission map semaphore, code=%d (%s)", kLabel, errno,
                 std::strerror(errno));
        return false;
    }
    if (ipc::root_made(perm, kSemMode))
        return true;
    OV_ERROR("PERM_MAP %s:the permission map semaphore set is not root's own (%s): no map is served", kLabel,
             ipc::describe(perm).c_str());
    return false;
}

std::optional<MapSetStart> start_map_semaphore()
{
    const std::string path = paths::ftok_path();
    const key_t key = semaphore_key();
    if (key == -1) {
        OV_ERROR("PERM_MAP %s:cannot generate semaphore key for %s/%d, error_code=%d (%s)", kLabel, path.c_str(),
                 ORVANE_MAP_SEM_PROJECT_ID, errno, std::strerror(errno));
        return std::nullopt;
    }
    OV_TRACE("PERM_MAP %s:creating perm map semaphore key: path=%s id=%d  key=0x%x", kLabel, path.c_str(),
             ORVANE_MAP_SEM_PROJECT_ID, static_cast<unsigned>(key));
    // A foreign set is removed and ours made; another process may race us
    // for the key, so the pair is tried a few times.
    const notices::MapSetChange change;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int id = trusted_set(key, true);
        if (id != -1) {
            perm_map_sem.sem = id;
            int index = -1, published = 0;
            if (!read_map_members(id, index, published)) {
                OV_ERROR("PERM_MAP %s:Failed semctl, code=%d (%s)", kLabel, errno, std::strerror(errno));
                return std::nullopt;
            }
            if (published == 1 && valid_index(index) && published_slot_usable(index)) {
                OV_ERROR("PERM_MAP %s:keeping the published map of slot %d in force", kLabel, index);
                return MapSetStart::kept_map;
            }
            if (published != 0)
                OV_ERROR("PERM_MAP %s:the published slot %d holds no usable map; none is in force", kLabel, index);
            if (reset_members(id) == -1) {
                OV_ERROR("PERM_MAP %s:cannot set the permission map semaphore, code=%d (%s)", kLabel, errno,
                         std::strerror(errno));
                return std::nullopt;
            }
            return MapSetStart::unpublished;
        }
        id = semget(key, 2, IPC_CREAT | IPC_EXCL | kSemMode);
        if (id == -1) {
            if (errno == EEXIST)
                continue;
            OV_ERROR("PERM_MAP %s:cannot create the permission map semaphore, code=%d (%s)", kLabel, errno,
                     std::strerror(errno));
            return std::nullopt;
        }
        if (reset_members(id) == -1) {
            OV_ERROR("PERM_MAP %s:cannot set the permission map semaphore, code=%d (%s)", kLabel, errno,
                     std::strerror(errno));
            return std::nullopt;
        }
        OV_TRACE("PERM_MAP %s:setting perm map semid: %d", kLabel, id);
        perm_map_sem.sem = id;
        return MapSetStart::created;
    }
    OV_ERROR("PERM_MAP %s:cannot create the permission map semaphore: the key stays taken", kLabel);
    return std::nullopt;
}

}  // namespace orvane::permmap

namespace {

// Readers obtain the set and keep its identifier; a missing set is made,
// empty, when the caller is root. A set that is not root's own is refused:
// the identifier stays unset and verdicts find no map.
int _init_perm_map_semaphore()
{
    OV_TRACE("_init_perm_map_semaphore create=%d", 0);
    const std::string path = orvane::paths::ftok_path();
    key_t key = semaphore_key();
    if (key == -1) {
        OV_ERROR("PERM_MAP %s:cannot generate semaphore key for %s/%d, error_code=%d (%s)", kLabel, path.c_str(),
                 ORVANE_MAP_SEM_PROJECT_ID, errno, std::strerror(errno));
        return -1;
    }
    OV_TRACE("PERM_MAP %s:will create perm map semaphore key: path=%s id=%d  key=0x%x", kLabel, path.c_str(),
             ORVANE_MAP_SEM_PROJECT_ID, static_cast<unsigned>(key));
    OV_TRACE("PERM_MAP %s:initializing perm map semaphore get key=0x%x", kLabel, static_cast<unsigned>(key));
    perm_map_sem.sem = -1;
    int id = semget(key, 2, 0);
    if (id == -1) {
        OV_ERROR(" %s: PERM_MAP cannot get the permission map semaphore, code=%d (%s) key=0x%x will recreate", kLabel,
                 errno, std::strerror(errno), static_cast<unsigned>(key));
        if (geteuid() != 0) {
            OV_ERROR("PERM_MAP %s:cannot get the permission map semaphore, even after trying to recreate code=%d "
                     "(%s) key=0x%x",
                     kLabel, EPERM, std::strerror(EPERM), static_cast<unsigned>(key));
            return -1;
        }
        if (_recreate_perm_map_semaphore(&id, &key) != 0)
            return -1;
        OV_ERROR("PERM_MAP %s: recreate success got perm map semaphore key=0x%x", kLabel, static_cast<unsigned>(key));
    }
    if (!orvane::permmap::map_semaphore_trusted(id))
        return 0;
    OV_ERROR("PERM_MAP %s: SEMID=%d", kLabel, id);
    OV_TRACE("PERM_MAP %s:setting perm map semid: %d", kLabel, id);
    perm_map_sem.sem = id;
    return 0;
}

}  // namespace

extern "C" {

ORVANE_API int create_perm_map_semaphore(void) noexcept
{
    return orvane::permmap::start_map_semaphore().has_value() ? 0 : -1;
}

ORVANE_API int init_perm_map_semaphore(void) noexcept
{
    const int res = _init_perm_map_semaphore();
    OV_TRACE("PERM_MAP %s: res=%d", kLabel, res);
    return res;
}

ORVANE_API int get_current_perm_table_index_for_fill(void) noexcept
{
    if (semaphore_key() == -1) {
        OV_ERROR("PERM_MAP %s:cannot generate semaphore key for %s/%d, code=%d (%s)", kLabel,
                 orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID, errno, std::strerror(errno));
        return -1;
    }
    const int index = read_member(0);
    if (index == -1) {
        OV_ERROR("PERM_MAP %s:Failed semctl, code=%d (%s)", kLabel, errno, std::strerror(errno));
        return -1;
    }
    if (!valid_index(index)) {
        OV_ERROR("PERM_MAP %s:current perm table index %d is out of range", kLabel, index);
        return -1;
    }
    return index;
}

ORVANE_API key_t get_next_perm_table_key(int current) noexcept
{
    if (!valid_index(current)) {
        OV_ERROR("PERM_MAP %s:invalid perm table index %d", kLabel, current);
        return -1;
    }
    return orvane::paths::map_slot_key(current == 0 ? 1 : 0);
}

ORVANE_API void* create_perm_map_shm(key_t key, unsigned int size, int* shmid) noexcept
{
    if (shmid == nullptr) {
        OV_ERROR("PERM_MAP %s:input address to create_perm_map_shm() for shmid is NULL", kLabel);
        return nullptr;
    }
    const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0);
    if (id == -1) {
        if (errno == EEXIST)
            OV_ERROR("PERM_MAP %s:shared memory segment already exists for key 0x%x, must not have been cleaned up or "
                     "is already be getting created, code=%d (%s)",
                     kLabel, static_cast<unsigned>(key), errno, std::strerror(errno));
        else
            OV_ERROR("PERM_MAP %s:shared memory creation failed for key 0x%x size %u, code=%d (%s)", kLabel,
                     static_cast<unsigned>(key), size, errno, std::strerror(errno));
        return nullptr;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        OV_ERROR("PERM_MAP %s:cannot attach shared memory, code=%d (%s)", kLabel, errno, std::strerror(errno));
        shmctl(id, IPC_RMID, nullptr);
        return nullptr;
    }
    *shmid = id;
    return at;
}

ORVANE_API int map_initialized(int set) noexcept
{
    const int value = read_member(1);
    if (value == -1) {
        OV_ERROR("PERM_MAP %s:Failed semctl, code=%d (%s)", kLabel, errno, std::strerror(errno));
        return -1;
    }
    OV_TRACE("PERM_MAP value of perm buf initialized sema is %d", value);
    if (!set)
        return value;
    OV_TRACE("PERM_MAP %s:  %s setting perm map initialization if needed", kLabel, __func__);
    if (value >= 1)
        return 0;
    const orvane::notices::MapSetChange change;
    sembuf op{1, 1, 0};
    if (semop(perm_map_sem.sem, &op, 1) == -1) {
        OV_ERROR("PERM_MAP %s:cannot update initialized semaphore value, code=%d (%s)", kLabel, errno,
                 std::strerror(errno));
        return -1;
    }
    OV_TRACE("PERM_MAP %s: perm map initialized %s - now available", kLabel, __func__);
    OV_TRACE("PERM_MAP now value of perm buf initialized sema is %d", read_member(1));
    return 0;
}

ORVANE_API int swap_maps(int current) noexcept
{
    if (!valid_index(current)) {
        OV_ERROR("PERM_MAP %s:invalid perm table index %d", kLabel, current);
        return -1;
    }
    const int published = map_initialized(0);
    int old_segment = -1;
    if (published != 0) {
        old_segment = get_current_perm_table_shmid(current);
        if (old_segment == -1) {
            if (errno == ENOENT) {
                OV_ERROR("PERM_MAP %s:shared memory get failed with ENOENT, assume the first shared memory segment "
                         "has not been initialized",
                         kLabel);
            } else {
                OV_ERROR("PERM_MAP %s:shared memory get failed, code=%d (%s)", kLabel, errno, std::strerror(errno));
                OV_ERROR("PERM_MAP %s:get_current_perm_table_shmid failed", kLabel);
                return -1;
            }
        }
    }
    // The first publication raises the published flag in the same operation
    // as the flip: readers never see the new index without it.
    sembuf ops[2] = {{0, static_cast<short>(current == 1 ? -1 : 1), 0}, {1, 1, 0}};
    {
        const orvane::notices::MapSetChange change;
        if (semop(perm_map_sem.sem, ops, published == 0 ? 2 : 1) == -1) {
            OV_ERROR("PERM_MAP %s:cannot update semaphore value, code=%d (%s)", kLabel, errno, std::strerror(errno));
            return -1;
        }
    }
    if (old_segment != -1 && shmctl(old_segment, IPC_RMID, nullptr) == -1) {
        OV_ERROR("PERM_MAP %s:cannot remove old shared memory segment, code=%d (%s)", kLabel, errno,
                 std::strerror(errno));
        return -1;
    }
    return 0;
}

ORVANE_API void destroy_perm_map(void) noexcept
{
    const key_t key = semaphore_key();
    const int id = key != -1 ? semget(key, 0, 0) : -1;
    if (id != -1) {
        const orvane::notices::MapSetChange change;
        semctl(id, 0, IPC_RMID);
    }
    perm_map_sem.sem = -1;
}

ORVANE_API int get_current_perm_table_index(void) noexcept
{
    OV_TRACE("PERM_MAP get_current_perm_table_index ENTRY");
    const key_t key = semaphore_key();
    if (key == -1) {
        OV_ERROR("PERM_MAP %s: cannot generate semaphore key for %s/%d, error_code=%d (%s)", kLabel,
                 orvane::paths::ftok_path().c_str(), ORVANE_MAP_SEM_PROJECT_ID, errno, std::strerror(errno));
        return -1;
    }
    const int id = trusted_set(key, false);
    if (id == -1) {
        OV_ERROR("PERM_MAP %s:PRIOR to map_initialize cannot get the permission map semaphore, code=%d (%s)", kLabel,
                 errno, std::strerror(errno));
        return -1;
    }
    perm_map_sem.sem = id;
    if (orvane::log::enabled(10))
        map_initialized(0);
    const int index = read_member(0);
    if (index == -1) {
        OV_ERROR("PERM_MAP %s: %s Failed semctl, code=%d (%s)", kLabel, __func__, errno, std::strerror(errno));
        return -1;
    }
    OV_TRACE("PERM_MAP %s:  %s retrieved current perm table index, value is: %d", kLabel, __func__, index);
    OV_TRACE("PERM_MAP %s:  %s semid: %d, key: 0x%x, pid: %d", kLabel, __func__, id, static_cast<unsigned>(key),
             static_cast<int>(getpid()));
    if (!valid_index(index)) {
        OV_ERROR("PERM_MAP %s: current perm table index %d is out of range", kLabel, index);
        return -1;
    }
    OV_TRACE("PERM_MAP %s:  %s Returning current perm table index: %d", kLabel, __func__, index);
    return index;
}

ORVANE_API void* get_perm_map_addr(void) noexcept
{
    char* location = get_permbe_map_location();
    OV_TRACE("PERM_MAP get_perm_map_addr: fsmaploc=%p fsmaploc=%s", static_cast<void*>(location),
             location != nullptr ? location : "");
    struct stat st {};
    const bool persisted = location != nullptr && stat(location, &st) == 0;
    std::free(location);
    if (!persisted) {
        OV_ERROR("PERM_MAP get_perm_map_addr: No permission map file");
        return nullptr;
    }

    int attempts = 0;
    for (;;) {
        OV_TRACE("get_perm_map_addr: calls get_current_perm_table_index()");
        const int index = get_current_perm_table_index();
        if (index == -1) {
            OV_ERROR("PERM_MAP get_perm_map_addr: get_current_perm_table_index failed");
            return nullptr;
        }
        OV_TRACE("PERM_MAP Perm table index is %d", index);
        if (map_initialized(0) != 1) {
            OV_ERROR("PERM_MAP get_perm_map_addr: no completed map has been published");
            return nullptr;
        }
        const key_t key = get_current_perm_table_key(index);
        const int id = shmget(key, 0, 0);
        OV_TRACE("%s:Current shmid %d key 0x%x", __func__, id, static_cast<unsigned>(key));
        if (id == -1) {
            if (attempts == 2) {
                OV_ERROR("PERM_MAP %s:shared memory get retry failed, code=%d (%s)", __func__, errno,
                         std::strerror(errno));
                return nullptr;
            }
            OV_ERROR("PERM_MAP %s:shared memory get failed - retrying, code=%d (%s) key 0x%x index %d", __func__, errno,
                     std::strerror(errno), static_cast<unsigned>(key), index);
            ++attempts;
            continue;
        }
        if (!orvane::permmap::slot_segment_trusted(id, nullptr))
            return nullptr;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            OV_ERROR("PERM_MAP %s:shared memory attach failed, code=%d (%s)", __func__, errno, std::strerror(errno));
            return nullptr;
        }
        const int again = get_current_perm_table_index();
        if (again == -1) {
            shmdt(at);
            OV_ERROR("PERM_MAP get_current_perm_table_index failed");
            return nullptr;
        }
        if (again == index) {
            OV_TRACE("PERM_MAP done with get_permbe_map_location %p", at);
            return at;
        }
        OV_TRACE("PERM_MAP %p shared memory segment was swapped out, retry", at);
        shmdt(at);
        attempts = 0;
    }
}

ORVANE_API void put_perm_map_addr(void* addr) noexcept
{
    if (addr != nullptr)
        shmdt(addr);
}

}  // extern "C"
