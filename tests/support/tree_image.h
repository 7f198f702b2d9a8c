// Builds permission map images for tests from a small tree description,
// through the same building primitives and in the same order as the data
// loader: the document's count list first, then each folder depth first
// (folder element, name, ACL, child list, subfolders).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/perm_utils.h"

namespace orvane::test {

struct Ace {
    e_ace_type_t type;
    uint32_t id;
    uint32_t mask;
};

struct Folder {
    std::string name;
    std::vector<Ace> acl;  // in data-file order: users, then groups
    std::vector<Folder> children;
};

inline Ace user(uint32_t id, uint32_t mask) { return {ACE_TYPE_USER, id, mask}; }
inline Ace group(uint32_t id, uint32_t mask) { return {ACE_TYPE_GROUP, id, mask}; }

class TreeImage {
public:
    explicit TreeImage(const Folder& root);

    const void* data() const { return bytes_.data(); }
    void* data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    orvane_be_header_t& header() { return *reinterpret_cast<orvane_be_header_t*>(bytes_.data()); }

    // fs offset of the folder at a "/"-separated path of exact names ("" is
    // the root); throws when there is none.
    uint32_t offset_of(const std::string& path) const;

    fs_elem_t& folder(uint32_t offset);

private:
    void build(const Folder& folder, uint32_t offset);
    std::vector<unsigned char> bytes_;
    memsummary_t sum_{};
    std::vector<std::pair<std::string, uint32_t>> offsets_;
    std::string current_path_;
};

// A small share: Shared/{Docs/Deep/Leaf, Ünï} and Private/jdoe/Sub, with
// empty ACLs on Docs, Deep, Private and Sub so that they inherit.
Folder sample_share_tree();
inline const std::string kUnicodeName = "\xc3\x9cn\xc3\xaf";  // Ünï

// Splits and looks up `path` in `image`; returns the result code and stores
// the offset found.
e_membe_shm_err lookup(const void* image, const std::string& path, uint32_t* offset);

}  // namespace orvane::test
