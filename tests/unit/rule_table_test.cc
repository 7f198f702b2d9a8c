// The access rule table, row by row: every operation with a rule against
// each kind of object, with masks on both sides of each rule's test.
#include <gtest/gtest.h>

#include "enforce/rule_table.h"

using orvane::enforce::enforce_orvane_permissions;

namespace {

// Checks enforce_orvane_permissions against expectations held as data. A Rule names the mask bits
// a check should need, kRows gives each operation one Rule per kind of object, and probe() turns a
// Rule into mask pairs that the first test runs through the function. The second test takes
// operations that have no row and numbers that are refused outright. The third spells out masks
// and results by hand, so it depends on neither probe() nor kRows.
enum class Rule { allow, parent_r, parent_rw, parent_rwd, self_rw, self_nav, self_nav_parent_nav, self_r_parent_rw,
                  self_r_parent_rwd };

// Filled by position, self first and then parent. Both are uint32_t, so a swapped pair would still
// compile and test the wrong side.
struct Masks {
    uint32_t self, parent;
};

// Mask pairs that pass and that fail each rule's test (each failing pair
// misses exactly one of the bits the test needs).
struct Probe {
    // Pairs in pass must give OVPERMS_HAS_PERMS and pairs in fail must give OVPERMS_NO_PERM.
    std::vector<Masks> pass, fail;
};

// For a rule that looks at one side only, the other side is set against the expected result: 0 in
// the passing pairs, well filled in the failing ones. A check that read the wrong mask would then
// fail. For example, parent_r must pass with self 0 and parent 0x01, yet fail with self 0x07 and
// parent 0x1E, which has every bit of 0x1F except 0x01.
Probe probe(Rule r)
{
    switch (r) {
    // No mask may cause a denial here, so even 0 on both sides passes and there is no failing pair
    // to give.
    case Rule::allow: return {{{0, 0}, {0xFF, 0xFF}}, {}};
    case Rule::parent_r: return {{{0, 0x01}, {0, 0x07}}, {{0x07, 0x00}, {0x07, 0x1E}}};
    // Both 0x01 and 0x02 are needed: 0x1D & 0x03 leaves only 0x01, so it fails despite its other
    // bits.
    case Rule::parent_rw: return {{{0, 0x03}, {0, 0x1F}}, {{0x07, 0x01}, {0x07, 0x02}, {0x07, 0x1D}}};
    // 0x27 shows that an extra bit does no harm, and 0x1B that 0x08 and 0x10 don't make up for a
    // missing 0x04.
    case Rule::parent_rwd: return {{{0, 0x07}, {0, 0x27}}, {{0x07, 0x03}, {0x07, 0x05}, {0x07, 0x06}, {0x07, 0x1B}}};
    case Rule::self_rw: return {{{0x03, 0}, {0x1F, 0}}, {{0x01, 0x1F}, {0x02, 0x1F}, {0x1D, 0x07}}};
    // Any one of 0x01, 0x08 and 0x10 is enough, so a failing mask has to lack all three: 0x06 &
    // 0x19 is 0, and so is 0x20 & 0x19.
    case Rule::self_nav: return {{{0x01, 0}, {0x08, 0}, {0x10, 0}}, {{0x06, 0x1F}, {0x20, 0x1F}}};
    case Rule::self_nav_parent_nav:
        // Each side is judged by itself and may pass on a different bit, such as 0x10 on self with
        // 0x01 on the parent.
        return {{{0x08, 0x08}, {0x10, 0x01}, {0x01, 0x10}}, {{0x06, 0x08}, {0x08, 0x06}}};
    // Self needs 0x01 itself: 0x18 would pass a NAV test but fails here, even with a parent of
    // 0x07.
    case Rule::self_r_parent_rw: return {{{0x01, 0x03}}, {{0x18, 0x07}, {0x01, 0x01}, {0x01, 0x02}}};
    case Rule::self_r_parent_rwd: return {{{0x01, 0x07}}, {{0x18, 0x07}, {0x01, 0x03}, {0x01, 0x06}}};
    }
    // A Rule with no case above would end here with both lists empty, and its rows would check
    // nothing, so a new Rule needs its own case.
    return {};
}

struct Row {
    e_fsop_type_t op;
    // The missing rule is applied to FSTYPE_INVAL as well as to FSTYPE_DOES_NOT_EXIST.
    Rule folder, file, missing;
};

// clang-format off
const Row kRows[] = {
    //  operation        folder                    file               does not exist
    {FSOP_OPEN_READ,   Rule::allow,              Rule::parent_r,    Rule::allow},
    {FSOP_OPEN_WRITE,  Rule::allow,              Rule::parent_rw,   Rule::parent_rw},
    {FSOP_OPENDIR,     Rule::self_nav,           Rule::allow,       Rule::allow},
    {FSOP_READDIR,     Rule::self_nav,           Rule::allow,       Rule::allow},
    {FSOP_UNLINK,      Rule::allow,              Rule::parent_rwd,  Rule::allow},
    {FSOP_RENAME_SRC,  Rule::self_r_parent_rwd,  Rule::parent_rw,   Rule::allow},
    {FSOP_RENAME_DEST, Rule::self_r_parent_rw,   Rule::parent_rw,   Rule::parent_rw},
    {FSOP_MOVE_SRC,    Rule::self_r_parent_rwd,  Rule::parent_rwd,  Rule::allow},
    {FSOP_MOVE_DEST,   Rule::self_r_parent_rw,   Rule::parent_rw,   Rule::parent_rw},
    {FSOP_STAT,        Rule::self_nav_parent_nav, Rule::parent_r,   Rule::allow},
    {FSOP_LSTAT,       Rule::self_nav_parent_nav, Rule::parent_r,   Rule::allow},
    {FSOP_RMDIR,       Rule::parent_rwd,         Rule::allow,       Rule::allow},
    {FSOP_CHDIR,       Rule::self_nav,           Rule::allow,       Rule::allow},
    {FSOP_CHMOD,       Rule::self_rw,            Rule::parent_rw,   Rule::parent_rw},
    // Rules that hold for every kind.
    {FSOP_CREATE,      Rule::parent_rw,          Rule::parent_rw,   Rule::parent_rw},
    {FSOP_MKDIR,       Rule::parent_rw,          Rule::parent_rw,   Rule::parent_rw},
    {FSOP_OPEN_CHATTR, Rule::allow,              Rule::allow,       Rule::allow},
};
// clang-format on

}  // namespace

