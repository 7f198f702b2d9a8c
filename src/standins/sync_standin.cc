// sync_standin: a local stand-in of the appliance's sync service for the
// tests of the deselected-folder remover. Plain HTTP. Never installed.
//
// Each call is answered with the content of the file named like the call in
// the answers folder ("/get_sync_folders" with <answers>/get_sync_folders),
// read at every call so a test can change it between runs, with status 200;
// a call without a file gets 404 and an empty body. Every request, whatever
// its method and path, is appended to the journal as one line "METHOD
// TARGET" before it is answered. A call named by --hang is never answered:
// it waits until the stand-in stops (a client's time-out).
//
// Start-up: options, the listening socket, the port file, the "listening
// on" line. SIGTERM and SIGINT are taken by one thread with sigwait(),
// which releases the waiting calls and stops the server; the main thread
// then exits with 0.
//
// Exit status: 0 after a stop by signal, 1 when start-up fails, 2 for bad
// options (with the usage text).
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "standins/standin_files.h"
#include "standins/stop_signals.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kStartFailedStatus = 1;

constexpr const char* kUsage =
    "Usage: sync_standin --answers DIR [options]\n"
    "\n"
    "Plays the appliance's local sync service over plain HTTP.\n"
    "\n"
    "  --answers DIR     answer a call \"/NAME\" with the file DIR/NAME (404 without one)\n"
    "  --journal PATH    append every request there as a line \"METHOD TARGET\"\n"
    "  --hang NAME       never answer the call \"/NAME\" (until stopped)\n"
    "  --listen ADDR     address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on (default 0: any free port)\n"
    "  --port-file PATH  write the port there once listening\n"
    "  --help            print this text\n";

struct Options {
    std::string answers;
    std::string journal;
    std::string hang;
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string port_file;
};

enum OptionId { kAnswers = 256, kJournal, kHang, kListen, kPort, kPortFile, kHelp };

const option kLongOptions[] = {
    {"answers", required_argument, nullptr, kAnswers},
    {"journal", required_argument, nullptr, kJournal},
    {"hang", required_argument, nullptr, kHang},
    {"listen", required_argument, nullptr, kListen},
    {"port", required_argument, nullptr, kPort},
    {"port-file", required_argument, nullptr, kPortFile},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "sync_standin: %s\n\n%s", message.c_str(), kUsage);
    std::exit(kUsageStatus);
}

Options parse_options(int argc, char** argv)
{
    Options options;
    int id;
    while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
        switch (id) {
        case kAnswers: options.answers = optarg; break;
        case kJournal: options.journal = optarg; break;
        case kHang: options.hang = optarg; break;
        case kListen: options.listen = optarg; break;
        case kPort: {
            const std::string_view digits(optarg);
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), options.port);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || options.port < 0 ||
                options.port > 65535)
                usage_error(std::string("--port must be a whole number from 0 to 65535, not '") + optarg + "'");
            break;
        }
        case kPortFile: options.port_file = optarg; break;
        case kHelp:
            std::fputs(kUsage, stdout);
            std::exit(0);
        default:
            std::fprintf(stderr, "\n%s", kUsage);
            std::exit(kUsageStatus);
        }
    }
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (options.answers.empty())
        usage_error("--answers is required");
    return options;
}

// The file's content, or nothing when it cannot be read.
std::optional<std::string> read_answer(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Calls held by --hang wait here until the stand-in stops.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

int serve(const Options& options, const sigset_t& signals)
{
    std::optional<orvane::standin::AppendFile> journal;
    if (!options.journal.empty())
        journal.emplace(options.journal);
    Gate gate;
    httplib::Server server;
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
        if (journal)
            journal->append_line(request.method + " " + request.target);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(R"(/([A-Za-z_]+))", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string name = request.matches[1];
        if (name == options.hang)
            gate.wait();
        if (const auto answer = read_answer(options.answers + "/" + name))
            response.set_content(*answer, "application/json");
        else
            response.status = 404;
    });

    const int port = options.port == 0 ? server.bind_to_any_port(options.listen)
                                       : (server.bind_to_port(options.listen, options.port) ? options.port : -1);
    if (port < 0) {
        std::fprintf(stderr, "sync_standin: cannot listen on %s port %d\n", options.listen.c_str(), options.port);
        return kStartFailedStatus;
    }
    if (!options.port_file.empty())
        orvane::standin::write_file_atomically(options.port_file, std::to_string(port) + "\n", 0644);
    std::printf("listening on http://%s:%d\n", options.listen.c_str(), port);
    std::fflush(stdout);

    std::atomic<bool> signalled = false;
    std::atomic<bool> serving_done = false;
    std::thread stopper([&] {
        int signal_number = 0;
        while (sigwait(&signals, &signal_number) != 0) {
        }
        signalled = true;
        gate.open();
        // A stop that comes before the accept loop runs is repeated until
        // the loop is over.
        while (!serving_done) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    server.listen_after_bind();
    serving_done = true;
    const bool stopped_by_signal = signalled;
    if (!stopped_by_signal)
        pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (stopped_by_signal)
        return 0;
    std::fprintf(stderr, "sync_standin: the accept loop ended without a stop signal\n");
    return kStartFailedStatus;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    const sigset_t signals = orvane::standin::block_stop_signals();
    try {
        return serve(options, signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sync_standin: %s\n", error.what());
        return kStartFailedStatus;
    }
}
