// The per-connection verdict cache: recency order, eviction, flushes, and
// the answers check_perms gives before any verdict is asked.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orvane/connection.h"

namespace {

struct Cache {
    std::unique_ptr<ov_vfs_table_cache_t> c = std::make_unique<ov_vfs_table_cache_t>();
    Cache() { init_tlb(c.get()); }
    ~Cache() { destroy_tlb(c.get()); }
    ov_vfs_table_cache_t* operator->() { return c.get(); }
    ov_vfs_table_cache_t* get() { return c.get(); }

    e_vfs_enforce_perms_t check(const std::string& path, e_fsop_type_t op = FSOP_STAT, int* index = nullptr)
    {
        int i = -2;
        e_vfs_enforce_perms_t r = check_tlb(path.c_str(), op, &i, c.get());
        if (index != nullptr)
            *index = i;
        return r;
    }
    void add(const std::string& path, e_vfs_enforce_perms_t v, e_fsop_type_t op = FSOP_STAT)
    {
        int index = -1;
        if (check(path, op, &index) == OVPERMS_NOT_SET)
            update_tlb_entry(index, op, v, c.get());
        else
            add_tlb_entry(path.c_str(), index, op, v, c.get());
    }
};

std::string path_of(int i) { return "Shared/folder-" + std::to_string(i); }

}  // namespace

TEST(VerdictCache, AnswersWhatWasRecorded)
{
    Cache cache;
    int index = 0;
    EXPECT_EQ(cache.check("Shared/A", FSOP_STAT, &index), OVPERMS_NOT_FOUND);
    EXPECT_EQ(index, -1);
    cache.add("Shared/A", OVPERMS_NO_PERM);
    EXPECT_EQ(cache.check("Shared/A"), OVPERMS_NO_PERM);  // a denial is cached too
    EXPECT_EQ(cache.check("shared/a"), OVPERMS_NOT_FOUND);  // case matters
    EXPECT_EQ(cache.check("Shared/A", FSOP_LSTAT, &index), OVPERMS_NOT_SET);
    EXPECT_EQ(index, 0);
    cache.add("Shared/A", OVPERMS_HAS_PERMS, FSOP_LSTAT);
    EXPECT_EQ(cache.check("Shared/A", FSOP_LSTAT), OVPERMS_HAS_PERMS);
    EXPECT_EQ(cache.check("Shared/A", FSOP_STAT), OVPERMS_NO_PERM);
    EXPECT_EQ(cache->vfs_tlb_end, 1);
}

TEST(VerdictCache, TheLeastRecentlyUsedPathGoesFirst)
{
    Cache cache;
    for (int i = 0; i < ORVANE_TLB_SLOTS; ++i)
        cache.add(path_of(i), OVPERMS_HAS_PERMS);
    EXPECT_EQ(cache->vfs_tlb_end, ORVANE_TLB_SLOTS);
    EXPECT_EQ(cache.check(path_of(0)), OVPERMS_HAS_PERMS);  // a hit keeps folder-0 alive
    cache.add("Shared/one-more", OVPERMS_HAS_PERMS);        // evicts folder-1, the oldest now
    EXPECT_EQ(cache.check(path_of(1)), OVPERMS_NOT_FOUND);
    EXPECT_EQ(cache.check(path_of(0)), OVPERMS_HAS_PERMS);
    EXPECT_EQ(cache.check(path_of(2)), OVPERMS_HAS_PERMS);
    EXPECT_EQ(cache.check("Shared/one-more"), OVPERMS_HAS_PERMS);
    EXPECT_EQ(cache->vfs_tlb_end, ORVANE_TLB_SLOTS);
}

TEST(VerdictCache, DeletedSlotIsReused)
{
    Cache cache;
    cache.add("a", OVPERMS_HAS_PERMS);
    cache.add("b", OVPERMS_HAS_PERMS);
    cache.add("c", OVPERMS_HAS_PERMS);
    const int slot_of_b = cache->tlb_index_table[_tlb_lookup_path("b", cache.get())];
    del_tlb_entry("b", cache.get());
    EXPECT_EQ(cache->vfs_tlb_end, 2);
    EXPECT_EQ(cache.check("b"), OVPERMS_NOT_FOUND);
    EXPECT_EQ(cache.check("a"), OVPERMS_HAS_PERMS);
    EXPECT_EQ(cache.check("c"), OVPERMS_HAS_PERMS);
    cache.add("d", OVPERMS_NO_PERM);
    EXPECT_EQ(cache->tlb_index_table[_tlb_lookup_path("d", cache.get())], slot_of_b);
    EXPECT_EQ(cache.check("d"), OVPERMS_NO_PERM);
    del_tlb_entry("not-there", cache.get());  // logged, nothing changes
    EXPECT_EQ(cache->vfs_tlb_end, 3);
}

