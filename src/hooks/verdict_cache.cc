// The verdict cache and the refresh of a connection's trustee set.
//
// Directory listings ask a stat verdict for every entry, and clients stat
// the same names over and over, so each connection keeps up to 1024 paths
// with a bitmap of cached verdicts per operation, in recency order: a hit
// moves its path to the front, a new path takes a free slot or evicts the
// least recently used one. Only allow and deny are cached, never errors.
//
// The trustee set and the cache follow the rules in force as
// hooks/generation.cc keeps them: a change of the group map, the markers,
// the effective user or the map in force reloads the set or empties the
// cache before the next question.
#include "orvane/connection.h"

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "identity/thread_ids.h"
#include "common/path_text.h"
#include "events/notices.h"
#include "snapshot/snapshot.h"
#include "enforce/decision.h"
#include "hooks/generation.h"
#include "enforce/indications.h"
#include "orvane/groupmap.h"
#include "orvane/orvane_utils.h"

namespace {

constexpr size_t kPathCompare = 4096;
constexpr int kSigusr1 = 10;

// The one group map mapping of the process, shared by its connections.
void* g_orvane_grouplist_map = nullptr;
uint32_t g_orvane_grouplist_map_size = 0;

void set_bit(uint32_t words[2], int op) { words[op < 32 ? 0 : 1] |= 1u << (op & 31); }
void clear_bit(uint32_t words[2], int op) { words[op < 32 ? 0 : 1] &= ~(1u << (op & 31)); }
bool bit(const uint32_t words[2], int op) { return (words[op < 32 ? 0 : 1] >> (op & 31)) & 1u; }

// FNV-1a over the part of a path that lookups compare.
uint32_t path_hash(const char* path)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < kPathCompare && path[i] != '\0'; ++i)
        h = (h ^ static_cast<unsigned char>(path[i])) * 16777619u;
    return h;
}

// The count of cached paths in the bucket of `hash`.
uint16_t& bucket_paths(ov_vfs_table_cache_t* c, uint32_t hash) { return c->tlb_bucket_paths[hash % ORVANE_TLB_HINTS]; }

// Takes the path of `slot` out of the cache and gives its memory to the
// caller (null when the slot holds none).
char* take_path(ov_vfs_table_cache_t* c, int slot)
{
    char* path = c->tlb_paths[slot];
    if (path == nullptr)
        return nullptr;
    c->tlb_paths[slot] = nullptr;
    --bucket_paths(c, c->tlb_hashes[slot]);
    return path;
}

// Lets the path of `slot` go, if it holds one.
void release_path(ov_vfs_table_cache_t* c, int slot) { std::free(take_path(c, slot)); }

// Moves the entry at recency position `from` to position `to` (to <= from).
void move_up(ov_vfs_table_cache_t* c, int from, int to)
{
    const int slot = c->tlb_index_table[from];
    std::memmove(&c->tlb_index_table[to + 1], &c->tlb_index_table[to], static_cast<size_t>(from - to) * sizeof(int));
    c->tlb_index_table[to] = slot;
}

// The position of `slot` among the first `limit` positions, or -1. The
// positions hold every slot once. Names asked for again soon sit near the
// front; the others anywhere (a name scan's entries sit in the middle once
// other names have come after them), so the rest is compared sixteen
// positions at a time.
int position_of(const int* positions, int limit, int slot)
{
    constexpr int kFront = 8;
    int pos = 0;
    for (; pos < limit && pos < kFront; ++pos)
        if (positions[pos] == slot)
            return pos;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi32(slot);
    for (; pos + 16 <= limit; pos += 16) {
        const auto at = [&](int k) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(positions + pos + k)), wanted);
        };
        const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(4)), _mm_or_si128(at(8), at(12)));
        if (_mm_movemask_epi8(any) == 0)
            continue;
        for (int k = 0; k < 16; ++k)
            if (positions[pos + k] == slot)
                return pos + k;
    }
#endif
    for (; pos < limit; ++pos)
        if (positions[pos] == slot)
            return pos;
    return -1;
}

