// Binding of liborvanevfs: dlopen once, dlsym every name, keep the table.
#include "vfs/library.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "common/fixed_paths.h"
#include "vfs/module.h"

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

template <typename Fn>
bool load_lib_function(void* library, Bound<Fn>& slot, const char* name)
{
    slot.name_ = name;
    return load_lib_function(library, slot.fn_, name);
}

// pthread_t is an integer on Linux; none of its values names no thread, so
// "not set yet" is a flag of its own.
std::atomic<bool> serving_thread_known{false};
std::atomic<pthread_t> serving_thread{};

}  // namespace

bool tracing() noexcept { return CHECK_DEBUGLVL(10); }

void trace_call(const char* name, int result, std::initializer_list<const char*> names) noexcept
{
    std::string line;
    for (const char* n : names)
        if (n != nullptr) {
            line += ' ';
            line += n;
        }
    OV_VFS_LOG(10, ("orvane: call %s %d%s\n", name, result, line.c_str()));
}

void serve_on_this_thread() noexcept
{
    serving_thread.store(pthread_self(), std::memory_order_relaxed);
    serving_thread_known.store(true, std::memory_order_release);
}

SambaIds::SambaIds() noexcept
    : assumed_(lib.orvane_vfs_assume_ids != nullptr && serving_thread_known.load(std::memory_order_acquire) &&
               pthread_equal(pthread_self(), serving_thread.load(std::memory_order_relaxed)) != 0)
{
    if (!assumed_)
        return;
    // One current user per worker process: Samba's answer does not depend
    // on the connection.
    const uid_t uid = get_current_uid(nullptr);
    lib.orvane_vfs_assume_ids(uid, uid, 0);
}

SambaIds::~SambaIds()
{
    if (assumed_)
        lib.orvane_vfs_forget_ids();
}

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
    ORVANE_VFS_BIND(orvane_vfs_assume_ids)
    ORVANE_VFS_BIND(orvane_vfs_forget_ids)
#undef ORVANE_VFS_BIND
    if (!complete)
        return false;
    lib = candidate;
    bound = true;
    return true;
}

}  // namespace orvane::vfs
