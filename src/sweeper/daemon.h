// The daemon's start-up pieces: detaching with a start-up pipe, the pid
// file, the timed read of the caller, and the event directories.
#pragma once

#include <sys/types.h>

namespace orvane::sweeper {

struct Detached {
    pid_t child;  // in the caller: the daemon's pid; in the daemon: 0
    int pipe_fd;  // the caller's read end, or the daemon's write end
};

// Forks the daemon off its caller. Does not return on failure (status 1).
Detached daemonize(const char* lock_file);
ssize_t read_with_timeout(int fd, void* buf, size_t size, int timeout_seconds);
int create_pidfile(const char* path);
int remove_pidfile(const char* path);
// Returns 0 when `path` is a directory afterwards; ends the process
// (status 1) otherwise.
int create_dump_directory(const char* path);
int remove_regex_shm_buffers();

// Creates the notices for workers before the messenger is forked: the
// messenger and its loaders count their changes of the map semaphore set
// on the board they inherit.
void open_notices();
// Names the staging buffer (once it is made) on the notices.
void publish_notices();
// Runs the daemon's life after start-up: the interval timer flushes the
// staging buffer; SIGUSR2 flushes once more, stops the messenger and shuts
// down in order. The loop's thread watches the refresh markers.
[[noreturn]] void serve_and_shut_down(pid_t messenger);

}  // namespace orvane::sweeper
