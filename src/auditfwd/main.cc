// auditfwd: forwards the file-access audit events that the workers' audit
// buffers write to the cloud, merged and batched.
//
// Start-up reads the INI file (the one option, cfg_path, names it), sets up
// the log, waits until the appliance holds an access token, opens the
// settings store and starts three threads: the transmission loop, the event
// consumer that queues new audit files, and the watcher's poll loop on the
// main thread. SIGTERM and SIGINT stop all three at their next wait;
// whatever was not delivered is still on disk and is queued again at the
// next start. Exit status 0 after a stop (and for -help and -version,
// which print on standard output and start nothing), 1 when start-up
// fails, 2 for a bad command line (the usage goes to standard error).
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "auditfwd/config.h"
#include "auditfwd/logger.h"
#include "auditfwd/settings.h"
#include "cloud/stop_signal.h"
#include "auditfwd/watcher.h"
#include "auditfwd/xmit.h"
#include "cloud/agent_log.h"
#include "cloud/token.h"
#include "cloud/appliance_db.h"
#include "common/program_info.h"

using namespace orvane;
using namespace orvane::auditfwd;

namespace {

// ORVANE_TOKEN_RETRY (seconds) shortens the wait between two reads of the
// token for tests.
std::chrono::seconds token_retry()
{
    const char* text = std::getenv("ORVANE_TOKEN_RETRY");
    return std::chrono::seconds(text != nullptr && std::atol(text) > 0 ? std::atol(text) : 100);
}
constexpr auto kRescan = std::chrono::seconds(5);

void usage(std::FILE* to, const char* program)
{
    std::fprintf(to,
                 "Usage of %s:\n  -cfg_path string\n    \tpath to audit daemon config (default \"%s\")\n"
                 "  -help\n    \tprint this text and exit\n  -version\n    \tprint the version and exit\n",
                 program, default_config_path().c_str());
}

std::string parse_command_line(int argc, char** argv)
{
    std::string path = default_config_path();
    static const option options[] = {{"cfg_path", required_argument, nullptr, 'c'},
                                      {"h", no_argument, nullptr, 'h'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'v'},
                                      {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (int c; (c = getopt_long_only(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            path = optarg;
            break;
        case 'h':
            usage(stdout, argv[0]);
            std::exit(0);
        case 'v':
            program::print_version("auditfwd");
            std::exit(0);
        default:
            std::fprintf(stderr, "flag provided but not defined: %s\n", argv[optind - 1]);
            usage(stderr, argv[0]);
            std::exit(2);
        }
    }
    return path;  // positional arguments are ignored
}

// SIGTERM and SIGINT are taken by one thread, which raises the stop.
void watch_stop_signals(StopSignal& stop)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, &stop] {
        int signum = 0;
        sigwait(&set, &signum);
        agent::info(std::string("Stopping on signal ") + strsignal(signum));
        stop.raise();
    }).detach();
}

void wait_for_token(const std::string& config_dir, const StopSignal& stop)
{
    for (;;) {
        auto token = cloud::read_stored_token(config_dir);
        agent::debug("len of access_token " + std::to_string(token ? token.value().size() : 0));
        if (token && token.value().size() > 1)
            return;
        agent::warning("Access token missing, retrying");
        if (stop.wait_for(token_retry()))
            return;
    }
}

// The event consumer: creations are queued; renames and moves are not.
void consume(WatchQueue& queue, Xmit& xmit)
{
    while (auto item = queue.pop()) {
        if (item->error) {
            agent::error(*item->error);
            continue;
        }
        const WatchEvent& e = *item->event;
        agent::debug("event " + e.path);
        switch (e.kind) {
        case WatchEvent::Kind::move:
            agent::trace("move " + e.path);
            break;
        case WatchEvent::Kind::rename:
            agent::trace("rename " + e.path.substr(e.path.rfind(' ') == std::string::npos ? 0 : e.path.rfind(' ') + 1));
            break;
        case WatchEvent::Kind::create:
            agent::trace("create " + e.path);
            xmit.add_file(e.path);
            break;
        }
    }
}

void setup_watcher(const std::string& audit_dir, Xmit& xmit, const StopSignal& stop)
{
    PollingWatcher watcher(audit_dir, std::regex("^pending.*$"));
    WatchQueue queue;
    std::thread consumer(consume, std::ref(queue), std::ref(xmit));
    if (auto watched = watcher.watch(); !watched)
        agent::warning(watched.error().text);
    for (const std::string& path : watcher.listed()) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name > "pending_") {
            agent::debug("Processing " + name + " already present\n");
            xmit.add_file(path);
        }
    }
    while (!stop.wait_for(kRescan)) {
        auto events = watcher.scan();
        if (!events) {
            queue.push({std::nullopt, events.error().text});
            continue;
        }
        for (WatchEvent& e : events.value())
            queue.push({std::move(e), std::nullopt});
    }
    queue.close();
    consumer.join();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string config_path = parse_command_line(argc, argv);
    auto config = load_config(config_path);
    if (!config) {
        std::fputs(log_line(agent::Level::error,
                            "Failed to parse config file " + config_path + ": " + config.error().text,
                            std::chrono::system_clock::now())
                       .c_str(),
                   stderr);
        return 1;
    }
    StopSignal stop;
    watch_stop_signals(stop);
    if (auto logging = init_log(config->logging.dir, config->logging.level); !logging) {
        std::fprintf(stderr, "Failed to init logging: %s\n", logging.error().text.c_str());
        return 1;
    }
    const std::string config_dir = config->audit.config_dir;
    agent::info("Starting Orvane Audit service");
    for (const std::string& warning : cloud::exposed_token_files(config_dir))
        agent::warning(warning);
    wait_for_token(config_dir, stop);
    if (stop.raised())
        return 0;
    agent::info("Successfully got access_token, starting service");

    auto settings = AuditSettings::open(config->audit.settings_path);
    if (!settings) {
        agent::error("Failed to initialize Audit settings: " + settings.error().text);
        return 1;
    }
    Xmit xmit(config_dir, std::move(settings).value(), stop);
    xmit.records().use_local_root(config->audit.local_root);
    std::thread transmission([&xmit] { xmit.run(); });
    setup_watcher(config->audit.audit_dir, xmit, stop);
    transmission.join();
    agent::info("Orvane Audit service stopped");
    return 0;
}
