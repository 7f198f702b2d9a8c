/*
 * Gives a test its own installation root, loads permission maps into ordinary memory and renders
 * the resulting image as text. A load takes two steps that share one summary: get_permbe_shmsize
 * reports the size needed, and init_permbe_shm then fills the buffer the summary points at. The
 * second step runs only when the first succeeds, and the summary is released either way. The image
 * stays in the LoadResult, where tree_text can walk it from the folder at offset 0.
 */
#include "map_load.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "permmap/image.h"

namespace fs = std::filesystem;

namespace orvane::test {

ScratchRoot::ScratchRoot()
{
    // This has to be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvane-root-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // Readable by the test users, as an installation's directories are.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root_ + "/etc/orvane");
    fs::create_directories(root_ + "/var/log");
    fs::create_directories(root_ + "/import");
    // The value is copied before setenv replaces it. had_root_ tells an unset variable from an
    // empty one, so the destructor can restore either state.
    if (const char* old = std::getenv("ORVANE_ROOT")) {
        saved_root_ = old;
        had_root_ = true;
    }
    setenv("ORVANE_ROOT", root_.c_str(), 1);
}

ScratchRoot::~ScratchRoot()
{
    if (had_root_)
        setenv("ORVANE_ROOT", saved_root_.c_str(), 1);
    else
        unsetenv("ORVANE_ROOT");
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void ScratchRoot::write(const std::string& relative, const std::string& text) const
{
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative), std::ios::binary) << text;
}

// The link itself is examined, not its target, so a dangling symbolic link counts as existing.
bool ScratchRoot::exists(const std::string& relative) const { return fs::exists(fs::symlink_status(at(relative))); }

std::vector<std::string> ScratchRoot::perm_log_lines() const
{
    std::vector<std::string> lines;
    std::ifstream in(at("var/log/orvane_perms.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// When sizing fails, `result` keeps its initial SHM_MEMBE_OK and the image stays empty, so check
// `sizing` first. Both output streams are captured until the summary has been freed.
LoadResult load_files(const std::string& size_path, const std::string& data_path)
{
    LoadResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    memsummary_t* sum = nullptr;
    r.sizing = get_permbe_shmsize(size_path.c_str(), data_path.c_str(), &sum);
    if (r.sizing == SHM_MEMBE_OK) {
        r.memsize = sum->memsize;
        // Filling with 0xA5 instead of zeros makes a byte the load leaves unwritten stand out. The
        // vector owns the buffer and must not be resized while the summary points into it.
        r.image.assign(sum->memsize, 0xA5);
        sum->membuf = r.image.data();
        r.result = init_permbe_shm(sum);
    }
    free_mem_summary(sum);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

LoadResult load_json(const ScratchRoot& root, const std::string& size, const std::string& data)
{
    root.write("import/size.json", size);
    root.write("import/data.json", data);
    return load_files(root.at("import/size.json"), root.at("import/data.json"));
}

LoadResult reload(uint32_t memsize)
{
    LoadResult r;
    memsummary_t* sum = nullptr;
    init_mem_summary(&sum);
    r.sizing = get_permbe_shmsize(nullptr, nullptr, &sum);
    if (r.sizing == SHM_MEMBE_OK) {
        // A non-zero memsize replaces the reported size in both the summary and the buffer, so the
        // two agree: 4096 gives a 4096-byte image even if the file asks for another size.
        r.memsize = memsize != 0 ? memsize : sum->memsize;
        sum->memsize = r.memsize;
        r.image.assign(r.memsize, 0xA5);
        sum->membuf = r.image.data();
        r.result = init_permbe_shm(sum);
    }
    free_mem_summary(sum);
    return r;
}

std::string size_json(uint32_t folders, uint32_t aces, uint32_t name_bytes, const std::string& name,
                      uint32_t generation)
{
    std::ostringstream out;
    out << "{\"MAPNAME\": \"" << name << "\", \"VERSION\": \"v1\", \"GENERATIONNUM\": " << generation
        << ", \"TIMESTAMP\": 1700000000, "
        << "\"TOTALFSELEMS\": " << folders << ", \"TOTALACES\": " << aces << ", \"TOTALNAMELEN\": " << name_bytes
        << "}";
    return out.str();
}

namespace {

// Writes one folder and then its children, depth first. A folder "a" flagged as having no children
// gives "a{u1000:7,g100:5}", while one with an empty child list ends in "[]". Offsets that do not
// resolve become markers in the text, and the depth limit of 64 ends the walk if folders refer
// back to each other.
void folder_text(const permmap::ImageView& view, uint32_t offset, std::ostringstream& out, int depth)
{
    const fs_elem_t* f = view.folder(offset);
    if (f == nullptr || depth > 64) {
        out << "<bad folder " << offset << ">";
        return;
    }
    const name_elem_t* name = view.name(f->name_elem_offset);
    out << (name != nullptr ? std::string(permmap::ImageView::text(*name)) : "<bad name>") << "{";
    if (const beacl_t* acl = view.acl(f->acl_offset)) {
        for (uint32_t i = 0; i < acl->num_aces; ++i) {
            const beace_t& ace = acl->aces[i];
            out << (i ? "," : "") << (ace.idtype == IDTYPE_UID ? "u" : "g") << ace.id << ":" << ace.perm_mask;
        }
    } else {
        out << "<bad acl>";
    }
    out << "}";
    if (f->flags & FSELEM_FLAG_NOCHILDREN)
        return;
    const child_list_t* list = view.child_list(f->clist_offset);
    if (list == nullptr) {
        out << "[<bad list>]";
        return;
    }
    out << "[";
    // Stops at the smaller of the two counts: with next_index 5 and num_children 3, three children
    // are read.
    for (uint32_t i = 0; i < list->next_index && i < list->num_children; ++i) {
        if (i)
            out << ",";
        folder_text(view, list->children_offsets[i], out, depth + 1);
    }
    out << "]";
}

}  // namespace

std::string tree_text(const void* image)
{
    permmap::ImageView view(image);
    // The header has to be valid before any offset is followed.
    if (!view.valid())
        return "<bad header>";
    std::ostringstream out;
    folder_text(view, 0, out, 0);
    return out.str();
}

}  // namespace orvane::test
