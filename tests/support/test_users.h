// The Unix accounts that ./test creates for tests that switch user ids or
// log in over SMB (scripts/test-users.sh keeps the same list).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <optional>

namespace orvane::test {

inline constexpr const char* kUser1 = "ovtest1";
inline constexpr const char* kUser2 = "ovtest2";
inline constexpr const char* kComputer = "ovtestpc$";  // a machine account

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

}  // namespace orvane::test
