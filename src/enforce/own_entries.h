// Whether a folder keeps permissions of its own in the map in force.
//
// The map is keyed by path: a folder that is renamed or moved leaves its own
// entries (and those of every folder below it) behind under the old name
// and inherits its new parent's until the next map arrives. Renaming such a
// folder can therefore widen access, so non-administrators may not.
#pragma once

namespace orvane::enforce {

enum class OwnEntries {
    none,     // neither the folder nor anything below it has entries of its own
    some,     // the folder or a folder below it has
    unknown,  // no map could be read: the caller refuses what it cannot judge
};

// `path` is share-relative ("Shared/Work/Team"). Reads the map in force.
OwnEntries folder_tree_entries(const char* path);

}  // namespace orvane::enforce
