/*
 * Checks how a permission image is laid out and how its builder functions refuse input that does
 * not fit. Layout tests build whole folder trees through TreeImage and read offsets and counters
 * straight from the finished bytes. Build tests call the C builders one at a time on a
 * GuardedImage, whose header fixes the section sizes before the first call. A folder has to be
 * created before a name, child list or ACL can refer to it, so most build tests begin with root().
 * Some tests also compare snapshots of the whole buffer, guards included, around a refused call.
 */
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "permmap/image.h"
#include "tree_image.h"

using namespace orvane::test;
using orvane::permmap::image_size;
using orvane::permmap::lay_out_sections;

namespace {

// An image of the given counts inside a larger buffer whose extra bytes act
// as guards: a refused build step must leave every byte of the buffer as it
// was.
class GuardedImage {
public:
    // The initializers rely on size_ being declared before buffer_, because members are
    // initialized in declaration order and buffer_ is sized from size_. All bytes start as 0xA5;
    // the body then clears only the image between the guards.
    GuardedImage(uint32_t folders, uint32_t aces, uint32_t name_bytes)
        : size_(image_size(folders, aces, name_bytes)), buffer_(kGuard + size_ + kGuard, 0xA5)
    {
        std::memset(image(), 0, size_);
        lay_out_sections(header(), folders, aces, name_bytes);
        // sum is the context handed to the builders. It points into buffer_, so it stays valid
        // only while this object lives and the vector is not resized.
        sum.membuf = image();
        sum.memsize = size_;
    }

    unsigned char* image() { return buffer_.data() + kGuard; }
    orvane_be_header_t& header() { return *reinterpret_cast<orvane_be_header_t*>(image()); }
    // The offset counts bytes from the start of the folder section and is not an index: the second
    // folder is folder(24), not folder(1).
    fs_elem_t& folder(uint32_t offset) { return *reinterpret_cast<fs_elem_t*>(image() + header().fselem_offset + offset); }
    // Returns a copy, guards included, so that later writes to the image cannot alter the state
    // being compared.
    std::vector<unsigned char> snapshot() const { return buffer_; }

    // Creates the root folder and fills in by hand the parent offset and flag that mark it as
    // root. The returned element is what later steps pass to attach a name or a child list to it.
    // A failed creation is recorded but does not stop the caller.
    jsonstack_t root()
    {
        jsonstack_t elem{};
        EXPECT_EQ(create_fselem(&sum, &elem, FSELEM_ROOT_OFFSET), SHM_MEMBE_OK);
        folder(0).parent_offset = FSELEM_ROOT_OFFSET2;
        folder(0).flags = FSELEM_FLAG_ROOT;
        return elem;
    }

    memsummary_t sum{};

private:
    static constexpr size_t kGuard = 64;
    uint32_t size_;
    std::vector<unsigned char> buffer_;
};

}  // namespace

