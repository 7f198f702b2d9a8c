// System calls of the smbd worker that serves one client, per operation.
//
// strace follows the listening smbd (-f) from before the client connects,
// so the worker it forks is counted from its first call, with every thread
// it starts (the asynchronous read and write helpers). The client runs a
// fixed number of NetBench operations, then makes a marker folder and
// sleeps; once the marker exists on disk, strace is stopped and prints its
// count. The count includes the listener's accept and fork and the
// connection's set-up (a few hundred calls), spread over the operations.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "smb_sandbox.h"

namespace orvane::bench {

struct SyscallCount {
    bool ok = false;
    long operations = 0;                 // SMB operations the worker served
    long total = 0;                      // system calls
    std::map<std::string, long> calls;   // by system call
    std::string failure;                 // what went wrong, when not ok
};

// Counts what smbd and the workers it forks do while `client` runs (strace
// follows the listener from before the client connects). `client` returns
// "" when its work went through, or what failed. `label` names the logs
// under `scratch`. The count's operations are left to the caller.
SyscallCount count_worker_syscalls(const test::SmbSandbox& smb, const std::string& label, const std::string& scratch,
                                   const std::function<std::string()>& client);

// Runs `operations` NetBench operations of `loadfile` (dbench's client.txt)
// with one client on `share` under strace. `scratch` is a folder for the
// placed loadfile and the logs.
SyscallCount count_syscalls(const test::SmbSandbox& smb, const std::string& share, const std::string& user,
                            const std::string& loadfile, long operations, const std::string& scratch);

// The table that "strace -c" prints: calls by system call, and the total.
bool parse_strace_summary(const std::string& text, std::map<std::string, long>& calls, long& total);

}  // namespace orvane::bench
