// One create event of a file, made and written by the library as a Samba
// worker would: the calling process's identity is the event's.
#pragma once

#include <string>

#include "orvane/events.h"
#include "vfs_event.pb-c.h"

namespace orvane::test {

inline int send_event(const std::string& path)
{
    VFSEvent e = VFSEVENT__INIT;
    e.path = const_cast<char*>(path.c_str());
    e.optype = VFSEVENT__OP_TYPE__OPTYPE_CREATE;
    e.fselem_type = VFSEVENT__FS_ELEM_TYPE__FSELEMTYPE_FILE;
    pop_vfs_event(&e);
    return send_modify_vfs_event(&e);
}

}  // namespace orvane::test
