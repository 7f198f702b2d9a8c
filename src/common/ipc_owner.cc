/*
 * Fetches the ownership and mode of a System V segment or semaphore set, for root_made to judge
 * and describe to put into words.
 */
#include "common/ipc_owner.h"

#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdio>

namespace orvane::ipc {

bool root_made(const ipc_perm& perm, mode_t allowed)
{
    // With 0600 allowed, mode 0640 leaves 040 and fails, while 0400 passes. The 0777 mask drops
    // status flags such as SHM_DEST.
    return perm.cuid == 0 && perm.uid == 0 && (perm.mode & 0777 & ~allowed) == 0;
}

std::string describe(const ipc_perm& perm)
{
    char text[80];
    std::snprintf(text, sizeof text, "owner %u, creator %u, mode %03o", static_cast<unsigned>(perm.uid),
                  static_cast<unsigned>(perm.cuid), static_cast<unsigned>(perm.mode & 0777));
    return text;
}

bool segment_perm(int shmid, ipc_perm& out, size_t* size)
{
    shmid_ds ds{};
    // On failure `out` and `size` stay untouched.
    if (shmctl(shmid, IPC_STAT, &ds) != 0)
        return false;
    out = ds.shm_perm;
    if (size != nullptr)
        *size = ds.shm_segsz;
    return true;
}

bool semaphore_perm(int semid, ipc_perm& out)
{
    semid_ds ds{};
    if (semctl(semid, 0, IPC_STAT, &ds) != 0)
        return false;
    out = ds.sem_perm;
    return true;
}

}  // namespace orvane::ipc
