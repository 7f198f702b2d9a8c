/*
 * Builds small permission map images from folder trees and checks how a path is resolved to a
 * folder's offset and how that offset leads to an access list. Lookup goes down from the root
 * through the child lists, comparing names; the effective list is then found by going up through
 * the parents. Later tests compare the indexed search with the plain scan and damage single fields
 * of an image, where an error code and a log line are expected.
 */
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "acl_support.h"
#include "log_capture.h"
#include "permmap/child_index.h"
#include "permmap/image.h"
#include "tree_image.h"

using namespace orvane::test;

namespace {

const std::string kUni = kUnicodeName;             // Ünï
const std::string kUniCase = "\xc3\xbcN\xc3\x8f";    // üNÏ: the same name in other case
const std::string kUniOther = "\xc3\x9cn\xc3\xa4";   // Ünä: differs beyond case, hashes alike

Folder share_tree() { return sample_share_tree(); }

// Every test gets an image of its own, built from the same sample tree.
class Lookup : public testing::Test {
protected:
    TreeImage image{share_tree()};
};

}  // namespace

// The offset tells which folder applies, the code does not: "/Shared/Docs/Deep/Leaf" answers
// SHM_MEMBE_OK_NAMEREMAPPED although Leaf itself is found. Names are compared whole, so
// "/Shared/Doc" stops at Shared despite the child Docs, and the search ends at the first unknown
// part, so "/Nothing/Shared" stays at the root.
TEST_F(Lookup, FindsTheDeepestKnownFolder)
{
    struct Case {
        std::string path;
        e_membe_shm_err code;
        std::string folder;  // path of the folder expected at the returned offset
    } cases[] = {
        {"/", SHM_MEMBE_OK_NAMEREMAPPED, ""},
        {"/Shared", SHM_MEMBE_OK, "Shared"},
        {"Shared", SHM_MEMBE_OK, "Shared"},
        {"/Shared//Docs/", SHM_MEMBE_OK, "Shared/Docs"},
        {"Shared/Docs", SHM_MEMBE_OK, "Shared/Docs"},
        {"SHARED/docs", SHM_MEMBE_OK, "Shared/Docs"},
        {"/Shared/Docs/unknown", SHM_MEMBE_OK_NAMEREMAPPED, "Shared/Docs"},
        {"/Shared/Docs/Deep/Leaf", SHM_MEMBE_OK_NAMEREMAPPED, "Shared/Docs/Deep/Leaf"},
        {"/Shared/Docs/Deep/Leaf/file.txt", SHM_MEMBE_OK_NAMEREMAPPED, "Shared/Docs/Deep/Leaf"},
        {"/Shared/" + kUniCase, SHM_MEMBE_OK_NAMEREMAPPED, "Shared/" + kUni},
        {"/Shared/" + kUniOther, SHM_MEMBE_OK_NAMEREMAPPED, "Shared"},
        {"/Shared/Doc", SHM_MEMBE_OK_NAMEREMAPPED, "Shared"},
        {"/Shar", SHM_MEMBE_OK_NAMEREMAPPED, ""},
        {"/Nothing/Shared", SHM_MEMBE_OK_NAMEREMAPPED, ""},
        {"Private/jdoe/Sub", SHM_MEMBE_OK_NAMEREMAPPED, "Private/jdoe/Sub"},
    };
    for (const Case& c : cases) {
        uint32_t offset = 0;
        EXPECT_EQ(lookup(image.data(), c.path, &offset), c.code) << c.path;
        EXPECT_EQ(offset, image.offset_of(c.folder)) << c.path;
    }
}

TEST_F(Lookup, ToolsComparisonFoldsOnlyAscii)
{
    // With this fallback only ASCII letters are folded. "üNÏ" no longer finds "Ünï" and the lookup
    // stops at Shared, while "shared" still finds Shared and the exactly spelled "Ünï" is found by
    // its bytes.
    orvane::permmap::set_name_fallback(orvane::permmap::NameFallback::c_library);
    uint32_t offset = 0;
    EXPECT_EQ(lookup(image.data(), "/Shared/" + kUniCase, &offset), SHM_MEMBE_OK_NAMEREMAPPED);
    EXPECT_EQ(offset, image.offset_of("Shared"));
    EXPECT_EQ(lookup(image.data(), "/shared/" + kUni, &offset), SHM_MEMBE_OK_NAMEREMAPPED);
    EXPECT_EQ(offset, image.offset_of("Shared/" + kUni));
    // The setting belongs to the process, and other tests expect "üNÏ" to find "Ünï". The checks
    // above are EXPECTs, not ASSERTs, so a failure still reaches this line.
    orvane::permmap::set_name_fallback(orvane::permmap::NameFallback::samba);
}

