// orvane_sweeper: the daemon that owns the system's IPC objects, flushes the
// staging buffer on its timer and loads permission maps through its
// messenger. Started as root by the service manager; detaches, and tells its
// caller through a pipe that it started.
//
//   orvane_sweeper [--check | --help | --version]
//
// Exit status: 0 started (--check: the configuration would start it);
// 1 not started (--check: it would not); 2 usage.
#include <getopt.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fixed_paths.h"
#include "common/log.h"
#include "common/program_info.h"
#include "events/config_block.h"
#include "orvane/events.h"
#include "permmap/perm_log_file.h"
#include "sweeper/config_file.h"
#include "sweeper/daemon.h"
#include "sweeper/messenger.h"

using namespace orvane;
using namespace orvane::sweeper;

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: orvane_sweeper [--check | --help | --version]\n"
                 "\n"
                 "Without an option: starts the sweeper daemon with %s,\n"
                 "detaches it and exits 0 once it runs, 1 when it did not start.\n"
                 "\n"
                 "  --check    check the configuration file as a start would, start nothing;\n"
                 "             exit 0 when a start would accept it, 1 when not\n"
                 "  --help     this text\n"
                 "  --version  the version\n",
                 paths::fixed(paths::Fixed::sweeper_conf).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    static const option options[] = {
        {"check", no_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            if (optind != argc)
                break;
            // What a start would log about the file goes to the terminal,
            // without the source position the log gives it.
            log::set_capture([](int, std::string_view line) {
                if (const size_t at = line.find(") "); at != std::string_view::npos && line.find(".cc:") < at)
                    line.remove_prefix(at + 2);
                std::fprintf(stderr, "orvane_sweeper: %.*s\n", static_cast<int>(line.size()), line.data());
            });
            return check_config_file();
        case 'h': usage(stdout); return 0;
        case 'V': program::print_version("orvane_sweeper"); return 0;
        default: usage(stderr); return 2;
        }
        break;
    }
    if (optind != argc) {
        usage(stderr);
        return 2;
    }

    log::use_sink(log::Sink::program, "orvane_sweeper", LOG_LOCAL5);
    const std::string lock = paths::fixed(paths::Fixed::sweeper_lock);
    const Detached d = daemonize(lock.c_str());
    if (d.child > 0) {
        unsigned char started = 1;
        if (read_with_timeout(d.pipe_fd, &started, 1, 20) != 1 || started != 0) {
            OV_ERROR("Failed to wait event from child");
            return 1;
        }
        OV_INFO("Got success flag from child process, will exit.");
        return 0;
    }

    // A stop or a timer tick that arrives while the daemon starts waits
    // until its loop takes signals; it would otherwise end the daemon
    // without its clean-up.
    sigset_t loop_signals;
    sigemptyset(&loop_signals);
    sigaddset(&loop_signals, SIGALRM);
    sigaddset(&loop_signals, SIGUSR2);
    sigprocmask(SIG_BLOCK, &loop_signals, nullptr);

    const std::string pidfile = paths::fixed(paths::Fixed::sweeper_pid);
    remove_pidfile(pidfile.c_str());
    if (create_config_buffer() != 0) {
        OV_ERROR("SWEEPER sweeper:Cannot create config buffer, perhaps another sweeper is running?");
        return 1;
    }
    read_config_file();
    if (!check_config()) {
        // Values it cannot work with: nothing is started, and the caller
        // (the service manager) learns it from the status.
        config::detach_created_block();
        remove_regex_shm_buffers();
        return 1;
    }
    permlog::prepare();
    open_notices();
    const pid_t messenger = start_messenger();
    // The folders first: a buffer an earlier daemon left under another size
    // is dumped there before it is replaced, under its semaphore.
    create_dump_directory(std::string(config::str_param(PARAM_STAGING_DIR)).c_str());
    create_dump_directory(std::string(config::str_param(PARAM_AUDITING_DIR)).c_str());
    if (create_eventstore_staging_semaphore() < 0)
        OV_ERROR("SWEEPER sweeper:cannot create the staging buffer semaphore");
    if (create_staging_buffer() != 0)
        OV_ERROR("SWEEPER sweeper:cannot create the staging buffer");
    publish_notices();
    if (create_pidfile(pidfile.c_str()) != 0) {
        OV_ERROR("SWEEPER sweeper:Cannot create pidfile %s, will exit", pidfile.c_str());
        return 1;
    }
    const unsigned char started = 0;
    if (write(d.pipe_fd, &started, 1) != 1) {
        OV_ERROR("Failed to send event to parent process, exit..");
        return 1;
    }
    close(d.pipe_fd);
    OV_INFO("Sent success flag to a descriptor");
    serve_and_shut_down(messenger);
}
