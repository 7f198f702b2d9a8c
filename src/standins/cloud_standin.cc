// cloud_standin: a local stand-in of the cloud that the agents upload to,
// for tests and the sandbox. Never installed.
//
// Start-up, in order: options; a fresh key and self-signed certificate
// written to --cert-dir (unless --plain); the listening socket; the port
// file; the "listening on" line. A test that sees the port file can connect
// at once and finds the certificate in place.
//
// SIGTERM and SIGINT are blocked in every thread and taken by one thread
// with sigwait(), which ends any failure delay and stops the server; the
// main thread, back from the accept loop, exits with 0. A signal that comes
// before the accept loop has started is not lost: the stop is repeated until
// the loop is over. SIGPIPE is ignored; a peer that goes away is a failed
// write like any other.
//
// Exit status: 0 after a stop by signal, 1 when start-up fails, 2 for bad
// options (with the usage text).
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standins/cloud_service.h"
#include "standins/standin_files.h"
#include "standins/stop_signals.h"
#include "standins/tapped_server.h"
#include "standins/tls_identity.h"

namespace {

using orvane::standin::CloudService;
using orvane::standin::CloudServiceOptions;

constexpr int kUsageStatus = 2;
constexpr int kStartFailedStatus = 1;
constexpr size_t kWorkers = 32;
constexpr size_t kRequestsPerConnection = 100;

constexpr const char* kUsage =
    "Usage: cloud_standin --token TEXT --client-id TEXT (--cert-dir DIR | --plain) [options]\n"
    "\n"
    "Plays the cloud for the agents over HTTPS with a self-signed certificate\n"
    "made at start (or over HTTP with --plain).\n"
    "\n"
    "  --listen ADDR         address to listen on (default 127.0.0.1)\n"
    "  --port N              port to listen on (default 0: any free port)\n"
    "  --port-file PATH      write the port there once listening\n"
    "  --plain               plain HTTP instead of HTTPS\n"
    "  --cert-dir DIR        write cert.pem and key.pem there (required unless --plain)\n"
    "  --host NAME           another name or address for the certificate (repeatable)\n"
    "  --token TEXT          access token the agents must present (required)\n"
    "  --client-id TEXT      client id the agents must present (required)\n"
    "  --settings-file PATH  JSON object served as the settings, read at every request\n"
    "  --record PATH         append every accepted request there, one JSON object a line\n"
    "  --rejected PATH       append every refused request there, with its reason\n"
    "  --ok-status N         status of accepted uploads (200-299, default 200)\n"
    "  --help                print this text\n"
    "\n"
    "Control (no authentication): POST /_standin/fail {\"count\": N, \"status\": S,\n"
    "\"delay_ms\": D, \"drop\": B} makes the next N cloud requests wait D ms and answer S\n"
    "(or, with drop true, cut the connection without an answer);\n"
    "GET /_standin/stats answers {\"accepted\": a, \"rejected\": r, \"failed\": f}.\n";

struct Options {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string port_file;
    bool plain = false;
    std::string cert_dir;
    std::vector<std::string> hosts;
    CloudServiceOptions service;
};

enum OptionId {
    kListen = 256,
    kPort,
    kPortFile,
    kPlain,
    kCertDir,
    kHost,
    kToken,
    kClientId,
    kSettingsFile,
    kRecord,
    kRejected,
    kOkStatus,
    kHelp,
};

const option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"port", required_argument, nullptr, kPort},
    {"port-file", required_argument, nullptr, kPortFile},
    {"plain", no_argument, nullptr, kPlain},
    {"cert-dir", required_argument, nullptr, kCertDir},
    {"host", required_argument, nullptr, kHost},
    {"token", required_argument, nullptr, kToken},
    {"client-id", required_argument, nullptr, kClientId},
    {"settings-file", required_argument, nullptr, kSettingsFile},
    {"record", required_argument, nullptr, kRecord},
    {"rejected", required_argument, nullptr, kRejected},
    {"ok-status", required_argument, nullptr, kOkStatus},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "cloud_standin: %s\n\n%s", message.c_str(), kUsage);
    std::exit(kUsageStatus);
}

int whole_number(const char* text, int min, int max, const char* option_name)
{
    const std::string_view digits(text);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < min || value > max)
        usage_error(std::string("--") + option_name + " must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max) + ", not '" + text + "'");
    return value;
}

