// orvane_sandbox: the whole appliance on this machine, in one state folder,
// started by ./run (which installs what is missing and builds first).
//
//   orvane_sandbox [demo] [--state DIR] [--port N]
//
// Without "demo" it starts the appliance, prints what runs, where each
// output lands and how to reach the share, and stays in the foreground
// until SIGINT, SIGTERM or SIGHUP (or until a part ends by itself); then it
// stops everything in order and removes its IPC objects. With "demo" it
// runs the guided tour in between instead of waiting.
//
// The signals it waits for are blocked from the start and taken with
// sigtimedwait, between checks of its children; every child starts with
// them unblocked, in a process group of its own, so that a Ctrl-C in the
// terminal reaches this process alone.
//
// Exit status: 0 after a stop on request (or a tour whose steps all showed
// what they should); 1 when the appliance could not start, a part ended by
// itself, the stop left something behind, or a tour step failed; 2 for a
// bad command line; 3 when another run holds the state folder.
#include <signal.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/log.h"
#include "sandbox/appliance.h"
#include "sandbox/programs.h"
#include "sandbox/samples.h"
#include "sandbox/state.h"
#include "sandbox/tour.h"

using namespace orvane::sandbox;

namespace {

struct Options {
    bool demo = false;
    std::string state = ".run";
    int port = 4450;  // 0: any free port
};

[[noreturn]] void bad_usage(const std::string& why)
{
    std::cerr << "orvane_sandbox: " << why << " (see ./run --help)\n";
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                bad_usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "demo") {
            o.demo = true;
        } else if (arg == "--state") {
            o.state = value();
        } else if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535)
                bad_usage("--port takes a port number (0: any free port), not '" + text + "'");
            o.port = static_cast<int>(port);
        } else {
            bad_usage("unknown argument '" + arg + "'");
        }
    }
    return o;
}

void say(const std::string& line) { std::cout << "  " << line << std::endl; }

// A tool of the appliance, run with the environment that points it at the
// sandbox instead of an installation.
std::string tool_line(const char* program)
{
    std::string line;
    for (const char* name : {"ORVANE_ROOT", "ORVANE_IPC_FTOK_PATH", "ORVANE_MAP_SLOT_KEY"})
        if (const char* value = std::getenv(name))
            line += std::string(name) + "=" + value + " ";
    return line + program;
}

void describe(const Appliance& app)
{
    const std::string& root = app.state().path();
    std::cout << "\nThe appliance runs from " << root << " (ORVANE_ROOT).\n\nSample users (password, role):\n";
    for (const SampleUser& u : app.samples().users)
        std::cout << "  " << u.name << std::string(u.name.size() < 10 ? 10 - u.name.size() : 1, ' ') << u.password
                  << std::string(u.password.size() < 16 ? 16 - u.password.size() : 1, ' ')
                  << app.samples().role(u.name) << "\n";
    std::cout << "\nWhere things land, under " << root << ":\n"
              << "  orvane/                  the share: Shared/ and Private/<user>/\n"
              << "  orvane/.staging/         change events for the sync engine (dump files pending_*)\n"
              << "  orvane/.audit/           audit files of reads (pending_*), gone once the forwarder delivered them\n"
              << "  cloud/requests.jsonl     every request the cloud stand-in accepted (audit uploads, event reports)\n"
              << "  var/log/orvane_perms.log the permission log (map loads)\n"
              << "  logs/                    each part's output: sweeper.log (daemon and tools), smbd.log,\n"
              << "                           cloud_standin.log, auditfwd.log, reporting.log\n"
              << "  orvane/.log/auditd.log, var/log/orvane_reporting.log   the agents' own logs\n"
              << "\nTry, from any folder:\n"
              << "  " << app.smbclient_line("ovpower1") << " -c 'ls Shared/*'\n"
              << "  " << app.smbclient_line("ovpower1") << " -c 'get Shared/Handbook/welcome.txt -'\n"
              << "  " << app.smbclient_line("ovpower1") << " -c 'put /etc/hostname Shared/Handbook/x.txt'"
              << "   (refused)\n"
              << "  " << app.smbclient_line("ovadmin") << " -c 'ls Shared/Finance/*'\n"
              << "  " << app.smbclient_line("ovuser") << " -c 'ls Private/ovuser/*'   (refused)\n"
              << "\nAsk the appliance (as root, with its environment):\n"
              << "  " << tool_line(programs::kStatus) << "\n"
              << "  " << tool_line(programs::kWhy) << " ovpower1 read Shared/Handbook/welcome.txt\n"
              << "  " << tool_line(programs::kWhy) << " ovpower1 write Shared/Handbook/welcome.txt\n"
              << "\nThe sample files are in examples/. Press Ctrl-C to stop.\n"
              << std::endl;
}

