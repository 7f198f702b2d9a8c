#!/usr/bin/env bash
# A real CTDB cluster on this one machine, for the tests and by hand.
#
# Each node is a network namespace of its own holding a ctdbd in CTDB's test
# mode (CTDB_TEST_MODE=yes, CTDB_BASE=DIR/node.N, as CTDB's own
# tests/local_daemons.sh runs them) and, on request, a clustered smbd. The
# namespaces hang off a bridge in the root namespace through veth pairs, and
# the bridge has an address in the node subnet and in the public one, so a
# client here (smbclient) reaches every node and every public address. The
# public addresses really move: the node that holds one has it on its veth
# (events/10.netns_interface.script), and when that node stops, another takes
# it over. DIR/shared stands in for the cluster file system: it holds the
# cluster lock and the share.
#
# Everything this creates lives under DIR or carries the cluster's prefix
# (derived from DIR, or --prefix), so that two clusters, or one left behind by
# a crashed run, never collide, and teardown finds it all again.
#
# Run as root. See usage() for the commands.

set -eu -o pipefail

here=$(cd "$(dirname "$0")" && pwd)

usage ()
{
	cat <<'EOF'
usage: cluster.sh [--prefix P] DIR COMMAND [ARGS...]

Commands:
  setup [-n N] [--prefix P]  create N nodes (default 3): config under DIR,
                             network namespaces, veths, bridge
  start                      start ctdbd on every node and wait until all are
                             OK and every public address is hosted
  stop [NODE|all]            stop one node's ctdbd and wait for its public
                             addresses to move; or stop every node (default)
  start-node NODE            start one node's ctdbd again and wait until the
                             cluster has settled
  kill NODE                  crash a node: SIGKILL everything in its
                             namespace, drop its addresses, wait for the
                             others to take them over
  wait [SECONDS]             wait until the running nodes are OK, every
                             public address is on the node that holds it and
                             none idles while another holds two
  exec NODE CMD...           run CMD in NODE's namespace with its CTDB_BASE
                             etc. exported (ctdb status, ctdb pstore, ...),
                             and the lines of DIR/node.N/env when present
  ssh [-n] ADDRESS COMMAND   what onnode runs (each node's onnode.conf names
                             it): COMMAND through a shell on that node
  status                     print nodes, health, smbd, public addresses
  smbd-conf NODE             (re)write NODE's smb.conf and print its path;
                             edit it before start-smbd to add VFS modules
  start-smbd NODE|all        start clustered smbd on a node or on all nodes
                             (writes smb.conf only where there is none)
  stop-smbd NODE|all         stop it
  add-user USER PASSWORD     add a Samba user (the passdb is clustered)
  log NODE                   print the paths of NODE's logs
  teardown                   stop everything, remove namespaces, links and
                             addresses; idempotent, also after a crash

Nodes are numbered from 0 (CTDB's PNN); node N's directory is DIR/node.N.

Environment:
  CLUSTER_NODE_NET     first three octets of the node subnet (10.254.29);
                       node N has .(N+1), the bridge .254
  CLUSTER_PUBLIC_NET   same for the public addresses (10.254.30)
  CLUSTER_TIMEOUT      seconds to wait for the cluster to settle (120)
  CLUSTER_LOG_LEVEL    ctdbd's log level (NOTICE)
  CLUSTER_LEADER_TIMEOUT  ctdb.conf's [cluster] leader timeout (2; CTDB's
                       default is 5)
EOF
}

die ()
{
	echo "cluster.sh: $*" >&2
	exit 1
}

note ()
{
	echo "cluster.sh: $*" >&2
}

now_ms ()
{
	date +%s%3N
}

elapsed ()
{
	local ms=$(($(now_ms) - $1))
	printf '%d.%03ds' $((ms / 1000)) $((ms % 1000))
}

########################################################################
# Configuration

opt_prefix=""
dir=""
PREFIX=""
NODES=""
NODE_NET=""
PUBLIC_NET=""

conf_file ()
{
	echo "${dir}/cluster.env"
}

default_prefix ()
{
	# "cl" and a hash of DIR's absolute path: short enough for interface
	# names ("PREFIX-v12" must fit in 15 characters)
	printf 'cl%s' "$(printf '%s' "$dir" | md5sum | cut -c1-6)"
}

check_prefix ()
{
	case "$1" in
	"" | *[!a-z0-9]*)
		die "prefix '$1': only lower-case letters and digits" ;;
	esac
	[ ${#1} -le 9 ] || die "prefix '$1': at most 9 characters"
}

check_net ()
{
	local net="$1" octet
	local IFS=.
	# shellcheck disable=SC2086
	set -- $net
	[ $# -eq 3 ] || die "subnet '$net': give the first three octets (a.b.c)"
	for octet ; do
		case "$octet" in
		"" | *[!0-9]*) die "subnet '$net': not a.b.c" ;;
		esac
		[ "$octet" -le 255 ] || die "subnet '$net': not a.b.c"
	done
}

# Reads what setup wrote; without it (setup never ran, or DIR is gone) the
# prefix still comes from --prefix or from DIR, which is all teardown needs.
load_config ()
{
	if [ -f "$(conf_file)" ] ; then
		# shellcheck disable=SC1090
		. "$(conf_file)"
	fi
	if [ -n "$opt_prefix" ] ; then
		PREFIX="$opt_prefix"
	fi
	if [ -z "$PREFIX" ] ; then
		PREFIX=$(default_prefix)
	fi
	check_prefix "$PREFIX"
}

require_setup ()
{
	if [ ! -f "$(conf_file)" ] || [ -z "$NODES" ] ; then
		die "${dir} is not set up (run: cluster.sh ${dir} setup)"
	fi
	ns_exists 0 || \
		die "${dir}: the cluster is not there (torn down?); run setup"
}

node_arg ()
{
	case "$1" in
	"" | *[!0-9]*) die "node '$1': give a node number (0..$((NODES - 1)))" ;;
	esac
	[ "$1" -lt "$NODES" ] || die "node $1: the cluster has nodes 0..$((NODES - 1))"
}