// The cache's steps below take the hash of the path (path_hash) from their
// caller: a verdict missed in the cache and then added would otherwise hash
// its path twice.

// The most recent position holding the path. A listing asks for every entry
// of a folder, and names in one folder share their long beginnings, so
// comparing the text of every cached path cost microseconds per question:
// the slots are found by their hashes first, and only a slot whose hash
// agrees has its text compared and its position looked up.
int lookup_hashed(const char* path, uint32_t hash, ov_vfs_table_cache_t* cache)
{
    // The same name is asked for several times in a row (Samba stats a
    // name more than once per request): the most recent entries are tried
    // first, their text compared only when their hash agrees.
    const uint32_t* hashes = cache->tlb_hashes;
    constexpr int kRecent = 4;
    for (int pos = 0; pos < std::min(kRecent, cache->vfs_tlb_end); ++pos) {
        const int s = cache->tlb_index_table[pos];
        const char* cached = cache->tlb_paths[s];
        if (cached != nullptr && hashes[s] == hash && std::strncmp(cached, path, kPathCompare) == 0)
            return pos;
    }
    // Most paths asked for and not cached fall in a bucket that no cached
    // path falls in.
    if (bucket_paths(cache, hash) == 0)
        return -1;
    const int* positions = cache->tlb_index_table;
    // A path has one slot (a slot is added only for a path without one), so
    // the hinted slot, when it holds the path, is the answer.
    uint16_t& hint = cache->tlb_hints[hash % ORVANE_TLB_HINTS];
    const int hinted = static_cast<int>(hint) - 1;
    if (hinted >= 0 && hinted < ORVANE_TLB_SLOTS && hashes[hinted] == hash && cache->tlb_paths[hinted] != nullptr &&
        std::strncmp(cache->tlb_paths[hinted], path, kPathCompare) == 0) {
        const int pos = position_of(positions, cache->vfs_tlb_end, hinted);
        if (pos >= 0)
            return pos;
    }
    int best = -1;
    static_assert(ORVANE_TLB_SLOTS % 8 == 0);
    for (int group = 0; group < ORVANE_TLB_SLOTS; group += 8) {
        // Eight hashes at once: the compiler turns this into one vector
        // comparison, and almost every group has no match.
        unsigned any = 0;
        for (int k = 0; k < 8; ++k)
            any |= hashes[group + k] == hash;
        if (any == 0)
            continue;
        for (int s = group; s < group + 8; ++s) {
            if (hashes[s] != hash || cache->tlb_paths[s] == nullptr ||
                std::strncmp(cache->tlb_paths[s], path, kPathCompare) != 0)
                continue;
            const int limit = best < 0 ? cache->vfs_tlb_end : best;
            const int pos = position_of(positions, limit, s);
            if (pos >= 0) {
                best = pos;
                hint = static_cast<uint16_t>(s + 1);
            }
        }
    }
    return best;
}

e_vfs_enforce_perms_t check_hashed(const char* path, uint32_t hash, e_fsop_type_t op, int* index,
                                   ov_vfs_table_cache_t* cache)
{
    *index = -1;
    OV_LOG(10, "flush_tlb value: %d, flush_tlb addr: %p", cache->flush_tlb, static_cast<void*>(&cache->flush_tlb));
    if (cache->flush_tlb == ORVANE_TLB_FLUSH) {
        OV_LOG(10, "Flushing and rebuilding tlb ");
        destroy_tlb(cache);
        init_tlb(cache);
        cache->flush_tlb = ORVANE_TLB_NORMAL;
    }
    const int pos = lookup_hashed(path, hash, cache);
    if (pos < 0) {
        OV_LOG(10, "orvane:%s path=%s OVPERMS_NOT_FOUND", "check_tlb", path);
        return OVPERMS_NOT_FOUND;
    }
    const tlb_perms_t& perms = cache->tlb_perms[cache->tlb_index_table[pos]];
    if (!bit(perms.set, op)) {
        *index = pos;
        return OVPERMS_NOT_SET;
    }
    const e_vfs_enforce_perms_t verdict = bit(perms.value, op) ? OVPERMS_HAS_PERMS : OVPERMS_NO_PERM;
    if (verdict == OVPERMS_NO_PERM)
        OV_LOG(10, "orvane:%s path=%s OVPERMS_NO_PERM", "check_tlb", path);
    OV_LOG(10, "TLB: Updating slot %d", pos);
    _update_tlb_hit(pos, cache);
    *index = 0;
    return verdict;
}

