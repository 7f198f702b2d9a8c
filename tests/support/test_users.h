// The Unix accounts that ./test creates for tests that switch user ids or
// log in over SMB (scripts/test-users.sh keeps the same list).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace orvane::test {

inline constexpr const char* kUser1 = "ovtest1";
inline constexpr const char* kUser2 = "ovtest2";
inline constexpr const char* kComputer = "ovtestpc$";  // a machine account
inline constexpr const char* kReserved = "orvane_smb_admin_reserved";  // never recorded

struct Account {
    uid_t uid;
    gid_t gid;
};

inline std::optional<Account> account(const char* name)
{
    const passwd* pw = getpwnam(name);
    if (pw == nullptr)
        return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

// Makes the calling process (a forked test child) work as `name` the way a
// Samba worker does: root stays the saved user id, so the library can
// switch to root for a privileged step. Empty on success, else what failed.
inline std::string become_worker(const char* name)
{
    const std::optional<Account> user = account(name);
    if (!user)
        return std::string("no account ") + name;
    if (setgroups(0, nullptr) != 0 || setresgid(user->gid, user->gid, user->gid) != 0 ||
        setresuid(user->uid, user->uid, 0) != 0)
        return std::string("cannot become ") + name;
    return "";
}

// Makes the calling process (a forked test child) an ordinary local account
// on the appliance: `name`'s ids everywhere, no way back to root.
inline std::string become_local_account(const char* name)
{
    const std::string err = become_worker(name);
    if (!err.empty())
        return err;
    const uid_t uid = getuid();
    return setresuid(uid, uid, uid) == 0 ? "" : std::string("cannot drop root as ") + name;
}

}  // namespace orvane::test
