#!/usr/bin/env bash
# check_package.sh BUILD SOURCE: makes the Debian package of the build BUILD
# (cpack, into a temporary folder) and checks it: its control fields and
# control files, the exact list of files with their modes and owners, the
# hardening and library dependencies of every program and library, the
# configuration and units it installs, its maintainer scripts (install,
# removal and purge into a scratch root with dpkg --root), lintian's
# verdict, and programs run from its unpacked files. Nothing is installed
# into the machine. Prints each problem and exits 1 when there is one.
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
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(field Package)" = orvane ] || problem "Package is '$(field Package)'"
[ "$(field Architecture)" = amd64 ] || problem "Architecture is '$(field Architecture)'"
[ "$(field Version)" = "$version-1" ] || problem "Version is '$(field Version)', not $version-1"
[ "$(field Section)" = net ] || problem "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || problem "Priority is '$(field Priority)'"
[ -n "$(field Maintainer)" ] || problem "no Maintainer"
[ -n "$(field Description)" ] || problem "no Description"
depends=$(field Depends)
for needed in 'samba (>= 2:4.17)' 'samba (<< 2:4.18~)'; do
    grep -qF "$needed" <<<"$depends" || problem "Depends lacks $needed: $depends"
done
# The names of the packages it depends on.
depended=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/ //g' | sort -u)

# Control files: the maintainer scripts executable, the rest not. No
# triggers and no shlibs: the library is private, ldconfig never sees it.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '$6 != "./" {print substr($1, 2, 9) " " $6}' | LC_ALL=C sort -k2)
expected_control="rw-r--r-- ./conffiles
rw-r--r-- ./control
rw-r--r-- ./md5sums
rwxr-xr-x ./postinst
rwxr-xr-x ./postrm
rwxr-xr-x ./prerm"
if [ "$control" != "$expected_control" ]; then
    problem "the control files differ (< expected, > packaged):"
    diff <(echo "$expected_control") <(echo "$control") | grep '^[<>]' >&2
fi
dpkg-deb -e "$deb" "$work/control"

# Unpacked, not installed.
dpkg-deb -x "$deb" "$work/root"
root=$work/root

# Exactly these files, with these modes, all root's. The man pages (man/)
# are checked apart below.
expected=$(LC_ALL=C sort -k2 <<'EOF'
600 ./etc/orvane/token.conf
644 ./etc/logrotate.d/orvane
644 ./etc/orvane/reporting.yaml
644 ./etc/orvane/sweeper.conf
644 ./etc/orvane_audit/orvane_audit.conf
644 ./usr/lib/systemd/system/orvane-auditfwd.service
644 ./usr/lib/systemd/system/orvane-reporting.service
644 ./usr/lib/systemd/system/orvane-sweeper.service
644 ./usr/lib/x86_64-linux-gnu/orvane/liborvanevfs.so
644 ./usr/lib/x86_64-linux-gnu/samba/vfs/orvane_mac.so
644 ./usr/share/doc/orvane/README.md
644 ./usr/share/doc/orvane/changelog.Debian.gz
644 ./usr/share/doc/orvane/copyright
644 ./usr/share/doc/orvane/examples/cluster.conf.sample
644 ./usr/share/doc/orvane/examples/prometheus/orvane-status-prometheus.service
644 ./usr/share/doc/orvane/examples/prometheus/orvane-status-prometheus.timer
644 ./usr/share/doc/orvane/examples/smb.conf.sample
644 ./usr/share/lintian/overrides/orvane
755 ./usr/sbin/auditfwd
755 ./usr/sbin/groupdump
755 ./usr/sbin/ipckeys
755 ./usr/sbin/mapinspect
755 ./usr/sbin/mapverify
755 ./usr/sbin/orvane-cluster
755 ./usr/sbin/orvane-groupmap
755 ./usr/sbin/orvane-load
755 ./usr/sbin/orvane-status
755 ./usr/sbin/orvane-why
755 ./usr/sbin/orvane_sweeper
755 ./usr/sbin/prune_deselected
755 ./usr/sbin/reporting
755 ./usr/share/ctdb/events/legacy/91.orvane.script
EOF
)
actual=$(cd "$root" && find . -type f ! -path './usr/share/man/*' -printf '%m %p\n' | LC_ALL=C sort -k2)
if [ "$actual" != "$expected" ]; then
    problem "the files differ from the expected ones (< expected, > packaged):"
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' >&2
fi
[ "$(stat -c %a "$root/var/spool/orvane" 2>/dev/null)" = 755 ] || problem "the package does not make /var/spool/orvane (0755)"
owners=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" {print $6 " " $2}')
[ -z "$owners" ] || problem "entries not owned by root: $owners"
# Man pages: compressed (gzip -9n), 0644, in a section folder.
while read -r page; do
    [[ $page =~ ^644\ \./usr/share/man/man[1-8]/[^/]+\.[1-8]\.gz$ ]] || problem "man page file $page"