TEST_F(Lookup, EffectiveAclWalksUpToTheNearestNonEmptyAcl)
{
    // The last field of an entry tells where it came from: 0 if the folder holds it, 1 if it was
    // taken from a folder above. Shared/Docs has no entries, so it answers with the entry of
    // Shared and a 1; Leaf has its own and keeps 0.
    struct Case {
        std::string folder;
        std::vector<AclEntry> expected;
    } cases[] = {
        {"", {{ACE_TYPE_GROUP, 100, 1, 0}}},
        {"Shared", {{ACE_TYPE_USER, 1001, 7, 0}}},
        {"Shared/Docs", {{ACE_TYPE_USER, 1001, 7, 1}}},
        {"Shared/Docs/Deep", {{ACE_TYPE_USER, 1001, 7, 1}}},
        {"Shared/Docs/Deep/Leaf", {{ACE_TYPE_GROUP, 50, 3, 0}}},
        {"Private", {{ACE_TYPE_GROUP, 100, 1, 1}}},
        {"Private/jdoe/Sub", {{ACE_TYPE_USER, 1001, 7, 1}}},
    };
    for (const Case& c : cases) {
        orvane_acl_t* acl = nullptr;
        ASSERT_EQ(get_nonempty_orvaneacl_fromfselemoffset(image.data(), image.offset_of(c.folder), &acl), SHM_MEMBE_OK)
            << c.folder;
        // The call hands over a new list. Giving it to AclPtr at once releases it at the end of
        // each round.
        AclPtr owner(acl);
        EXPECT_EQ(entries(acl), c.expected) << c.folder;
    }

    orvane_acl_t* own = nullptr;
    // This variant does not walk up, so the empty list of Shared/Docs comes back as it is.
    ASSERT_EQ(get_orvaneacl_fromfselemoffset(image.data(), image.offset_of("Shared/Docs"), &own), SHM_MEMBE_OK);
    AclPtr owner(own);
    EXPECT_EQ(own->num_aces, 0u);
}

// Folders whose names differ only in case each keep their own entries: a
// name spelled as one of them is stored finds that one, wherever it sits
// among its siblings; another spelling finds the first that matches.
TEST(LookupCaseVariants, AnExactNameWinsOverACaselessOne)
{
    // "case" is stored before "Case", so "/Work/Case" is answered rightly only if the search goes
    // on past the earlier caseless match. "CASE" fits neither exactly and gets the first sibling,
    // "case".
    TreeImage image(Folder{"/", {}, {Folder{"Work", {}, {Folder{"case", {}, {}}, Folder{"Case", {}, {}}}}}});
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/Work/case", "Work/case"},
        {"/Work/Case", "Work/Case"},
        {"/work/CASE", "Work/case"},
        {"/Work/Case/file.txt", "Work/Case"},
    };
    for (const Case& c : cases) {
        uint32_t offset = 0;
        lookup(image.data(), c.path, &offset);
        EXPECT_EQ(offset, image.offset_of(c.folder)) << c.path;
    }
}

