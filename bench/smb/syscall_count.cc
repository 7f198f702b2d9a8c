/*
 * Counts by wrapping strace around a callback and reading the table strace leaves in a file.
 * count_syscalls builds a callback that drives one smbtorture client, and count_worker_syscalls
 * attaches strace, runs the callback, stops strace and hands the table to parse_strace_summary.
 * That order matters: a client that connected before the attach would be missed, and the table is
 * written only when strace ends. Failures travel as text, where an empty string means success.
 */
#include "syscall_count.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "netbench.h"
#include "process.h"
#include "text_file.h"
#include "wait.h"

namespace fs = std::filesystem;

namespace orvane::bench {
using test::read_text_file;
using test::wait_until;

bool parse_strace_summary(const std::string& text, std::map<std::string, long>& calls, long& total)
{
    // "% time seconds usecs/call calls [errors] syscall", between dashed
    // rules; the last row is the total.
    calls.clear();
    // Stays -1 until a total row is read, so a table cut short returns false even when calls
    // already holds some rows.
    total = -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        // The errors column is blank for calls that never failed, so a row has five or six fields.
        // The count is the fourth either way and the name the last: "12.50 0.000200 10 20 3
        // openat" adds 20 to openat.
        if (f.size() < 5 || f.size() > 6 || f[0] == "%" || f[0].rfind("---", 0) == 0)
            continue;
        char* end = nullptr;
        const long n = std::strtol(f[3].c_str(), &end, 10);
        if (end == f[3].c_str() || *end != '\0')
            continue;
        if (f.back() == "total")
            total = n;
        else
            calls[f.back()] += n;
    }
    return total >= 0;
}

SyscallCount count_worker_syscalls(const test::SmbSandbox& smb, const std::string& label, const std::string& scratch,
                                   const std::function<std::string()>& client)
{
    SyscallCount result;
    std::error_code ignored;
    const std::string summary = scratch + "/strace-" + label + ".txt";
    const std::string strace_log = scratch + "/strace-" + label + ".log";
    // Leftovers of a run with the same label must go first: an old log holding "attached" could
    // end the wait below too early.
    fs::remove(summary, ignored);
    fs::remove(strace_log, ignored);
    test::BackgroundProcess strace({"strace", "-f", "-c", "-o", summary, "-p", std::to_string(smb.smbd_pid())},
                                   strace_log);
    if (!wait_until([&] { return read_text_file(strace_log).find("attached") != std::string::npos; },
                    std::chrono::seconds(20))) {
        result.failure = "strace did not attach to smbd: " + read_text_file(strace_log);
        return result;
    }
    const std::string failure = client();
    // Stopped before the client's failure is looked at, so that strace is ended on both paths.
    strace.stop(std::chrono::seconds(30));
    if (!failure.empty()) {
        result.failure = failure;
        return result;
    }
    if (!parse_strace_summary(read_text_file(summary), result.calls, result.total)) {
        result.failure = "no strace summary in " + summary + ":\n" + read_text_file(summary).substr(0, 2000);
        return result;
    }
    result.ok = true;
    return result;
}

SyscallCount count_syscalls(const test::SmbSandbox& smb, const std::string& share, const std::string& user,
                            const std::string& loadfile, long operations, const std::string& scratch)
{
    const std::string marker = "syscall-count-done";
    const std::string placed = scratch + "/client-" + share + ".txt";
    placed_loadfile(loadfile, placed, operations, marker);
    const fs::path clients = fs::path(smb.share_dir(share)) / kNetbenchFolder / "clients";
    std::error_code ignored;
    // A marker left by an earlier run would satisfy the wait at once, before the client had done
    // its operations.
    fs::remove_all(clients, ignored);

    SyscallCount result = count_worker_syscalls(smb, share, scratch, [&]() -> std::string {
        NetbenchRun run{share, user, placed, 1, 3600};
        std::vector<std::string> argv = {"env"};
        for (const std::string& e : smbtorture_env())
            argv.push_back(e);
        for (const std::string& a : smbtorture_argv(smb, run))
            argv.push_back(a);
        const std::string torture_log = scratch + "/smbtorture-" + share + ".log";
        fs::remove(torture_log, ignored);
        test::BackgroundProcess torture(argv, torture_log);
        // Also ends when smbtorture exits early, so a failed client doesn't hold the run for the
        // full 900 s.
        const bool done = wait_until([&] { return fs::exists(clients / "client1" / marker) || !torture.running(); },
                                     std::chrono::seconds(900));
        // The wait succeeds on an early exit too, so the marker is checked again by itself.
        const bool marked = fs::exists(clients / "client1" / marker);
        torture.stop();
        const NetbenchResult nb = parse_netbench(0, read_text_file(torture_log));
        if (!done || !marked || nb.output.find("] Error:") != std::string::npos)
            return "the NetBench client did not finish its operations:\n" + nb.output.substr(0, 3000);
        return "";
    });
    fs::remove_all(clients, ignored);
    // Set whether or not the count worked, so callers look at ok first. 1000 requested operations
    // are reported as 1001.
    result.operations = operations + 1;  // with the marker's mkdir
    return result;
}

}  // namespace orvane::bench
