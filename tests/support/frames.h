// Reads files of frames (dump files and audit files) the way every consumer
// does, checking that they hold whole, signed frames only, and decodes their
// messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

struct ChangeEvent {
    std::string path;
    std::string rename_path;  // empty when absent
    uint32_t uid = 0;
    int optype = 0;
    int fselem_type = 0;
};

struct AuditRecord {
    std::string path;
    std::string ip_address;
    uint32_t uid = 0;
    uint64_t size = 0;
    int64_t time_sec = 0;
};

// The payloads of the frames of one file, in order. A damaged file (bad
// signature, a cut frame) fails the current test.
std::vector<std::string> read_frames(const std::string& file);

std::vector<ChangeEvent> read_change_events(const std::string& file);
std::vector<AuditRecord> read_audit_records(const std::string& file);

// The regular files of a directory whose names start with `prefix`, sorted
// (frame files are named by time, so this is their order).
std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix);

}  // namespace orvane::test
