/*
 * Prepares a loadfile, runs smbtorture on it and turns the printed output into a result. The
 * placed loadfile has to exist before run_netbench, which takes its path from the run settings and
 * adds the preloaded shim through the environment. Parsing is separate from running, so it needs
 * only an exit code and text.
 */
#include "netbench.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::bench {
namespace {

// Turns `Mkdir "\clients\client1"` into `Mkdir "\Shared\nbench\clients\client1"`. The opening
// quote is part of the match, so the same folder name deeper in a path is left alone. The search
// resumes after the match in the source line, so inserted text is never scanned again.
std::string placed_line(const std::string& line)
{
    static const std::string from = "\"\\clients";
    static const std::string to = "\"\\Shared\\nbench\\clients";
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = line.find(from, pos)) != std::string::npos; pos = hit + from.size())
        out += line.substr(pos, hit - pos) + to;
    return out + line.substr(pos);
}

}  // namespace

void placed_loadfile(const std::string& source, const std::string& target, long operations,
                     const std::string& marker)
{
    std::ifstream in(source);
    if (!in)
        throw std::runtime_error("cannot read the loadfile " + source + " (is dbench installed?)");
    std::ofstream out(target);
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        // With `operations` at 0 the whole source is copied and no tail is added.
        if (operations > 0 && n == operations)
            break;
        out << placed_line(line) << "\n";
        ++n;
    }
    if (operations > 0) {
        out << "Mkdir \"\\Shared\\nbench\\clients\\client1\\" << marker << "\" NT_STATUS_OK\n";
        for (int i = 0; i < 3600; ++i)
            out << "Sleep 1000000 NT_STATUS_OK\n";
    }
    // A failed open or an earlier failed write leaves the stream in a failed state, so this one
    // check covers them all.
    if (!out.flush())
        throw std::runtime_error("cannot write " + target);
}

std::vector<std::string> smbtorture_argv(const test::SmbSandbox& smb, const NetbenchRun& run)
{
    // An SMB1 client: the sandbox's smbd must accept NT1. No configuration
    // file, so that nothing of the machine's own smb.conf applies.
    return {"smbtorture",
            "//127.0.0.1/" + run.share,
            "--configfile=/dev/null",
            // its scratch folder (smbtortureXXXXXX) goes there, not where the bench runs
            "--basedir=" + smb.client_dir(),
            "-p",
            std::to_string(smb.port()),
            "-U",
            run.user + "%" + test::SmbSandbox::password(),
            "--option=client min protocol=NT1",
            "--option=torture:loadfile=" + run.loadfile,
            "--option=torture:nprocs=" + std::to_string(run.clients),
            "--option=torture:timelimit=" + std::to_string(run.seconds),
            "bench.nbench"};
}

std::vector<std::string> smbtorture_env()
{
    return {std::string("LD_PRELOAD=") + ORVANE_NBENCH_SHIM};
}

NetbenchResult run_netbench(const test::SmbSandbox& smb, const NetbenchRun& run)
{
    test::CommandOptions opts;
    opts.cwd = smb.client_dir();
    opts.env = smbtorture_env();
    // The time limit, a warm-up of a twentieth of it, and the removal of
    // the tree at the end.
    opts.timeout = std::chrono::seconds(run.seconds * 2 + 180);
    const test::CommandResult r = test::run_command(smbtorture_argv(smb, run), opts);
    return parse_netbench(r.exit_code, r.output);
}

NetbenchResult parse_netbench(int exit_code, const std::string& output)
{
    NetbenchResult result;
    result.output = output;
    bool throughput = false;
    bool error = false;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        double mb = 0;
        int connected = 0;
        long lines = 0;
        // Only the closing summary line sets the throughput. Progress lines start with two numbers
        // and update the operation count, so the last one printed wins; their own rate is dropped.
        if (std::sscanf(line.c_str(), "Throughput %lf MB/sec", &mb) == 1) {
            result.mb_per_sec = mb;
            throughput = true;
        } else if (std::sscanf(line.c_str(), "%d %ld %lf MB/sec", &connected, &lines, &mb) == 3) {
            result.operations = lines;
        }
        if (line.find("] Error:") != std::string::npos || line.find("Failed to reconnect") != std::string::npos)
            error = true;
        if (line.find("] Warning:") != std::string::npos)
            result.warnings += 1;
    }
    // A zero exit code is not enough: without a summary line, or with an error line anywhere, the
    // run counts as failed. Warnings do not affect this.
    result.ok = exit_code == 0 && throughput && !error;
    return result;
}

}  // namespace orvane::bench
