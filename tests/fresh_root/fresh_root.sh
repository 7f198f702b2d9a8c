#!/usr/bin/env bash
# fresh_root.sh BUILD SOURCE: the README's "A real server", step by step, in a
# fresh Debian 12 root, from "apt install ./orvane_*.deb" to smbclient
# allowed and refused through the packaged module as the map says.
#
# Phases, each printed with its time:
#  package  the Debian package of BUILD (cpack, into a temporary folder);
#  base     a minimal Debian 12 root (debootstrap --variant=minbase) from this
#           machine's own Debian mirror, made once and cached under
#           /var/cache/orvane-build/fresh-root/; every run then fetches into
#           its apt cache what the package and smbclient need (the network is
#           reachable here, not inside the root);
#  copy     a fresh copy of the base in a temporary folder;
#  root     the copy entered in namespaces of its own (mount, PID, IPC, a
#           network with loopback only, UTS), so that its smbd on port 445
#           and its System V IPC never meet the machine's or another test's.
#           PID 1 is init.sh, which starts units from the unit files the
#           packages install as systemd would (each command a child of PID 1,
#           in a session of its own, inside its unit's sandbox); the
#           systemctl of the root is a shim that asks it. Under it, scenario.sh runs the sh blocks of the README
#           section literally, then the checks only a test needs.
# The temporary folder is removed at the end, also after a failure
# (ORVANE_KEEP_FRESH_ROOT=1 keeps it). ORVANE_FRESH_ROOT_DEB=<file> tries
# that package instead of making one. Exit status 0 passed, 1 failed, 77
# skipped (not root, or no Debian 12 entry in this machine's apt sources).
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

codename=bookworm
cache=/var/cache/orvane-build/fresh-root
# Raise the number when the recipe of the base changes: the cache is rebuilt.
base=$cache/$codename-minbase-1
lock=$cache/$codename.lock
# Inside the root: where the test's own programs and files go.
lib=/usr/local/lib/orvane-fresh-root
work_in_root=/root/fresh-root

say() { echo "fresh-root: $*"; }
fail() { say "FAILED: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root (namespaces, chroot, debootstrap)"
    exit 77
fi
for tool in debootstrap unshare chroot cpack flock ip /usr/bin/python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

started=$EPOCHREALTIME
phase_name=""
phase_started=""
phase() {
    phase_end
    phase_name=$1
    phase_started=$EPOCHREALTIME
    say "[$phase_name] $2"
}
phase_end() {
    [ -n "$phase_name" ] || return 0
    say "[$phase_name] done in $(elapsed "$phase_started") s"
    phase_name=""
}
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

work=$(mktemp -d /tmp/orvane-fresh-root-XXXXXX)
root=$work/root
catcher=""
runner=""
cleanup() {
    local status=$?
    # timeout passes the signal on to unshare, whose end ends the root's
    # PID 1 and with it everything in the namespaces.
    [ -n "$runner" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    [ -n "$catcher" ] && kill "$catcher" 2>/dev/null && wait "$catcher" 2>/dev/null
    if [ "${ORVANE_KEEP_FRESH_ROOT:-}" = 1 ]; then
        say "kept $work"
    else
        # Every mount was made in the namespaces, which are gone: nothing
        # below is mounted here, and --one-file-system makes sure of it.
        rm -rf --one-file-system "$work"
    fi
    say "total $(elapsed "$started") s"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Prints "URI SUITE COMPONENTS" for every binary entry of this machine's apt
# sources whose suite is of the release $1 ("bookworm", "bookworm-updates",
# "bookworm-security"), from one-line and deb822 files alike.
machine_debian_sources() {
    local codename=$1 f
    {
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            sed -E 's/#.*//; s/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 4 {
                comps = $4; for (i = 5; i <= NF; i++) comps = comps "," $i; print $2, $3, comps }'
        done
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            awk 'function flush() {
                     if (types ~ /(^| )deb( |$)/ && enabled != "no")
                         for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s], comps
                     types = ""; enabled = ""; comps = ""; nu = 0; ns = 0; key = "" }
                 /^[ \t]*#/ { next }
                 /^[ \t]*$/ { flush(); next }
                 /^[^ \t]/ { key = tolower($1); sub(/:$/, "", key); $1 = "" }
                 { sub(/^[ \t]+/, "")
                   if (key == "types") types = types " " $0
                   else if (key == "enabled") enabled = tolower($1)
                   else if (key == "uris") for (i = 1; i <= NF; i++) uris[++nu] = $i
                   else if (key == "suites") for (i = 1; i <= NF; i++) suites[++ns] = $i
                   else if (key == "components") { gsub(/[ \t]+/, ","); comps = (comps == "" ? $0 : comps "," $0) } }
                 END { flush() }' "$f"
        done
    } | awk -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u
}

