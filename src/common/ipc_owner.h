// Which System V objects may be trusted.
//
// IPC keys are public: any local account can create an object under a key
// before the daemon does, or after it removed its own. An object that
// carries rules or events (the map slots and their semaphore set, the
// configuration block, the staging buffer and its semaphore) is trusted only
// when root created it, root owns it, and its mode grants no one else more
// than the creator gave. Anything else counts as absent.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <string>

namespace orvane::ipc {

// True when root created and owns the object and its permission bits stay
// within `allowed` (0 for the map slots, 0600 or 0644 for the others).
bool root_made(const ipc_perm& perm, mode_t allowed);

// "owner <uid>, creator <uid>, mode <octal>", for the error lines of objects
// that are refused.
std::string describe(const ipc_perm& perm);

// The status of a segment or a semaphore set; false when it cannot be read.
bool segment_perm(int shmid, ipc_perm& out, size_t* size = nullptr);
bool semaphore_perm(int semid, ipc_perm& out);

}  // namespace orvane::ipc
