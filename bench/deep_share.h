// What the benchmarks that drive the real daemon share: their user, a timer
// and a share whose folder L7 lies eight levels deep (Shared/L1/.../L7),
// with full rights for one user on L1 (inherited below) and on L7.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "share_fixture.h"
#include "test_users.h"

namespace orvane::test {

// The first test user, when this runs as root and the test users exist;
// otherwise none, and what is missing is said.
inline std::optional<Account> bench_user()
{
    const std::optional<Account> user = account(kUser1);
    if (!user || geteuid() != 0) {
        std::fprintf(stderr, "needs root and the test users (run ./test once)\n");
        return std::nullopt;
    }
    return user;
}

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The permission pair (size, data) of the deep share.
inline std::pair<std::string, std::string> deep_share(uid_t uid)
{
    const std::string user = "\"" + std::to_string(uid) + "\": 7";
    std::string inner = folder("L7", acl(user));
    for (int level = 6; level >= 1; --level)
        inner = folder("L" + std::to_string(level), acl(level == 1 ? user : ""), {inner});
    const std::string data = "[{\"NUMCHILDREN\": 1}, " +
                             folder("/", acl("", "\"100\": 1"), {folder("Shared", acl(""), {inner}), folder("Private", acl(""))}) +
                             "]";
    return {size_json(10, 3, 2 + 7 + 8 + 7 * 3, "deep"), data};
}

}  // namespace orvane::test
