// Binding of liborvanevfs: dlopen once, dlsym every name, keep the table.
#include "vfs/library.h"

#include <dlfcn.h>

#include <string>

#include "common/fixed_paths.h"
#include "vfs/samba.h"

namespace orvane::vfs {

Library lib;

namespace {

bool bound = false;

// Looks one name up; false (logged) when the loader reports an error or the
// address is null.
template <typename Fn>
bool load_lib_function(void* library, Fn& slot, const char* name)
{
    dlerror();
    void* address = dlsym(library, name);
    const char* error = dlerror();
    if (error != nullptr || address == nullptr) {
        DEBUG(0, ("Failed to load %s, possibly the function doesn't exist, error: %s\n", name,
                  error != nullptr ? error : "null address"));
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

bool bind_library()
{
    if (bound)
        return true;
    const std::string path = paths::libvfs_path();
    // The handle is kept for the life of the process: the bound addresses
    // point into it.
    void* library = dlopen(path.c_str(), RTLD_LAZY);
    if (library == nullptr) {
        DEBUG(0, ("Failed to open %s: %s\n", path.c_str(), dlerror()));
        return false;
    }
    dlerror();
    DEBUG(5, ("Loading functions from %s\n", path.c_str()));

    Library candidate;
    bool complete = true;
#define ORVANE_VFS_BIND(name) complete = load_lib_function(library, candidate.name, #name) && complete;
    ORVANE_VFS_BOUND_FUNCTIONS(ORVANE_VFS_BIND)
#undef ORVANE_VFS_BIND
    if (!complete)
        return false;
    lib = candidate;
    bound = true;
    return true;
}

}  // namespace orvane::vfs
