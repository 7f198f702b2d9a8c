// The cloud as the agents see it, for tests: three endpoints that check
// every request the way the cloud does, plus a control API that tests use
// to read counters and to make the next requests fail.
//
// Each request to a cloud endpoint ends one of three ways:
//   failed    - a failure plan was pending: after its delay the request is
//               answered with the plan's status and no body, unexamined,
//               or its connection is cut without an answer;
//   rejected  - a check failed (401 for the token, 400 otherwise) or no
//               endpoint has that method and path (404); the reason is the
//               answer's body and goes to the rejected journal;
//   accepted  - answered as the cloud would and recorded in the journal
//               before the answer leaves, so a client that has its answer
//               can read its record.
// A settings file that cannot be served answers 500 and is none of these.
//
// Requests are handled on several threads at once; one mutex guards the
// counters, the failure plan and the journals. A failure's delay is waited
// outside it, and ends early when the service stops.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "standins/cloud_checks.h"
#include "standins/standin_files.h"

namespace orvane::standin {

struct CloudServiceOptions {
    CloudIdentity identity;
    std::string settings_file;  // empty: settings are {}
    std::string record_file;    // empty: accepted requests are not written down
    std::string rejected_file;  // empty: rejected requests are not written down
    int ok_status = 200;
};

struct FailurePlan {
    uint64_t count = 0;
    int status = 503;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // the connection is cut instead of answered
};

class CloudService {
public:
    // Opens the journals; throws std::runtime_error when one cannot be.
    explicit CloudService(const CloudServiceOptions& options);

    void install(httplib::Server& server);

    // Ends the delays in progress; later failures are answered at once.
    void stop();

private:
    struct Counters {
        uint64_t accepted = 0;
        uint64_t rejected = 0;
        uint64_t failed = 0;
    };

    void handle(const httplib::Request& request, httplib::Response& response);
    void handle_control(const httplib::Request& request, httplib::Response& response);
    void handle_cloud(const EndpointMatch& match, const httplib::Request& request, httplib::Response& response);
    void refuse(int status, const std::string& reason, const httplib::Request& request, httplib::Response& response);
    void answer_failure(const FailurePlan& failure, const httplib::Request& request, httplib::Response& response);
    void accept(const EndpointMatch& match, const httplib::Request& request, httplib::Response& response);
    std::optional<FailurePlan> take_failure();

    CloudServiceOptions options_;
    std::unique_ptr<AppendFile> record_;
    std::unique_ptr<AppendFile> rejected_;

    std::mutex mutex_;  // guards everything below and the journals' order
    std::condition_variable stopped_;
    bool stopping_ = false;
    FailurePlan plan_;
    Counters counters_;
};

}  // namespace orvane::standin