# Names
ns_name () { echo "${PREFIX}-n$1" ; }
bridge_name () { echo "${PREFIX}-br" ; }
veth_name () { echo "${PREFIX}-v$1" ; }
node_base () { echo "${dir}/node.$1" ; }
node_addr () { echo "${NODE_NET}.$(($1 + 1))" ; }
public_addr () { echo "${PUBLIC_NET}.$(($1 + 1))" ; }
samba_dir () { echo "$(node_base "$1")/samba" ; }
smb_conf () { echo "$(samba_dir "$1")/smb.conf" ; }
# The node's interface inside its namespace
node_iface=eth0

cluster_namespaces ()
{
	ip netns list 2>/dev/null | awk '{ print $1 }' | \
		grep -E "^${PREFIX}-n[0-9]+\$" || true
}

# The root namespace's links of the cluster: the bridge, the veths' root
# ends, and a veth's other end if setup failed before moving it
cluster_links ()
{
	ip -o link show 2>/dev/null | \
		awk -F': ' '{ sub(/@.*/, "", $2) ; print $2 }' | \
		grep -E "^${PREFIX}-(br|v[0-9]+|e[0-9]+)\$" || true
}

# Anything of a cluster with this prefix
cluster_exists ()
{
	[ -n "$(cluster_namespaces)$(cluster_links)" ]
}

ns_exists ()
{
	[ -e "/run/netns/$(ns_name "$1")" ]
}

# The environment that makes ctdb, ctdbd and the event scripts work on the
# node's CTDB_BASE
node_env ()
{
	local base
	base=$(node_base "$1")
	echo "CTDB_TEST_MODE=yes"
	echo "CTDB_BASE=${base}"
	echo "CTDB_SCRIPT_VARDIR=${base}/script-state"
	echo "CLUSTER_DIR=${dir}"
	echo "CLUSTER_NODE=$1"
	echo "CLUSTER_SMB_CONF=$(smb_conf "$1")"
	# What runs on the node beside CTDB adds its own (one NAME=value a
	# line): for the daemons, the event scripts and commands run there
	if [ -f "${base}/env" ] ; then
		grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "${base}/env" || true
	fi
}

# Runs a command in the node's namespace with the node's environment on top
# of the caller's
in_node ()
{
	local n="$1"
	shift
	local -a envs
	mapfile -t envs < <(node_env "$n")
	ip netns exec "$(ns_name "$n")" \
	   env -u CTDB_SOCKET -u CTDB_NODES "${envs[@]}" "$@"
}

# Same with only the node's environment: for the daemons, so that nothing
# of the caller's (CTDB_*, LD_PRELOAD, ...) leaks into them
in_node_clean ()
{
	local n="$1"
	shift
	local -a envs
	mapfile -t envs < <(node_env "$n")
	ip netns exec "$(ns_name "$n")" \
	   env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
	   "${envs[@]}" "$@" 9>&-
}

########################################################################
# Processes

# Prints the pid of the process in the pid file if it runs and is ours: its
# environment or command line names what the caller expects
tracked_pid ()
{
	local pidfile="$1" mark="$2" pid
	[ -s "$pidfile" ] || return 1
	read -r pid <"$pidfile" || return 1
	case "$pid" in
	"" | *[!0-9]*) return 1 ;;
	esac
	is_alive "$pid" || return 1
	if tr '\0' '\n' <"/proc/${pid}/environ" 2>/dev/null | grep -qxF "$mark" || \
	   tr '\0' '\n' <"/proc/${pid}/cmdline" 2>/dev/null | grep -qxF "$mark" ; then
		echo "$pid"
		return 0
	fi
	return 1
}

ctdbd_pid ()
{
	tracked_pid "$(node_base "$1")/run/ctdbd.pid" "CTDB_BASE=$(node_base "$1")"
}

smbd_pid ()
{
	tracked_pid "$(samba_dir "$1")/pid/smbd.pid" "$(smb_conf "$1")"
}

