// The rules of the operation hooks that need no map and no file system:
// open flags to open modes, SMB create dispositions to verdict operations,
// names that may not be deleted, and renames against moves.
#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "orvane/processing.h"

namespace {

// The rows fix an order of precedence. O_TRUNC gives the write mode even with O_RDONLY or O_CREAT;
// without it O_CREAT gives the create mode; then write access or O_APPEND gives write, and what is
// left is read.
TEST(ProcessingRules, OpenFlagsGiveOpenModes)
{
    struct Case {
        int flags;
        e_open_mode_t mode;
    } cases[] = {
        {O_RDONLY, OPENMODE_READ},
        {O_WRONLY, OPENMODE_WRITE},
        {O_RDWR, OPENMODE_WRITE},
        {O_RDONLY | O_APPEND, OPENMODE_WRITE},
        {O_RDWR | O_CREAT, OPENMODE_CREATE},
        {O_RDWR | O_CREAT | O_TRUNC, OPENMODE_WRITE},  // truncation decides first
        {O_RDONLY | O_TRUNC, OPENMODE_WRITE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mode2orvanemode(c.flags), c.mode) << "flags 0x" << std::hex << c.flags;
}

TEST(ProcessingRules, CreateDispositionsChooseTheVerdictOperation)
{
    // A marker no valid disposition yields. The mode variable is preset to it, so the row with
    // disposition 6 shows that the function left the mode alone. A missing file with disposition 4
    // differs: its operation is invalid too, but the mode is still set to write.
    constexpr e_open_mode_t unchanged_mode = OPENMODE_CHATTR;
    struct Case {
        uint32_t disposition;
        int exists;
        int write;
        e_fsop_type_t op;
        e_open_mode_t mode;
    } cases[] = {
        {0, 1, 0, FSOP_OPEN_WRITE, OPENMODE_WRITE},  // FILE_SUPERSEDE
        {0, 0, 0, FSOP_CREATE, OPENMODE_WRITE},
        {1, 1, 1, FSOP_OPEN_WRITE, OPENMODE_WRITE},  // FILE_OPEN
        {1, 0, 1, FSOP_OPEN_WRITE, OPENMODE_WRITE},
        {1, 1, 0, FSOP_OPEN_READ, OPENMODE_READ},
        {1, 0, 0, FSOP_OPEN_READ, OPENMODE_READ},
        {2, 1, 1, FSOP_CREATE, OPENMODE_WRITE},  // FILE_CREATE
        {2, 0, 0, FSOP_CREATE, OPENMODE_WRITE},
        {3, 1, 0, FSOP_OPEN_WRITE, OPENMODE_WRITE},  // FILE_OPEN_IF
        {3, 0, 0, FSOP_CREATE, OPENMODE_WRITE},
        {4, 1, 0, FSOP_OPEN_WRITE, OPENMODE_WRITE},  // FILE_OVERWRITE
        {4, 0, 0, FSOP_INVAL, OPENMODE_WRITE},       // a missing file cannot be overwritten
        {5, 1, 0, FSOP_OPEN_WRITE, OPENMODE_WRITE},  // FILE_OVERWRITE_IF
        {5, 0, 0, FSOP_CREATE, OPENMODE_WRITE},
        {6, 1, 1, FSOP_INVAL, unchanged_mode},  // not a disposition
    };
    for (const Case& c : cases) {
        // Preset to the invalid operation, so the rows expecting FSOP_INVAL hold whether the
        // function writes it or leaves it.
        e_fsop_type_t op = FSOP_INVAL;
        e_open_mode_t mode = unchanged_mode;
        _get_op_create_file("Shared/a.txt", c.disposition, 0, c.exists, c.write, &op, &mode);
        EXPECT_EQ(op, c.op) << "disposition " << c.disposition << " exists " << c.exists << " write " << c.write;
        EXPECT_EQ(mode, c.mode) << "disposition " << c.disposition << " exists " << c.exists << " write " << c.write;
    }
}

TEST(ProcessingRules, UsersPrivateFoldersCannotBeDeleted)
{
    // Protected are the top folder "Private" and a single component directly below it, with
    // repeated slashes counted as one. A further slash after that component lifts the protection
    // here, so "Private//jdoe" gives 0 but "Private/jdoe/" gives 1.
    struct Case {
        const char* name;
        int deletable;
    } cases[] = {
        {"Private", 0},
        {"Private/jdoe", 0},
        {"Private/", 0},
        {"Private//jdoe", 0},
        {"Private/jdoe/old.txt", 1},
        {"Private/jdoe/", 1},  // goes on to the verdict
        {"private/jdoe", 1},   // compared case-sensitively
        {"PrivateX", 1},
        {"Shared/Private/jdoe", 1},
        {"", 1},
        {nullptr, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_deleteable(c.name), c.deletable) << (c.name != nullptr ? c.name : "(null)");
}

TEST(ProcessingRules, AMoveChangesTheParent)
{
    // The result is 0 when both names have the same parent, 1 when the parents differ and -1 when
    // a name is null. Parents are compared whole: "Shared/A" is a prefix of "Shared/AB", yet going
    // from one to the other is a move.
    struct Case {
        const char* from;
        const char* to;
        int move;
    } cases[] = {
        {"Shared/A/x", "Shared/A/y", 0},
        {"Shared/A/x", "shared/a/y", 0},  // names compare as the map compares them
        {"Shared/A/x", "Shared/B/x", 1},
        {"Shared/A/x", "Shared/AB/x", 1},
        {"Shared/A/x", "Shared/A/B/x", 1},
        {"Shared/A/B/x", "Shared/A/x", 1},
        {"Shared", "Private", 0},  // both at the share root
        {"Shared/x", "x", 1},
        {nullptr, "x", -1},
        {"x", nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_amove(c.from, c.to), c.move)
            << (c.from != nullptr ? c.from : "(null)") << " -> " << (c.to != nullptr ? c.to : "(null)");
}

TEST(ProcessingRules, ComputerAccountsEndInADollar)
{
    // Only the last character decides, so "$jdoe" is an ordinary name. The empty text has no last
    // character and gives 0, as does null.
    EXPECT_EQ(_check_if_special_user("WORKSTATION$"), 1);
    EXPECT_EQ(_check_if_special_user("jdoe"), 0);
    EXPECT_EQ(_check_if_special_user("$jdoe"), 0);
    EXPECT_EQ(_check_if_special_user(""), 0);
    EXPECT_EQ(_check_if_special_user(nullptr), 0);
}

}  // namespace
