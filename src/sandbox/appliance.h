// The whole appliance in a sandbox: the sweeper daemon with the sample
// group map and a permission map published through its messenger, the
// cloud stand-in, the audit forwarder and the reporting agent pointed at
// it, and smbd serving the share "orvane" on a loopback port with the
// module stacked, for the sample users. Every file lives in the state
// folder; only the module goes where Samba loads modules from.
//
// start() brings the parts up in the order they depend on each other (the
// daemon first: Samba's workers take its configuration block when they load
// the module; smbd last, once there is a map to judge with) and stop()
// takes them down in the reverse order, then removes the IPC objects that
// outlive the daemon (the map slots and their semaphore set).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/process.h"
#include "sandbox/samples.h"
#include "sandbox/state.h"

namespace orvane::sandbox {

// A long-running part and how it is stopped.
struct Service {
    std::string name;
    pid_t pid = -1;
    int stop_signal = 0;
    bool whole_group = true;  // the signal goes to its process group
    std::string log;
    int exit_status = -2;  // -2 while it runs, -1 after a signal
};

class Appliance {
public:
    // `port` 0: any free loopback port. `say` prints one line of progress.
    Appliance(StateFolder& state, Samples samples, int port, std::function<void(const std::string&)> say);
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // Throws std::runtime_error naming the part that failed and its log.
    void start();
    // Stops what runs, in order; returns false when something had to be
    // killed or an IPC object could not be removed (each said).
    bool stop();
    // Reaps whatever ended; the first service that ended by itself.
    std::optional<Service> ended_service();

    // Publishes the pair in `dir` through the messenger and waits until the
    // map it names is served. False (said) when it is not.
    bool publish(const std::string& dir);
    // The name of the map that Samba's workers judge with now, or "".
    static std::string served_map();

    // smbclient as `user` (with their sample password) on the share, the
    // commands one a line on its standard input, in the client folder.
    CommandResult smbclient(const std::string& user, const std::string& commands) const;
    std::string smbclient_line(const std::string& user) const;  // the command to print for users

    const Samples& samples() const { return samples_; }
    const StateFolder& state() const { return state_; }
    int port() const { return port_; }
    std::string share() const { return state_.at("orvane"); }
    std::string client_dir() const { return state_.at("client"); }
    std::string staging_dir() const { return state_.at("orvane/.staging"); }
    std::string audit_dir() const { return state_.at("orvane/.audit"); }
    std::string cloud_requests() const { return state_.at("cloud/requests.jsonl"); }
    std::string cloud_url() const { return "https://cloud.localhost:" + std::to_string(cloud_port_); }
    const std::vector<Service>& services() const { return services_; }

private:
    void install_module() const;
    void lay_out() const;
    void plant_share() const;
    void start_daemon();
    void start_cloud();
    void start_agents();
    void start_smbd();
    void reap();
    bool wait_ended(Service& service, std::chrono::seconds limit);
    Service& add(Service service);

    StateFolder& state_;
    Samples samples_;
    int port_;
    int cloud_port_ = 0;
    std::function<void(const std::string&)> say_;
    std::vector<Service> services_;
};

}  // namespace orvane::sandbox
