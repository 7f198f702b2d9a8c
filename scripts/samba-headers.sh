#!/usr/bin/env bash
# Prepare the build headers of the installed Samba so that a VFS module can be
# compiled out of tree against it.
#
# Samba does not ship the headers a VFS module needs (includes.h, smbd/smbd.h,
# the pidl-generated librpc headers, config.h).  This script fetches the Debian
# source package matching the installed `samba` binary package, configures it
# minimally and runs only the code generators, then records the include
# directories and defines a module build needs.
#
# Output:
#   stderr  progress messages
#   stdout  the cache directory, as the last line
#
# Cache directory layout:
#   src/                 configured Samba source tree (with src/bin/default)
#   samba-build.env      shell-style SAMBA_VERSION / SAMBA_INCLUDE_DIRS / SAMBA_DEFINES
#   cmake-vars.cmake     the same as CMake set() commands
#   version              installed Debian version of samba
#   vfs-interface-version  SMB_VFS_INTERFACE_VERSION of these headers
#   .complete            stamp, present only once everything above is done
#
# Environment:
#   ORVANE_SAMBA_CACHE   cache directory (default
#                        /var/cache/orvane-build/samba-<version>)
#   ORVANE_SAMBA_JOBS    parallel jobs for the generator step (default nproc)
#
# Needs root (apt-get) unless the cache is already complete.

set -euo pipefail

