/*
 * Checks how access lists are built, packed into their stored form, expanded again, flagged, freed
 * and printed, and which labels a mask gets. The cases name trustees and masks in file order;
 * inserting at the head leaves the list reversed, packing keeps that list order, and expanding
 * reverses it once more. Owning pointers release the lists and stored buffers at the end of their
 * scope. Log lines and standard output are captured where the text itself is the result.
 */
#include <gtest/gtest.h>

#include "acl_support.h"
#include "log_capture.h"
#include "permmap/image.h"

using namespace orvane::test;

namespace {

// Builds an ACL the way the loader does: entries in data-file order, each
// inserted at the head and given its mask.
AclPtr make_acl(const std::vector<std::pair<e_ace_type_t, std::pair<uint32_t, uint32_t>>>& file_order)
{
    orvane_acl_t* acl = nullptr;
    // EXPECT is used rather than ASSERT because gtest's fatal assertions can only stand in
    // functions that return void.
    EXPECT_EQ(create_empty_acl(&acl), SHM_MEMBE_OK);
    for (const auto& [type, id_mask] : file_order) {
        EXPECT_EQ(add_ace_to_acl(acl, type, id_mask.first), SHM_MEMBE_OK);
        EXPECT_EQ(add_ace_mask(acl, type, id_mask.first, id_mask.second), SHM_MEMBE_OK);
    }
    return AclPtr(acl);
}

// Packs the list and takes ownership of the buffer, which is released with free(); the byte count
// goes out through size.
std::unique_ptr<beacl_t, FreeDeleter> store(orvane_acl_t* acl, unsigned* size)
{
    beacl_t* stored = nullptr;
    EXPECT_EQ(ACL_2_membuf(acl, &stored, size), SHM_MEMBE_OK);
    return std::unique_ptr<beacl_t, FreeDeleter>(stored);
}

}  // namespace

TEST(Acl, StoredOrderIsListOrderAndReadsBackInFileOrder)
{
    AclPtr acl = make_acl({{ACE_TYPE_USER, {1001, 7}},
                           {ACE_TYPE_USER, {1002, 1}},
                           {ACE_TYPE_GROUP, {50, 3}},
                           {ACE_TYPE_GROUP, {60, 65543}}});
    unsigned size = 0;
    auto stored = store(acl.get(), &size);
    // An 8-byte header and 12 bytes for each entry, so 56 bytes here.
    ASSERT_EQ(size, 8u + 4 * 12);
    EXPECT_EQ(stored->signature, ACLSIG);
    ASSERT_EQ(stored->num_aces, 4u);
    const std::pair<uint32_t, uint32_t> stored_order[] = {{IDTYPE_GID, 60}, {IDTYPE_GID, 50}, {IDTYPE_UID, 1002}, {IDTYPE_UID, 1001}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(stored->aces[i].idtype, stored_order[i].first) << i;
        EXPECT_EQ(stored->aces[i].id, stored_order[i].second) << i;
    }
    EXPECT_EQ(stored->aces[0].perm_mask, 7u);  // 65543 keeps its low 16 bits

    orvane_acl_t* expanded = nullptr;
    ASSERT_EQ(membuf_2_ACL(stored.get(), ORVANE_ACL_VERSION, ORVANE_ACE_INHERITED, &expanded), SHM_MEMBE_OK);
    AclPtr owner(expanded);
    EXPECT_EQ(expanded->num_aces, 4u);
    // The stored order is 60, 50, 1002, 1001, and expanding turns it round into the file order.
    // The last value of each entry is the inherited flag passed to membuf_2_ACL, and the mask of
    // group 60 comes back already cut to 7.
    EXPECT_EQ(entries(expanded), (std::vector<AclEntry>{{ACE_TYPE_USER, 1001, 7, 1},
                                                         {ACE_TYPE_USER, 1002, 1, 1},
                                                         {ACE_TYPE_GROUP, 50, 3, 1},
                                                         {ACE_TYPE_GROUP, 60, 7, 1}}));
}