// Lookups find slots by a hash of the path; what they answer must not change:
// the text decides, and of two entries for one path (a caller may add a path
// twice) the most recent wins.
TEST(VerdictCache, LookupsAnswerByTheTextAndTheMostRecentEntry)
{
    Cache cache;
    add_tlb_entry("Shared/twice", -1, FSOP_STAT, OVPERMS_NO_PERM, cache.get());
    cache.add("Shared/other", OVPERMS_HAS_PERMS);
    add_tlb_entry("Shared/twice", -1, FSOP_STAT, OVPERMS_HAS_PERMS, cache.get());
    EXPECT_EQ(_tlb_lookup_path("Shared/twice", cache.get()), 0);
    EXPECT_EQ(cache.check("Shared/twice"), OVPERMS_HAS_PERMS);
    EXPECT_EQ(_tlb_lookup_path("Shared/other", cache.get()), 1);
    EXPECT_EQ(_tlb_lookup_path("Shared/Other", cache.get()), -1);  // case matters
    EXPECT_EQ(_tlb_lookup_path("Shared/twice/", cache.get()), -1);
}

// Lookups try the slot last hinted for the path's hash first. Thrice as many
// paths as slots: evicted slots are taken again by other paths, hints go
// stale and buckets are shared, and still every lookup finds exactly the
// live entries, each at the position that holds its own text.
TEST(VerdictCache, StaleHintsNeverAnswerForAnotherPath)
{
    Cache cache;
    constexpr int kPaths = 3 * ORVANE_TLB_SLOTS;
    for (int i = 0; i < kPaths; ++i)
        cache.add(path_of(i), OVPERMS_HAS_PERMS);
    int found = 0;
    for (int i = 0; i < kPaths; ++i) {
        const std::string path = path_of(i);
        const int pos = _tlb_lookup_path(path.c_str(), cache.get());
        if (i < kPaths - ORVANE_TLB_SLOTS) {
            EXPECT_EQ(pos, -1) << path;
            continue;
        }
        ASSERT_GE(pos, 0) << path;
        EXPECT_STREQ(cache->tlb_paths[cache->tlb_index_table[pos]], path.c_str());
        ++found;
    }
    EXPECT_EQ(found, ORVANE_TLB_SLOTS);

    // A lookup gives up at once when no cached path shares the bucket of
    // its hash: the counts must follow every eviction and removal, or a
    // cached path would go unfound.
    for (int i = kPaths - ORVANE_TLB_SLOTS; i < kPaths; i += 3)
        del_tlb_entry(path_of(i).c_str(), cache.get());
    for (int i = 0; i < ORVANE_TLB_SLOTS / 2; ++i)
        cache.add(path_of(kPaths + i), OVPERMS_HAS_PERMS);
    int counted = 0;
    for (const uint16_t paths : cache->tlb_bucket_paths)
        counted += paths;
    EXPECT_EQ(counted, cache->vfs_tlb_end);
    for (int i = kPaths - ORVANE_TLB_SLOTS; i < kPaths + ORVANE_TLB_SLOTS / 2; ++i) {
        const std::string path = path_of(i);
        const bool deleted = i < kPaths && (i - (kPaths - ORVANE_TLB_SLOTS)) % 3 == 0;
        const int pos = _tlb_lookup_path(path.c_str(), cache.get());
        if (pos >= 0) {
            EXPECT_FALSE(deleted) << path << " was found after its removal";
            EXPECT_STREQ(cache->tlb_paths[cache->tlb_index_table[pos]], path.c_str());
        } else {
            EXPECT_TRUE(deleted || i < kPaths - ORVANE_TLB_SLOTS / 2) << path << " was not found";
        }
    }
}

TEST(VerdictCache, AFlushRequestEmptiesTheCacheAtItsNextUse)
{
    Cache cache;
    cache.add("Shared/A", OVPERMS_HAS_PERMS);
    cache->flush_tlb = ORVANE_TLB_FLUSH;
    EXPECT_EQ(cache.check("Shared/A"), OVPERMS_NOT_FOUND);
    EXPECT_EQ(cache->flush_tlb, ORVANE_TLB_NORMAL);
    EXPECT_EQ(cache->vfs_tlb_end, 0);
}

TEST(VerdictCache, CheckPermsAnswersBeforeAskingAVerdict)
{
    auto pd = std::make_unique<ov_connection_private_data_t>();
    std::memset(pd.get(), 0, sizeof *pd);
    init_private_data(pd.get());
    init_tlb(&pd->vfs_table_cache);
    EXPECT_EQ(pd->refresh_creds.euid, static_cast<uid_t>(-1));
    EXPECT_EQ(pd->vfs_table_cache.flush_tlb, ORVANE_TLB_NORMAL);

    pd->groupmap.is_computer_acct = 1;
    EXPECT_EQ(check_perms("/srv/share", "Shared/A", FSOP_STAT, pd.get(), 0), OVPERMS_NO_PERM);
    EXPECT_EQ(pd->vfs_table_cache.vfs_tlb_end, 0);
    pd->groupmap.is_computer_acct = 0;
    if (geteuid() == 0) {
        EXPECT_EQ(check_perms("/srv/share", "Shared/A", FSOP_STAT, pd.get(), 0), OVPERMS_HAS_PERMS);
        EXPECT_EQ(pd->vfs_table_cache.vfs_tlb_end, 0);
    }
    destroy_tlb(&pd->vfs_table_cache);
}

TEST(VerdictCache, ComputerNames)
{
    struct Case {
        const char* name;
        int expected;
    } cases[] = {{"pc01$", 1}, {"$", 1}, {"jdoe", 0}, {"a$b", 0}, {"", 0}, {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(is_computer_name(c.name), c.expected) << (c.name ? c.name : "(null)");
}
