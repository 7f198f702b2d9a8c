// What the deselected-folder remover knows about the selection: the folders
// the sync service keeps in sync, read from its answers, and the test that
// tells for a folder of the local tree whether it is selected, leads to a
// selected folder, or is deselected.
//
// Paths are compared in a canonical form only: Unicode NFC, then the
// Unicode lower-case mapping (and NFC again, as lower case can make a
// composable pair), so "/Shared/Mañana" written with a combining
// tilde and "/shared/MAÑANA" are the same folder. A name that is not valid
// UTF-8 (the disk holds bytes) keeps its bytes, with ASCII letters lower
// case. Paths are shown and deleted as they are spelled on disk; the
// canonical form never reaches the file system.
//
// A selected folder is a path below the start of the tree, beginning with
// "/", inside one of the two areas ("/Shared" or "/Private", in any case).
// The service's spelling is tidied before use: repeated slashes and
// trailing slashes mean nothing, so "/Shared/A/" selects "/Shared/A" (taken
// literally it would select a child of A with an empty name and give up
// everything else inside A). A "." or ".." component has no meaning in a
// folder the service syncs, so such a path is refused as invalid.
//
// Every failure is a `Failure` whose text is what the operator is shown.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::prune {

// A failure that ends the run; what() is the message for the operator.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The canonical form of a path or a name, for comparisons only.
std::string canonical(std::string_view text);

enum class Match {
    selected,    // the folder is selected: kept, not entered
    leads_to,    // a selected folder lies below it: kept and entered
    deselected,  // neither: listed for removal
};

class Selection {
public:
    // Checks and tidies the selected folders as the service names them;
    // throws Failure("Invalid selected folder path: " + entry) for the first
    // one that is not valid.
    explicit Selection(const std::vector<std::string>& folders);

    // `path` is a folder's path below the start of the tree, "/" first.
    // A folder that is itself selected stays selected even when another
    // selected folder lies below it.
    Match match(std::string_view path) const;

    // The canonical selected folders, in the service's order.
    const std::vector<std::string>& folders() const { return canonical_; }

private:
    std::vector<std::string> canonical_;
};

// The answer of "/get_sync_folders": a JSON array of texts. Throws Failure
// when the answer is not JSON of that shape.
std::vector<std::string> selected_folders_from_answer(std::string_view body);

// The answer of "/do_get_sync_status": a JSON object whose member
// "sync_type" is "off" when sync is manual; an absent (or null) member
// counts as "off". True when sync is manual. Throws Failure when the answer
// is not JSON of that shape.
bool manual_sync_from_answer(std::string_view body);

}  // namespace orvane::prune