TEST(Acl, EmptyAclTakesEightBytes)
{
    AclPtr acl = make_acl({});
    unsigned size = 0;
    auto stored = store(acl.get(), &size);
    EXPECT_EQ(size, 8u);
    orvane_acl_t* expanded = nullptr;
    ASSERT_EQ(membuf_2_ACL(stored.get(), 0, 0, &expanded), SHM_MEMBE_OK);
    AclPtr owner(expanded);
    EXPECT_EQ(expanded->num_aces, 0u);
    EXPECT_TRUE(entries(expanded).empty());
}

TEST(Acl, DuplicateTrusteesKeepTheirOwnEntries)
{
    AclPtr acl = make_acl({{ACE_TYPE_USER, {1001, 7}}, {ACE_TYPE_USER, {1001, 1}}});
    // The second insert is at the head, so mask 1 comes before mask 7. The mask call for the
    // second entry must reach that new entry and leave the older one with the same id alone.
    EXPECT_EQ(entries(acl.get()), (std::vector<AclEntry>{{ACE_TYPE_USER, 1001, 1, 0}, {ACE_TYPE_USER, 1001, 7, 0}}));
}

TEST(Acl, InheritanceFlag)
{
    AclPtr acl = make_acl({{ACE_TYPE_USER, {1, 1}}, {ACE_TYPE_GROUP, {2, 3}}});
    // Only 0 and 1 are valid flags. The loop after this call shows that a refused value leaves the
    // entries unchanged.
    EXPECT_EQ(set_inheritance_flag(acl.get(), 2), SHM_MEMBE_ERR_BADARGS);
    for (const AclEntry& e : entries(acl.get()))
        EXPECT_EQ(e.ace_type, 0u);
    EXPECT_EQ(set_inheritance_flag(acl.get(), 1), SHM_MEMBE_OK);
    for (const AclEntry& e : entries(acl.get()))
        EXPECT_EQ(e.ace_type, 1u);
    // A missing list is an error, while an existing list without entries is fine.
    EXPECT_EQ(set_inheritance_flag(nullptr, 1), SHM_MEMBE_ERR_LISTERR);
    AclPtr empty = make_acl({});
    EXPECT_EQ(set_inheritance_flag(empty.get(), 0), SHM_MEMBE_OK);
}

TEST(Acl, ExpansionErrors)
{
    AclPtr acl = make_acl({{ACE_TYPE_USER, {1001, 7}}, {ACE_TYPE_GROUP, {50, 1}}});
    unsigned size = 0;
    auto stored = store(acl.get(), &size);

    orvane_acl_t* out = nullptr;
    EXPECT_EQ(membuf_2_ACL(stored.get(), 1, 0, &out), SHM_MEMBE_ERR_VERSION_MISMATCH);
    EXPECT_EQ(out, nullptr);

    {
        LogCapture capture(0);
        // An unknown inheritance type is only logged, unlike a wrong version, and the expansion
        // still succeeds.
        ASSERT_EQ(membuf_2_ACL(stored.get(), 0, 2, &out), SHM_MEMBE_OK);
        EXPECT_TRUE(capture.contains("Invalid inheritance type 2"));
        AclPtr owner(out);
        // Cleared so that the null check after the damaged entry tests that call and not a pointer
        // left from this one.
        out = nullptr;
    }

    // A damaged entry fails the expansion and leaves nothing allocated.
    stored->aces[1].idtype = 7;
    {
        LogCapture capture(0);
        EXPECT_EQ(membuf_2_ACL(stored.get(), 0, 0, &out), SHM_MEMBE_ERR_MAP_CORRUPTION);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(capture.contains("Invalid trustee type 7"));
    }

    // A null stored ACL empties the ACL the caller already holds.
    AclPtr held = make_acl({});
    // The count is set by hand, with no entries behind it, so that the reset to 0 can be seen.
    held->num_aces = 3;
    orvane_acl_t* held_ptr = held.get();
    EXPECT_EQ(membuf_2_ACL(nullptr, 0, 0, &held_ptr), SHM_MEMBE_OK);
    EXPECT_EQ(held->num_aces, 0u);

    // A non-null start value that is never dereferenced; finding null afterwards proves that the
    // call wrote the result.
    beacl_t* none = reinterpret_cast<beacl_t*>(1);
    EXPECT_EQ(ACL_2_membuf(nullptr, &none, &size), SHM_MEMBE_OK);
    EXPECT_EQ(none, nullptr);
}