log() { printf '[samba-headers] %s\n' "$*" >&2; }
die() { printf '[samba-headers] error: %s\n' "$*" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive

apt_quiet() {
    # apt-get with its chatter sent to stderr; the last line of stdout is
    # reserved for the cache path.
    apt-get -o APT::Sandbox::User=root "$@" >&2
}

apt_updated=0
apt_update() {
    log "running apt-get update"
    apt_quiet update -q
    apt_updated=1
}

# Install the given packages that are not installed yet.
ensure_packages() {
    local missing=() p status
    for p in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
        [[ $status == installed ]] || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    log "installing: ${missing[*]}"
    if ! apt_quiet install -y -q --no-install-recommends "${missing[@]}"; then
        ((apt_updated)) && die "apt-get install ${missing[*]} failed"
        apt_update
        apt_quiet install -y -q --no-install-recommends "${missing[@]}" ||
            die "apt-get install ${missing[*]} failed"
    fi
}

# --------------------------------------------------------------------------
# Installed version and cache location
# --------------------------------------------------------------------------

installed_version() {
    local status
    status=$(dpkg-query -W -f='${db:Status-Status}' samba 2>/dev/null || true)
    [[ $status == installed ]] || return 0
    dpkg-query -W -f='${Version}' samba
}

version=$(installed_version)
if [[ -z $version ]]; then
    [[ $(id -u) -eq 0 ]] || die "samba is not installed and installing it needs root"
    log "samba is not installed; installing it"
    ensure_packages samba
    version=$(installed_version)
fi
[[ -n $version ]] || die "cannot determine the installed samba version"

safe_version=${version//[^A-Za-z0-9.+_-]/_}
cache=${ORVANE_SAMBA_CACHE:-/var/cache/orvane-build/samba-$safe_version}
cache=${cache%/}
[[ $cache == /* ]] || cache=$PWD/$cache
[[ $cache != *[[:space:]]* ]] || die "cache path must not contain whitespace: $cache"
stamp=$cache/.complete

# The stamp is written last and holds the version the cache was built for.
cache_is_complete() {
    [[ -f $stamp && $(<"$stamp") == "$version" ]]
}

if cache_is_complete; then
    log "reusing Samba $version headers in $cache"
    printf '%s\n' "$cache"
    exit 0
fi

[[ $(id -u) -eq 0 ]] ||
    die "no complete cache in $cache; building it needs root (apt-get), run this script once as root"

mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
if ! flock -n 9; then
    log "another build holds $cache.lock; waiting for it"
    flock 9
fi

# Somebody else may have finished while we waited.
if cache_is_complete; then
    log "reusing Samba $version headers in $cache (built concurrently)"
    printf '%s\n' "$cache"
    exit 0
fi

log "preparing Samba $version headers in $cache (takes a few minutes)"
started=$SECONDS

# Whatever is there without a stamp is a leftover of an interrupted run; but
# never wipe a directory this script did not create.
if [[ -e $cache ]]; then
    [[ -d $cache/logs || -z $(ls -A "$cache" 2>/dev/null) ]] ||
        die "$cache exists and is not a samba-headers cache; refusing to replace it"
    log "removing incomplete cache $cache"
    rm -rf "$cache"
fi
mkdir -p "$cache/logs"

# --------------------------------------------------------------------------
# deb-src entries
# --------------------------------------------------------------------------

srclist_dir=/etc/apt/sources.list.d
our_sources=$srclist_dir/orvane-deb-src.sources
our_list=$srclist_dir/orvane-deb-src.list

# Does apt know a source package samba of exactly the installed version?
source_available() {
    apt-cache showsrc samba 2>/dev/null |
        awk -v v="$version" '$1 == "Version:" && $2 == v { found = 1 } END { exit !found }'
}

# deb822 stanzas of Debian archives with "Types: deb", rewritten to deb-src.
derive_deb822() {
    local f
    for f in "$srclist_dir"/*.sources; do
        [[ -f $f && $f != "$our_sources" ]] || continue
        awk '
            function flush(   i, types, uris, enabled) {
                if (n == 0) return
                types = ""; uris = ""; enabled = "yes"
                for (i = 1; i <= n; i++) {
                    if (tolower(key[i]) == "types") types = " " val[i] " "
                    else if (tolower(key[i]) == "uris") uris = val[i]
                    else if (tolower(key[i]) == "enabled") enabled = tolower(val[i])
                }
                if (types ~ / deb / && uris ~ /debian/ && enabled != "no") {
                    print "Types: deb-src"
                    for (i = 1; i <= n; i++)
                        if (tolower(key[i]) != "types") print key[i] ":" val[i]
                    print ""
                }
                n = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { if (n) val[n] = val[n] "\n" $0; next }   # continuation line
            {
                i = index($0, ":")
                if (i == 0) next
                n++
                key[n] = substr($0, 1, i - 1)
                val[n] = substr($0, i + 1)
            }
            END { flush() }
        ' "$f"
    done
}

# One-line "deb" entries of Debian archives, rewritten to deb-src.
derive_oneline() {
    local f
    for f in /etc/apt/sources.list "$srclist_dir"/*.list; do
        [[ -f $f && $f != "$our_list" ]] || continue
        awk '
            /^[ \t]*deb[ \t]/ {
                line = $0
                sub(/^[ \t]*deb[ \t]+/, "", line)
                rest = line
                sub(/^\[[^]]*\][ \t]*/, "", rest)      # options
                split(rest, w, /[ \t]+/)
                if (w[1] !~ /debian/) next
                print "deb-src " line
            }
        ' "$f"
    done
}

enable_deb_src() {
    if source_available; then
        log "source package samba $version is already known to apt"
        return 0
    fi
    local deb822 oneline
    deb822=$(derive_deb822)
    oneline=$(derive_oneline)
    [[ -n $deb822 || -n $oneline ]] ||
        die "no Debian 'deb' entries found in /etc/apt/sources.list or $srclist_dir to derive deb-src from"
    if [[ -n $deb822 ]]; then
        log "writing $our_sources"
        { echo "# deb-src copies of this machine's Debian entries, written by scripts/samba-headers.sh"
          printf '%s\n' "$deb822"; } > "$our_sources"
    fi
    if [[ -n $oneline ]]; then
        log "writing $our_list"
        { echo "# deb-src copies of this machine's Debian entries, written by scripts/samba-headers.sh"
          printf '%s\n' "$oneline"; } > "$our_list"
    fi
    apt_update
    source_available ||
        die "apt does not offer source package samba=$version (the archive may have moved on; upgrade samba first)"
}

# --------------------------------------------------------------------------
# Fetch, configure, generate
# --------------------------------------------------------------------------

# What a minimal configure plus the pidl generators need.  talloc, tevent,
# tdb and popt come from the system (as in Debian's own samba build), so the
# headers a module sees match the libraries smbd runs with.
build_deps=(
    dpkg-dev gcc pkg-config python3 python3-dev perl
    libparse-yapp-perl bison flex
    libkrb5-dev libgnutls28-dev libtirpc-dev libpopt-dev
    libtalloc-dev libtevent-dev libtdb-dev zlib1g-dev
)

enable_deb_src
ensure_packages "${build_deps[@]}"

log "downloading and unpacking source package samba=$version"
(cd "$cache" && apt_quiet source -q samba="$version") ||
    die "apt-get source samba=$version failed"
src_dir=$(find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'samba-*' | head -n1)
[[ -n $src_dir && -x $src_dir/buildtools/bin/waf ]] || die "unpacked samba source not found in $cache"
rm -f "$cache"/samba_*             # .dsc and tarballs, no longer needed
src=$cache/src
mv "$src_dir" "$src"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
configure_opts=(
    # Paths as in Debian's build.
    --prefix=/usr --enable-fhs --sysconfdir=/etc --localstatedir=/var
    --libdir="/usr/lib/$multiarch" --with-modulesdir="/usr/lib/$multiarch/samba"
    # Options that show up in headers a module includes: Debian builds
    # with profiling data (smbprofile.h) and quotas (smbd/proto.h).
    --with-profiling-data
    --with-quotas
    # Everything else that is optional is off; we only run the generators.
    --with-system-mitkrb5
    --without-ad-dc
    --without-ldap
    --without-ads
    --without-pam
    --without-systemd
    --without-winbind
    --without-json
    --without-libarchive
    --without-acl-support
    --without-regedit
    --without-lttng
    --without-gpgme
    --without-ldb-lmdb
    --disable-cups
    --disable-iprint
    --disable-python
    --disable-spotlight
    --disable-glusterfs
    --disable-cephfs
    --with-shared-modules='!vfs_snapper'
)

log "configuring Samba (minimal; log in $cache/logs/configure.log)"
if ! (cd "$src" && PYTHONHASHSEED=1 ./configure "${configure_opts[@]}") \
        >"$cache/logs/configure.log" 2>&1; then
    tail -n 30 "$cache/logs/configure.log" >&2
    die "configure failed; full log in $cache/logs/configure.log"
fi

# Every pidl generator target (librpc/gen_ndr/*.h and friends) plus the NDR
# table; nothing else is compiled.  The target list comes from waf itself so
# it follows whatever IDL files this Samba version has.
log "listing pidl targets"
targets=$(cd "$src" && PYTHONHASHSEED=1 buildtools/bin/waf list 2>/dev/null |
          awk '$1 ~ /^PIDL_/ { print $1 }' | sort -u | paste -sd, -) || true
[[ -n $targets ]] || die "no PIDL_* targets found in 'waf list'"
jobs=${ORVANE_SAMBA_JOBS:-$(nproc)}
log "generating headers ($(tr ',' '\n' <<<"$targets" | wc -l) pidl targets, -j$jobs; log in $cache/logs/generate.log)"
if ! (cd "$src" && PYTHONHASHSEED=1 buildtools/bin/waf build -j"$jobs" \
        --targets="$targets,GEN_NDR_TABLES") >"$cache/logs/generate.log" 2>&1; then
    tail -n 30 "$cache/logs/generate.log" >&2
    die "header generation failed; full log in $cache/logs/generate.log"
fi

config_h=$src/bin/default/include/config.h
[[ -f $config_h ]] || die "configure did not produce $config_h"

# --------------------------------------------------------------------------
# Include directories and defines
# --------------------------------------------------------------------------
#
# Same order as Samba's own source3 module build: source3 first (its
# includes.h must win over source4's), then the global extra includes.  Each
# directory is used from the source tree and from bin/default, where the
# generated headers live.  lib/util is deliberately absent (its signal.h would
# hide the system one), and so is libcli/util (error.h).
rel_dirs=(source3 source3/include source3/lib)
for lib in talloc tevent tdb popt; do
    # Only needed when configure fell back to the bundled copy.
    uc=${lib^^}
    grep -q "^#define USING_SYSTEM_$uc 1" "$config_h" && continue
    case $lib in
        tdb) rel_dirs+=(lib/tdb/include) ;;
        *)   rel_dirs+=("lib/$lib") ;;
    esac
