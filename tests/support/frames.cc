/*
 * Splits a file into signed, length-prefixed frames and unpacks their payloads with protobuf-c
 * into plain structs. Both decoders get their payloads from read_frames, which does the walking
 * and the integrity checks. Damage is reported through non-fatal expectations, so a reader still
 * returns what it could decode while the test is marked failed.
 */
#include "frames.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "audit_event.pb-c.h"
#include "orvane/events.h"
#include "vfs_event.pb-c.h"

namespace orvane::test {

std::vector<std::string> read_frames(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> payloads;
    size_t at = 0;
    // The payload size and the signature are the first two 4-byte fields of a header, in host byte
    // order. A payload of 10 bytes moves `at` on by the header size plus 10.
    while (at + ORVANE_FRAME_HEADER_SIZE <= bytes.size()) {
        uint32_t size, sig;
        std::memcpy(&size, bytes.data() + at, 4);
        std::memcpy(&sig, bytes.data() + at + 4, 4);
        EXPECT_EQ(sig, ORVANE_FRAME_SIGNATURE) << file << " at " << at;
        // A frame reaching past the end leaves `at` at its start, so the comparison after the loop
        // fails the test; so do leftover bytes too few for a header.
        if (at + ORVANE_FRAME_HEADER_SIZE + size > bytes.size())
            break;
        payloads.push_back(bytes.substr(at + ORVANE_FRAME_HEADER_SIZE, size));
        at += ORVANE_FRAME_HEADER_SIZE + size;
    }
    EXPECT_EQ(at, bytes.size()) << file << " holds whole frames only";
    return payloads;
}

std::vector<ChangeEvent> read_change_events(const std::string& file)
{
    std::vector<ChangeEvent> events;
    for (const std::string& p : read_frames(file)) {
        VFSEvent* e = vfsevent__unpack(nullptr, p.size(), reinterpret_cast<const uint8_t*>(p.data()));
        EXPECT_NE(e, nullptr) << "undecodable change event in " << file;
        if (e == nullptr)
            continue;
        // Null strings become empty ones, and the texts are copied here because the message is
        // freed right after.
        events.push_back({e->path != nullptr ? e->path : "", e->rename_path != nullptr ? e->rename_path : "", e->uid,
                          static_cast<int>(e->optype), static_cast<int>(e->fselem_type)});
        vfsevent__free_unpacked(e, nullptr);
    }
    return events;
}

std::vector<AuditRecord> read_audit_records(const std::string& file)
{
    std::vector<AuditRecord> records;
    for (const std::string& p : read_frames(file)) {
        AuditEvent* e = audit_event__unpack(nullptr, p.size(), reinterpret_cast<const uint8_t*>(p.data()));
        EXPECT_NE(e, nullptr) << "undecodable audit event in " << file;
        if (e == nullptr)
            continue;
        records.push_back({e->path != nullptr ? e->path : "", e->ip_address != nullptr ? e->ip_address : "", e->uid,
                           e->size, e->time_sec});
        audit_event__free_unpacked(e, nullptr);
    }
    return records;
}

std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    // With the error code, a directory that cannot be opened gives an empty result instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(prefix, 0) == 0)
            names.push_back(dir + "/" + name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace orvane::test