void add_hashed(const char* path, uint32_t hash, int slot, e_fsop_type_t op, e_vfs_enforce_perms_t value,
                ov_vfs_table_cache_t* cache)
{
    OV_LOG(10, "orvane:%s path=%s", "add_tlb_entry", path);
    int pos = slot;
    if (slot == -1) {
        int s;
        char* reused = nullptr;
        const size_t bytes = std::strlen(path) + 1;
        if (cache->vfs_tlb_end == ORVANE_TLB_SLOTS) {
            pos = ORVANE_TLB_SLOTS - 1;  // the least recently used entry
            s = cache->tlb_index_table[pos];
            // A listing evicts one path for each new name: the evicted
            // path's memory takes the new one when it is large enough.
            reused = take_path(cache, s);
            if (reused != nullptr && cache->tlb_path_sizes[s] < bytes) {
                std::free(reused);
                reused = nullptr;
            }
        } else {
            pos = cache->vfs_tlb_end;
            s = cache->tlb_index_table[pos];
            cache->vfs_tlb_end++;
        }
        char* copy = reused;
        if (copy == nullptr) {
            // Whole cache lines, so that the next path to take the slot
            // finds room more often than not.
            const size_t size = (bytes + 63) & ~size_t{63};
            copy = static_cast<char*>(std::malloc(size));
            if (copy != nullptr)
                cache->tlb_path_sizes[s] = static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
        }
        if (copy != nullptr)
            std::memcpy(copy, path, bytes);
        cache->tlb_paths[s] = copy;
        cache->tlb_perms[s] = tlb_perms_t{};
        cache->tlb_hashes[s] = hash;
        if (cache->tlb_paths[s] != nullptr) {
            cache->tlb_hints[cache->tlb_hashes[s] % ORVANE_TLB_HINTS] = static_cast<uint16_t>(s + 1);
            ++bucket_paths(cache, cache->tlb_hashes[s]);
        } else {
            OV_ERROR("Cannot create path for TLB cache, out of memory");
            // The slot goes back to the free positions; an evicted entry
            // stays evicted.
            if (pos != cache->vfs_tlb_end - 1)
                move_up(cache, pos, cache->vfs_tlb_end - 1);
            cache->vfs_tlb_end--;
            return;
        }
    }
    if (pos < 0 || pos >= cache->vfs_tlb_end)
        return;
    tlb_perms_t& perms = cache->tlb_perms[cache->tlb_index_table[pos]];
    set_bit(perms.set, op);
    if (value == OVPERMS_HAS_PERMS)
        set_bit(perms.value, op);
    else
        clear_bit(perms.value, op);
    _update_tlb_hit(pos, cache);
}

}  // namespace

