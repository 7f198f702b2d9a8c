// Samba's module headers, included as C from C++.
//
// Samba's headers are C; three of them must come first for C++, which does
// not accept the forward use of an enum that loadparm.h makes.
#pragma once

extern "C" {
#include "replace.h"
#include "libcli/smb/smb_constants.h"
#include "auth/credentials/credentials.h"
#include "includes.h"
#include "smbd/smbd.h"
#include "smbd/proto.h"
#include "smbd/globals.h"
#include "smbd/fd_handle.h"
#include "auth.h"
#include "../lib/tsocket/tsocket.h"
#include "lib/util/tevent_unix.h"
#include "libcli/security/security.h"
#include "MacExtensions.h"
}

// Samba's DEBUG() in this module files its lines under the VFS class.
#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

static_assert(SMB_VFS_INTERFACE_VERSION == 47,
              "the module is written for Samba 4.17's VFS interface 47");