done < <(cd "$root" && find ./usr/share/man -type f -printf '%m %p\n' 2>/dev/null)
# The public library folder holds no library of ours: the module opens
# liborvanevfs by its path in the private folder, the fixed path compiled
# into the module.
public=$(find "$root/usr/lib/x86_64-linux-gnu" -maxdepth 1 -type f -name '*.so*')
[ -z "$public" ] || problem "libraries in the public library folder: $public"
grep -qaF /usr/lib/x86_64-linux-gnu/orvane/liborvanevfs.so "$root/usr/lib/x86_64-linux-gnu/samba/vfs/orvane_mac.so" ||
    problem "the module does not open the library where the package puts it"

# Conffiles: the configuration under /etc, each one in the package.
conffiles=$(LC_ALL=C sort "$work/control/conffiles")
expected_conffiles=$(cd "$root" && find ./etc -type f | sed 's/^\.//' | LC_ALL=C sort)
[ "$conffiles" = "$expected_conffiles" ] ||
    problem "conffiles '$(echo $conffiles)' are not the files under /etc '$(echo $expected_conffiles)'"

# Every program and library: stripped, without RPATH or RUNPATH, hardened
# (read-only relocations bound at load time, stack protector; fortified
# calls where it makes any), and every library it needs directly belongs to
# a package that the package depends on.
elves=("$root"/usr/sbin/* "$root"/usr/lib/x86_64-linux-gnu/orvane/liborvanevfs.so
       "$root"/usr/lib/x86_64-linux-gnu/samba/vfs/orvane_mac.so)
declare -A needers=()  # library path -> the packaged files that need it
for f in "${elves[@]}"; do
    name=${f#"$root"}
    file -b "$f" | grep -q 'not stripped' && problem "$name is not stripped"
    dynamic=$(readelf -d "$f")
    grep -qE '\((RPATH|RUNPATH)\)' <<<"$dynamic" && problem "$name has an RPATH or RUNPATH"
    grep -qE '\(FLAGS\).*BIND_NOW' <<<"$dynamic" || problem "$name is not linked with -z now"
    readelf -lW "$f" | grep -q GNU_RELRO || problem "$name is not linked with -z relro"
    symbols=$(readelf --dyn-syms -W "$f")
    grep -q '__stack_chk_fail' <<<"$symbols" || problem "$name has no stack protector"
    grep -q '__[a-z_]*_chk@' <<<"$symbols" || problem "$name calls no fortified function"
    direct=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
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

# The units: valid for systemd (its only complaint may be that our programs
# are not installed here), with man pages in the package, a pid file under
# /run, hardening; the maintainer scripts stop every one of them on removal.
units=("$root"/usr/lib/systemd/system/*)
while read -r line; do
    program=$(sed -n 's/^[^:]*: Command \(\/usr\/sbin\/[^ ]*\) is not executable: No such file or directory$/\1/p' <<<"$line")
    [ -n "$program" ] && [ -x "$root$program" ] && continue
    problem "systemd-analyze verify: $line"
done < <(systemd-analyze verify --man=no "${units[@]}" 2>&1)
for unit in "${units[@]}"; do
    name=$(basename "$unit")
    pages=$(sed -n 's/^Documentation=//p' "$unit" | tr ' ' '\n' | sed -n 's/^man:\(.*\)(\([1-8]\))$/\2 \1/p')
    [ -n "$pages" ] || problem "$name names no man page in Documentation="
    while read -r section page; do
        [ -z "$page" ] || [ -f "$root/usr/share/man/man$section/$page.$section.gz" ] ||
            problem "$name names $page($section), which the package lacks"
    done <<<"$pages"
    grep -q '^Documentation=.*file:///usr/share/doc/orvane/README.md' "$unit" || problem "$name does not point to the README"
    grep -q '^PIDFile=/var/run' "$unit" && problem "$name has its PIDFile under /var/run"
    grep -q '^NoNewPrivileges=yes' "$unit" || [[ $name != *.service ]] || problem "$name has no NoNewPrivileges=yes"
    grep -qF "'$name'" "$work/control/prerm" || problem "prerm does not stop $name"
done
# Each unit's exposure, for the log (lower is better).
systemd-analyze security --offline=yes --root="$root" "${units[@]##*/}" 2>/dev/null |
    grep -E 'Overall exposure level' | sed 's/^/package: /' || true

# The configuration as installed works: the daemon accepts its settings,
# the token settings name no value (they belong to the deployment) and are
# root's alone, the reporting agent watches the units of this package and
# Samba's, and logrotate reads its file.
out=$(ORVANE_ROOT="$root" "$root/usr/sbin/orvane_sweeper" --check 2>&1) ||
    problem "orvane_sweeper --check refuses the installed sweeper.conf: $out"
