/*
 * Preloaded into smbtorture for the SMB2 suites (vfs.fruit among them):
 * every name the suite opens or renames to, relative to the share root,
 * goes under "Shared\torture" (ORVANE_TORTURE_DIR for another folder),
 * where the bench user has full rights: the root of a share, and Shared
 * itself, are closed to creating anything. The same folder is used on the
 * plain share it is compared with, so both run the suite alike.
 *
 * Every SMB2 name reaches the server through two calls of Samba's client
 * library, smb2_create_send (opens and creates, which the suites' helpers
 * use to unlink, make and remove folders too) and smb2_setinfo_file_send (a
 * rename's new name). They are reached through the dynamic linker, also
 * from inside the library, so a preloaded definition takes their place;
 * this one rewrites the name, calls the real function and puts the
 * caller's name back. Built against the installed Samba's headers.
 */
#include "replace.h"
#include "system/filesys.h"
#include "libcli/raw/libcliraw.h"
#include "libcli/raw/raw_proto.h"
#include "libcli/smb2/smb2.h"
#include "libcli/smb2/smb2_calls.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static const char *folder(void)
{
    const char *dir = getenv("ORVANE_TORTURE_DIR");
    return dir != NULL && dir[0] != '\0' ? dir : "Shared\\torture";
}

/* `name` under the folder, in `buf`; the name itself when it is already
 * there (or does not fit). The share root ("") becomes the folder. */
static const char *placed(const char *name, char *buf, size_t size)
{
    const char *dir = folder();
    const size_t n = strlen(dir);
    if (name == NULL)
        return name;
    if (strncmp(name, dir, n) == 0 && (name[n] == '\0' || name[n] == '\\'))
        return name;
    const int len = name[0] == '\0' ? snprintf(buf, size, "%s", dir)
                                    : snprintf(buf, size, "%s\\%s", dir, name[0] == '\\' ? name + 1 : name);
    return len > 0 && (size_t)len < size ? buf : name;
}

static void *real(const char *symbol)
{
    void *f = dlsym(RTLD_NEXT, symbol);
    if (f == NULL) {
        fprintf(stderr, "torture_shared: %s not found\n", symbol);
        abort();
    }
    return f;
}

EXPORT struct smb2_request *smb2_create_send(struct smb2_tree *tree, struct smb2_create *io)
{
    static struct smb2_request *(*next)(struct smb2_tree *, struct smb2_create *);
    if (next == NULL)
        next = (struct smb2_request * (*)(struct smb2_tree *, struct smb2_create *)) real("smb2_create_send");
    char buf[2048];
    const char *given = io->in.fname;
    io->in.fname = placed(given, buf, sizeof buf);
    struct smb2_request *req = next(tree, io);
    io->in.fname = given;
    return req;
}

EXPORT struct smb2_request *smb2_setinfo_file_send(struct smb2_tree *tree, union smb_setfileinfo *io)
{
    static struct smb2_request *(*next)(struct smb2_tree *, union smb_setfileinfo *);
    if (next == NULL)
        next = (struct smb2_request * (*)(struct smb2_tree *, union smb_setfileinfo *)) real("smb2_setinfo_file_send");
    const bool rename = io->generic.level == RAW_SFILEINFO_RENAME_INFORMATION ||
                        io->generic.level == RAW_SFILEINFO_RENAME_INFORMATION_SMB2;
    if (!rename)
        return next(tree, io);
    char buf[2048];
    const char *given = io->rename_information.in.new_name;
    io->rename_information.in.new_name = placed(given, buf, sizeof buf);
    struct smb2_request *req = next(tree, io);
    io->rename_information.in.new_name = given;
    return req;
}