// A wide folder of the indexed map is searched by name hash instead of
// scanned: every answer must be the scan's, case twins, names that differ
// only beyond ASCII (alike in hash) and damage included.
TEST(LookupWideFolders, TheIndexAnswersAsTheScan)
{
    Folder wide{"Wide", {}, {}};
    for (int i = 0; i < 300; ++i)
        wide.children.push_back(Folder{"Folder " + std::to_string(i), {}, {}});
    // Twins late in the list, in both orders, and names alike in hash.
    for (const char* name : {"twin", "TWIN", "Pair", "pair", "pAIR"})
        wide.children.push_back(Folder{name, {}, {Folder{"Inner", {}, {}}}});
    // The name that differs beyond case comes before kUni and shares its hash, so a search for
    // kUni that trusted the hash alone would stop at the wrong folder.
    wide.children.push_back(Folder{kUniOther, {}, {}});
    wide.children.push_back(Folder{kUni, {}, {}});
    TreeImage image(Folder{"/", {}, {wide}});
    struct Case {
        std::string path;
        std::string folder;
    } cases[] = {
        {"Wide/Folder 0", "Wide/Folder 0"},
        {"Wide/folder 299", "Wide/Folder 299"},
        {"Wide/Folder 300", "Wide"},
        {"Wide/twin", "Wide/twin"},
        {"Wide/TWIN/Inner", "Wide/TWIN/Inner"},
        {"Wide/Twin", "Wide/twin"},
        {"Wide/PAIR/inner/x", "Wide/Pair/Inner"},
        {"Wide/pair", "Wide/pair"},
        {"Wide/" + kUni, "Wide/" + kUni},
        {"Wide/" + kUniCase, "Wide/" + kUni},
        {"Wide/" + kUniOther, "Wide/" + kUniOther},
        {"Wide/" + std::string("\xc3\x9cn\xc3\xb6"), "Wide"},
    };
    // Runs the whole table and keeps code and offset of each lookup, so that the same questions
    // can be put before and after indexing.
    const auto answers = [&] {
        std::vector<std::pair<e_membe_shm_err, uint32_t>> all;
        for (const Case& c : cases) {
            uint32_t offset = 0;
            const e_membe_shm_err code = lookup(image.data(), c.path, &offset);
            all.emplace_back(code, offset);
        }
        return all;
    };
    // The scan's answers must be taken first, since index_image() changes how later lookups on
    // this image work.
    const auto scanned = answers();
    orvane::permmap::index_image(image.data());
    const auto indexed = answers();
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The first check compares the two searches, the second ties them to the right folder,
        // since both could be wrong in the same way. "Wide/PAIR/inner/x", for instance, must end
        // at Inner below "Pair", the first of the three spellings.
        EXPECT_EQ(indexed[i], scanned[i]) << cases[i].path;
        EXPECT_EQ(indexed[i].second, image.offset_of(cases[i].folder)) << cases[i].path;
    }

    // A damaged child fails the lookup with or without the index, even when
    // the index was made before the damage; forgetting the image leaves
    // lookups to the scan.
    image.folder(image.offset_of("Wide/Folder 7")).signature = 0;
    uint32_t offset = 0;
    EXPECT_EQ(lookup(image.data(), "Wide/Folder 7", &offset), SHM_MEMBE_ERR_MAP_CORRUPTION);
    orvane::permmap::forget_indexed_image(image.data());
    // Without the index the scan meets the damaged Folder 7 on its way to Folder 8, so even the
    // lookup of an intact sibling fails.
    EXPECT_EQ(lookup(image.data(), "Wide/Folder 8", &offset), SHM_MEMBE_ERR_MAP_CORRUPTION);
    EXPECT_EQ(lookup(image.data(), "Wide/Folder 7", &offset), SHM_MEMBE_ERR_MAP_CORRUPTION);
}

TEST(LookupEmptyAcls, RootAclIsFinalEvenWhenEmpty)
{
    TreeImage image(Folder{"/", {}, {Folder{"A", {}, {Folder{"B", {}, {}}}}}});
    // No folder here has entries, so the walk up ends at the root. That is a success with an empty
    // list, not an error.
    for (const char* folder : {"", "A", "A/B"}) {
        orvane_acl_t* acl = nullptr;
        ASSERT_EQ(get_nonempty_orvaneacl_fromfselemoffset(image.data(), image.offset_of(folder), &acl), SHM_MEMBE_OK);
        AclPtr owner(acl);
        EXPECT_EQ(acl->num_aces, 0u) << folder;
    }
}

