// bench/smb's own workload, driven through smbclient as one user: per
// phase, mkdir of `items` folders, `items` puts of a small file, listings
// of a 10,000-entry folder, then deleting the files and folders. Each
// phase is one smbclient session; its time is the phase's time.
#pragma once

#include <string>

#include "smb_sandbox.h"

namespace orvane::bench {

struct SmbclientWorkload {
    int items = 500;
    int listing_entries = 10000;
    int listings = 3;
    // When set, the listed folder holds its entries as subfolders that are
    // folders of the published map, instead of as files.
    bool mapped_folders = false;
};

inline const char* const kPhases[] = {"mkdir", "put", "list", "delete"};

// The names of the listed folder's entries.
std::string listed_entry(int i);

// Makes Shared/bench (empty) and Shared/big (the listed folder) on a share,
// the small file in the client's folder, and Shared/nbench for NetBench.
void prepare_share(const test::SmbSandbox& smb, const std::string& share, const SmbclientWorkload& w);

// smbclient's commands for one phase.
std::string phase_script(const SmbclientWorkload& w, const std::string& phase);

// Seconds one phase took on a share; exits the program when it failed.
double run_phase(const test::SmbSandbox& smb, const std::string& user, const std::string& share,
                 const std::string& script);

}  // namespace orvane::bench
