// The map verifier's checks, on an image held in memory.
//
// mapverify stands alone: it shares nothing with the library but the image
// layout header, so a fault in the library's readers cannot hide the same
// fault in a map. The program reads the map file and hands the bytes here;
// the fuzz target and the tests call the same functions on their own bytes.
//
// Every check is a condition on the image. The first one that does not hold
// ends the run: its text goes to the error stream as
// "mapverify: check failed: <condition>" and the caller exits with
// kCheckFailed. Besides the format's own conditions, every element is located
// inside the bytes given (and inside its section where it is walked) before
// it is read, so a damaged map fails a check instead of being read out of
// bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "orvane/permmap_image.h"

namespace orvane::mapverify {

// Exit status of a failed check (EX_DATAERR).
inline constexpr int kCheckFailed = 65;

// Largest image a header may describe: offsets are 32-bit.
inline constexpr uint64_t kMaxImageSize = 0xFFFFFFFFu;

struct Options {
    bool header = false;   // -h
    bool fselems = false;  // -f
    bool names = false;    // -n
    bool acls = false;     // -a
    bool lists = false;    // -c
    bool verbose = false;  // -v

    bool any_section() const { return header || fselems || names || acls || lists; }
};

// A null `out` prints nothing (the checks run all the same).

// Prints the header's fields and checks it (-h). Returns 0 or kCheckFailed.
int check_header(const orvane_be_header_t& mh, std::FILE* out, std::FILE* err);

// Bytes of the image the header describes: the four section sizes plus the
// header, in 64 bits.
uint64_t described_size(const orvane_be_header_t& mh);

// Fails (kCheckFailed) when the header describes more than `limit` bytes.
int check_described_size(const orvane_be_header_t& mh, uint64_t limit, std::FILE* out, std::FILE* err);

// Runs the requested section checks (-f, -n, -a, -c, in that order) on the
// `size` bytes of `image`, whose first 176 bytes are the header. Returns 0 or
// kCheckFailed.
int check_sections(const unsigned char* image, size_t size, const Options& options, std::FILE* out,
                   std::FILE* err);

// The program's whole run on a map file's bytes held in memory: the header
// (zero-padded when the bytes are shorter), -h, the size the header
// describes (at most `limit`), an image of that size filled from the bytes
// (the rest zero), then the sections. Returns 0, kCheckFailed, or an errno
// value when the image cannot be allocated.
int verify_bytes(const unsigned char* data, size_t size, const Options& options, uint64_t limit,
                 std::FILE* out, std::FILE* err);

// Every check on an image of `size` bytes held in memory (the daemon's, on
// the map file it republishes at start), printing nothing: the failed
// condition ("mapverify: check failed: ..."), or "" when every check holds.
std::string verify_image(const unsigned char* image, size_t size);

}  // namespace orvane::mapverify
