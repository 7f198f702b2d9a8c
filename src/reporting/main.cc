// reporting: records the appliance's system events (boot, shutdown,
// service state changes, package updates, core dumps, IP address changes,
// clock jumps, events other components drop into a folder) in a local
// SQLite database and reports them to the cloud in batches.
//
// Start-up, in order: the log at level Info; the configuration (written
// out with the defaults when there is no usable file); the configured log
// level; the event database; the report loop and the pollers, each on a
// thread of its own; the signals. Then the main loop takes every event the
// pollers hand over, adds the additional properties, logs and stores it.
//
// SIGHUP, SIGINT, SIGQUIT and SIGTERM stop the agent: the stop is raised,
// the hand-off is closed (an event a poller still holds is discarded; a
// dropped event file stays on disk for the next start), the database is
// closed and the process ends with status 0 without waiting for threads
// that may sit in a command, a bus call or an upload. What was stored is
// safe: the sent mark only advances after a delivered batch, so the batch
// in flight is sent again at the next start. Exit status 1 when the
// configuration or the database cannot be had, 2 for arguments (it takes
// none but -h/-help/--help and -version/--version, which print on standard
// output, exit 0 and start nothing).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <variant>
#include <vector>

#include "cloud/agent_log.h"
#include "cloud/token.h"
#include "cloud/stop_signal.h"
#include "common/fixed_paths.h"
#include "common/program_info.h"
#include "reporting/additional_properties.h"
#include "reporting/config.h"
#include "reporting/event_db.h"
#include "reporting/event_queue.h"
#include "reporting/logger.h"
#include "reporting/pollers.h"
#include "reporting/report.h"
#include "reporting/service_poller.h"

using namespace orvane;
using namespace orvane::reporting;

namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

const char* signal_text(int signum)
{
    switch (signum) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    }
    return "unknown";
}

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signum : kStopSignals)
        sigaddset(&set, signum);
    return set;
}

[[noreturn]] void end(int status)
{
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv)
{
    // The agent takes no options; anything else on the command line gets
    // the usage text rather than a running agent.
    if (argc > 1) {
        const std::string arg = argv[1];
        if (arg == "-version" || arg == "--version") {
            program::print_version("reporting");
            return 0;
        }
        const bool help = arg == "-h" || arg == "-help" || arg == "--help";
        std::fprintf(help ? stdout : stderr,
                     "Usage: %s\n       %s -h | -help | --help | -version | --version\n"
                     "  Runs the reporting agent (no options). Configuration: %s\n"
                     "  Exit status: 0 stopped by a signal, 1 no configuration or database, 2 usage.\n",
                     argv[0], argv[0], config_path().c_str());
        return help ? 0 : 2;
    }

    // Blocked before any thread starts, so that only the signal thread
    // takes them.
    const sigset_t signals = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    init_log("Info");
    auto configured = get_config(config_path());
    if (!configured) {
        agent::log(agent::Level::fatal, "Failed to get configuration: " + configured.error().text);
        end(1);
    }
    Config config = std::move(configured).value();
    if (config.log.level != "Info")
        init_log(config.log.level);
    for (const std::string& warning : cloud::exposed_token_files(paths::fixed(paths::Fixed::conf_dir)))
        agent::warning(warning);
    effective_intervals(config);

    auto opened = EventDB::open(config.db.events);
    if (!opened) {
        agent::log(agent::Level::fatal, "Failed to initialize the database: " + opened.error().text);
        end(1);
    }
    EventDB& db = *opened.value();

    cloud::StopSignal stop;
    EventQueue queue;
    const uint64_t interval = config.poll.interval;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { report_events(stop, db, config.report.interval); });
    threads.emplace_back([&] { poll_system_shutdown(queue); });
    threads.emplace_back([&] { poll_system_boot(queue); });
    for (const std::string& unit : config.poll.services)
        threads.emplace_back([&, unit] { poll_service(queue, unit, interval, stop); });
    threads.emplace_back([&] { poll_updates(queue, interval, stop); });
    threads.emplace_back([&] { poll_core_dumps(stop, queue, paths::fixed(paths::Fixed::core_dir)); });
    threads.emplace_back([&] { poll_ip_address_change(queue, watched_interface(), db, interval, stop); });
    threads.emplace_back([&] { poll_ntp_time_shift(stop, queue, config.poll.ntp_threshold, interval); });
    threads.emplace_back(
        [&] { poll_event_files(queue, paths::fixed(paths::Fixed::reporting_drop_dir), interval, stop); });
    for (std::thread& t : threads)
        t.detach();

    std::thread([&queue, signals] {
        int signum = 0;
        while (sigwait(&signals, &signum) != 0) {
        }
        queue.post_signal(signum);
    }).detach();

    for (;;) {
        auto next = queue.next();
        if (auto* request = std::get_if<StopRequest>(&next)) {
            agent::info(std::string(signal_text(request->signal)) + " signal received. Stopping...");
            agent::info("Stopped.");
            stop.raise();
            queue.close();
            db.close();
            end(0);
        }
        Event& event = std::get<Event>(next);
        event.properties = with_additional_properties(event.properties);
        agent::info("New event found: " + describe(event));
        if (auto stored = db.store_event(event); !stored)
            agent::error("Error during event storing, " + stored.error().text);
        else if (!event.dropped_file.empty())
            remove_event_file(event.dropped_file);
    }
}