extern "C" {

ORVANE_API void init_private_data(ov_connection_private_data_t* pd) noexcept
{
    if (pd == nullptr)
        return;
    pd->user_name_as_passed_in = nullptr;
    pd->refresh_creds.euid = static_cast<uid_t>(-1);
    pd->made_under = ov_generation_t{};
    pd->vfs_table_cache.flush_tlb = ORVANE_TLB_NORMAL;
    pd->vfs_table_cache.vfs_tlb_end = 0;
    pd->pmodify = nullptr;
}

ORVANE_API void init_tlb(ov_vfs_table_cache_t* cache) noexcept
{
    for (int i = 0; i < ORVANE_TLB_SLOTS; ++i) {
        cache->tlb_index_table[i] = i;
        cache->tlb_paths[i] = nullptr;
        cache->tlb_perms[i] = tlb_perms_t{};
        cache->tlb_hashes[i] = 0;
        cache->tlb_path_sizes[i] = 0;
    }
    std::fill(std::begin(cache->tlb_hints), std::end(cache->tlb_hints), uint16_t{0});
    std::fill(std::begin(cache->tlb_bucket_paths), std::end(cache->tlb_bucket_paths), uint16_t{0});
    cache->vfs_tlb_end = 0;
}

ORVANE_API void destroy_tlb(ov_vfs_table_cache_t* cache) noexcept
{
    for (int i = 0; i < ORVANE_TLB_SLOTS; ++i)
        release_path(cache, i);
    init_tlb(cache);
}

ORVANE_API int _tlb_lookup_path(const char* path, ov_vfs_table_cache_t* cache) noexcept
{
    return lookup_hashed(path, path_hash(path), cache);
}

ORVANE_API int _update_tlb_hit(int slot, ov_vfs_table_cache_t* cache) noexcept
{
    if (slot > 0 && slot < cache->vfs_tlb_end)
        move_up(cache, slot, 0);
    return 0;
}

ORVANE_API e_vfs_enforce_perms_t check_tlb(const char* path, e_fsop_type_t op, int* index,
                                           ov_vfs_table_cache_t* cache) noexcept
{
    return check_hashed(path, path_hash(path), op, index, cache);
}

ORVANE_API void add_tlb_entry(const char* path, int slot, e_fsop_type_t op, e_vfs_enforce_perms_t value,
                              ov_vfs_table_cache_t* cache) noexcept
{
    add_hashed(path, path_hash(path), slot, op, value, cache);
}

ORVANE_API void update_tlb_entry(int slot, e_fsop_type_t op, e_vfs_enforce_perms_t value,
                                 ov_vfs_table_cache_t* cache) noexcept
{
    if (slot < 0 || slot >= cache->vfs_tlb_end || op == 0)
        return;
    tlb_perms_t& perms = cache->tlb_perms[cache->tlb_index_table[slot]];
    set_bit(perms.set, op);
    if (value == OVPERMS_HAS_PERMS)
        set_bit(perms.value, op);
    else
        clear_bit(perms.value, op);
}

ORVANE_API void del_tlb_entry(const char* path, ov_vfs_table_cache_t* cache) noexcept
{
    const int pos = _tlb_lookup_path(path, cache);
    if (pos < 0) {
        OV_ERROR("%s: did not find path %s", __func__, path);
        return;
    }
    const int s = cache->tlb_index_table[pos];
    release_path(cache, s);
    cache->tlb_perms[s] = tlb_perms_t{};
    std::memmove(&cache->tlb_index_table[pos], &cache->tlb_index_table[pos + 1],
                 static_cast<size_t>(cache->vfs_tlb_end - 1 - pos) * sizeof(int));
    cache->tlb_index_table[cache->vfs_tlb_end - 1] = s;
    cache->vfs_tlb_end--;
}

ORVANE_API int is_computer_name(const char* name) noexcept
{
    if (name == nullptr)
        return 0;
    const size_t len = std::strlen(name);
    return len > 0 && name[len - 1] == '$' ? 1 : 0;
}

ORVANE_API e_vfs_enforce_perms_t check_perms(const char* shareroot, const char* path, e_fsop_type_t op,
                                             ov_connection_private_data_t* pd, int force_path_type) noexcept
{
    orvane::snapshot::Operation operation;
    if (pd == nullptr || path == nullptr)
        return OVPERMS_INVALID_ARGS;
    if (pd->groupmap.is_computer_acct) {
        OV_LOG(10, "orvane_%s OVPERMS_NO_PERM", __func__);
        return OVPERMS_NO_PERM;
    }
    // A stat of every listed name comes here: a cached allow is answered
    // from memory alone, without a system call. Root is allowed everything,
    // so the effective user is asked only when the answer could differ.
    char normalized[kPathCompare];
    if (!orvane::normalize_path_into(path, normalized, sizeof normalized)) {
        if (errno == ENOENT || errno == ENAMETOOLONG)
            return orvane::thread_ids::effective_uid() == 0 ? OVPERMS_HAS_PERMS : OVPERMS_NO_PERM;
        OV_ERROR("path normalization failed %s: %s", path, std::strerror(errno));
        return OVPERMS_MALLOC_ERR;
    }
    OV_LOG(10, "%s normalized to %s", path, normalized);

    orvane::hooks::follow_map(pd);
    ov_vfs_table_cache_t* cache = &pd->vfs_table_cache;
    int index = -1;
    const uint32_t hash = path_hash(normalized);
    e_vfs_enforce_perms_t verdict = check_hashed(normalized, hash, op, &index, cache);
    if (verdict == OVPERMS_HAS_PERMS) {
        OV_LOG(10, "TLB: Cache hit for %s, op %d, perms %d, slot %d", normalized, static_cast<int>(op),
               static_cast<int>(verdict), index);
        return verdict;
    }
    if (orvane::thread_ids::effective_uid() == 0) {
        OV_LOG(10, "orvane_%s OVPERMS_HAS_PERMS", __func__);
        return OVPERMS_HAS_PERMS;
    }
    if (verdict == OVPERMS_NO_PERM) {
        OV_LOG(10, "TLB: Cache hit for %s, op %d, perms %d, slot %d", normalized, static_cast<int>(op),
               static_cast<int>(verdict), index);
        return verdict;
    }
    const e_vfs_enforce_perms_t cached_state = verdict;
    orvane::enforce::Request request;
    request.share_root = shareroot;
    request.path = normalized;
    request.path_normalised = true;  // normalised above, once
    request.op = op;
    request.trustees = &pd->groupmap;
    request.known_kind = force_path_type;
    verdict = orvane::enforce::decide(request).verdict;
    OV_LOG(10, "orvane_%s: vfs_enforce_perms retval=%d", __func__, static_cast<int>(verdict));
    if (verdict == OVPERMS_HAS_PERMS || verdict == OVPERMS_NO_PERM) {
        if (cached_state == OVPERMS_NOT_FOUND) {
            OV_LOG(10, "TLB: Adding entry for %s, op %d, perms %d, slot %d", normalized, static_cast<int>(op),
                   static_cast<int>(verdict), index);
            add_hashed(normalized, hash, index, op, verdict, cache);
        } else {
            OV_LOG(10, "TLB: Updating entry for %s, op %d, perms %d, slot %d", normalized, static_cast<int>(op),
                   static_cast<int>(verdict), index);
            update_tlb_entry(index, op, verdict, cache);
        }
    }
    OV_LOG(10, "orvane_%s: EXIT vfs_enforce_perms retval=%d", __func__, static_cast<int>(verdict));
    return verdict;
}

ORVANE_API int reset_groupmap(ov_connection_private_data_t* pd) noexcept
{
    if (pd == nullptr)
        return -1;
    OV_LOG(10, "%s: received uid=%u GLOBAL_MAP_IN_USE=%d", __func__, static_cast<unsigned>(pd->refresh_creds.euid),
           pd->groupmap.is_global_map_in_use);
    if (pd->user_name_as_passed_in == nullptr) {
        OV_ERROR("%s: user_name is NULL will not continue with reset_groupmap", __func__);
        return 0;
    }
    pd->groupmap.egid = getgid();
    pd->groupmap.euid = pd->refresh_creds.euid;
    OV_LOG(10, "Resetting groups for euid %d egid %d", static_cast<int>(pd->groupmap.euid),
           static_cast<int>(pd->groupmap.egid));

    long advised = sysconf(_SC_GETPW_R_SIZE_MAX);
    const size_t size = advised > 0 ? static_cast<size_t>(advised) : 16384;
    std::vector<char> buf;
    try {
        buf.resize(size);
    } catch (const std::bad_alloc&) {
        OV_ERROR("Cannot allocate memory of size %d", static_cast<int>(size));
        return -1;
    }
    OV_LOG(10, "%s: querying for uid=%u", __func__, static_cast<unsigned>(pd->refresh_creds.euid));
    passwd pw{};
    passwd* found = nullptr;
    const int err = getpwuid_r(pd->refresh_creds.euid, &pw, buf.data(), buf.size(), &found);
    if (err != 0) {
        OV_ERROR("Cannot get username for uid %d to update user's groups: %s", static_cast<int>(pd->refresh_creds.euid),
                 std::strerror(err));
        return -1;
    }
    if (found == nullptr) {
        OV_ERROR("%s: No user with uid %u", __func__, static_cast<unsigned>(pd->refresh_creds.euid));
        return -1;
    }
    pd->groupmap.is_computer_acct = is_computer_name(pw.pw_name);
    OV_LOG(10, "password struct retrieved with euid %u for %s, gid %u", static_cast<unsigned>(pw.pw_uid), pw.pw_name,
           static_cast<unsigned>(pw.pw_gid));

    if (g_orvane_grouplist_map != nullptr)
        orvane_unmap(g_orvane_grouplist_map, g_orvane_grouplist_map_size);
    g_orvane_grouplist_map = nullptr;
    g_orvane_grouplist_map_size = 0;
    std::free(pd->groupmap.gids);
    pd->groupmap.gids = nullptr;
    pd->groupmap.num_sup_gids = 0;

    const std::string map_path = orvane::paths::fixed(orvane::paths::Fixed::group_map);
    g_orvane_grouplist_map = orvane_mapfile(map_path.c_str(), &g_orvane_grouplist_map_size);
    OV_LOG(5, "New mapping %p %d", g_orvane_grouplist_map, static_cast<int>(g_orvane_grouplist_map_size));
    if (g_orvane_grouplist_map != nullptr) {
        const uint32_t powerusers =
            orvane_reserved_gid(g_orvane_grouplist_map, g_orvane_grouplist_map_size, ORVANE_POWERUSERS_GROUP);
        const uint32_t admins =
            orvane_reserved_gid(g_orvane_grouplist_map, g_orvane_grouplist_map_size, ORVANE_ADMINS_GROUP);
        vfs_set_admins_powerusers(admins, powerusers);
        OV_LOG(10, "%s: user_name=%s user_name=%p", __func__, pd->user_name_as_passed_in,
               static_cast<void*>(pd->user_name_as_passed_in));
        uint32_t count = 0;
        uint32_t* gids = orvane_getgrouplist(g_orvane_grouplist_map, g_orvane_grouplist_map_size,
                                             pd->user_name_as_passed_in, &count);
        pd->groupmap.gids = reinterpret_cast<gid_t*>(gids);
        pd->groupmap.num_sup_gids = gids != nullptr ? static_cast<int>(count) : 0;
        OV_ERROR("Loaded %d groups at %p", pd->groupmap.num_sup_gids, static_cast<void*>(pd->groupmap.gids));
    }
    // Known from the load on, not only after the next verdict: the
    // fixed-folder rule asks before any verdict.
    orvane::enforce::set_indications(pd->groupmap);
    return 0;
}

ORVANE_API void flush_perms_handler(int signal, ov_connection_private_data_t* pd) noexcept
{
    OV_ERROR("Resetting Orvane permission caches and group maps for process %d", static_cast<int>(getpid()));
    if (signal != kSigusr1) {
        OV_ERROR("Unexpected signal %d caught ", signal);
        return;
    }
    if (pd == nullptr)
        return;
    OV_LOG(10, "%s: sending uid=%u", __func__, static_cast<unsigned>(pd->refresh_creds.euid));
    if (reset_groupmap(pd) != 0)
        OV_ERROR("Could not reset global groupmap. Permissions are stale");
    OV_ERROR("Orvane permission caches and group maps for process %d was reset.", static_cast<int>(getpid()));
    if (pd->groupmap.is_computer_acct)
        return;
    pd->vfs_table_cache.flush_tlb = ORVANE_TLB_FLUSH;
    OV_LOG(3, "Flushing from tlb owner %d to new owner %d permissions for %d, flush_tlb: %d, flush_tlb addr: %p",
           static_cast<int>(pd->refresh_creds.tlb_owner), static_cast<int>(pd->refresh_creds.euid),
           static_cast<int>(getpid()), pd->vfs_table_cache.flush_tlb,
           static_cast<void*>(&pd->vfs_table_cache.flush_tlb));
    pd->refresh_creds.tlb_owner = pd->refresh_creds.euid;
}

}  // extern "C"