# A process that has exited but is not yet reaped (the daemons' parent is
# init) counts as gone
is_alive ()
{
	local state
	[ -r "/proc/$1/stat" ] || return 1
	state=$(sed -e 's/^.*) //' -e 's/ .*//' "/proc/$1/stat" 2>/dev/null) || \
		return 1
	[ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Waits until none of the pids runs any more
wait_gone ()
{
	local secs="$1" pid alive
	shift
	local deadline=$(($(date +%s) + secs))
	while : ; do
		alive=""
		for pid ; do
			is_alive "$pid" && alive="${alive} ${pid}"
		done
		[ -z "$alive" ] && return 0
		[ "$(date +%s)" -lt "$deadline" ] || return 1
		sleep 0.1
	done
}

# Ends every process in the namespace: TERM, then KILL
kill_namespace ()
{
	local ns="$1" pids
	[ -e "/run/netns/${ns}" ] || return 0
	pids=$(ip netns pids "$ns" 2>/dev/null || true)
	[ -n "$pids" ] || return 0
	# shellcheck disable=SC2086
	kill -TERM $pids 2>/dev/null || true
	# shellcheck disable=SC2086
	if ! wait_gone 5 $pids ; then
		pids=$(ip netns pids "$ns" 2>/dev/null || true)
		# shellcheck disable=SC2086
		[ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
		# shellcheck disable=SC2086
		wait_gone 5 $pids || note "processes ${pids} in ${ns} did not end"
	fi
}

########################################################################
# setup

write_node_config ()
{
	local n="$1" base s
	base=$(node_base "$n")

	mkdir -p "${base}/run" "${base}/var" "${base}/script-state" \
		 "${base}/events/legacy" "${base}/events/notification" \
		 "${base}/db/volatile" "${base}/db/persistent" "${base}/db/state"

	cp "${dir}/nodes" "${dir}/public_addresses" "$base/"

	# What the event scripts and ctdbd take from CTDB_BASE
	ln -s /etc/ctdb/functions "${base}/functions"
	ln -s /etc/ctdb/notify.sh "${base}/notify.sh"
	ln -s /etc/ctdb/debug-hung-script.sh "${base}/debug-hung-script.sh"

	# Event scripts, laid out as an installed CTDB has them: the available
	# ones in share/ (in test mode CTDB's data directory), the enabled ones
	# linked from events/legacy, which is what "ctdb event script
	# enable/disable legacy NAME" does. Enabled: CTDB's own for its
	# databases and the cluster lock's directory, ours for the public
	# addresses.
	mkdir -p "${base}/share/events/legacy"
	for s in /usr/share/ctdb/events/legacy/*.script ; do
		ln -s "$s" "${base}/share/events/legacy/${s##*/}"
	done
	install -m 0755 "${here}/events/10.netns_interface.script" \
		"${base}/share/events/legacy/10.netns_interface.script"
	for s in 00.ctdb 01.reclock 10.netns_interface ; do
		ln -s "${base}/share/events/legacy/${s}.script" \
		      "${base}/events/legacy/${s}.script"
	done

	cat >"${base}/ctdb.conf" <<EOF
# Node ${n} of the test cluster in ${dir} (written by cluster.sh setup)
[logging]
	location = file:${base}/log.ctdb
	log level = ${CLUSTER_LOG_LEVEL:-NOTICE}

[cluster]
	cluster lock = ${dir}/shared/.ctdb/cluster.lock
	node address = $(node_addr "$n")
	# Seconds without word from the leader before a new one is elected
	# (default 5); also how long a starting cluster waits for its first
	leader timeout = ${CLUSTER_LEADER_TIMEOUT:-2}

[database]
	volatile database directory = ${base}/db/volatile
	persistent database directory = ${base}/db/persistent
	state database directory = ${base}/db/state

[failover]
	disabled = false

[event]
	debug script = debug-hung-script.sh
EOF

	cp "${here}/ctdb.tunables" "${base}/ctdb.tunables"

	# onnode, CTDB's way to run a command on other nodes, reaches a node
	# of this cluster through its namespace instead of ssh
	cat >"${base}/onnode.conf" <<EOF
ONNODE_SSH="${here}/cluster.sh ${dir} ssh"
EOF
}

# Refuses subnets that something else on this machine already uses
check_subnet_free ()
{
	local net="$1" br
	br=$(bridge_name)
	if ip -4 -o route show | awk -v br="$br" \
	     '$0 ~ ("dev " br " ") { next } { print }' | \
	     grep -q "^${net//./\\.}\.0/24 " ; then
		die "subnet ${net}.0/24 is already routed on this machine" \
		    "(another cluster?); choose another with CLUSTER_NODE_NET" \
		    "or CLUSTER_PUBLIC_NET"
	fi
}

create_network ()
{
	local br n ns veth
	br=$(bridge_name)

	ip link add "$br" type bridge
	ip link set "$br" up
	ip addr add "${NODE_NET}.254/24" dev "$br"
	ip addr add "${PUBLIC_NET}.254/24" dev "$br"

	for n in $(seq 0 $((NODES - 1))) ; do
		ns=$(ns_name "$n")
		veth=$(veth_name "$n")
		ip netns add "$ns"
		ip link add "$veth" type veth peer name "${PREFIX}-e${n}"
		ip link set "${PREFIX}-e${n}" netns "$ns"
		ip -n "$ns" link set "${PREFIX}-e${n}" name "$node_iface"
		ip link set "$veth" master "$br" up
		ip -n "$ns" link set lo up
		ip -n "$ns" addr add "$(node_addr "$n")/24" dev "$node_iface"
		ip -n "$ns" link set "$node_iface" up
	done
}

cmd_setup ()
{
	local n nodes=3

	while [ $# -gt 0 ] ; do
		case "$1" in
		-n) [ $# -ge 2 ] || die "setup: -n needs a number"
		    nodes="$2" ; shift 2 ;;
		--prefix) [ $# -ge 2 ] || die "setup: --prefix needs a value"
			  opt_prefix="$2" ; shift 2 ;;
		*) die "setup: unknown option '$1'" ;;
		esac
	done
	case "$nodes" in
	"" | *[!0-9]*) die "setup: -n '$nodes' is not a number" ;;
	esac
	if [ "$nodes" -lt 1 ] || [ "$nodes" -gt 200 ] ; then
		die "setup: 1 to 200 nodes"
	fi

	# Neither a cluster set up in DIR before (under the prefix it had) nor
	# one with the prefix given now may still be there
	local given="$opt_prefix"
	opt_prefix=""
	load_config
	cluster_exists && \
		die "a cluster with prefix ${PREFIX} exists; run" \
		    "cluster.sh ${dir} teardown first"
	if [ -n "$given" ] ; then
		PREFIX="$given"
		check_prefix "$PREFIX"
		cluster_exists && \
			die "a cluster with prefix ${PREFIX} exists (another DIR?)"
	fi

	NODES="$nodes"
	NODE_NET="${CLUSTER_NODE_NET:-10.254.29}"
	PUBLIC_NET="${CLUSTER_PUBLIC_NET:-10.254.30}"
	check_net "$NODE_NET"
	check_net "$PUBLIC_NET"
	[ "$NODE_NET" != "$PUBLIC_NET" ] || \
		die "the node and the public subnet must differ"
	check_subnet_free "$NODE_NET"
	check_subnet_free "$PUBLIC_NET"

	case "$dir" in
	*[[:space:]]*) die "${dir}: a path without blanks, please" ;;
	esac
	# Unix domain sockets: ctdbd's and smbd's live under DIR
	local sock="${dir}/node.$((nodes - 1))/samba/lock/msg.sock/4194304"
	[ ${#sock} -lt 108 ] || \
		die "${dir} is too long a path for the daemons' sockets"

	mkdir -p "$dir"
	# smbd reaches the share as the logged-in user
	chmod 0755 "$dir"

	# Written first, so that teardown finds the prefix whatever fails next
	{
		echo "# written by cluster.sh setup"
		printf 'PREFIX=%q\n' "$PREFIX"
		printf 'NODES=%q\n' "$NODES"
		printf 'NODE_NET=%q\n' "$NODE_NET"
		printf 'PUBLIC_NET=%q\n' "$PUBLIC_NET"
	} >"$(conf_file)"

	: >"${dir}/nodes"
	: >"${dir}/public_addresses"
	for n in $(seq 0 $((NODES - 1))) ; do
		node_addr "$n" >>"${dir}/nodes"
		echo "$(public_addr "$n")/24 ${node_iface}" >>"${dir}/public_addresses"
	done

	# A new cluster starts empty: no share contents, databases or logs of
	# an earlier one in DIR
	rm -rf "${dir}/shared" "${dir}"/node.*
	mkdir -p "${dir}/shared/.ctdb" "${dir}/shared/share"
	chmod 0755 "${dir}/shared"
	chmod 0777 "${dir}/shared/share"

	for n in $(seq 0 $((NODES - 1))) ; do
		write_node_config "$n"
	done

	# A setup that fails half-way removes what it made
	set +e
	(
		set -e
		create_network
	)
	local rc=$?
	set -e
	if [ "$rc" -ne 0 ] ; then
		note "setup failed creating the network; removing what it made"
		cmd_teardown
		exit 1
	fi
	note "set up ${NODES} nodes in ${dir} (prefix ${PREFIX}," \
	     "nodes ${NODE_NET}.1-$NODES, public ${PUBLIC_NET}.1-$NODES)"
}

########################################################################
# ctdbd

start_ctdbd ()
{
	local n="$1" base pid
	base=$(node_base "$n")

	if pid=$(ctdbd_pid "$n") ; then
		note "node ${n}: ctdbd already runs (pid ${pid})"
		return 0
	fi
	rm -f "${base}/run/ctdbd.pid" "${base}/run/ctdbd.socket"

	# In test mode ctdbd ends when its standard input closes. A FIFO that
	# it opens for reading and writing never closes: ctdbd runs until told
	# to stop.
	[ -p "${base}/run/stdin" ] || mkfifo "${base}/run/stdin"
	echo "=== $(date '+%F %T') starting ctdbd" >>"${base}/ctdbd.out"
	in_node_clean "$n" setsid ctdbd \
		0<>"${base}/run/stdin" >>"${base}/ctdbd.out" 2>&1 || \
		die "node ${n}: ctdbd did not start; see ${base}/ctdbd.out" \
		    "and ${base}/log.ctdb"

	for _ in $(seq 1 100) ; do
		if ctdbd_pid "$n" >/dev/null && [ -S "${base}/run/ctdbd.socket" ]
		then
			return 0
		fi
		sleep 0.1
	done
	die "node ${n}: ctdbd did not come up; see ${base}/log.ctdb"
}

# Removes whatever public addresses are left on a stopped node's interface
drop_node_addresses ()
{
	local n="$1" m
	ns_exists "$n" || return 0
	for m in $(seq 0 $((NODES - 1))) ; do
		ip -n "$(ns_name "$n")" addr del "$(public_addr "$m")/24" \
		   dev "$node_iface" 2>/dev/null || true
	done
}

stop_ctdbd ()
{
	local n="$1" pid
	if ! pid=$(ctdbd_pid "$n") ; then
		drop_node_addresses "$n"
		return 0
	fi
	in_node "$n" ctdb shutdown >/dev/null 2>&1 || true
	if ! wait_gone 30 "$pid" ; then
		note "node ${n}: ctdbd did not stop, killing it"
		kill -KILL "$pid" 2>/dev/null || true
		wait_gone 5 "$pid" || die "node ${n}: cannot stop ctdbd ${pid}"
	fi
	drop_node_addresses "$n"
}

first_running_node ()
{
	local n
	for n in $(seq 0 $((NODES - 1))) ; do
		if ctdbd_pid "$n" >/dev/null ; then
			echo "$n"
			return 0
		fi
	done
}

running_nodes ()
{
	local n
	for n in $(seq 0 $((NODES - 1))) ; do
		if ctdbd_pid "$n" >/dev/null ; then
			echo "$n"
		fi
	done
}

# One pass of the settle check; prints why the cluster has not settled.
# Settled: every running node sees the running nodes OK and the stopped ones
# disconnected; every public address is held by a running node, is on that
# node's interface and on no other; and no running node is left without an
# address while another holds two (CTDB's default IP allocation balances
# them, so until then a takeover run is still to come).
settle_problem ()
{
	local running n m st flags pnn addr holder ns count
	running=" $(running_nodes | tr '\n' ' ')"
	if [ "$running" = " " ] ; then
		echo "no ctdbd runs"
		return 0
	fi

	for n in $running ; do
		# "ctdb status" takes a second; its -X form is fast
		st=$(in_node "$n" ctdb -X status 2>&1) || {
			echo "node ${n}: ctdb status failed"
			return 0
		}
		for m in $(seq 0 $((NODES - 1))) ; do
			# Disconnected, Unknown, Banned, Disabled, Unhealthy,
			# Stopped, Inactive, PartiallyOnline
			flags=$(echo "$st" | awk -F'|' -v a="$(node_addr "$m")" \
				'$3 == a { print $4 $5 $6 $7 $8 $9 $10 $11 }')
			case "$running" in
			*" $m "*)
				if [ "$flags" != 00000000 ] ; then
					echo "node ${n} sees node ${m} not OK (${flags:-missing})"
					return 0
				fi ;;
			*)
				case "$flags" in
				1*) ;;
				*) echo "node ${n} still sees stopped node ${m} (${flags:-missing})"
				   return 0 ;;
				esac ;;
			esac
		done
	done

	n=${running# }
	n=${n%% *}
	st=$(in_node "$n" ctdb -X ip 2>&1) || {
		echo "node ${n}: ctdb ip failed"
		return 0
	}
	for m in $(seq 0 $((NODES - 1))) ; do
		addr=$(public_addr "$m")
		pnn=$(echo "$st" | awk -F'|' -v a="$addr" '$2 == a { print $3 }')
		case "$running" in
		*" ${pnn} "*) ;;
		*) echo "public address ${addr} not hosted (${pnn:-missing})"
		   return 0 ;;
		esac
		for holder in $(seq 0 $((NODES - 1))) ; do
			ns_exists "$holder" || continue
			ns=$(ns_name "$holder")
			if [ -n "$(ip -n "$ns" -o addr show to "${addr}/32")" ] ; then
				[ "$holder" = "$pnn" ] || {
					echo "${addr} still on node ${holder}"
					return 0
				}
			elif [ "$holder" = "$pnn" ] ; then
				echo "${addr} not yet on node ${holder}"
				return 0
			fi
		done
	done
	for n in $running ; do
		count=$(echo "$st" | awk -F'|' -v p="$n" \
			'NR > 1 && $3 == p { c++ } END { print c + 0 }')
		if [ "$count" -eq 0 ] && \
		   echo "$st" | awk -F'|' 'NR > 1 { c[$3]++ } END {
			for (p in c) if (c[p] > 1) exit 0 ; exit 1 }' ; then
			echo "node ${n} has no public address yet"
			return 0
		fi
	done
	return 1
}

