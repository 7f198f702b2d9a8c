// The messenger: a child of the daemon that listens on a local stream socket
// for load requests and runs one map loader child at a time.
#pragma once

#include <sys/types.h>

#include "orvane/messenger.h"

namespace orvane::sweeper {

// Forks the messenger; returns in the daemon, never in the messenger.
void start_messenger();

int open_local_socket_in(const char* path);
int open_local_socket_out(const char* path);
// Reads one message from a connection and closes it: the buffer holding a
// complete message, or null.
sweeper_msg_t* read_message(int fd, unsigned char* buf, size_t size);
// Forks a loader for a load message (or, without one, for the persisted map);
// the loader's pid in the messenger, -1 when the fork fails.
pid_t load_perm_map(const sweeper_msg_t* msg);
void cleanup_messenger();

}  // namespace orvane::sweeper