void apply_option(int id, const char* value, Options& options)
{
    switch (id) {
    case kListen: options.listen = value; break;
    case kPort: options.port = whole_number(value, 0, 65535, "port"); break;
    case kPortFile: options.port_file = value; break;
    case kPlain: options.plain = true; break;
    case kCertDir: options.cert_dir = value; break;
    case kHost:
        if (!orvane::standin::valid_host_name(value))
            usage_error(std::string("--host '") + value + "' is neither a DNS name nor an IP address");
        options.hosts.emplace_back(value);
        break;
    case kToken: options.service.identity.token = value; break;
    case kClientId: options.service.identity.client_id = value; break;
    case kSettingsFile: options.service.settings_file = value; break;
    case kRecord: options.service.record_file = value; break;
    case kRejected: options.service.rejected_file = value; break;
    case kOkStatus: options.service.ok_status = whole_number(value, 200, 299, "ok-status"); break;
    case kHelp:
        std::fputs(kUsage, stdout);
        std::exit(0);
    default:
        // getopt_long has already said what is wrong.
        std::fprintf(stderr, "\n%s", kUsage);
        std::exit(kUsageStatus);
    }
}

Options parse_options(int argc, char** argv)
{
    Options options;
    int id;
    while ((id = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1)
        apply_option(id, optarg, options);
    if (optind < argc)
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (options.service.identity.token.empty())
        usage_error("--token is required");
    if (options.service.identity.client_id.empty())
        usage_error("--client-id is required");
    if (!options.plain && options.cert_dir.empty())
        usage_error("--cert-dir is required unless --plain");
    return options;
}

std::string url_host(const std::string& address)
{
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// Waits for a stop signal (or the wake-up below), then stops the service
// and the server until the accept loop is over.
class Stopper {
public:
    Stopper(sigset_t signals, CloudService& service, httplib::Server& server)
        : thread_([this, signals, &service, &server] { run(signals, service, server); })
    {
    }
    ~Stopper()
    {
        serving_done_ = true;
        if (!signalled_)
            pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    Stopper(const Stopper&) = delete;
    Stopper& operator=(const Stopper&) = delete;

    bool signalled() const { return signalled_; }

private:
    void run(sigset_t signals, CloudService& service, httplib::Server& server)
    {
        int signal_number = 0;
        while (sigwait(&signals, &signal_number) != 0) {
        }
        signalled_ = true;
        service.stop();
        while (!serving_done_) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::atomic<bool> signalled_ = false;
    std::atomic<bool> serving_done_ = false;
    std::thread thread_;  // last: starts once the flags exist
};

// Binds the listening socket; the port, or -1.
int bind_listener(httplib::Server& server, const Options& options)
{
    if (options.port == 0)
        return server.bind_to_any_port(options.listen);
    return server.bind_to_port(options.listen, options.port) ? options.port : -1;
}

int serve(const Options& options, const sigset_t& signals)
{
    CloudService service(options.service);
    orvane::standin::SslContext tls;
    if (!options.plain) {
        const auto identity = orvane::standin::make_self_signed_identity(options.hosts);
        orvane::standin::write_identity(identity, options.cert_dir);
        tls = orvane::standin::make_server_context(identity);
    }
    orvane::standin::TappedServer server(tls.get(), kWorkers);
    server.set_keep_alive_max_count(kRequestsPerConnection);
    service.install(server);

    const int port = bind_listener(server, options);
    if (port < 0) {
        std::fprintf(stderr, "cloud_standin: cannot listen on %s port %d\n", options.listen.c_str(), options.port);
        return kStartFailedStatus;
    }
    if (!options.port_file.empty())
        orvane::standin::write_file_atomically(options.port_file, std::to_string(port) + "\n", 0644);
    std::printf("listening on %s://%s:%d\n", options.plain ? "http" : "https", url_host(options.listen).c_str(), port);
    std::fflush(stdout);

    Stopper stopper(signals, service, server);
    server.listen_after_bind();
    if (stopper.signalled())
        return 0;
    std::fprintf(stderr, "cloud_standin: the accept loop ended without a stop signal\n");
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
        std::fprintf(stderr, "cloud_standin: %s\n", error.what());
        return kStartFailedStatus;
    }
}