grep -qE '^(purpose_label|initial_counter|fallback_key)[[:space:]]*=' "$root/etc/orvane/token.conf" &&
    problem "/etc/orvane/token.conf gives values: $(grep -E '^[a-z_]+ *=' "$root/etc/orvane/token.conf")"
watched=$(sed -n 's/^ *services: *\[\(.*\)\].*/\1/p' "$root/etc/orvane/reporting.yaml" | tr -d ' ')
[ "$watched" = orvane-sweeper.service,orvane-auditfwd.service,orvane-reporting.service,smbd.service ] ||
    problem "reporting.yaml watches '$watched'"
out=$(logrotate -d -s "$work/logrotate.state" "$root/etc/logrotate.d/orvane" 2>&1) ||
    problem "logrotate refuses /etc/logrotate.d/orvane: $out"
grep -q '^error' <<<"$out" && problem "logrotate: $out"

# The maintainer scripts, run by dpkg on a scratch root (no chroot: the
# scripts act under DPKG_ROOT, as deb-systemd-helper does).
target=$work/target
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
dpkg_target() {
    dpkg --root="$target" --force-script-chrootless --force-depends --force-not-root "$@" >>"$work/dpkg.log" 2>&1 ||
        problem "dpkg $* failed: $(cat "$work/dpkg.log")"
}
wants=$target/etc/systemd/system/multi-user.target.wants
dpkg_target --install "$deb"
[ -L "$wants/orvane-sweeper.service" ] || problem "the installation does not enable orvane-sweeper.service"
for unit in orvane-auditfwd.service orvane-reporting.service; do
    [ -e "$wants/$unit" ] && problem "the installation enables $unit"
done
[ "$(stat -c %a "$target/etc/orvane/token.conf" 2>/dev/null)" = 600 ] || problem "token.conf is not 0600 once installed"
# What the programs leave: state, logs, files beside the configuration;
# and the share with the folders the configuration names in it.
leftovers="var/lib/orvane/auditfwd.status.json var/lib/orvane/load/size.json
    var/lib/orvane-reporting/device_events.db var/log/orvane_perms.log var/log/orvane_perms.log.2.gz
    var/log/orvane_reporting.log var/log/orvane_reporting-2026-01-01T00-00-00.000.log.gz
    etc/orvane/.permbe_map etc/orvane/reporting.yaml.invalid etc/orvane_audit/settings.json"
kept="etc/orvane/groupmap_refresh etc/orvane/permission_refresh orvane/data/report.txt
    orvane/.staging/pending_1.2 orvane/.audit/pending_3.4 orvane/.log/auditd.log orvane/.conf/config.db
    var/spool/orvane/staging/pending_5.6 var/spool/orvane/audit/pending_7.8"
for f in $leftovers $kept; do
    mkdir -p "$(dirname "$target/$f")" && echo x >"$target/$f"
done
dpkg_target --remove orvane
[ -e "$target/usr/sbin/orvane_sweeper" ] && problem "the removal leaves the programs"
for f in $leftovers $kept etc/orvane/sweeper.conf; do
    [ -e "$target/$f" ] || problem "the removal removes /$f"
done
dpkg_target --purge orvane
for f in $leftovers etc/orvane/sweeper.conf etc/orvane/token.conf etc/logrotate.d/orvane; do
    [ -e "$target/$f" ] && problem "the purge leaves /$f"
done
for f in $kept; do
    [ -e "$target/$f" ] || problem "the purge removes /$f"
done
[ -e "$wants/orvane-sweeper.service" ] || [ -L "$wants/orvane-sweeper.service" ] &&
    problem "the purge leaves the sweeper enabled"

# Lintian: no error and no warning. The intended exceptions are overrides
# in the package, each with its reason (packaging/debian/lintian-overrides),
# and an override that no longer matches anything goes.
# Exit status 0 or 1 (tags found); anything else means it could not judge.
lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
status=$?
[ "$status" -le 1 ] || problem "lintian failed ($status): $(cat "$work/lintian.log")"
sed 's/^/package: lintian: /' "$work/lintian.log"
while read -r line; do
    problem "lintian: $line"
done < <(grep -E '^[EW]: |^I: [^ ]+ unused-override ' "$work/lintian.log")

# The inspector builds the sample map from its permission pair and the
# verifier checks it, both from the unpacked files, in a scratch root
# with IPC keys of its own.
mkdir -p "$work/state/etc/orvane" "$work/state/var/log" "$work/pair"
cp "$source/examples/permissions/size.json" "$source/examples/permissions/data.json" "$work/pair/"
touch "$work/ipc-key"
export ORVANE_ROOT="$work/state" ORVANE_IPC_FTOK_PATH="$work/ipc-key" ORVANE_MAP_SLOT_KEY=6d0f0000
sbin="$root/usr/sbin"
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
