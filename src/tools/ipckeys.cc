// ipckeys: lists the System V IPC objects of the file path by their keys,
// and with "-remove" deletes each one found. It never creates, attaches or
// reads an object: it is for cleaning up after a daemon that did not shut
// down in order.
//
//   ipckeys [-remove]
//   ipckeys -h | --help | --version
//
// Any other first argument only lists, as none does. Exit status 0 (also for
// --help and --version), or 1 when a key cannot be computed.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common/fixed_paths.h"
#include "common/program_info.h"
#include "orvane/config_block.h"
#include "orvane/events.h"
#include "orvane/map_slots.h"

namespace {

enum class Kind { segment, semaphores };

struct Object {
    const char* label;
    Kind kind;
    int project;  // ftok project id, or -1 for a map slot
    int slot;
    const char* key_error;
};

const Object kObjects[] = {
    {"eventstore shm", Kind::segment, ORVANE_STAGING_PROJECT_ID, 0, "cannot get eventstore shm key"},
    {"config shm", Kind::segment, ORVANE_CONFIG_PROJECT_ID, 0, "cannot get config shm key"},
    {"messenger shm", Kind::segment, -1, 0, nullptr},
    {"messenger shm", Kind::segment, -1, 1, nullptr},
    {"eventstore semaphore", Kind::semaphores, ORVANE_STAGING_SEM_PROJECT_ID, 0, "cannot get eventstore semaphore key"},
    {"messenger semaphore", Kind::semaphores, ORVANE_MAP_SEM_PROJECT_ID, 0, "cannot get messenger semaphore key"},
    {"notice board shm", Kind::segment, ORVANE_NOTICES_PROJECT_ID, 0, "cannot get notice board shm key"},
};

bool is_one_of(const char* arg, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (std::strcmp(arg, name) == 0)
            return true;
    return false;
}

void help(const char* program)
{
    std::printf("Usage: %s [-remove]\n"
                "       %s -h | --help | --version\n"
                "Lists the System V IPC objects of the file path (key and id) by their keys;\n"
                "-remove also removes each one found.\n"
                "Exit status: 0 done, 1 a key cannot be computed.\n",
                program, program);
}

}  // namespace

int main(int argc, char** argv)
{
    // The only single-dash word it knew is -remove, so the help and version
    // options take one dash as well as two.
    if (argc > 1 && is_one_of(argv[1], {"-h", "-help", "--help"})) {
        help(argv[0]);
        return 0;
    }
    if (argc > 1 && is_one_of(argv[1], {"-version", "--version"})) {
        orvane::program::print_version("ipckeys");
        return 0;
    }
    const bool remove = argc > 1 && std::strcmp(argv[1], "-remove") == 0;
    const std::string ftok_path = orvane::paths::ftok_path();
    for (const Object& o : kObjects) {
        const key_t key = o.project >= 0 ? ftok(ftok_path.c_str(), o.project) : orvane::paths::map_slot_key(o.slot);
        if (key == -1) {
            std::perror(o.key_error);
            return 1;
        }
        const int id = o.kind == Kind::segment ? shmget(key, 0, 0) : semget(key, 0, 0);
        if (id == -1)
            continue;
        std::printf("%s key = %08x id = %d\n", o.label, static_cast<unsigned>(key), id);
        if (!remove)
            continue;
        const int ret = o.kind == Kind::segment ? shmctl(id, IPC_RMID, nullptr) : semctl(id, 0, IPC_RMID);
        const int err = errno;
        std::printf("removed %s key %08x with ret value %d ", o.kind == Kind::segment ? "shm" : "semaphore",
                    static_cast<unsigned>(key), ret);
        if (ret == -1)
            std::printf("errno = %d(%s)\n", err, std::strerror(err));
        else
            std::printf("\n");
    }
    return 0;
}
