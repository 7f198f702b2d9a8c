/*
 * Preloaded into smbtorture for the NetBench workload: the folder it sets up
 * and removes around a run, "\clients" at the share root, becomes
 * "\Shared\nbench\clients", inside a folder where the bench user has full
 * rights (the root of a share, and Shared itself, are closed to creating
 * folders).
 *
 * smbtorture names that folder in two calls of its own, smbcli_deltree and
 * smbcli_mkdir (setting up: delete the tree, then make the folder; at the
 * end: delete the tree). Both live in Samba's client libraries and are
 * reached through the dynamic linker, so a preloaded definition takes their
 * place; this one rewrites a name that starts with "\clients" and calls the
 * real function. Every other name smbtorture sends comes from the loadfile,
 * which the bench rewrites the same way before the run.
 *
 * Samba's NTSTATUS is a 32-bit status (a struct of one uint32_t in Samba's
 * own builds), returned in a register either way: uint32_t here.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct smbcli_tree;

static const char kFrom[] = "\\clients";
static const char kTo[] = "\\Shared\\nbench\\clients";

/* `name` with its leading "\clients" moved under "\Shared\nbench", in `buf`; the
 * name itself when it does not start with that folder (or is too long). */
static const char *placed(const char *name, char *buf, size_t size)
{
    const size_t from = sizeof kFrom - 1;
    if (name == NULL || strncmp(name, kFrom, from) != 0 || (name[from] != '\0' && name[from] != '\\'))
        return name;
    if ((size_t)snprintf(buf, size, "%s%s", kTo, name + from) >= size)
        return name;
    return buf;
}

static void *real(const char *symbol)
{
    void *f = dlsym(RTLD_NEXT, symbol);
    if (f == NULL) {
        fprintf(stderr, "nbench_shared: %s not found\n", symbol);
        abort();
    }
    return f;
}

EXPORT int smbcli_deltree(struct smbcli_tree *tree, const char *dname)
{
    static int (*next)(struct smbcli_tree *, const char *);
    if (next == NULL)
        next = (int (*)(struct smbcli_tree *, const char *))real("smbcli_deltree");
    char buf[1024];
    return next(tree, placed(dname, buf, sizeof buf));
}

EXPORT uint32_t smbcli_mkdir(struct smbcli_tree *tree, const char *dname)
{
    static uint32_t (*next)(struct smbcli_tree *, const char *);
    if (next == NULL)
        next = (uint32_t (*)(struct smbcli_tree *, const char *))real("smbcli_mkdir");
    char buf[1024];
    return next(tree, placed(dname, buf, sizeof buf));
}
