// The messenger: a child of the daemon that listens on a local stream socket
// for load requests and runs one map loader child at a time.
#pragma once

#include <sys/types.h>

#include "orvane/messenger.h"

namespace orvane::sweeper {

// Forks the messenger; returns its pid in the daemon, never in the
// messenger.
pid_t start_messenger();
// Asks the messenger to stop and waits for it (ending it when it does not).
void stop_messenger(pid_t messenger);

int open_local_socket_in(const char* path);
int open_local_socket_out(const char* path);
// Forks a loader for a load message (or, without one, for the persisted map);
// the loader's pid in the messenger, -1 when the fork fails.
pid_t load_perm_map(const sweeper_msg_t* msg);
void cleanup_messenger();

}  // namespace orvane::sweeper
