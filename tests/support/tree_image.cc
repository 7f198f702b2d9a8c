/*
 * Turns a Folder tree into a permission map image held in one byte buffer. A first pass counts
 * folders, ACEs and name bytes to size the buffer, because the image is then filled in place and
 * the building calls keep using its address through sum_. The root element is created by the
 * constructor, and build() then walks the tree depth first, completing one folder before its
 * subfolders. On the way it notes each folder's path and offset, which offset_of() later searches.
 */
#include "tree_image.h"

#include <cstring>
#include <stdexcept>

#include "permmap/image.h"

namespace orvane::test {
namespace {

// Adds to the totals, so they must start at 0. A root "/" with one child "ab" gives 2 folders and
// 2 + 3 = 5 name bytes.
void count(const Folder& f, uint32_t& folders, uint32_t& aces, uint32_t& names)
{
    ++folders;
    aces += static_cast<uint32_t>(f.acl.size());
    names += static_cast<uint32_t>(f.name.size()) + 1;  // each name keeps its NUL
    for (const Folder& c : f.children)
        count(c, folders, aces, names);
}

void check(e_membe_shm_err ret, const char* what)
{
    if (ret != SHM_MEMBE_OK)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(ret));
}

}  // namespace

TreeImage::TreeImage(const Folder& root)
{
    uint32_t folders = 0, aces = 0, names = 0;
    count(root, folders, aces, names);
    // The document's own count list takes 16 bytes of the list section; the
    // 16 x F sizing leaves room for it because every tree has a leaf.
    bytes_.assign(permmap::image_size(folders, aces, names), 0);
    permmap::lay_out_sections(header(), folders, aces, names);
    // From here on bytes_ must not be resized, or this pointer would dangle.
    sum_.membuf = bytes_.data();
    sum_.memsize = static_cast<uint32_t>(bytes_.size());

    jsonstack_t root_elem{};
    check(create_fselem(&sum_, &root_elem, FSELEM_ROOT_OFFSET), "create root");
    check(create_child_list(&sum_, 1, &root_elem), "document list");
    // The root is the first folder created and sits at offset 0 of the folder section, which
    // build() below relies on too.
    fs_elem_t& r = folder(0);
    r.parent_offset = FSELEM_ROOT_OFFSET2;
    r.flags |= FSELEM_FLAG_ROOT;
    build(root, 0);
}

// Expects the element at `offset` to exist already and current_path_ to hold its path.
void TreeImage::build(const Folder& f, uint32_t offset)
{
    offsets_.emplace_back(current_path_, offset);
    jsonstack_t elem{};
    elem.stetype = STELEM_TYPE_FSELEM;
    elem.jsonoffset = offset;
    check(create_nameelem(&sum_, static_cast<unsigned>(f.name.size()), f.name.data(), &elem), "name");

    orvane_acl_t* acl = nullptr;
    check(create_empty_acl(&acl), "empty acl");
    for (const Ace& ace : f.acl) {
        check(add_ace_to_acl(acl, ace.type, ace.id), "add ace");
        check(add_ace_mask(acl, ace.type, ace.id, ace.mask), "ace mask");
    }
    beacl_t* stored = nullptr;
    unsigned size = 0;
    check(ACL_2_membuf(acl, &stored, &size), "acl to membuf");
    check(permmap::store_folder_acl(&sum_, offset, stored, size), "store acl");
    // The flattened copy, the ACL's contents and the ACL structure are three separate releases.
    free(stored);
    free_orvane_acl(acl);
    free(acl);

    if (f.children.empty()) {
        folder(offset).flags |= FSELEM_FLAG_NOCHILDREN;
        return;
    }
    // The list is made for the exact number of children before the first one is added.
    check(create_child_list(&sum_, static_cast<unsigned>(f.children.size()), &elem), "child list");
    const std::string parent_path = current_path_;
    for (const Folder& c : f.children) {
        jsonstack_t child{};
        // The child is created and linked before the recursion, which needs its offset from
        // child.jsonoffset.
        check(create_fselem(&sum_, &child, offset), "create folder");
        check(add_to_parentlist(&sum_, &child, offset), "add to parent");
        // The root's own name stays out of the paths: its child "Shared" is just "Shared", and the
        // next level is "Shared/Docs".
        current_path_ = parent_path.empty() ? c.name : parent_path + "/" + c.name;
        build(c, child.jsonoffset);
    }
    current_path_ = parent_path;
}

uint32_t TreeImage::offset_of(const std::string& path) const
{
    for (const auto& [p, off] : offsets_)
        if (p == path)
            return off;
    throw std::runtime_error("no folder " + path);
}

fs_elem_t& TreeImage::folder(uint32_t offset)
{
    auto& h = *reinterpret_cast<const orvane_be_header_t*>(bytes_.data());
    // Offsets count from the start of the folder section, not of the buffer: with the section at
    // 64, offset 32 is byte 96.
    return *reinterpret_cast<fs_elem_t*>(bytes_.data() + h.fselem_offset + offset);
}

Folder sample_share_tree()
{
    // Counted by count(), this is 9 folders, 5 ACEs and 47 name bytes; the Unicode name takes 5
    // bytes plus its NUL.
    return Folder{"/", {group(100, ORVANE_PERM_MASK_RDONLY)},
                  {Folder{"Shared", {user(1001, ORVANE_PERM_MASK_RDWRDEL)},
                          {Folder{"Docs", {},
                                  {Folder{"Deep", {}, {Folder{"Leaf", {group(50, ORVANE_PERM_MASK_RDWR)}, {}}}}}},
                           Folder{kUnicodeName, {user(1002, ORVANE_PERM_MASK_RDONLY)}, {}}}},
                   Folder{"Private", {},
                          {Folder{"jdoe", {user(1001, ORVANE_PERM_MASK_RDWRDEL)}, {Folder{"Sub", {}, {}}}}}}}};
}

e_membe_shm_err lookup(const void* image, const std::string& path, uint32_t* offset)
{
    path_array_t* parts = nullptr;
    get_path_elem_smb4(path.c_str(), static_cast<unsigned>(path.size()), &parts);
    if (parts == nullptr)
        throw std::runtime_error("split failed for " + path);
    *offset = 0;
    e_membe_shm_err ret = find_fselem_fromname(image, parts, offset);
    // The split path is released before returning, whether or not the folder was found.
    cleanup_path_array_smb4(&parts);
    return ret;
}

}  // namespace orvane::test
