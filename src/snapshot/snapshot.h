// The rules in force, read once per operation. See snapshot.cc.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/fixed_paths.h"
#include "identity/thread_ids.h"
#include "orvane/connection.h"

namespace orvane::snapshot {

// One of the two refresh markers as the operation found it. Its version
// moves whenever its status differs from the one last seen while it was
// present (another file renamed into place, whatever its modification
// time, or the same file written or touched); a marker that disappears
// keeps its version: what was loaded from it stays until one is back.
struct Marker {
    paths::Fixed which;
    std::string path;
    bool present = false;
    struct stat seen {};   // the status when last present
    uint64_t version = 0;  // 0 until first seen present
};

struct Snapshot {
    const void* map = nullptr;  // the map in force, or null when none is
    Marker group_map{paths::Fixed::group_map, {}, false, {}, 0};
    Marker permission_marker{paths::Fixed::permission_refresh, {}, false, {}, 0};
    // Every part of what a verdict depends on besides the path and the
    // user: one moves with each change of the rules in force.
    ov_generation_t generation{};
};

struct ThreadState;  // the thread's operations (snapshot.cc)

// The library's entry points each open one. The outermost of a thread's
// nested operations reads the snapshot when it is first asked for, and
// every verdict of the operation judges with that one; it also keeps the
// thread's user ids known (thread_ids::KnownIdentity).
class Operation {
public:
    Operation() noexcept;
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    ThreadState* state_;  // the thread's, found once (see snapshot.cc)
    thread_ids::KnownIdentity known_identity_;
};

// The snapshot of the operation in progress on this thread; outside any
// operation, the rules in force read now.
const Snapshot& current();

}  // namespace orvane::snapshot