done
rel_dirs+=(include/public source4 lib source4/lib source4/include include lib/replace .)

include_dirs=()
for d in "${rel_dirs[@]}"; do
    for base in "$src" "$src/bin/default"; do
        p=$base/$d
        p=${p%/.}
        [[ -d $p ]] && include_dirs+=("$p")
    done
done

defines=(_SAMBA_BUILD_=4 HAVE_CONFIG_H=1 _GNU_SOURCE=1 _XOPEN_SOURCE_EXTENDED=1 __STDC_WANT_LIB_EXT1__=1)
cppflags=("${defines[@]/#/-D}" "${include_dirs[@]/#/-I}")

# --------------------------------------------------------------------------
# Check that a VFS module compiles
# --------------------------------------------------------------------------

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT

cat >"$probe_dir/probe.c" <<'PROBE'
#include "includes.h"
#include "smbd/smbd.h"
#include "smbd/proto.h"

static int probe_connect(vfs_handle_struct *handle, const char *service,
			 const char *user)
{
	return SMB_VFS_NEXT_CONNECT(handle, service, user);
}

static struct vfs_fn_pointers probe_fns = {
	.connect_fn = probe_connect,
};

NTSTATUS samba_init_module(TALLOC_CTX *ctx);
NTSTATUS samba_init_module(TALLOC_CTX *ctx)
{
	return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "probe", &probe_fns);
}
PROBE

