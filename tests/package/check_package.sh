#!/usr/bin/env bash
# check_package.sh BUILD SOURCE: makes the Debian package of the build BUILD
# (cpack, into a temporary folder) and checks it. Prints each problem and
# exits 1 when there is one.
set -uo pipefail
build=$1
source=$2

work=$(mktemp -d /tmp/orvane-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
problems=0
problem() {
    echo "package: $*" >&2
    problems=$((problems + 1))
}

if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "package: cpack failed" >&2
    exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package: cpack made ${#debs[@]} packages, not one: ${debs[*]}" >&2
    exit 1
fi
deb=${debs[0]}

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvane ] || problem "Package is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || problem "Architecture is '$(field Architecture)'"
[ -n "$(field Version)" ] || problem "no Version"
[ -n "$(field Maintainer)" ] || problem "no Maintainer"
[ -n "$(field Description)" ] || problem "no Description"
depends=$(field Depends)
for needed in 'samba (>= 2:4.17)' 'samba (<< 2:4.18~)'; do
    grep -qF "$needed" <<<"$depends" || problem "Depends lacks $needed: $depends"
done
# The names of the packages it depends on.
depended=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/ //g' | sort -u)

# Unpacked, not installed.
dpkg-deb -x "$deb" "$work/root"

# Exactly these files, with these modes, all root's.
expected="600 ./usr/share/doc/orvane/examples/token.conf.sample
644 ./usr/lib/systemd/system/orvane-auditfwd.service
644 ./usr/lib/systemd/system/orvane-reporting.service
644 ./usr/lib/systemd/system/orvane-sweeper.service
644 ./usr/lib/x86_64-linux-gnu/liborvanevfs.so
644 ./usr/lib/x86_64-linux-gnu/samba/vfs/orvane_mac.so
644 ./usr/share/doc/orvane/examples/orvane_audit.conf.sample
644 ./usr/share/doc/orvane/examples/reporting.yaml.sample
644 ./usr/share/doc/orvane/examples/smb.conf.sample
644 ./usr/share/doc/orvane/examples/sweeper.conf.sample
755 ./usr/sbin/auditfwd
755 ./usr/sbin/groupdump
755 ./usr/sbin/ipckeys
755 ./usr/sbin/mapinspect
755 ./usr/sbin/mapverify
755 ./usr/sbin/orvane-status
755 ./usr/sbin/orvane-why
755 ./usr/sbin/orvane_sweeper
755 ./usr/sbin/prune_deselected
755 ./usr/sbin/reporting"
actual=$(cd "$work/root" && find . -type f -printf '%m %p\n' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    problem "the files differ from the expected ones (< expected, > packaged):"
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' >&2
fi
owners=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" {print $6 " " $2}')
[ -z "$owners" ] || problem "entries not owned by root: $owners"

# Stripped, and every library a program or library needs directly belongs
# to a package that the package depends on.
declare -A needers=()  # library path -> the packaged files that need it
for f in "$work"/root/usr/sbin/* "$work"/root/usr/lib/x86_64-linux-gnu/liborvanevfs.so \
         "$work"/root/usr/lib/x86_64-linux-gnu/samba/vfs/orvane_mac.so; do
    name=${f#"$work"/root}
    file -b "$f" | grep -q 'not stripped' && problem "$name is not stripped"
    direct=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    while read -r lib arrow path _; do
        [ "$arrow" = "=>" ] && grep -qxF "$lib" <<<"$direct" || continue
        if [ "$path" = not ]; then
            problem "$name needs $lib, which is nowhere on this machine"
        else
            needers[$path]+="$name "
        fi
    done < <(ldd "$f")
done
for lib in "${!needers[@]}"; do
    # dpkg knows a library by the path its package installed it at, which
    # may lie behind a link of the merged /usr.
    owner=$(dpkg -S "$lib" 2>/dev/null | head -n1 | cut -d: -f1)
    [ -n "$owner" ] || owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null | head -n1 | cut -d: -f1)
    if [ -z "$owner" ]; then
        problem "$lib, needed by ${needers[$lib]}comes from no Debian package"
        continue
    fi
    # The package itself, or a name it provides (libspdlog1.10 provides
    # libspdlog1.10-fmt9, which dpkg-shlibdeps names).
    names=$(echo "$owner"; dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null | tr ',' '\n' | sed -E 's/\(.*\)//; s/ //g')
    grep -qxFf <(echo "$names") <<<"$depended" ||
        problem "$lib (of '$owner') is needed by ${needers[$lib]}but Depends lacks its package"
done

# The inspector builds the sample map from its permission pair and the
# verifier checks it, both from the unpacked files, in a scratch root
# with IPC keys of its own.
mkdir -p "$work/state/etc/orvane" "$work/state/var/log" "$work/pair"
cp "$source/examples/permissions/size.json" "$source/examples/permissions/data.json" "$work/pair/"
touch "$work/ipc-key"
export ORVANE_ROOT="$work/state" ORVANE_IPC_FTOK_PATH="$work/ipc-key" ORVANE_MAP_SLOT_KEY=6d0f0000
sbin="$work/root/usr/sbin"
map="$work/state/etc/orvane/.permbe_map"
out=$("$sbin/mapinspect" -c -s "$work/pair/size.json" -d "$work/pair/data.json" 2>&1) ||
    problem "mapinspect -c failed: $out"
out=$("$sbin/mapverify" -h -f -n -a -c -m "$map" 2>&1) || problem "mapverify of the built map failed: $out"
out=$("$sbin/mapinspect" -a -p Shared/Engineering -f "$map" 2>&1) || problem "mapinspect -a failed: $out"
grep -q 7010 <<<"$out" || problem "the ACL of Shared/Engineering lacks the Engineering group 7010: $out"

if [ "$problems" -ne 0 ]; then
    echo "package: $problems problems in $(basename "$deb")" >&2
    exit 1
fi
echo "package: $(basename "$deb") holds what it should"
