// The soak: sessions that stay connected for minutes while new permission
// maps and group maps keep coming, against the module's share and, for the
// workers' memory, a plain share doing the same work.
//
// Each session is one smbclient that puts, reads and removes files in the
// folders of a small share over and over, lists the folders now and then,
// and stamps the time between its commands. The soak publishes map A (the
// user may do everything everywhere) and map B (a quarter of the folders
// only readable, a quarter hidden) in turn every 5 to 10 s, and
// a new group map every 60 s (the user an administrator, then a power user
// again). Afterwards it judges every command that ran wholly inside one
// period of one map and one group map, and counts:
//  - wrong allows and wrong refusals;
//  - change events lost (a put or remove that succeeded without its event)
//    and extra (an event of a refused one);
//  - worker crashes (smbd's PANIC lines, workers gone before the end);
//  - the resident memory of each worker a while after the start and at the
//    end, for the module's share and the plain one.
#pragma once

#include <string>

namespace orvane::bench {

struct SoakSettings {
    double minutes = 3;
    int sessions = 4;
    std::string keep_dir;  // when set: each session's transcript, and the events lost or extra by name
};

// Prints the figures; 0 when nothing was wrong, lost, extra or crashed.
int soak_mode(const SoakSettings& settings);

}  // namespace orvane::bench
