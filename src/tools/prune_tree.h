// The local tree as the deselected-folder remover sees it: the walk that
// lists the deselected folders, the cleanup list made from them, and the
// removal of one listed entry.
//
// Everything below the start path is reached through descriptors, one
// component at a time, with O_NOFOLLOW: the walk never enters a symbolic
// link (a link to a folder is listed like a folder, but only the kind of its
// target is looked at), and the removal never passes through one. A listed entry that
// is itself a link is not removed (the removal fails); a link found inside a
// folder being removed is removed as a link, never followed. So nothing
// outside the start path is ever deleted, whatever names are on disk or in
// the selection.
//
// Names beginning with "." are hidden: the walk skips them at every level,
// and so does the listing of a wholly deselected area.
//
// File-system errors throw Failure with the path and the system's reason.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "tools/prune_selection.h"

namespace orvane::prune {

class Tree {
public:
    // Opens the start path (links in the start path itself are followed).
    explicit Tree(const std::string& start_path);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The walk: every folder (or link to a folder) that is neither selected
    // nor on the way to a selected folder, as paths below the start ("/"
    // first, spelled as on disk), parents before children, each folder's
    // entries in the order the file system lists them.
    std::vector<std::string> deselected(const Selection& selection) const;

    // The cleanup list: the entries inside the two areas ("/Shared/...",
    // "/Private/..."); an area that is wholly deselected is replaced, at the
    // end of the list, by the items directly inside it (files and folders
    // alike), so that the area folder itself stays. An area that is a link
    // has nothing inside it as far as the tree goes.
    std::vector<std::string> cleanup_list(const std::vector<std::string>& deselected) const;

    enum class Removal {
        removed,     // the folder and everything below it are gone
        missing,     // the entry does not exist
        not_folder,  // the entry is not a folder: left alone
    };
    // Removes the listed entry `entry` ("/Shared/B") with everything below
    // it. `removed_anything` is set as soon as anything is unlinked, also
    // when the removal fails later on. Throws Failure when the removal fails
    // (a link as the entry, no permission, ...).
    Removal remove(std::string_view entry, std::atomic<bool>& removed_anything) const;

private:
    int start_fd_ = -1;
};

}  // namespace orvane::prune
