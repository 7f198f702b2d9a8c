// The operation table: what the module asks the library for each SMB
// request, and the chains of those calls behind the actions an operator
// names.
//
// Samba 4.17 turns one client action into several VFS operations (the path
// lookups, a scan of the folder for a name it cannot find, the create, the
// data open, the operation itself), and the module judges each through one
// exported library function. A row of the table is one such call: the VFS
// operation the module wraps, what it is judged as, what it needs known,
// the records it leaves and what it audits. A chain is the calls an action
// makes, in Samba's order; orvane-why runs a chain with the same functions
// and arguments as the module, so its answer is the client's. The module
// logs every call at level 10 ("orvane: call <function> <result> <names>"),
// and the end-to-end tests hold the chains to those logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/connection.h"

namespace orvane::operations {

// The library functions through which the module judges an SMB request.
enum class Hook {
    stat_verdict,     // a pathref open: a status query
    create_file,      // SMB create of a file (or of a folder without the directory option)
    create_dir,       // SMB create with the directory option
    open,             // a descriptor open for data, or of a folder
    fdopendir,        // a listing
    mkdir,            // the folder's creation
    lstat,            // the status Samba takes before a removal
    rmdir,            // a folder's removal
    unlink,           // a file's removal
    rename,           // a rename or move
    chattr,           // a change of attributes, times or extended attributes through a handle not opened to write
    object_data,      // a folder's named streams, or the first stream of a file
    link,             // a hard link
};

struct HookRow {
    Hook hook;
    const char* function;    // the exported function the module calls
    const char* vfs_call;    // the module's wrapper that calls it
    const char* judged_as;   // the verdict's operation
    const char* needs;       // what must be known of the object
    const char* records;     // change events and marks of the operation it allows
    const char* audits;      // audit records
};

const HookRow& row(Hook hook);
const std::vector<HookRow>& rows();

// The actions an operator names (orvane-why's operations).
enum class Action { list, read, write, create, mkdir, del, rename, stat, setattr, link };

std::optional<Action> parse_action(std::string_view name);
const char* action_name(Action action);
// Whether the action names a second path (rename's new name, a link's).
bool takes_target(Action action);
// Whether the action may name a named stream, "FILE:STREAM" (read, write).
bool takes_stream(Action action);
// Whether the action needs its object to exist (all but those that may
// make it: write, create, mkdir).
bool needs_object(Action action);

// A share-relative path split into the object and the named stream in its
// last component ("a/b.txt:notes" or "a/b.txt:notes:$DATA"); the stream is
// empty for the object itself.
struct StreamName {
    std::string object;
    std::string stream;
};
StreamName split_stream(const std::string& path);

// What the chain of an action depends on, as the disk shows it.
struct Facts {
    bool exists = false;         // the object exists
    bool folder = false;         // and is a folder
    bool target_exists = false;  // rename, link: the new name exists
    bool stream_exists = false;  // a named stream: it exists (streams kept as extended attributes)
    std::string missing_folder;  // the first folder on the way that does not exist; empty when all do
};

// How the runner treats a refusal of a step.
enum class OnRefusal {
    decides,         // the action is refused
    walk_folders,    // a folder on the way: Samba looks each folder up from the top, then fails
    answers_absent,  // the object's own lookup: the name is absent to the user, and the action goes on
    goes_on,         // Samba goes on: a listing of its own (refused, it shows no entries), the share root's lookup
};

// One call of a chain, with the arguments the module passes.
struct Step {
    Step(Hook h, std::string p) : hook(h), path(std::move(p)) {}

    Hook hook;
    std::string path;
    std::string target;             // rename, link: the new name
    OnRefusal on_refusal = OnRefusal::decides;
    uint32_t access_mask = 0;       // create_file, create_dir
    uint32_t disposition = 0;       // create_file, create_dir
    int open_flags = 0;             // open
    bool delete_access = false;     // create_dir, open, fdopendir
    bool write = false;             // object_data: a write of the data
};

// The calls of `action` on the share-relative `path` (and `target`), in the
// order Samba makes them for an SMB client: every judged call up to the
// operation itself. Post-processing calls are not part of a chain: they
// judge nothing. A `path` that names a stream ("FILE:STREAM") is judged as
// its object: every call names the object. Where Samba does not find the
// object (or a folder on the way) the chain ends with Samba's search for the
// name: the client gets "not found" whatever the verdicts.
std::vector<Step> chain(Action action, const std::string& path, const std::string& target, const Facts& facts);

// The lookups of `folder` and the folders above it, top first, as Samba
// makes them after the direct lookup of the folder was refused.
std::vector<Step> folder_walk(const std::string& folder);

// Makes one step's call as the module does, for the connection `pd` of the
// share `share_root`, as the thread's current user; root a call hands over
// is given back at once. 0 when allowed, -1 with errno when refused.
int run(const Step& step, const std::string& share_root, ov_connection_private_data_t* pd);

// How a step shows in orvane-why's report: the function and its arguments.
std::string describe(const Step& step);

}  // namespace orvane::operations