TEST(ImageLayout, EmptyCountsGiveAHeaderOnly)
{
    // With zero counts all four sections are empty and start where the header ends, at byte 176.
    GuardedImage img(0, 0, 0);
    const orvane_be_header_t& h = img.header();
    EXPECT_EQ(image_size(0, 0, 0), 176u);
    for (uint32_t start : {h.fselem_offset, h.nameelem_offset, h.acl_offset, h.list_offset})
        EXPECT_EQ(start, 176u);
    for (uint32_t size : {h.fselem_size, h.nameelem_size, h.acl_size, h.list_size})
        EXPECT_EQ(size, 0u);
    EXPECT_EQ(h.signature, ORVANE_BE_HEADER_SIGNATURE);

    LogCapture capture(0);
    // Not even the root fits into a folder section of size zero, so the very first creation runs
    // out of room.
    jsonstack_t elem{};
    auto before = img.snapshot();
    EXPECT_EQ(create_fselem(&img.sum, &elem, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_NOMEM);
    EXPECT_EQ(img.snapshot(), before);
}

TEST(ImageLayout, NameElementsFollowEachOtherUnaligned)
{
    const std::string long_name(255, 'n');
    TreeImage image(Folder{"/", {}, {Folder{long_name, {}, {}}, Folder{"b", {}, {}}}});
    auto* base = static_cast<const unsigned char*>(image.data());
    const auto& h = *static_cast<const orvane_be_header_t*>(image.data());
    const fs_elem_t& first = image.folder(image.offset_of(long_name));
    const fs_elem_t& second = image.folder(image.offset_of("b"));
    // The name takes 255 bytes plus its NUL, 256 in all; the other 12 bytes of the 268 are the
    // fixed part of the element.
    EXPECT_EQ(second.name_elem_offset - first.name_elem_offset, 268u);
    EXPECT_NE(second.name_elem_offset % 4, 0u);  // right after, whatever the alignment
    const auto* name = reinterpret_cast<const name_elem_t*>(base + h.nameelem_offset + second.name_elem_offset);
    EXPECT_EQ(uint32_t{name->signature}, NAMESIG);
    EXPECT_EQ(uint32_t{name->name_len}, 1u);
    EXPECT_EQ(uint32_t{name->hashval}, permbe_fname_hash("b", 1));
    EXPECT_EQ(h.next_free_nameelem, h.nameelem_size);  // N counted each name with its NUL
}

TEST(ImageLayout, FoldersAreNumberedDepthFirst)
{
    TreeImage image(Folder{"/", {}, {Folder{"A", {}, {Folder{"A1", {}, {}}}}, Folder{"B", {}, {}}}});
    // A folder element takes 24 bytes and the root sits at 0. A whole subtree is numbered before
    // the next sibling, so A1 gets 48 and B is pushed to 72.
    EXPECT_EQ(image.offset_of("A"), 24u);
    EXPECT_EQ(image.offset_of("A/A1"), 48u);
    EXPECT_EQ(image.offset_of("B"), 72u);
    auto* base = static_cast<const unsigned char*>(image.data());
    const auto& h = *static_cast<const orvane_be_header_t*>(image.data());
    const auto* list = reinterpret_cast<const child_list_t*>(base + h.list_offset + image.folder(0).clist_offset);
    ASSERT_EQ(uint32_t{list->num_children}, 2u);
    // next_index has reached num_children, so both slots of the root's list are used.
    EXPECT_EQ(uint32_t{list->next_index}, 2u);
    // Children of one folder need not be neighbours: the list holds 24 and 72, with A1 lying
    // between them at 48.
    EXPECT_EQ(uint32_t{list->children_offsets[0]}, 24u);
    EXPECT_EQ(uint32_t{list->children_offsets[1]}, 72u);
    EXPECT_EQ(image.folder(72).parent_offset, 0u);
    EXPECT_EQ(image.folder(48).parent_offset, 24u);
}

// Every builder refuses data that exceeds the counts its image was sized
// for, without writing a byte.
TEST(ImageBuild, DataBeyondTheCountsIsRefusedWithoutWriting)
{
    struct Case {
        const char* what;
        // Each case exceeds one count. A one-folder image has no child to list, so even two slots
        // are too many, and the slot count 0xFFFFFFFF is there because a byte size worked out in
        // 32 bits could wrap round to a small number.
        uint32_t folders, aces, names;
        std::function<e_membe_shm_err(GuardedImage&, jsonstack_t&)> step;
        e_membe_shm_err expected;
    } cases[] = {
        {"a second folder in a one-folder image", 1, 0, 2,
         [](GuardedImage& img, jsonstack_t&) {
             jsonstack_t child{};
             return create_fselem(&img.sum, &child, 0);
         },
         SHM_MEMBE_ERR_NOMEM},
        {"a name longer than the name section", 1, 0, 1,
         [](GuardedImage& img, jsonstack_t& root) { return create_nameelem(&img.sum, 2, "ab", &root); },
         SHM_MEMBE_ERR_NOMEM},
        {"a name element's terminator beyond the section", 1, 0, 0,
         [](GuardedImage& img, jsonstack_t& root) { return create_nameelem(&img.sum, 1, "/", &root); },
         SHM_MEMBE_ERR_NOMEM},
        {"a child list longer than the list section", 1, 0, 2,
         [](GuardedImage& img, jsonstack_t& root) { return create_child_list(&img.sum, 2, &root); },
         SHM_MEMBE_ERR_NOMEM},
        {"a child list of four billion slots", 1, 0, 2,
         [](GuardedImage& img, jsonstack_t& root) { return create_child_list(&img.sum, 0xFFFFFFFFu, &root); },
         SHM_MEMBE_ERR_NOMEM},
        {"a name beyond what a name element can hold", 1, 0, 70000,
         [](GuardedImage& img, jsonstack_t& root) {
             // 65536 is one more than a 16-bit length can express. The image is sized for 70000
             // name bytes, so room is not the obstacle and the expected result is BADARGS rather
             // than NOMEM.
             std::string name(65536, 'x');
             return create_nameelem(&img.sum, static_cast<unsigned>(name.size()), name.data(), &root);
         },
         SHM_MEMBE_ERR_BADARGS},
        {"more ACL entries than counted", 1, 0, 2,
         [](GuardedImage& img, jsonstack_t&) {
             // A zero-filled record given a signature and a count of one entry, offered to an
             // image sized for zero entries.
             unsigned char raw[20] = {};
             auto* acl = reinterpret_cast<beacl_t*>(raw);
             acl->signature = ACLSIG;
             acl->num_aces = 1;
             return orvane::permmap::store_folder_acl(&img.sum, 0, acl, sizeof raw);
         },
         SHM_MEMBE_ERR_NOMEM},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture(0);
        GuardedImage img(c.folders, c.aces, c.names);
        jsonstack_t root = img.root();
        EXPECT_EQ(c.step(img, root), c.expected);
        auto before = img.snapshot();
        EXPECT_EQ(c.step(img, root), c.expected);  // a second refusal changes nothing either
        EXPECT_EQ(img.snapshot(), before);
        EXPECT_FALSE(capture.lines.empty());
    }
}

TEST(ImageBuild, ChildListKeepsToItsSlots)
{
    LogCapture capture(0);
    // The image has room for three folders but the root's list is created with a single slot.
    // Folder a takes that slot, so b can be created and still find no place in the list.
    GuardedImage img(3, 0, 6);
    jsonstack_t root = img.root();
    ASSERT_EQ(create_child_list(&img.sum, 1, &root), SHM_MEMBE_OK);
    jsonstack_t a{}, b{};
    ASSERT_EQ(create_fselem(&img.sum, &a, 0), SHM_MEMBE_OK);
    ASSERT_EQ(add_to_parentlist(&img.sum, &a, 0), SHM_MEMBE_OK);
    ASSERT_EQ(create_fselem(&img.sum, &b, 0), SHM_MEMBE_OK);
    auto before = img.snapshot();
    EXPECT_EQ(add_to_parentlist(&img.sum, &b, 0), SHM_MEMBE_ERR_NOMEM);
    EXPECT_EQ(img.snapshot(), before);
    // The message names the list's own slot count, which tells this refusal from one for lack of
    // room in a section.
    EXPECT_TRUE(capture.contains("is full (1 slots)"));
}

TEST(ImageBuild, RefusesAnImageThatDoesNotMatchItsContext)
{
    LogCapture capture(0);
    GuardedImage img(2, 0, 4);
    jsonstack_t elem{};
    // A copy of the context that still points to the same image, so only the stated memory size
    // differs.
    memsummary_t small = img.sum;
    small.memsize -= 1;  // the header describes more than the memory holds
    EXPECT_EQ(create_fselem(&small, &elem, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_BADARGS);
    memsummary_t no_image{};
    EXPECT_EQ(create_fselem(&no_image, &elem, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(create_fselem(nullptr, &elem, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(create_fselem(&img.sum, nullptr, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(capture.contains("Null stelem "));

    // This damages the header that later calls would check, so it has to stay the last step of the
    // test.
    img.header().acl_offset += 1;  // sections no longer contiguous
    EXPECT_EQ(create_fselem(&img.sum, &elem, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_BADARGS);
}

TEST(ImageBuild, ArgumentChecks)
{
    LogCapture capture(0);
    GuardedImage img(3, 0, 6);
    jsonstack_t root = img.root();

    EXPECT_EQ(create_nameelem(&img.sum, 0, "x", &root), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(create_nameelem(&img.sum, 1, nullptr, &root), SHM_MEMBE_ERR_BADARGS);
    // The message fragments are matched exactly, including whether a space follows the colon, so
    // rewording a log line breaks these checks.
    EXPECT_TRUE(capture.contains("create_nameelem("));
    EXPECT_TRUE(capture.contains("):Invalid name parameters"));
    EXPECT_EQ(create_nameelem(&img.sum, 1, "x", nullptr), SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(capture.contains("): Invalid stelem"));
    EXPECT_EQ(create_nameelem(nullptr, 1, "x", &root), SHM_MEMBE_ERR_BADARGS);
    EXPECT_TRUE(capture.contains("): Invalid memsummary"));

    jsonstack_t not_a_folder{};
    not_a_folder.stetype = STELEM_TYPE_ACLELEM;
    EXPECT_EQ(create_nameelem(&img.sum, 1, "x", &not_a_folder), SHM_MEMBE_ERR_BADARGS);
    // Offset 24 is where the second folder will go. These checks have to run before the child is
    // created further down, because from then on a folder does exist at 24.
    jsonstack_t unknown_folder{};
    unknown_folder.jsonoffset = 24;  // not created yet
    EXPECT_EQ(create_child_list(&img.sum, 1, &unknown_folder), SHM_MEMBE_ERR_BADARGS);
    EXPECT_EQ(create_fselem(&img.sum, &unknown_folder, 24), SHM_MEMBE_ERR_BADARGS);  // parent does not exist
    EXPECT_EQ(create_fselem(&img.sum, &unknown_folder, FSELEM_ROOT_OFFSET), SHM_MEMBE_ERR_BADARGS);  // a second root

    // A folder announced without subfolders has no list to add to.
    img.folder(0).flags |= FSELEM_FLAG_NOCHILDREN;
    jsonstack_t child{};
    // Creation succeeds even under a parent flagged as having no children; only the entry in the
    // parent's list is refused, with LISTERR instead of the NOMEM that a full list gives.
    ASSERT_EQ(create_fselem(&img.sum, &child, 0), SHM_MEMBE_OK);
    EXPECT_EQ(add_to_parentlist(&img.sum, &child, 0), SHM_MEMBE_ERR_LISTERR);
}
