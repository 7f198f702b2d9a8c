#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Runs apt-get update only when something has to be installed.
set -euo pipefail

PACKAGES=(
    # toolchain
    cmake make g++ clang libclang-rt-14-dev pkg-config
    # libraries
    libyajl-dev libiniparser-dev libprotobuf-c-dev protobuf-c-compiler
    # the agents: databases, HTTPS, JSON and its schemas, logging, UUIDs, gzip
    libsqlite3-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libvalijson-dev
    libspdlog-dev uuid-dev zlib1g-dev
    # the reporting agent: its YAML configuration, systemd over D-Bus, and the
    # private message bus its tests start
    libyaml-cpp-dev libsdbus-c++-dev dbus-daemon
    # the deselected-folder remover's name comparison (NFC, lower case)
    libutf8proc-dev
    # the local stand-in of the cloud (tests and the sandbox), and openssl's
    # command for the tests' independent token vectors
    libcpp-httplib-dev openssl
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the Debian package: CPack finds its library dependencies with
    # dpkg-shlibdeps, and its programs and libraries with file; its test
    # asks lintian, checks the units with systemd-analyze and the log
    # rotation with logrotate
    dpkg-dev file lintian systemd logrotate
    # Samba: its utility library provides the multibyte name comparison; the
    # end-to-end tests drive a real smbd with smbclient, also on a share set
    # up for macOS clients (fruit and streams_xattr, in samba-vfs-modules)
    samba smbclient samba-vfs-modules
    # smbtorture: Samba's own suite for macOS clients, on the module's share
    # for macOS clients beside a plain one
    samba-testsuite
    # the fresh-root test: a minimal Debian root to install the package into,
    # entered in namespaces of its own with the loopback interface up
    debootstrap iproute2
    # the test cluster (scripts/cluster): ctdbd on each node, in a network
    # namespace of its own, beside a clustered smbd
    ctdb
)

missing=()
for p in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages ${missing[*]}; run as root to install them" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
