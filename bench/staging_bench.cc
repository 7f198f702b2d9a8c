// Staging buffer writes per second, with a real daemon owning the buffer:
// one writer, then four writer processes at once, next to a plain memcpy of
// the same frames into private memory (the floor). Writers flush at the fill
// threshold as Samba workers do, so dump file writes are part of the cost.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvane/events.h"
#include "sweeper_sandbox.h"
#include "vfs_event.pb-c.h"

using orvane::test::SweeperSandbox;

namespace {

// Frames per measurement, split among the writers: four processes write 50000 each, so the total
// stays equal to the single writer's. A process count that doesn't divide it would write fewer
// frames than the printed rates assume.
constexpr int kFrames = 200000;

// Packs one fixed event, used for every write so that all measurements handle the same bytes. The
// caller releases it with free.
staging_data_t* sample_frame()
{
    VFSEvent e = VFSEVENT__INIT;
    e.path = const_cast<char*>("/orvane/Shared/Projects/2024/Q3/Reports/summary-final.xlsx");
    e.uid = 1001;
    e.client_pid = 4242;
    e.optype = VFSEVENT__OP_TYPE__OPTYPE_OPEN;
    e.time_sec = 1717236000;
    e.time_usec = 123456;
    return create_staging_data_buf(&e);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the wall time from before the first fork until the last child is reaped, so process
// start and exit are part of the figure.
double writers(int processes, const staging_data_t* frame)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kFrames / processes; ++i)
                if (write_to_staging_buffer(frame) != 0)
                    _exit(1);
            // _exit skips the destructors and exit handlers inherited from the parent, which still
            // owns the sandbox and its daemon.
            _exit(0);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A writer killed by a signal counts as failed too, not just one that returned non-zero.
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok)
        std::fprintf(stderr, "a writer failed\n");
    return seconds_since(start);
}

}  // namespace

int main()
{
    SweeperSandbox sandbox({.buffer_size = 4 * 1024 * 1024});
    if (sandbox.start().exit_code != 0) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", sandbox.log().c_str());
        return 1;
    }
    sandbox.use_daemon_config();
    staging_data_t* frame = sample_frame();
    const size_t frame_bytes = 8 + frame->size;

    std::vector<unsigned char> floor_buffer(4 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    size_t at = 0;
    for (int i = 0; i < kFrames; ++i) {
        // Starts over when the next frame would not fit whole. With 100-byte frames, 41943 fit in
        // the 4194304 bytes, and the next one goes back to offset 0.
        if (at + frame_bytes > floor_buffer.size())
            at = 0;
        std::memcpy(floor_buffer.data() + at, frame, frame_bytes);
        at += frame_bytes;
    }
    const double floor_s = seconds_since(start);
    const double one = writers(1, frame);
    // Empties what the single writer left below the threshold, outside both timings, so the four
    // writers don't inherit its frames.
    flush_staging_buffer();
    const double four = writers(4, frame);
    flush_staging_buffer();

    std::printf("%d frames of %zu bytes, 4 MiB buffer, flush at 80 %%\n", kFrames, frame_bytes);
    std::printf("%-28s %12s %14s\n", "", "seconds", "frames/s");
    std::printf("%-28s %12.3f %14.0f\n", "memcpy into private memory", floor_s, kFrames / floor_s);
    std::printf("%-28s %12.3f %14.0f\n", "one writer", one, kFrames / one);
    // The combined rate of the four processes, not the rate of each: 0.5 s would print 400000.
    std::printf("%-28s %12.3f %14.0f\n", "four writers", four, kFrames / four);
    std::printf("dump files written: %zu\n", sandbox.dump_files().size());
    std::free(frame);
    return 0;
}