TEST(Acl, FreeLeavesTheAclObjectEmpty)
{
    AclPtr acl = make_acl({{ACE_TYPE_USER, {1, 1}}, {ACE_TYPE_USER, {2, 1}}});
    // The object stays allocated, and AclDeleter calls free_orvane_acl on it again at the end of
    // the test, so freeing an already emptied list has to work too.
    free_orvane_acl(acl.get());
    EXPECT_EQ(acl->num_aces, 0u);
    EXPECT_EQ(acl->ace_list_head.first_elem, nullptr);
    free_orvane_acl(nullptr);
}

TEST(MaskLabels, Examples)
{
    // 0x0B is 0x08 plus 0x03 and gives NAVIGATE beside RDWR. The bit 0x10 shows as VIEWER_ONLY in
    // 0x18, but is not named once a read label applies, as in 0x11. The write bit 0x02 without
    // 0x01 gives no label at all.
    struct Case {
        uint32_t mask;
        std::vector<std::string> labels;
    } cases[] = {
        {0x00, {"NOPERM"}},       {0x01, {"RDONLY"}},
        {0x03, {"RDWR"}},         {0x07, {"RDWRDEL"}},
        {0x0B, {"RDWR", "NAVIGATE"}}, {0x18, {"VIEWER_ONLY", "NAVIGATE"}},
        {0x08, {"NAVIGATE"}},     {0x11, {"RDONLY"}},
        {0x1F, {"RDWRDEL", "NAVIGATE"}}, {0x02, {}},
    };
    for (const Case& c : cases) {
        // Room for two labels, the largest number a case in the table yields.
        const char* out[2];
        int n = orvane::permmap::mask_labels(c.mask, out);
        EXPECT_EQ(std::vector<std::string>(out, out + n), c.labels) << "mask " << c.mask;
    }
}

TEST(AclPrint, StoredAcl)
{
    // Groups print as type 2 and users as type 1. The id is decimal and the mask hexadecimal, so
    // 0x1B appears as 1b.
    AclPtr acl = make_acl({{ACE_TYPE_USER, {1001, 0x1B}}, {ACE_TYPE_GROUP, {50, 1}}});
    unsigned size = 0;
    auto stored = store(acl.get(), &size);
    testing::internal::CaptureStdout();
    print_bacl(stored.get());
    print_bacl(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Acl numaces 2\n"
              "Ace Type: 2 id 50 maks 1\n"
              "Ace Type: 1 id 1001 maks 1b\n"
              "Null ACL\n");
}

TEST(AclPrint, InProcessAcl)
{
    AclPtr acl = make_acl({{ACE_TYPE_GROUP, {50, 0}}, {ACE_TYPE_USER, {1001, 0x0B}}});
    set_inheritance_flag(acl.get(), 1);
    auto* head = reinterpret_cast<orvane_ace_t*>(acl->ace_list_head.first_elem);
    char expected[1024];
    // The expected text is built at run time because it holds addresses. The null link of the last
    // entry goes through %p as well, since its printed form depends on the C library.
    std::snprintf(expected, sizeof expected,
                  "ACL Version 0 Num ACES 2\n"
                  "ACE Number: 0\nACE version: 0\nACE Type: Inherited\nACE trustee_type: USER\nACE uid: 1001\n"
                  "ACE perm mask: RDWR\nACE perm mask: NAVIGATE\nACE Container ACL %p:\nACE next %p:\n\n"
                  "ACE Number: 1\nACE version: 0\nACE Type: Inherited\nACE trustee_type: GROUP\nACE gid: 50\n"
                  "ACE perm mask: NOPERM\nACE Container ACL %p:\nACE next %p:\n\n",
                  static_cast<void*>(acl.get()), static_cast<void*>(head->ace_list.next_elem),
                  static_cast<void*>(acl.get()), static_cast<void*>(nullptr));
    testing::internal::CaptureStdout();
    print_acl(acl.get());
    print_acl(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}