TEST(RuleTable, EveryRuledOperationAgainstEveryKind)
{
    for (const Row& row : kRows) {
        for (auto [type, rule] : {std::pair{FSTYPE_FOLDER, row.folder}, std::pair{FSTYPE_FILE, row.file},
                                  std::pair{FSTYPE_DOES_NOT_EXIST, row.missing}, std::pair{FSTYPE_INVAL, row.missing}}) {
            const Probe p = probe(rule);
            for (const Masks& m : p.pass)
                EXPECT_EQ(enforce_orvane_permissions(row.op, type, m.self, m.parent), OVPERMS_HAS_PERMS)
                    << "op " << row.op << " type " << type << " self " << m.self << " parent " << m.parent;
            for (const Masks& m : p.fail)
                EXPECT_EQ(enforce_orvane_permissions(row.op, type, m.self, m.parent), OVPERMS_NO_PERM)
                    << "op " << row.op << " type " << type << " self " << m.self << " parent " << m.parent;
        }
    }
}

TEST(RuleTable, OperationsWithoutARuleAreDeniedAndInvalidOnesRefused)
{
    // 0xFF on both sides satisfies every Rule above, so a denial here can't come from a missing
    // bit.
    for (e_fsop_type_t op : {FSOP_CHOWN, FSOP_SET_ACL, FSOP_GET_ACL, FSOP_READ_LINK, FSOP_CONNECT,
                             FSOP_STATVFS, FSOP_SEEKDIR, FSOP_REWINDDIR, FSOP_TELLDIR, FSOP_REALPATH, FSOP_GETNTACL,
                             FSOP_FGETNTACL})
        for (e_file_type_t type : {FSTYPE_FOLDER, FSTYPE_FILE, FSTYPE_DOES_NOT_EXIST})
            EXPECT_EQ(enforce_orvane_permissions(op, type, 0xFF, 0xFF), OVPERMS_NO_PERM) << op;
    // These numbers must give OVPERMS_INVALID_ARGS, a result distinct from a denial, although the
    // kind is valid and the masks hold 0x07.
    for (int op : {0, 30, 31})
        EXPECT_EQ(enforce_orvane_permissions(static_cast<e_fsop_type_t>(op), FSTYPE_FILE, 7, 7), OVPERMS_INVALID_ARGS)
            << op;
}