log "compiling a probe VFS module"
if ! gcc -shared -fPIC -Wall -o "$probe_dir/probe.so" "$probe_dir/probe.c" \
        "${cppflags[@]}" >"$cache/logs/probe.log" 2>&1; then
    cat "$cache/logs/probe.log" >&2
    die "a probe VFS module does not compile against the prepared headers"
fi

vfs_interface=$(printf '#include "includes.h"\n#include "smbd/smbd.h"\nSMB_VFS_INTERFACE_VERSION\n' |
                gcc -E -P -x c - "${cppflags[@]}" | tail -n1 | tr -d '[:space:]')
[[ $vfs_interface =~ ^[0-9]+$ ]] || die "cannot determine SMB_VFS_INTERFACE_VERSION (got '$vfs_interface')"
log "SMB_VFS_INTERFACE_VERSION is $vfs_interface"

# Where smbd looks for VFS modules (MODULESDIR/vfs/<name>.so).
modules_dir=$(smbd -b 2>/dev/null | awk '$1 == "MODULESDIR:" { print $2 }')
modules_dir=${modules_dir:-/usr/lib/$multiarch/samba}/vfs

# --------------------------------------------------------------------------
# Results
# --------------------------------------------------------------------------

upstream=${version#*:}
upstream=${upstream%%[-+~]*}

{
    echo "# Samba $version build environment for out-of-tree VFS modules."
    echo "# Written by scripts/samba-headers.sh; shell syntax, safe to source."
    echo "SAMBA_VERSION='$version'"
    echo "SAMBA_UPSTREAM_VERSION='$upstream'"
    echo "SAMBA_VFS_INTERFACE_VERSION=$vfs_interface"
    echo "SAMBA_SOURCE_DIR='$src'"
    echo "SAMBA_VFS_MODULES_DIR='$modules_dir'"
    echo "SAMBA_INCLUDE_DIRS='${include_dirs[*]}'"
    echo "SAMBA_DEFINES='${defines[*]/#/-D}'"
    echo "SAMBA_CPPFLAGS='${cppflags[*]}'"
} >"$cache/samba-build.env"

{
    echo "# Samba $version build environment for out-of-tree VFS modules."
    echo "# Written by scripts/samba-headers.sh."
    echo "set(SAMBA_VERSION \"$version\")"
    echo "set(SAMBA_UPSTREAM_VERSION \"$upstream\")"
    echo "set(SAMBA_VFS_INTERFACE_VERSION $vfs_interface)"
    echo "set(SAMBA_SOURCE_DIR \"$src\")"
    echo "set(SAMBA_VFS_MODULES_DIR \"$modules_dir\")"
    echo "set(SAMBA_INCLUDE_DIRS"
    printf '    "%s"\n' "${include_dirs[@]}"
    echo ")"
    echo "# Without -D, for target_compile_definitions()."
    echo "set(SAMBA_DEFINES"
    printf '    %s\n' "${defines[@]}"
    echo ")"
} >"$cache/cmake-vars.cmake"

printf '%s\n' "$version" >"$cache/version"
printf '%s\n' "$vfs_interface" >"$cache/vfs-interface-version"

# Last: the stamp that marks the cache as complete.
printf '%s\n' "$version" >"$stamp.tmp"
mv -f "$stamp.tmp" "$stamp"

log "done in $((SECONDS - started))s: Samba $version headers in $cache"
printf '%s\n' "$cache"
