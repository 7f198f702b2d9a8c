#!/usr/bin/env bash
# Creates the Unix accounts the tests log in as or switch to (only those
# missing). tests/support/test_users.h names the same accounts. The last one
# is the appliance's reserved account, whose changes are never recorded.
set -euo pipefail

TEST_USERS=(ovtest1 ovtest2 "ovtestpc$" orvane_smb_admin_reserved)

if [ "$(id -u)" -ne 0 ]; then
    echo "test-users: not root, cannot create test users" >&2
    exit 1
fi
for user in "${TEST_USERS[@]}"; do
    if ! getent passwd "$user" >/dev/null; then
        useradd --no-create-home --shell /usr/sbin/nologin "$user"
        echo "test-users: created $user"
    fi
done