// Waits for a stop signal or for a part that ends by itself; false for the latter.
bool serve(Appliance& app)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&wanted, sig);
    for (;;) {
        const timespec second{1, 0};
        const int sig = sigtimedwait(&wanted, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            std::cout << "\nStopping (" << strsignal(sig) << ")" << std::endl;
            return true;
        }
        if (const std::optional<Service> ended = app.ended_service()) {
            std::cout << "\nThe " << ended->name << " ended by itself (status " << ended->exit_status
                      << "); see " << ended->log << ". Stopping." << std::endl;
            return false;
        }
    }
}

// Stops everything; false (said) when something had to be killed or was left.
bool stop(Appliance& app)
{
    bool clean = false;
    try {
        clean = app.stop();
    } catch (const std::exception& e) {
        std::cerr << "orvane_sandbox: " << e.what() << "\n";
    }
    std::cout << (clean ? "Stopped; nothing of the appliance runs, and its IPC objects are gone.\n"
                        : "Stopped, but something had to be killed or may be left behind (see above).\n");
    return clean;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    if (geteuid() != 0) {
        std::cerr << "orvane_sandbox: run it as root (the daemon, smbd and the module's install need root)\n";
        return 1;
    }
    // Blocked before anything starts; children unblock them.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE})
        sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // The daemon detaches itself; as subreaper this process can still wait for it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    StateFolder state(options.state);
    try {
        state.claim();
    } catch (const AlreadyRunning& e) {
        std::cerr << "orvane_sandbox: " << e.what() << "\n";
        return 3;
    } catch (const std::exception& e) {
        std::cerr << "orvane_sandbox: " << e.what() << "\n";
        return 1;
    }
    state.redirect_environment();

    std::cout << (options.demo ? "Starting the appliance for the tour" : "Starting the appliance") << " in "
              << state.path() << std::endl;
    std::unique_ptr<Appliance> app;
    try {
        const Leftovers left = state.clear_previous_run(programs::kIpcKeys);
        if (left.any()) {
            say("an earlier run did not stop in order; cleared what it left:");
            for (const std::string& p : left.processes)
                say("  ended " + p);
            for (const std::string& o : left.ipc_objects)
                say("  removed " + o);
            if (left.pid_or_lock_files)
                say("  removed its pid and lock files");
        }
        // The daemon's and the tools' lines, and this process's own, go to a
        // log file of the state folder.
        std::filesystem::create_directories(state.at("logs"));
        setenv("ORVANE_LOG_FILE", state.at("logs/sweeper.log").c_str(), 1);
        orvane::log::use_sink(orvane::log::Sink::program, "orvane_sandbox", LOG_USER);
        app = std::make_unique<Appliance>(state, Samples::read(programs::kExamples), options.port, say);
        app->start();
    } catch (const std::exception& e) {
        std::cerr << "orvane_sandbox: " << e.what() << "\n";
        if (app) {
            std::cout << "Stopping what started" << std::endl;
            stop(*app);
        }
        return 1;
    }

    bool ok = false;
    if (options.demo) {
        ok = run_tour(*app, std::cout);
        std::cout << "\nStopping" << std::endl;
    } else {
        describe(*app);
        ok = serve(*app);
    }
    return stop(*app) && ok ? 0 : 1;
}