TEST(RuleTable, Examples)
{
    struct Case {
        e_fsop_type_t op;
        e_file_type_t type;
        uint32_t self, parent;
        e_vfs_enforce_perms_t expected;
    } cases[] = {
        // A navigate-only folder in a navigate-only parent.
        {FSOP_OPENDIR, FSTYPE_FOLDER, 0x08, 0x08, OVPERMS_HAS_PERMS},
        {FSOP_CHDIR, FSTYPE_FOLDER, 0x08, 0x08, OVPERMS_HAS_PERMS},
        {FSOP_STAT, FSTYPE_FOLDER, 0x08, 0x08, OVPERMS_HAS_PERMS},
        {FSOP_RENAME_DEST, FSTYPE_FOLDER, 0x08, 0x08, OVPERMS_NO_PERM},
        // Viewer only passes every NAV test and fails every R test.
        {FSOP_OPENDIR, FSTYPE_FOLDER, 0x10, 0x00, OVPERMS_HAS_PERMS},
        {FSOP_RENAME_SRC, FSTYPE_FOLDER, 0x10, 0x07, OVPERMS_NO_PERM},
        // A file in a read-only parent.
        {FSOP_OPEN_READ, FSTYPE_FILE, 0, 0x01, OVPERMS_HAS_PERMS},
        {FSOP_STAT, FSTYPE_FILE, 0, 0x01, OVPERMS_HAS_PERMS},
        {FSOP_OPEN_WRITE, FSTYPE_FILE, 0, 0x01, OVPERMS_NO_PERM},
        {FSOP_UNLINK, FSTYPE_FILE, 0, 0x01, OVPERMS_NO_PERM},
        {FSOP_RENAME_SRC, FSTYPE_FILE, 0, 0x01, OVPERMS_NO_PERM},
        // A file in a read-write parent.
        {FSOP_UNLINK, FSTYPE_FILE, 0, 0x03, OVPERMS_NO_PERM},
        {FSOP_MOVE_SRC, FSTYPE_FILE, 0, 0x03, OVPERMS_NO_PERM},
        {FSOP_RENAME_SRC, FSTYPE_FILE, 0, 0x03, OVPERMS_HAS_PERMS},
        // Mapping a drive opens the share's folders for writing.
        {FSOP_OPEN_WRITE, FSTYPE_FOLDER, 0, 0, OVPERMS_HAS_PERMS},
        {FSOP_CREATE, FSTYPE_FOLDER, 0xFF, 0x03, OVPERMS_HAS_PERMS},
        {FSOP_OPEN_CHATTR, FSTYPE_FILE, 0, 0, OVPERMS_HAS_PERMS},
        // Bits above 0x1F change nothing.
        {FSOP_STAT, FSTYPE_FILE, 0, 0xFFFFFF00u | 0x01, OVPERMS_HAS_PERMS},
        {FSOP_OPENDIR, FSTYPE_FOLDER, 0xFFFFFF00u, 0, OVPERMS_NO_PERM},
    };
    // The masks are printed in decimal, so 0x1F shows up as 31 in a failure message.
    for (const Case& c : cases)
        EXPECT_EQ(enforce_orvane_permissions(c.op, c.type, c.self, c.parent), c.expected)
            << "op " << c.op << " type " << c.type << " self " << c.self << " parent " << c.parent;
}
