// Runs permission map loads the way the daemon and the map inspector do, in
// a private ORVANE_ROOT, and reads back what they produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/permmap_load.h"

namespace orvane::test {

// A temporary installation root: ORVANE_ROOT points at it for the life of
// the object, with etc/orvane and var/log created.
class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::string& path() const { return root_; }
    std::string at(const std::string& relative) const { return root_ + "/" + relative; }
    void write(const std::string& relative, const std::string& text) const;
    bool exists(const std::string& relative) const;
    std::string map_file() const { return at("etc/orvane/.permbe_map"); }
    std::vector<std::string> perm_log_lines() const;

private:
    std::string root_;
    std::string saved_root_;
    bool had_root_ = false;
};

struct LoadResult {
    e_membe_shm_err sizing = SHM_MEMBE_OK;
    e_membe_shm_err result = SHM_MEMBE_OK;  // of init_permbe_shm, when sizing succeeded
    uint32_t memsize = 0;
    std::vector<unsigned char> image;
    std::string out;  // standard output of the load
    std::string err;  // standard error of the load

    const void* data() const { return image.data(); }
    const orvane_be_header_t& header() const { return *reinterpret_cast<const orvane_be_header_t*>(image.data()); }
};

// Writes the two JSON files under `root` (import/size.json, import/data.json)
// and runs a JSON load into private memory.
LoadResult load_json(const ScratchRoot& root, const std::string& size_json, const std::string& data_json);
// Runs a load of files already in place (paths as given).
LoadResult load_files(const std::string& size_path, const std::string& data_path);
// Reloads the map file into an image of `memsize` bytes (0: the file's size).
LoadResult reload(uint32_t memsize = 0);

// The size file announcing exactly the folders, ACEs and name bytes of a data
// document: counts it by parsing nothing, the caller gives them.
std::string size_json(uint32_t folders, uint32_t aces, uint32_t name_bytes, const std::string& name = "testmap",
                      uint32_t generation = 7);

// A canonical text of an image's tree: each folder as name{acl}[children],
// ACL entries as u<id>:<mask> or g<id>:<mask> in stored order. Two images of
// the same tree give the same text wherever their elements lie.
std::string tree_text(const void* image);

}  // namespace orvane::test
