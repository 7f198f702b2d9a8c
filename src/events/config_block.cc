#include "events/config_block.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "common/fixed_paths.h"
#include "common/log.h"

namespace orvane::config {

key_t block_key() { return ftok(paths::ftok_path().c_str(), ORVANE_CONFIG_PROJECT_ID); }

const global_param_t* attach_block()
{
    const key_t key = block_key();
    if (key == -1) {
        OV_ERROR("cannot create sema key for shm. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    const int id = shmget(key, ORVANE_CONFIG_BLOCK_SIZE, IPC_CREAT | 0666);
    if (id == -1) {
        OV_ERROR("cannot create shared memory for global param. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        OV_ERROR("cannot attach to shm. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    return static_cast<const global_param_t*>(at);
}

void detach_block(const global_param_t* block)
{
    if (block != nullptr)
        shmdt(block);
}

}  // namespace orvane::config
