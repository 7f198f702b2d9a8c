#!/usr/bin/env bash
# The appliance on a test cluster of cluster.sh: every node gets what one
# machine of a real cluster has, its own root (ORVANE_ROOT: configuration,
# map file, permission log, pid files), its own System V IPC keys, its own
# staging and auditing folders outside the share, its sweeper daemon, the
# group map, the cluster settings and CTDB's event script of the appliance,
# and a clustered smbd with the module. The share, with the sample folders
# and users of ./run, lives on the cluster file system (DIR/shared/share),
# and so does the cluster's map folder (DIR/shared/.orvane/maps).
#
# usage: appliance.sh DIR BUILD COMMAND [NODE]
#   setup            after "cluster.sh DIR setup", before its "start" (ctdbd
#                    and the event scripts take the nodes' environment):
#                    every node's files, the share, the module
#   start            after "cluster.sh DIR start": the sample users, the
#                    sweeper daemons, the event script, smbd on every node
#   start-node NODE  the same for one node whose ctdbd runs again
#   stop-node NODE   stop one node's smbd and ctdbd (its daemon goes on, as
#                    on a machine whose CTDB stopped)
#   env NODE         the node's environment (NAME=value lines)
#   teardown         stop the daemons, remove their IPC objects, then
#                    "cluster.sh DIR teardown"
#
# BUILD is a build folder of this repository (build/main).

set -eu -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "${here}/../.." && pwd)
cluster="${here}/cluster.sh"

die ()
{
	echo "appliance.sh: $*" >&2
	exit 1
}

