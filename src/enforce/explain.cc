// The recorder of verdict explanations: one process-wide pointer, null
// unless a tool asked for explanations.
#include "enforce/explain.h"

#include <utility>

namespace orvane::enforce {
namespace {

ExplainRecorder* g_recorder = nullptr;

}  // namespace

ExplainRecorder::ExplainRecorder() { g_recorder = this; }

ExplainRecorder::~ExplainRecorder()
{
    // A recorder that a newer one has replaced must not clear the newer one's registration.
    if (g_recorder == this)
        g_recorder = nullptr;
}

// Moves the records out and leaves the recorder registered with an empty list.
std::vector<Explanation> ExplainRecorder::take() { return std::exchange(verdicts_, {}); }

Explanation* begin_explanation()
{
    if (g_recorder == nullptr)
        return nullptr;
    g_recorder->verdicts_.emplace_back();
    // The pointer holds only until the next record is added, because growing the vector may move
    // its elements. A verdict must finish filling its record before another begins.
    return &g_recorder->verdicts_.back();
}

const char* verdict_name(e_vfs_enforce_perms_t verdict)
{
    switch (verdict) {
    case OVPERMS_NO_PERM: return "NO_PERM";
    case OVPERMS_HAS_PERMS: return "HAS_PERMS";
    case OVPERMS_INVALID_ARGS: return "INVALID_ARGS";
    case OVPERMS_MALLOC_ERR: return "MALLOC_ERR";
    case OVPERMS_ACLREAD_ERR: return "ACLREAD_ERR";
    case OVPERMS_PERM_ERR: return "PERM_ERR";
    case OVPERMS_UNKNOWN_ERR: return "UNKNOWN_ERR";
    case OVPERMS_ACLBUF_ERR: return "ACLBUF_ERR";
    case OVPERMS_SYSTEM_ERR: return "SYSTEM_ERR";
    case OVPERMS_NOT_FOUND: return "NOT_FOUND";
    case OVPERMS_NOT_SET: return "NOT_SET";
    // A value outside the list gets a text distinct from UNKNOWN_ERR, which is a verdict of its
    // own.
    default: return "UNKNOWN";
    }
}

const char* kind_name(e_file_type_t kind)
{
    switch (kind) {
    case FSTYPE_FILE: return "file";
    case FSTYPE_FOLDER: return "folder";
    case FSTYPE_DOES_NOT_EXIST: return "does not exist";
    // FSTYPE_INVAL, the kind a new Explanation starts with, ends up here.
    default: return "not examined";
    }
}

}  // namespace orvane::enforce
