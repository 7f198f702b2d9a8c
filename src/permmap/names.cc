// The name hash (common/name_hash.h) and the path splitter.
//
// The splitter turns a share path into components: a leading "/" becomes the
// root component "/", runs of slashes separate components, and trailing
// slashes and NUL bytes are ignored. Each component is one allocation holding
// its record and its NUL-terminated copy.
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/name_hash.h"
#include "common/precondition.h"
#include "orvane/perm_utils.h"
#include "permmap/path_parts.h"

namespace {

uint32_t hash_bytes(const unsigned char* p, size_t len) { return orvane::name_hash(p, len); }

// Fills `comp` with the component `text` of `len` bytes, copied with its NUL
// to `copy`.
void fill_component(path_elems_t* comp, char* copy, const char* text, uint32_t len, uint32_t index)
{
    comp->len = len;
    comp->index = index;
    comp->hashval = hash_bytes(reinterpret_cast<const unsigned char*>(text), len);
    comp->name_elem = copy;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
}

path_elems_t* new_component(const char* text, uint32_t len, uint32_t index)
{
    auto* comp = static_cast<path_elems_t*>(std::malloc(sizeof(path_elems_t) + len + 1));
    if (comp == nullptr)
        return nullptr;
    fill_component(comp, reinterpret_cast<char*>(comp + 1), text, len, index);
    return comp;
}

void free_components(path_array_t* array)
{
    if (array->elems != nullptr) {
        for (uint32_t i = 0; i < array->num_elems; ++i)
            std::free(array->elems[i]);
        std::free(array->elems);
    }
    array->elems = nullptr;
    array->num_elems = 0;
}

// The components of path[0, len) as [begin, end) byte ranges, handed to `fn`.
template <typename Fn>
void for_each_component(const char* path, size_t len, Fn fn)
{
    size_t start = 0;
    while (start < len && path[start] == '/')
        ++start;
    size_t last = len;  // one past the last byte to consider
    while (last > start && path[last - 1] == '\0')
        --last;
    while (last > start && path[last - 1] == '/')
        --last;
    size_t i = start;
    while (i < last) {
        size_t begin = i;
        while (i < last && path[i] != '/')
            ++i;
        fn(begin, i);
        while (i < last && path[i] == '/')
            ++i;
    }
}

// The parts lookups take of path[0, len) as (text, length): the root
// component "/" first when the path starts with a slash, then each
// component.
template <typename Fn>
void for_each_part(const char* path, size_t len, Fn fn)
{
    if (path[0] == '/')
        fn("/", size_t{1});
    for_each_component(path, len, [&](size_t begin, size_t end) { fn(path + begin, end - begin); });
}

path_array_t* split_path(const char* path, unsigned int len)
{
    auto* array = static_cast<path_array_t*>(std::calloc(1, sizeof(path_array_t)));
    if (array == nullptr) {
        OV_ERROR("Could not allocate memory for path array ");
        return nullptr;
    }
    uint32_t count = 0;
    for_each_part(path, len, [&](const char*, size_t) { ++count; });
    if (count == 0)
        return array;

    array->elems = static_cast<path_elems_t**>(std::calloc(count, sizeof(path_elems_t*)));
    bool failed = array->elems == nullptr;
    uint32_t index = 0;
    auto add = [&](const char* text, size_t n) {
        if (failed)
            return;
        path_elems_t* comp = new_component(text, static_cast<uint32_t>(n), index);
        if (comp == nullptr) {
            failed = true;
            return;
        }
        array->elems[index++] = comp;
        array->num_elems = index;
    };
    for_each_part(path, len, add);

    if (failed) {
        free_components(array);
        std::free(array);
        OV_ERROR("Could not allocate memory for path array ");
        return nullptr;
    }
    return array;
}

}  // namespace

namespace orvane::permmap {

PathParts::PathParts(const char* path, size_t len)
{
    if (path == nullptr || len == 0) {
        inline_ = true;  // no components
        return;
    }
    size_t count = 0;
    size_t text = 0;
    for_each_part(path, len, [&](const char*, size_t n) {
        ++count;
        text += n + 1;
    });
    if (count > kParts || text > kText) {
        heap_ = split_path(path, static_cast<unsigned>(len));
        return;
    }
    uint32_t index = 0;
    char* copy = text_;
    const auto add = [&](const char* from, size_t n) {
        fill_component(&elems_[index], copy, from, static_cast<uint32_t>(n), index);
        pointers_[index] = &elems_[index];
        copy += n + 1;
        ++index;
    };
    for_each_part(path, len, add);
    array_.num_elems = index;
    array_.elems = index > 0 ? pointers_ : nullptr;
    inline_ = true;
}

PathParts::~PathParts()
{
    if (heap_ != nullptr)
        cleanup_path_array_smb4(&heap_);
}

}  // namespace orvane::permmap

extern "C" {

ORVANE_API unsigned int permbe_fname_hash(const char* fname, int len) noexcept
{
    OV_PRECONDITION(fname != nullptr && len > 0);
    return hash_bytes(reinterpret_cast<const unsigned char*>(fname), static_cast<size_t>(len));
}

ORVANE_API e_membe_shm_err process_namecomponent_4hash(unsigned int* namelen, const char* name) noexcept
{
    OV_PRECONDITION(name != nullptr && namelen != nullptr && *namelen != 0);
    return SHM_MEMBE_OK;
}

ORVANE_API void get_path_elem_smb4(const char* path, unsigned int len, path_array_t** array) noexcept
{
    OV_PRECONDITION(array != nullptr);
    *array = nullptr;
    if (path == nullptr || len == 0)
        return;
    *array = split_path(path, len);
}

ORVANE_API void cleanup_path_array_smb4(path_array_t** array) noexcept
{
    if (array == nullptr || *array == nullptr)
        return;
    free_components(*array);
    std::free(*array);
    *array = nullptr;
}

ORVANE_API path_array_t* get_path_elem(const char* path, unsigned int len) noexcept
{
    if (path == nullptr || len == 0)
        return nullptr;
    return split_path(path, len);
}

ORVANE_API void cleanup_path_array(path_array_t* array) noexcept
{
    if (array != nullptr)
        free_components(array);
}

}  // extern "C"