[ $# -ge 3 ] || die "usage: appliance.sh DIR BUILD setup|start|start-node N|stop-node N|env N|teardown"
dir=$(realpath -m -- "$1")
build=$(realpath -m -- "$2")
command="$3"
shift 3

nodes ()
{
	local d
	for d in "${dir}"/node.* ; do
		[ -d "$d" ] && echo "${d##*/node.}"
	done | sort -n
}

node_base () { echo "${dir}/node.$1" ; }
node_root () { echo "$(node_base "$1")/root" ; }
share () { echo "${dir}/shared/share" ; }
map_folder () { echo "${dir}/shared/.orvane/maps" ; }
on_node () { local n="$1" ; shift ; "$cluster" "$dir" exec "$n" "$@" ; }

# The sample users: name, uid, SMB password
sample_users ()
{
	grep -Ev '^[[:space:]]*(#|$)' "${repo}/examples/users.txt"
}

setup_node ()
{
	local n="$1" base root key
	base=$(node_base "$n")
	root=$(node_root "$n")
	rm -rf "$root"
	mkdir -p "${root}/etc/orvane" "${root}/var/run" "${root}/var/lock/subsys" \
		 "${root}/var/log" "${root}/var/lib/orvane/load" "${root}/orvane/.conf"
	# Staging and auditing per node, outside the share: one forwarder per
	# node reads its own, and no two nodes write the same files
	mkdir -p "${root}/var/lib/orvane/staging" "${root}/var/lib/orvane/audit"
	: >"${base}/ipc-key"
	# Map slot keys of their own, apart for each cluster folder and node
	key=$(printf '0x%x' $(( 0x4f700000 + ($(echo "$dir" | cksum | cut -d' ' -f1) % 4096) * 64 + n * 2 )))
	cat >"${base}/env" <<EOF
ORVANE_ROOT=${root}
ORVANE_IPC_FTOK_PATH=${base}/ipc-key
ORVANE_MAP_SLOT_KEY=${key}
ORVANE_LIBVFS=${build}/src/liborvanevfs.so
ORVANE_CLUSTER=${build}/src/tools/orvane-cluster
PATH=${build}/src/tools:${build}/src/sweeper:/usr/sbin:/usr/bin:/sbin:/bin
EOF
	sed -e "s|^staging dir = .*|staging dir = ${root}/var/lib/orvane/staging|" \
	    -e "s|^auditing dir = .*|auditing dir = ${root}/var/lib/orvane/audit|" \
	    -e "s|^socket path = .*|socket path = ${root}/var/run/orvane_messenger.sock|" \
	    -e "s|^flush period = .*|flush period = 2|" \
	    -e "s|^auditing flush interval = .*|auditing flush interval = 2|" \
	    "${repo}/packaging/sweeper.conf.sample" >"${root}/etc/orvane/sweeper.conf"
	cat >"${root}/etc/orvane/cluster.conf" <<EOF
[CLUSTER]
map folder = $(map_folder)
database = orvane_cluster.tdb
EOF
	on_node "$n" orvane-groupmap "${repo}/examples/groupmap.txt" >/dev/null

	# The appliance's event script, available and enabled as on a node
	# where the package is installed
	install -m 0755 "${repo}/packaging/ctdb/91.orvane.script" \
		"${base}/share/events/legacy/91.orvane.script"

	"$cluster" "$dir" smbd-conf "$n" >/dev/null
	sed -i -e 's|^\tvfs objects = fileid$|\tvfs objects = orvane_mac fileid|' \
	       -e 's|^\[share\]$|[orvane]|' "${base}/samba/smb.conf"
	cat >>"${base}/samba/smb.conf" <<EOF
	orvane:allow_computeracct = 0
	orvane:enable audit = yes
	honor change notify privilege = yes
EOF
}

plant_share ()
{
	local s name uid password folder
	s=$(share)
	mkdir -p "$s" "$(map_folder)"
	chmod 0700 "${dir}/shared/.orvane"
	for folder in Shared/Engineering/Designs Shared/Engineering/Templates \
		      Shared/Finance Shared/Handbook Shared/Clients/Acme Private ; do
		mkdir -p "${s}/${folder}"
	done
	cp -r "${repo}/examples/share/." "$s/"
	find "${s}/Shared" -type d -exec chmod 0777 {} +
	find "${s}/Shared" -type f -exec chmod 0666 {} +
	chmod 0755 "$s" "${s}/Private"
	while read -r name uid password ; do
		getent passwd "$name" >/dev/null || \
			die "the account ${name} is missing (scripts/sample-users.sh makes it)"
		mkdir -p "${s}/Private/${name}"
		chown "${name}:" "${s}/Private/${name}"
		chmod 0700 "${s}/Private/${name}"
	done < <(sample_users)
}

install_module ()
{
	local to=/usr/lib/x86_64-linux-gnu/samba/vfs
	mkdir -p "$to"
	install -m 0644 "${build}/src/vfs/orvane_mac.so" "${to}/orvane_mac.so.new"
	mv "${to}/orvane_mac.so.new" "${to}/orvane_mac.so"
}

start_sweeper ()
{
	local n="$1"
	if [ -s "$(node_root "$n")/var/run/orvane_sweeper.pid" ] && \
	   kill -0 "$(cat "$(node_root "$n")/var/run/orvane_sweeper.pid")" 2>/dev/null ; then
		return 0
	fi
	rm -f "$(node_root "$n")/var/lock/subsys/orvane_sweeper"
	on_node "$n" orvane_sweeper || die "node ${n}: the sweeper daemon did not start"
}

stop_sweeper ()
{
	local n="$1" pidfile pid
	pidfile="$(node_root "$n")/var/run/orvane_sweeper.pid"
	[ -s "$pidfile" ] || return 0
	pid=$(cat "$pidfile")
	kill -USR2 "$pid" 2>/dev/null || return 0
	for _ in $(seq 1 100) ; do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null || true
}

start_node ()
{
	local n="$1"
	start_sweeper "$n"
	on_node "$n" ctdb event script enable legacy 91.orvane 2>/dev/null || true
	"$cluster" "$dir" start-smbd "$n"
}

case "$command" in
setup)
	[ -x "${build}/src/tools/orvane-cluster" ] || die "${build} holds no build of orvane-cluster"
	install_module
	plant_share
	for n in $(nodes) ; do
		setup_node "$n"
	done
	;;
start)
	# With clustering the password database is CTDB's: once for all nodes
	while read -r name uid password ; do
		"$cluster" "$dir" add-user "$name" "$password" >/dev/null
	done < <(sample_users)
	for n in $(nodes) ; do
		start_node "$n"
	done
	;;
start-node)
	[ $# -eq 1 ] || die "usage: appliance.sh DIR BUILD start-node NODE"
	"$cluster" "$dir" start-node "$1"
	start_node "$1"
	;;
stop-node)
	[ $# -eq 1 ] || die "usage: appliance.sh DIR BUILD stop-node NODE"
	"$cluster" "$dir" stop "$1"
	;;
env)
	[ $# -eq 1 ] || die "usage: appliance.sh DIR BUILD env NODE"
	cat "$(node_base "$1")/env"
	;;
teardown)
	for n in $(nodes) ; do
		stop_sweeper "$n"
		if [ -f "$(node_base "$n")/env" ] ; then
			env $(cat "$(node_base "$n")/env") "${build}/src/tools/ipckeys" -remove >/dev/null 2>&1 || true
		fi
	done
	"$cluster" "$dir" teardown
	;;
*)
	die "unknown command ${command}"
	;;
esac
