// The configuration block. The daemon creates it exclusively, lays the typed
// records in it and fills them from its INI file; everybody else only reads
// it. It is created 0644: only the daemon may write it.
//
// Readers never create the block: a missing block reads as zero values, and
// a block root did not make (its key is public) is refused and read the
// same way. A block left behind by an earlier daemon, or made by anyone
// else, is removed and created afresh at the daemon's start; since no reader
// makes one meanwhile, the start succeeds however many workers start with
// it.
#include "events/config_block.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fixed_paths.h"
#include "common/ipc_owner.h"
#include "common/log.h"

namespace orvane::config {
namespace {

constexpr int kCreatorMode = 0644;
// Attempts of the daemon's exclusive create, each after removing what held
// the key.
constexpr int kCreateAttempts = 3;

const global_param_t* g_params = nullptr;
global_param_t* g_created = nullptr;

}  // namespace

const ParamDefinition kParamDefinitions[PARAM_MAX_INDEX] = {
    {"VFS:default user", PARAM_VAL_TYPE_INT},
    {"VFS:default group", PARAM_VAL_TYPE_INT},
    {"VFS:exception pattern file", PARAM_VAL_TYPE_STRING},
    {"SWEEPER:disable sweeper flush", PARAM_VAL_TYPE_BOOLEAN},
    {"SWEEPER:staging buffer size", PARAM_VAL_TYPE_INT},
    {"SWEEPER:flush period", PARAM_VAL_TYPE_INT},
    {"SWEEPER:staging dir", PARAM_VAL_TYPE_STRING},
    {"SWEEPER:flush fill threshold pct", PARAM_VAL_TYPE_INT},
    {"MESSENGER:socket backlog", PARAM_VAL_TYPE_INT},
    {"MESSENGER:socket message size", PARAM_VAL_TYPE_INT},
    {"MESSENGER:socket path", PARAM_VAL_TYPE_STRING},
    {nullptr, PARAM_VAL_TYPE_UNDEF},  // PARAM_PERMISSION_MAP_PATH
    {nullptr, PARAM_VAL_TYPE_UNDEF},  // PARAM_MESSENGER_LOCKFILE_PATH
    {"VFS:check regex unlink", PARAM_VAL_TYPE_INT},
    {"VFS:debug level", PARAM_VAL_TYPE_INT},
    {"VFS:enable forbidden rmdir", PARAM_VAL_TYPE_BOOLEAN},
    {"SWEEPER:auditing dir", PARAM_VAL_TYPE_STRING},
    {"SWEEPER:auditing buffer size", PARAM_VAL_TYPE_INT},
    {"SWEEPER:auditing flush interval", PARAM_VAL_TYPE_INT},
};

key_t block_key() { return ftok(paths::ftok_path().c_str(), ORVANE_CONFIG_PROJECT_ID); }

const global_param_t* attach_block()
{
    const key_t key = block_key();
    if (key == -1) {
        OV_ERROR("cannot create sema key for shm. errno = %d(%s)", errno, std::strerror(errno));
        return nullptr;
    }
    // Looked up without asking for any access bits: the daemon's block is
    // 0644, and asking for more would refuse every process but root.
    const int id = shmget(key, ORVANE_CONFIG_BLOCK_SIZE, 0);
    if (id == -1) {
        const int err = errno;
        OV_ERROR("cannot get shared memory for global param. errno = %d(%s)", err, std::strerror(err));
        errno = err;
        return nullptr;
    }
    ipc_perm perm{};
    if (!ipc::segment_perm(id, perm) || !ipc::root_made(perm, kCreatorMode)) {
        OV_ERROR("the configuration block is not the daemon's (%s): not used", ipc::describe(perm).c_str());
        errno = EACCES;
        return nullptr;
    }
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        const int err = errno;
        OV_ERROR("cannot attach to shm. errno = %d(%s)", err, std::strerror(err));
        errno = err;
        return nullptr;
    }
    return static_cast<const global_param_t*>(at);
}

void detach_block(const global_param_t* block)
{
    if (block == nullptr)
        return;
    if (block == g_params)
        use_params(nullptr);
    shmdt(block);
}

global_param_t* created_block() { return g_created; }

void define_params(global_param_t* block)
{
    for (int i = PARAM_MIN_INDEX; i < PARAM_MAX_INDEX; ++i) {
        block[i].type = kParamDefinitions[i].type;
        block[i].varname = kParamDefinitions[i].key;
    }
}

void detach_created_block()
{
    if (g_created == nullptr)
        return;
    if (g_created == g_params)
        use_params(nullptr);
    shmdt(g_created);
    g_created = nullptr;
}

const global_param_t* params() { return g_params; }

void use_params(const global_param_t* p)
{
    g_params = p;
    if (p != nullptr)
        log::set_debug_level(debug_level(p));
}

int32_t int_param(e_orvane_global_index index)
{
    return g_params != nullptr ? g_params[index].value.intval : 0;
}

std::string_view str_param(e_orvane_global_index index)
{
    if (g_params == nullptr || g_params[index].type != PARAM_VAL_TYPE_STRING)
        return {};
    const char* text = g_params[index].value.strval;
    return {text, strnlen(text, ORVANE_PARAM_STRLEN)};
}

}  // namespace orvane::config

using namespace orvane::config;

extern "C" {

ORVANE_API int create_config_buffer(void) noexcept
{
    const key_t key = block_key();
    if (key == -1) {
        OV_ERROR("%s: cannot create sema key for shm", __func__);
        return -1;
    }
    int id = -1;
    for (int attempt = 0;; ++attempt) {
        id = shmget(key, ORVANE_CONFIG_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | kCreatorMode);
        if (id != -1)
            break;
        const int err = errno;
        OV_ERROR("%s: cannot create shared memory for global param error_no=%d error_sz=%s", __func__, err,
                 std::strerror(err));
        if (err != EEXIST || attempt + 1 == kCreateAttempts)
            return -1;
        OV_ERROR("%s: cannot create shared memory for global param error_no=%d error_sz=%s will remove and retry",
                 __func__, err, std::strerror(err));
        if (attempt == 0)
            sleep(1);
        if (remove_config_buffer() != 0 && errno != ENOENT) {
            OV_ERROR("%s: cannot remove shared memory for global param.", __func__);
            return -1;
        }
        OV_ERROR("%s: success removing shared memory for global param will try to re-create.", __func__);
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        OV_ERROR("%s: cannot attach shm Errno %d", __func__, errno);
        return -1;
    }
    auto* block = static_cast<global_param_t*>(at);
    std::memset(block, 0, ORVANE_CONFIG_BLOCK_SIZE);
    define_params(block);
    g_created = block;
    use_params(block);
    return 0;
}

ORVANE_API int remove_config_buffer(void) noexcept
{
    const key_t key = block_key();
    if (key == -1) {
        OV_ERROR("%s: cannot get sema key for shm", __func__);
        return -1;
    }
    // Whatever holds the key goes, whatever its size.
    const int id = shmget(key, 0, 0);
    if (id == -1) {
        OV_ERROR("%s: cannot get shared memory for global param", __func__);
        return -1;
    }
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}

}  // extern "C"
