#!/usr/bin/env bash
# lifecycle.sh SANDBOX IPCKEYS: the sandbox's promises around its processes,
# on a state folder and a port of this test's own:
#  - while one run holds the folder, a second start is refused (status 3);
#  - SIGINT, as a Ctrl-C, stops every part: status 0, no process of the
#    folder, no IPC object under its keys;
#  - the token's files are root's alone, the permission log root's 0640;
#  - after a kill -9 of the run and of every part, which leaves IPC objects,
#    pid and lock files, the next start clears them and runs; SIGTERM stops
#    it cleanly too.
set -uo pipefail
sandbox=$1
ipckeys=$2

state=$(mktemp -d /tmp/orvane-lifecycle-XXXXXX)
failures=0
fail() {
    echo "lifecycle: $*" >&2
    failures=$((failures + 1))
}

# The processes that carry the folder's mark, zombies aside.
ours() {
    local f pid
    for f in $(grep -lz "^ORVANE_SANDBOX=$state\$" /proc/[0-9]*/environ 2>/dev/null); do
        pid=$(cut -d/ -f3 <<<"$f")
        [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ] || echo "$pid"
    done
}
# The IPC objects under the folder's keys, as ipckeys lists them.
ipc_objects() {
    ORVANE_IPC_FTOK_PATH="$state/ipc-key" ORVANE_MAP_SLOT_KEY="$slot_key" "$ipckeys"
}
cleanup() {
    local left
    left=$(ours)
    [ -z "$left" ] || kill -9 $left 2>/dev/null
    [ -z "${slot_key:-}" ] || ORVANE_IPC_FTOK_PATH="$state/ipc-key" ORVANE_MAP_SLOT_KEY="$slot_key" \
        "$ipckeys" -remove >/dev/null
    rm -rf "$state" "$state".*.log
}
trap cleanup EXIT

# Starts a run in the background and waits until it serves; sets $run.
start() {
    local log=$1 i
    "$sandbox" --state "$state" --port 0 >"$log" 2>&1 &
    run=$!
    for i in $(seq 1 300); do
        grep -q "Press Ctrl-C" "$log" && return 0
        kill -0 "$run" 2>/dev/null || break
        sleep 0.5
    done
    echo "lifecycle: the sandbox did not come up:" >&2
    cat "$log" >&2
    exit 1
}
# Sends `signal` to the run and expects status 0 and nothing left.
stop_cleanly() {
    local signal=$1 log=$2 status
    kill "-$signal" "$run"
    wait "$run"
    status=$?
    [ "$status" -eq 0 ] || { fail "after $signal the sandbox ended with $status:"; cat "$log" >&2; }
    [ -z "$(ours)" ] || fail "after $signal these still run: $(ours)"
    [ -z "$(ipc_objects)" ] || fail "after $signal these IPC objects are left: $(ipc_objects)"
}

start "$state.1.log"
# The map slots' key of the run, as its parts were given it.
slot_key=$(tr '\0' '\n' <"/proc/$(ours | head -n1)/environ" | sed -n 's/^ORVANE_MAP_SLOT_KEY=//p')
[ -n "$slot_key" ] || fail "no map slot key in the environment of the parts"
[ -n "$(ipc_objects)" ] || fail "ipckeys lists no object of the running appliance"
# What deciphers the agents' token is root's alone, and so is the log that
# says which map is in force.
for f in etc/orvane/token.conf orvane/.conf/.local_uuid orvane/.conf/config.db; do
    [ "$(stat -c '%a %U' "$state/$f" 2>&1)" = "600 root" ] || fail "$f is $(stat -c '%a %U' "$state/$f" 2>&1), not 600 root"
done
[ "$(stat -c '%a %U' "$state/var/log/orvane_perms.log" 2>&1)" = "640 root" ] ||
    fail "the permission log is $(stat -c '%a %U' "$state/var/log/orvane_perms.log" 2>&1), not 640 root"

"$sandbox" --state "$state" --port 0 >"$state.2.log" 2>&1
status=$?
[ "$status" -eq 3 ] || fail "a second start ended with $status, not 3"
grep -q "already runs" "$state.2.log" || fail "a second start did not say why: $(cat "$state.2.log")"

stop_cleanly INT "$state.1.log"

start "$state.3.log"
kill -9 "$run" $(ours)
wait "$run" 2>/dev/null
[ -n "$(ipc_objects)" ] || fail "the kill -9 left no IPC object, so the recovery is not tested"
[ -e "$state/var/run/orvane_sweeper.pid" ] || fail "the kill -9 left no pid file"

start "$state.4.log"
grep -q "an earlier run did not stop in order" "$state.4.log" || fail "the next start did not clear the crashed run"
grep -q "removed its pid and lock files" "$state.4.log" || fail "the next start did not say it removed the pid and lock files"
stop_cleanly TERM "$state.4.log"

[ "$failures" -eq 0 ] && echo "lifecycle: refused, stopped, recovered and stopped again as it should"
exit $((failures > 0))