TEST(LookupMinimalImage, RootWithoutSubfolders)
{
    TreeImage image(Folder{"/", {}, {}});
    uint32_t offset = 0;
    EXPECT_EQ(lookup(image.data(), "/", &offset), SHM_MEMBE_OK_NAMEREMAPPED);
    // An unknown path falls back to the root, which sits at offset 0.
    EXPECT_EQ(lookup(image.data(), "/Shared/x", &offset), SHM_MEMBE_OK_NAMEREMAPPED);
    EXPECT_EQ(offset, 0u);
}

// A damaged image fails the call with an error code; it never stops the
// process or reads outside the image.
TEST_F(Lookup, DamagedImagesFailCleanly)
{
    // Gives a reference into the image, so that an assignment through it damages the image itself.
    auto folder_at = [](TreeImage& img, const std::string& path) -> fs_elem_t& {
        return img.folder(img.offset_of(path));
    };
    // Offsets stored in the map count from the start of their section, so a position is the
    // section's start plus the offset.
    auto bytes_of = [](TreeImage& img, uint32_t section_start, uint32_t offset) {
        return static_cast<unsigned char*>(img.data()) + section_start + offset;
    };
    // Lookup and access list have separate expected codes because they read different parts of the
    // image: names and child lists on the way down, parents and lists of entries on the way up.
    struct Case {
        const char* what;
        std::function<void(TreeImage&)> damage;
        std::string path;
        e_membe_shm_err lookup_code;
        e_membe_shm_err acl_code;
    } cases[] = {
        {"header signature", [](TreeImage& img) { img.header().signature = 0; }, "/Shared", SHM_MEMBE_ERR_BADARGS,
         SHM_MEMBE_ERR_BADARGS},
        {"overlapping sections", [](TreeImage& img) { img.header().acl_offset -= 4; }, "/Shared",
         SHM_MEMBE_ERR_BADARGS, SHM_MEMBE_ERR_BADARGS},
        {"folder signature", [&](TreeImage& img) { folder_at(img, "Shared").signature = 0; }, "/Shared/Docs",
         SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_ERR_MAP_CORRUPTION},
        {"name signature",
         [&](TreeImage& img) {
             // Going up never reads a name, so the access list is still found.
             auto* name = bytes_of(img, img.header().nameelem_offset, folder_at(img, "Shared").name_elem_offset);
             reinterpret_cast<name_elem_t*>(name)->signature = 0;
         },
         "/Shared/Docs", SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_OK},
        {"name length beyond its section",
         [&](TreeImage& img) {
             auto* name = bytes_of(img, img.header().nameelem_offset, folder_at(img, "Shared").name_elem_offset);
             reinterpret_cast<name_elem_t*>(name)->name_len = 0xFFFF;
         },
         "/Shared/Docs", SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_OK},
        {"list signature",
         [&](TreeImage& img) {
             // The child list of Shared is needed to reach Docs, but not to climb from Docs to its
             // parent.
             auto* list = bytes_of(img, img.header().list_offset, folder_at(img, "Shared").clist_offset);
             reinterpret_cast<child_list_t*>(list)->signature = 0;
         },
         "/Shared/Docs", SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_OK},
        {"list longer than its section",
         [&](TreeImage& img) {
             // At four bytes a slot, 0x40000000 children come to 2^32 bytes, which is 0 in 32-bit
             // arithmetic. The length check has to hold against that.
             auto* list = bytes_of(img, img.header().list_offset, img.folder(0).clist_offset);
             reinterpret_cast<child_list_t*>(list)->num_children = 0x40000000;
         },
         "/Shared/Docs", SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_OK},
        {"slot outside the folder section",
         [&](TreeImage& img) {
             // An offset this close to the 32-bit limit would wrap around if the size of a folder
             // were added to it.
             auto* list = bytes_of(img, img.header().list_offset, img.folder(0).clist_offset);
             reinterpret_cast<child_list_t*>(list)->children_offsets[0] = 0xFFFFFF00;
         },
         "/Shared/Docs", SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_OK},
        {"slot inside a folder",
         [&](TreeImage& img) {
             // 28 is a position within the folder section but not the start of a folder, so a
             // range check alone would let it through.
             auto* list = bytes_of(img, img.header().list_offset, img.folder(0).clist_offset);
             reinterpret_cast<child_list_t*>(list)->children_offsets[0] = 28;
         },
         "/Shared/Docs", SHM_MEMBE_ERR_MAP_CORRUPTION, SHM_MEMBE_OK},
        {"parent chain that loops",
         [&](TreeImage& img) {
             // Docs now names its own child Deep as its parent. Both lists are empty, so nothing
             // would stop the walk from going round between the two unless the chain is checked.
             // Lookup only follows child lists and is not affected.
             folder_at(img, "Shared/Docs").parent_offset = img.offset_of("Shared/Docs/Deep");
         },
         "/Shared/Docs/Deep", SHM_MEMBE_OK, SHM_MEMBE_ERR_MAP_CORRUPTION},
        {"ACL outside its section",
         [&](TreeImage& img) { folder_at(img, "Shared/Docs/Deep").acl_offset = 0xFFFFFFF0; },
         "/Shared/Docs/Deep", SHM_MEMBE_OK, SHM_MEMBE_ERR_MAP_CORRUPTION},
        {"unknown trustee kind",
         [&](TreeImage& img) {
             // The damage is in the list of Shared, while the list is asked for at Deep: it must
             // be noticed on an inherited list too.
             auto* acl = bytes_of(img, img.header().acl_offset, folder_at(img, "Shared").acl_offset);
             reinterpret_cast<beacl_t*>(acl)->aces[0].idtype = 9;
         },
         "/Shared/Docs/Deep", SHM_MEMBE_OK, SHM_MEMBE_ERR_MAP_CORRUPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture(0);
        TreeImage img(share_tree());
        // The target is taken before the damage, so that it is the folder's true offset. The
        // leading slash is dropped because offset_of() is given paths without one.
        const uint32_t target = img.offset_of(c.path.substr(1));
        c.damage(img);
        uint32_t offset = 0;
        EXPECT_EQ(lookup(img.data(), c.path, &offset), c.lookup_code);
        orvane_acl_t* acl = nullptr;
        EXPECT_EQ(get_nonempty_orvaneacl_fromfselemoffset(img.data(), target, &acl), c.acl_code);
        AclPtr owner(acl);
        // A failed call leaves the pointer null, so there is no half-built list to release.
        if (c.acl_code != SHM_MEMBE_OK) {
            EXPECT_EQ(acl, nullptr);
        }
        // Whichever of the two calls met the damage, something must have been logged about it.
        if (c.lookup_code != SHM_MEMBE_OK || c.acl_code != SHM_MEMBE_OK) {
            EXPECT_FALSE(capture.lines.empty());
        }
    }
}

TEST_F(Lookup, MissingArguments)
{
    LogCapture capture(0);
    // The length passed is that of "/Shared", 7 characters. The parts belong to the caller until
    // cleanup_path_array_smb4().
    path_array_t* parts = nullptr;
    get_path_elem_smb4("/Shared", 7, &parts);
    uint32_t offset = 0;
    // A null map counts as corruption here, while a null path is a bad argument; the access list
    // call further down answers a null map with SHM_MEMBE_ERR_BADARGS.
    EXPECT_EQ(find_fselem_fromname(nullptr, parts, &offset), SHM_MEMBE_ERR_MAP_CORRUPTION);
    EXPECT_TRUE(capture.contains("NULL perm map"));
    EXPECT_EQ(find_fselem_fromname(image.data(), nullptr, &offset), SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(capture.contains("Null file path "));
    cleanup_path_array_smb4(&parts);

    orvane_acl_t* acl = nullptr;
    EXPECT_EQ(get_nonempty_orvaneacl_fromfselemoffset(nullptr, 0, &acl), SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(capture.contains("Invalid perm map"));
    // Offset 12 is not the start of a folder, so the call refuses it as damage and does not read
    // from there.
    EXPECT_EQ(get_nonempty_orvaneacl_fromfselemoffset(image.data(), 12, &acl), SHM_MEMBE_ERR_MAP_CORRUPTION);
    const beacl_t* bacl = nullptr;
    EXPECT_EQ(get_bacl_fromfselem(image.data(), 24 * 100, &bacl), SHM_MEMBE_ERR_MAP_CORRUPTION);
    EXPECT_EQ(bacl, nullptr);
}