wait_settled ()
{
	local secs="${1:-${CLUSTER_TIMEOUT:-120}}" problem
	local deadline=$(($(date +%s) + secs))
	while problem=$(settle_problem) ; do
		if [ "$(date +%s)" -ge "$deadline" ] ; then
			die "cluster not settled after ${secs}s: ${problem}" \
			    "(logs: ${dir}/node.N/log.ctdb)"
		fi
		sleep 0.2
	done
}

cmd_start ()
{
	require_setup
	local t0 n
	t0=$(now_ms)
	for n in $(seq 0 $((NODES - 1))) ; do
		start_ctdbd "$n"
	done
	wait_settled
	note "cluster of ${NODES} nodes up in $(elapsed "$t0")"
}

cmd_start_node ()
{
	[ $# -eq 1 ] || die "usage: cluster.sh DIR start-node NODE"
	require_setup
	node_arg "$1"
	local t0
	t0=$(now_ms)
	start_ctdbd "$1"
	wait_settled
	note "node $1 up and cluster settled in $(elapsed "$t0")"
}

cmd_stop ()
{
	local what="${1:-all}" t0 n
	load_config
	[ -n "$NODES" ] || die "${dir} is not set up"
	t0=$(now_ms)
	if [ "$what" = all ] ; then
		for n in $(seq 0 $((NODES - 1))) ; do
			stop_smbd "$n"
		done
		# Told all at once, so that none has to take over the others'
		# addresses on the way down
		for n in $(running_nodes) ; do
			in_node "$n" ctdb shutdown >/dev/null 2>&1 &
		done
		wait
		for n in $(seq 0 $((NODES - 1))) ; do
			stop_ctdbd "$n"
		done
		note "all nodes stopped in $(elapsed "$t0")"
		return 0
	fi
	node_arg "$what"
	stop_ctdbd "$what"
	# Its smbd cannot work without the node's ctdbd
	stop_smbd "$what"
	if [ -n "$(running_nodes)" ] ; then
		wait_settled
		note "node ${what} stopped, its addresses moved in $(elapsed "$t0")"
	else
		note "node ${what} stopped in $(elapsed "$t0")"
	fi
}

# A crash of the whole node: every process in its namespace is killed at
# once, and its public addresses go with it, as they would with its power
cmd_kill ()
{
	[ $# -eq 1 ] || die "usage: cluster.sh DIR kill NODE"
	require_setup
	node_arg "$1"
	local n="$1" t0 pids
	t0=$(now_ms)
	pids=$(ip netns pids "$(ns_name "$n")" 2>/dev/null || true)
	if [ -n "$pids" ] ; then
		# shellcheck disable=SC2086
		kill -KILL $pids 2>/dev/null || true
		# shellcheck disable=SC2086
		wait_gone 10 $pids || die "node ${n}: processes ${pids} survive"
	fi
	drop_node_addresses "$n"
	if [ -n "$(running_nodes)" ] ; then
		wait_settled
		note "node ${n} killed, its addresses moved in $(elapsed "$t0")"
	else
		note "node ${n} killed"
	fi
}

cmd_wait ()
{
	require_setup
	local t0
	t0=$(now_ms)
	wait_settled "$@"
	note "settled in $(elapsed "$t0")"
}

# onnode's ssh: runs a command line on the node that has ADDRESS, as ssh
# would, through a shell in its namespace with its environment
cmd_ssh ()
{
	[ "${1:-}" != "-n" ] || { shift ; exec </dev/null ; }
	[ $# -ge 2 ] || die "usage: cluster.sh DIR ssh [-n] ADDRESS COMMAND..."
	local address="$1" n
	shift
	for n in $(seq 0 $((NODES - 1))) ; do
		if [ "$(node_addr "$n")" = "$address" ] ; then
			in_node "$n" sh -c "$*"
			return
		fi
	done
	die "no node has the address ${address}"
}

cmd_exec ()
{
	[ $# -ge 2 ] || die "usage: cluster.sh DIR exec NODE CMD..."
	require_setup
	node_arg "$1"
	local n="$1"
	shift
	local -a envs
	mapfile -t envs < <(node_env "$n")
	exec ip netns exec "$(ns_name "$n")" \
	     env -u CTDB_SOCKET -u CTDB_NODES "${envs[@]}" "$@"
}

########################################################################
# smbd

write_smb_conf ()
{
	local n="$1" sd socket name
	sd=$(samba_dir "$n")
	mkdir -p "${sd}/private" "${sd}/state" "${sd}/lock" "${sd}/cache" \
		 "${sd}/pid" "${sd}/log" "${sd}/ncalrpc" "${sd}/bind-dns"
	chmod 0700 "${sd}/private"
	socket=$(in_node_clean "$n" /usr/libexec/ctdb/ctdb-path socket ctdbd)
	# The same name on every node: to a client they are one server
	name=$(echo "${PREFIX}" | tr '[:lower:]' '[:upper:]' | cut -c1-15)

	cat >"$(smb_conf "$n")" <<EOF
# smbd of node ${n} of the test cluster in ${dir} (cluster.sh smbd-conf)
[global]
	clustering = yes
	ctdbd socket = ${socket}
	netbios name = ${name}
	workgroup = CLUSTERTEST
	server role = standalone server
	# With clustering smbd keeps passdb.tdb, like secrets.tdb and
	# registry.tdb, in a persistent CTDB database shared by all nodes:
	# this path only names it, and a user added on one node exists on all
	passdb backend = tdbsam:${sd}/private/passdb.tdb
	private dir = ${sd}/private
	state directory = ${sd}/state
	lock directory = ${sd}/lock
	cache directory = ${sd}/cache
	pid directory = ${sd}/pid
	ncalrpc dir = ${sd}/ncalrpc
	binddns dir = ${sd}/bind-dns
	log file = ${sd}/log/log.%m
	max log size = 0
	log level = 1
	smb ports = 445
	disable netbios = yes
	load printers = no
	printing = bsd
	printcap name = /dev/null
	disable spoolss = yes
	map to guest = never
	usershare max shares = 0
	vfs objects = fileid
	fileid:algorithm = fsname

[share]
	path = ${dir}/shared/share
	read only = no
EOF
}

cmd_smbd_conf ()
{
	[ $# -eq 1 ] || die "usage: cluster.sh DIR smbd-conf NODE"
	require_setup
	node_arg "$1"
	write_smb_conf "$1"
	smb_conf "$1"
}

start_smbd ()
{
	local n="$1" pid sd
	sd=$(samba_dir "$n")
	if pid=$(smbd_pid "$n") ; then
		note "node ${n}: smbd already runs (pid ${pid})"
		return 0
	fi
	ctdbd_pid "$n" >/dev/null || die "node ${n}: ctdbd does not run"
	[ -f "$(smb_conf "$n")" ] || write_smb_conf "$n"
	rm -f "${sd}/pid/smbd.pid"
	in_node_clean "$n" setsid smbd -D -s "$(smb_conf "$n")" \
		</dev/null >>"${sd}/log/smbd.out" 2>&1 || \
		die "node ${n}: smbd did not start; see ${sd}/log/"
	for _ in $(seq 1 100) ; do
		if smbd_pid "$n" >/dev/null && \
		   ip netns exec "$(ns_name "$n")" ss -Hltn 'sport = :445' | \
		   grep -q . ; then
			return 0
		fi
		sleep 0.1
	done
	die "node ${n}: smbd does not listen; see ${sd}/log/"
}

# The Samba processes in the node's namespace
samba_pids ()
{
	local pid comm
	ns_exists "$1" || return 0
	for pid in $(ip netns pids "$(ns_name "$1")" 2>/dev/null) ; do
		comm=$(cat "/proc/${pid}/comm" 2>/dev/null) || continue
		case "$comm" in
		smbd | smbd-* | cleanupd | samba-dcerpcd | rpcd_*)
			echo "$pid" ;;
		esac
	done
}

stop_smbd ()
{
	local n="$1" pid pids
	pid=$(smbd_pid "$n") || return 0
	kill -TERM "$pid" 2>/dev/null || true
	if ! wait_gone 10 "$pid" ; then
		kill -KILL "$pid" 2>/dev/null || true
	fi
	# Its children (one per client, samba-dcerpcd and its workers) that
	# have not ended with it
	pids=$(samba_pids "$n")
	if [ -n "$pids" ] ; then
		# shellcheck disable=SC2086
		kill -TERM $pids 2>/dev/null || true
		# shellcheck disable=SC2086
		wait_gone 5 $pids || kill -KILL $pids 2>/dev/null || true
	fi
}

nodes_arg ()
{
	if [ "$1" = all ] ; then
		seq 0 $((NODES - 1))
	else
		node_arg "$1"
		echo "$1"
	fi
}

cmd_start_smbd ()
{
	[ $# -eq 1 ] || die "usage: cluster.sh DIR start-smbd NODE|all"
	require_setup
	local n
	for n in $(nodes_arg "$1") ; do
		start_smbd "$n"
	done
}

cmd_stop_smbd ()
{
	[ $# -eq 1 ] || die "usage: cluster.sh DIR stop-smbd NODE|all"
	require_setup
	local n
	for n in $(nodes_arg "$1") ; do
		stop_smbd "$n"
	done
}

cmd_add_user ()
{
	[ $# -eq 2 ] || die "usage: cluster.sh DIR add-user USER PASSWORD"
	require_setup
	local user="$1" pass="$2" n
	if ! getent passwd "$user" >/dev/null && \
	   [ -x "${here}/../../scripts/test-users.sh" ] ; then
		"${here}/../../scripts/test-users.sh"
	fi
	getent passwd "$user" >/dev/null || die "no Unix account ${user}"

	n=$(first_running_node)
	[ -n "$n" ] || die "add-user: no ctdbd runs (the passdb is in CTDB)"
	[ -f "$(smb_conf "$n")" ] || write_smb_conf "$n"
	# With clustering the passdb is a persistent CTDB database, the same on
	# every node: adding it on one node adds it everywhere
	printf '%s\n%s\n' "$pass" "$pass" | \
		in_node_clean "$n" smbpasswd -c "$(smb_conf "$n")" -s -a "$user" \
		>/dev/null
}

########################################################################
# status, log, teardown

cmd_status ()
{
	require_setup
	local n m pid st flags smb addr pnn first ips on
	echo "cluster ${dir}: prefix ${PREFIX}, ${NODES} nodes," \
	     "node subnet ${NODE_NET}.0/24, public ${PUBLIC_NET}.0/24"
	first=$(first_running_node)
	st=""
	if [ -n "$first" ] ; then
		st=$(in_node "$first" ctdb status 2>/dev/null || true)
	fi
	printf '%-5s %-15s %-12s %-16s %-12s %s\n' \
	       NODE ADDRESS NAMESPACE CTDBD STATE SMBD
	for n in $(seq 0 $((NODES - 1))) ; do
		if pid=$(ctdbd_pid "$n") ; then
			flags=$(echo "$st" | awk -v a="$(node_addr "$n")" \
				'$1 ~ /^pnn:/ && $2 == a { print $3 }')
			pid="pid ${pid}"
		else
			pid="stopped"
			flags="-"
		fi
		if smb=$(smbd_pid "$n") ; then
			smb="pid ${smb}"
		else
			smb="stopped"
		fi
		printf '%-5s %-15s %-12s %-16s %-12s %s\n' "$n" \
		       "$(node_addr "$n")" "$(ns_name "$n")" "$pid" \
		       "${flags:-?}" "$smb"
	done
	if [ -n "$st" ] ; then
		echo "$st" | grep -E '^(Recovery mode|Recovery master|Leader)' || true
	fi

	echo
	printf '%-15s %-10s %s\n' "PUBLIC ADDRESS" "CTDB SAYS" "CONFIGURED ON"
	ips=""
	if [ -n "$first" ] ; then
		ips=$(in_node "$first" ctdb -X ip 2>/dev/null || true)
	fi
	for n in $(seq 0 $((NODES - 1))) ; do
		addr=$(public_addr "$n")
		pnn=$(echo "$ips" | awk -F'|' -v a="$addr" '$2 == a { print $3 }')
		case "$pnn" in
		"") pnn="?" ;;
		-1) pnn="unhosted" ;;
		*) pnn="node ${pnn}" ;;
		esac
		on=""
		for m in $(seq 0 $((NODES - 1))) ; do
			ns_exists "$m" || continue
			if [ -n "$(ip -n "$(ns_name "$m")" -o addr show \
				   to "${addr}/32")" ] ; then
				on="${on}${on:+, }node ${m}"
			fi
		done
		printf '%-15s %-10s %s\n' "$addr" "$pnn" "${on:-nowhere}"
	done
}

cmd_log ()
{
	[ $# -eq 1 ] || die "usage: cluster.sh DIR log NODE"
	load_config
	node_arg "$1"
	local base
	base=$(node_base "$1")
	echo "${base}/log.ctdb"
	echo "${base}/ctdbd.out"
	ls -d "$(samba_dir "$1")"/log/* 2>/dev/null || true
}

cmd_teardown ()
{
	load_config
	local ns link base pid

	# Every process in the cluster's namespaces: ctdbd and its helpers,
	# smbd and its children, whatever exec started
	for ns in $(cluster_namespaces) ; do
		kill_namespace "$ns"
	done

	# Daemons of DIR that are not (or no longer) in a namespace of ours
	for base in "${dir}"/node.* ; do
		[ -d "$base" ] || continue
		if pid=$(tracked_pid "${base}/run/ctdbd.pid" "CTDB_BASE=${base}")
		then
			kill -KILL "$pid" 2>/dev/null || true
		fi
		if pid=$(tracked_pid "${base}/samba/pid/smbd.pid" \
				     "${base}/samba/smb.conf") ; then
			kill -KILL "$pid" 2>/dev/null || true
		fi
		rm -f "${base}/run/ctdbd.pid" "${base}/run/ctdbd.socket" \
		      "${base}/samba/pid/"*.pid
	done

	for ns in $(cluster_namespaces) ; do
		ip netns del "$ns" || note "cannot remove namespace ${ns}"
	done

	# The veths' root ends go with their namespaces; the bridge, and any
	# link left over from a half-done setup, go here
	for link in $(cluster_links) ; do
		ip link del "$link" 2>/dev/null || true
	done

	cluster_exists && die "teardown of ${PREFIX} left: $(cluster_namespaces)" \
			      "$(cluster_links)"

	if [ -d "$dir" ] ; then
		rm -f "${dir}/shared/.ctdb/cluster.lock"
	fi
	note "torn down cluster ${PREFIX} (${dir})"
}

########################################################################

main ()
{
	while [ $# -gt 0 ] ; do
		case "$1" in
		--prefix) [ $# -ge 2 ] || die "--prefix needs a value"
			  opt_prefix="$2" ; shift 2 ;;
		-h|--help) usage ; exit 0 ;;
		-*) die "unknown option '$1' (see --help)" ;;
		*) break ;;
		esac
	done
	if [ $# -lt 2 ] ; then
		usage >&2
		exit 1
	fi
	[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, ctdbd, smbd)"

	dir=$(realpath -m -- "$1")
	local cmd="$2"
	shift 2

	# One command at a time changes a cluster: a second waits for the
	# first, and so does a teardown for a setup that was killed while a
	# child of it still worked. The daemons do not inherit the lock.
	case "$cmd" in
	setup|start|stop|start-node|kill|start-smbd|stop-smbd|add-user|teardown)
		if [ "$cmd" = setup ] ; then
			mkdir -p "$dir"
		fi
		if [ -d "$dir" ] ; then
			exec 9>>"${dir}/.lock"
			if ! flock -n 9 ; then
				note "waiting for another cluster.sh on ${dir}"
				flock -w 600 9 || die "${dir} stays locked"
			fi
		fi ;;
	esac

	case "$cmd" in
	setup) cmd_setup "$@" ; return ;;
	teardown) cmd_teardown ; return ;;
	esac

	load_config
	case "$cmd" in
	start) cmd_start "$@" ;;
	stop) cmd_stop "$@" ;;
	start-node) cmd_start_node "$@" ;;
	kill) cmd_kill "$@" ;;
	wait) cmd_wait "$@" ;;
	exec) cmd_exec "$@" ;;
	ssh) cmd_ssh "$@" ;;
	status) cmd_status "$@" ;;
	smbd-conf) cmd_smbd_conf "$@" ;;
	start-smbd) cmd_start_smbd "$@" ;;
	stop-smbd) cmd_stop_smbd "$@" ;;
	add-user) cmd_add_user "$@" ;;
	log) cmd_log "$@" ;;
	*) usage >&2 ; exit 1 ;;
	esac
}

main "$@"
