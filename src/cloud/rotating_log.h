// The agents' log file: lines are appended to <dir>/<base><ext>; before a
// line would make it larger than its limit, the file is renamed to
// <base>-<UTC time of rotation as 2021-03-04T05-06-07.089><ext>, compressed
// with gzip (".gz" appended) and a new file begun. At most `keep` rotated
// files are kept, and none older than `max_age`.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace orvane::cloud {

struct RotationRules {
    uint64_t max_bytes = 50ull * 1000 * 1000;
    size_t keep = 3;
    std::chrono::hours max_age{28 * 24};
};

class RotatingGzipSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingGzipSink(std::string dir, std::string base, std::string ext, RotationRules rules = {});
    ~RotatingGzipSink() override;

    // The name a file rotated at `when` takes (before ".gz").
    static std::string rotated_name(const std::string& base, const std::string& ext,
                                    std::chrono::system_clock::time_point when);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void rotate();
    void prune() const;

    std::string dir_, base_, ext_;
    RotationRules rules_;
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace orvane::cloud