# Runs a command in ROOT with this machine's network (to fetch packages),
# in mount and PID namespaces of its own.
in_root_online() {
    local dir=$1
    shift
    unshare --mount --pid --fork --kill-child -- "$here/enter.sh" "$dir" "$@"
}

# The cached base: debootstrap, the machine's Debian entries as its apt
# sources, their package lists. Made in a folder beside it and renamed into
# place, so that an interrupted build is never taken for a base.
make_base() {
    local mirror
    mirror=$(machine_debian_sources "$codename" | awk -v c="$codename" '$2 == c { print $1; exit }')
    [ -n "$mirror" ] || { say "skipped: this machine's apt sources have no Debian $codename entry"; exit 77; }
    say "no cached base: debootstrap --variant=minbase $codename from $mirror (a few minutes, once)"
    rm -rf --one-file-system "$base.new"
    if ! debootstrap --variant=minbase "$codename" "$base.new" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -n 30 "$work/debootstrap.log" >&2
        fail "debootstrap failed"
    fi
    machine_debian_sources "$codename" | while read -r uri suite comps; do
        echo "deb $uri $suite ${comps//,/ }"
    done >"$base.new/etc/apt/sources.list"
    # debootstrap's own downloads are installed already.
    rm -f "$base.new"/var/cache/apt/archives/*.deb
    in_root_online "$base.new" apt-get -q update >"$work/apt-update.log" 2>&1 ||
        { cat "$work/apt-update.log" >&2; fail "apt-get update in the new base failed"; }
    rm -rf --one-file-system "$base"
    mv "$base.new" "$base"
}

# Puts into the base's apt cache every package that installing the package
# and smbclient needs, so that the root, which has no network, finds them.
# Lists that have gone stale (a file the mirror no longer has) are renewed
# once.
prefetch() {
    local name
    name=$(basename "$deb")
    cp "$deb" "$base/tmp/$name"
    local fetch=(apt-get -q -y --no-install-recommends --download-only install "/tmp/$name" smbclient)
    if ! in_root_online "$base" "${fetch[@]}" >"$work/prefetch.log" 2>&1; then
        say "fetching failed; renewing the base's package lists"
        in_root_online "$base" apt-get -q update >>"$work/prefetch.log" 2>&1 &&
            in_root_online "$base" apt-get -q autoclean >>"$work/prefetch.log" 2>&1 &&
            in_root_online "$base" "${fetch[@]}" >>"$work/prefetch.log" 2>&1 ||
            { rm -f "$base/tmp/$name"; cat "$work/prefetch.log" >&2; fail "fetching the packages failed"; }
    fi
    rm -f "$base/tmp/$name" "$base"/var/cache/apt/archives/orvane_*.deb
    grep -E '^(Need to get|[0-9]+ upgraded)' "$work/prefetch.log" | sed 's/^/  /'
}

# The sh blocks of the README section "A real server", in order: each one
# becomes a script NN.sh, and the manifest gives its number, the exit status
# the block's fence asks for ("```sh status=1"; 0 when it says nothing) and
# the README line where it starts.
extract_readme_blocks() {
    local out=$1
    mkdir -p "$out"
    awk -v out="$out" '
        /^## / { in_section = ($0 == "## A real server"); next }
        !in_section { next }
        /^```/ && !in_block {
            if ($1 == "```sh") {
                in_block = 1; n++; status = 0
                for (i = 2; i <= NF; i++) if ($i ~ /^status=[0-9]+$/) status = substr($i, 8)
                file = sprintf("%s/%02d.sh", out, n)
                printf "%02d %d %d\n", n, status, NR >> (out "/manifest")
            } else {
                in_other = !in_other
            }
            next
        }
        /^```/ && in_block { in_block = 0; close(file); next }
        in_block { print > file }
    ' "$source/README.md"
    [ -s "$out/manifest" ] || fail "README.md has no sh blocks under \"## A real server\""
}

# A stand-in for the system log: the programs in the root log there (the
# daemon's lines go nowhere else), through /dev/log, which points at this
# socket. A socket on disk is reachable from the root's network namespace.
start_log_catcher() {
    local sock=$1 out=$2
    /usr/bin/python3 - "$sock" "$out" <<'EOF' &
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o666)
with open(out, "ab", buffering=0) as f:
    while True:
        f.write(s.recv(65536).rstrip(b"\0\n") + b"\n")
EOF
    catcher=$!
    for _ in $(seq 50); do [ -S "$sock" ] && return 0; sleep 0.1; done
    fail "the system log stand-in did not start"
}

if [ -n "${ORVANE_FRESH_ROOT_DEB:-}" ]; then
    phase package "the given package $ORVANE_FRESH_ROOT_DEB"
    deb=$(realpath "$ORVANE_FRESH_ROOT_DEB")
    [ -f "$deb" ] || fail "no package $ORVANE_FRESH_ROOT_DEB"
else
    phase package "making the Debian package of $build"
    (cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log" >&2; fail "cpack failed"; }
    debs=("$work"/package/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages, not one"
    deb=${debs[0]}
fi
say "$(basename "$deb")"

phase base "the cached Debian $codename root $base"
mkdir -p "$cache"
exec 9>"$lock"
flock 9
[ -d "$base" ] || make_base
prefetch
flock -u 9

phase copy "a fresh copy of the base in $root"
flock -s 9
cp -a "$base" "$root" || fail "copying the base failed"
flock -u 9
exec 9>&-
# The test's own parts: PID 1, the systemctl shim, the scenario, the
# README's blocks and the package.
install -d "$root$lib" "$root$work_in_root" "$root/var/log/fresh-root"
install -m 0755 "$here/init.sh" "$root$lib/init"
install -m 0755 "$here/scenario.sh" "$root$lib/scenario"
install -m 0755 "$here/systemctl.sh" "$root/usr/bin/systemctl"
# Maintainer scripts look for an init system here (invoke-rc.d).
ln -s "$lib/init" "$root/sbin/init"
extract_readme_blocks "$root$work_in_root/readme"
cp "$deb" "$root/root/"
# What only a test root wants: apt answers its questions itself and leaves
# recommended packages out (the root stays small; Samba runs without them),
# and dpkg does not sync every file of a root that is thrown away.
cat >"$root/etc/apt/apt.conf.d/99fresh-root" <<'EOF'
APT::Get::Assume-Yes "true";
APT::Install-Recommends "false";
Dpkg::Use-Pty "false";
EOF
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/99fresh-root"
say "$(du -sm "$root" | cut -f1) MB; README blocks: $(wc -l <"$root$work_in_root/readme/manifest")"

phase root "the README's steps in the root, as PID 1 of its namespaces"
start_log_catcher "$root/var/log/fresh-root/dev-log" "$root/var/log/fresh-root/syslog"
# In the background, so that a signal to this script is handled at once.
timeout --kill-after=5 1200 \
    unshare --mount --pid --ipc --net --uts --fork --kill-child -- \
    "$here/enter.sh" --isolated "$root" "$lib/init" "$lib/scenario" &
runner=$!
wait "$runner"
status=$?
runner=""
if [ "$status" -ne 0 ]; then
    for log in "$root"/var/log/fresh-root/*.log "$root/var/log/fresh-root/syslog" \
               "$root"/var/log/samba/log.smbd; do
        [ -s "$log" ] || continue
        say "--- last lines of ${log#"$root"} ---"
        tail -n 40 "$log"
    done
    [ "$status" -eq 124 ] && fail "the root did not finish within 20 minutes"
    fail "the steps in the root failed (status $status)"
fi
phase_end
say "passed"
