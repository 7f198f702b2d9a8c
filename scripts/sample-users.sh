#!/usr/bin/env bash
# Creates the Unix accounts of the sample users that ./run serves (only
# those missing), each with the uid that examples/users.txt gives it: the
# sample permission map names users by uid. An account that exists with
# another uid, or a uid that another account holds, stops it with a message.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "sample-users: not root, cannot create the sample users" >&2
    exit 1
fi
while read -r name uid _; do
    case "$name" in '' | '#'*) continue ;; esac
    if entry=$(getent passwd "$name"); then
        have=$(cut -d: -f3 <<<"$entry")
        if [ "$have" != "$uid" ]; then
            echo "sample-users: the account $name exists with uid $have; examples/users.txt gives it $uid" >&2
            exit 1
        fi
        continue
    fi
    if holder=$(getent passwd "$uid"); then
        echo "sample-users: uid $uid of $name (examples/users.txt) belongs to ${holder%%:*}" >&2
        exit 1
    fi
    useradd --no-create-home --shell /usr/sbin/nologin --uid "$uid" "$name"
    echo "sample-users: created $name ($uid)"
done <examples/users.txt
