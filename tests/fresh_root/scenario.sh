#!/bin/bash
# scenario: runs in the fresh root as the child of its init. First the sh
# blocks of the README section "A real server" (fresh_root.sh put them in
# /root/fresh-root/readme with a manifest), in order, each in a shell of its
# own (bash -e) in /root, where the package lies; it stops at the first one
# that ends otherwise than its fence says. Then what only a test adds:
# smbd listening, the services children of PID 1, smbclient as the
# README's two users through the packaged module (alice allowed, bob
# refused as the map says), and the health and the explanation the
# README's orvane-status and orvane-why blocks printed.
set -u
dir=/root/fresh-root
readme=$dir/readme
client=$dir/client
# An operator answers debconf's questions at the terminal; here nobody does.
export DEBIAN_FRONTEND=noninteractive

# The README's users and share, as its steps set them up.
share=//127.0.0.1/orvane
alice=(alice 'Alice-orvane-1')
bob=(bob 'Bob-orvane-1')

failures=0
say() { echo "scenario: $*"; }
problem() {
    say "FAILED: $*"
    failures=$((failures + 1))
}
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
indent() { sed "s/^/  $1 /"; }

mkdir -p "$dir/out" "$client"
while read -r number expected line; do
    say "README block $number (README.md line $line)"
    indent '|' <"$readme/$number.sh"
    started=$EPOCHREALTIME
    (cd /root && exec bash -e -o pipefail "$readme/$number.sh") </dev/null >"$dir/out/$number.txt" 2>&1
    status=$?
    indent '>' <"$dir/out/$number.txt"
    say "README block $number: status $status, $(elapsed "$started") s"
    if [ "$status" -ne "$expected" ]; then
        say "FAILED: README block $number (line $line) ended with status $status; its fence expects $expected"
        exit 1
    fi
done <"$readme/manifest"

# The output of the README block that runs a command ($1).
block_output() {
    local script
    for script in "$readme"/[0-9]*.sh; do
        if grep -qE "^[[:space:]]*$1( |$)" "$script"; then
            cat "$dir/out/$(basename "$script" .sh).txt"
            return 0
        fi
    done
    return 1
}

started=$EPOCHREALTIME
say "checks"

# Samba's unit is of type notify; the init starts it without waiting for it.
for _ in $(seq 300); do
    (exec 7<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break
    sleep 0.1
done
(exec 7<>/dev/tcp/127.0.0.1/445) 2>/dev/null || problem "smbd does not accept connections on 127.0.0.1:445"

# Each service as its unit started it: the sweeper detached from the
# unit's ExecStart and named in the unit's PIDFile, smbd the unit's main
# process; both children of PID 1 in a session they lead.
for unit in orvane-sweeper smbd; do
    systemctl --quiet is-active "$unit" || problem "$unit is not active: $(systemctl status "$unit" 2>&1)"
    pidfile=$(sed -n 's/^PIDFile=//p' "/lib/systemd/system/$unit.service" | tail -n 1)
    pid=$(cat "$pidfile" 2>/dev/null)
    if [ -z "$pid" ] || [ ! -d "/proc/$pid" ]; then
        problem "$unit: no live process in its PIDFile $pidfile"
        continue
    fi
    read -r -a stat <<<"$(sed 's/.*) //' "/proc/$pid/stat")"
    say "$unit: pid $pid ($(cat "/proc/$pid/comm")), parent ${stat[1]}, session ${stat[3]}"
    # What of its unit's sandbox it runs in, for the reader.
    sandbox=""
    for ns in mnt net ipc; do
        if [ "$(readlink "/proc/$pid/ns/$ns")" = "$(readlink /proc/1/ns/$ns)" ]; then
            sandbox+="$ns namespace shared, "
        else
            sandbox+="$ns namespace of its own, "
        fi
    done
    say "$unit: $sandbox$(grep -E '^(CapBnd|NoNewPrivs):' "/proc/$pid/status" | tr -s '\t\n' '  ')"
    [ "${stat[1]}" = 1 ] || problem "$unit: its process $pid is a child of ${stat[1]}, not of PID 1"
    [ "${stat[3]}" = "$pid" ] || problem "$unit: its process $pid does not lead its session (${stat[3]})"
done

# The README's orvane-status and orvane-why, as they answered there.
status_text=$(block_output orvane-status) || problem "the README runs no orvane-status"
grep -qE '^Health: +healthy' <<<"$status_text" || problem "orvane-status did not say healthy: $status_text"
why_text=$(block_output orvane-why) || problem "the README runs no orvane-why"
grep -qE '^Verdict: +REFUSED' <<<"$why_text" || problem "orvane-why did not refuse: $why_text"
grep -qE 'user 2002.*<- used' <<<"$why_text" || problem "orvane-why does not name bob's own entry as the one used: $why_text"

# smbclient is the test's; an operator tries the share from a client.
apt-get -q install smbclient >"$dir/out/smbclient-install.txt" 2>&1 ||
    { cat "$dir/out/smbclient-install.txt"; problem "installing smbclient failed"; }

# Runs smbclient as user $1 (password $2) with the commands $3 in the
# client folder; its output.
smb() {
    (cd "$client" && smbclient "$share" -U "$1%$2" -m SMB3 -c "$3" 2>&1)
}
# $1: what it shows; $2: the output; $3: allowed or refused.
judge() {
    local what=$1 output=$2 expect=$3
    say "$what"
    indent '>' <<<"$output"
    case $expect in
        allowed) grep -q NT_STATUS_ <<<"$output" && problem "$what: refused" ;;
        refused) grep -q NT_STATUS_ACCESS_DENIED <<<"$output" || problem "$what: not refused with NT_STATUS_ACCESS_DENIED" ;;
    esac
}

echo "written by alice through the share" >"$client/report.txt"
out=$(smb "${alice[@]}" 'ls Shared/*')
judge "alice lists Shared: Engineering shows" "$out" allowed
grep -qE '^ +Engineering +D' <<<"$out" || problem "alice's listing of Shared lacks Engineering"
out=$(smb "${alice[@]}" 'put report.txt Shared/Engineering/report.txt; get Shared/Engineering/report.txt back.txt')
judge "alice writes into Engineering and reads it back" "$out" allowed
cmp -s "$client/report.txt" "$client/back.txt" || problem "alice's file did not come back as written"
[ -f /orvane/Shared/Engineering/report.txt ] || problem "alice's file is not in /orvane/Shared/Engineering"
out=$(smb "${alice[@]}" 'put report.txt Private/alice/notes.txt; ls Private/*')
judge "alice writes into her Private folder" "$out" allowed
[ -f /orvane/Private/alice/notes.txt ] || problem "alice's file is not in /orvane/Private/alice"
grep -q ' bob ' <<<"$out" && problem "alice sees bob's Private folder"

out=$(smb "${bob[@]}" 'ls Shared/*; get Shared/Engineering/report.txt bob-read.txt')
judge "bob lists Shared and reads alice's file in Engineering" "$out" allowed
out=$(smb "${bob[@]}" 'put report.txt Shared/Engineering/bob.txt')
judge "bob may not write into Engineering" "$out" refused
[ -e /orvane/Shared/Engineering/bob.txt ] && problem "bob's refused file exists in /orvane/Shared/Engineering"

# The clients' reads leave audit files waiting: young ones do not count.
out=$(orvane-status 2>&1)
status=$?
say "orvane-status after the clients: status $status"
indent '>' <<<"$out"
[ "$status" -eq 0 ] || problem "orvane-status after the clients: status $status, not healthy"

say "checks: $(elapsed "$started") s, $failures failed"
[ "$failures" -eq 0 ]
