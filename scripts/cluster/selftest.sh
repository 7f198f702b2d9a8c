#!/usr/bin/env bash
# Checks cluster.sh with the real parts: a 3-node cluster of ctdbd in CTDB's
# test mode with a clustered smbd on each node, and smbclient in the root
# namespace as the client. Public addresses must serve the share, files
# written through one node must show through the others, a persistent CTDB
# database must replicate, every node's addresses must move to the others
# when it stops or crashes, and teardown must leave nothing behind.
#
# Run as root: scripts/cluster/selftest.sh [DIR] (default: a new folder in
# /tmp, removed at the end).
set -eu -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 1 ] ; then
	dir="$1"
	keep_dir=true
else
	dir=$(mktemp -d /tmp/cluster-selftest.XXXXXX)
	keep_dir=false
fi

user=ovtest1
password='Cluster-Test-1'
passed=0
failed=0

cluster ()
{
	"${here}/cluster.sh" "$dir" "$@"
}

cleanup ()
{
	cluster teardown >/dev/null 2>&1 || true
	if ! $keep_dir ; then
		rm -rf "$dir"
	fi
}
trap cleanup EXIT

pass ()
{
	passed=$((passed + 1))
	echo "PASS: $*"
}

fail ()
{
	failed=$((failed + 1))
	echo "FAIL: $*"
}

# smbclient from the root namespace, as the test user
smb ()
{
	local addr="$1"
	shift
	timeout 30 smbclient -s /dev/null "//${addr}/share" \
		-U "${user}%${password}" "$@" 2>&1
}

# The node that CTDB says holds the address, asking node $2 (default 0)
holder ()
{
	cluster exec "${2:-0}" ctdb -X ip | \
		awk -F'|' -v a="$1" '$2 == a { print $3 }'
}

# The node whose namespace has the address on its interface
configured_on ()
{
	local prefix n
	# shellcheck disable=SC1091,SC2153
	prefix=$(. "${dir}/cluster.env" && echo "$PREFIX")
	for n in 0 1 2 ; do
		if [ -n "$(ip -n "${prefix}-n${n}" -o addr show to "$1/32")" ]
		then
			echo "$n"
		fi
	done
}

now_ms ()
{
	date +%s%3N
}

########################################################################

t0=$(now_ms)
cluster setup -n 3
cluster start
echo "cluster start: $(( $(now_ms) - t0 )) ms"
cluster start-smbd all
cluster add-user "$user" "$password"
cluster status

# shellcheck disable=SC1091
prefix=$(. "${dir}/cluster.env" && echo "$PREFIX")
public=(10.254.30.1 10.254.30.2 10.254.30.3)
if [ -n "${CLUSTER_PUBLIC_NET:-}" ] ; then
	public=("${CLUSTER_PUBLIC_NET}.1" "${CLUSTER_PUBLIC_NET}.2"
		"${CLUSTER_PUBLIC_NET}.3")
fi

# Every node OK
for n in 0 1 2 ; do
	if cluster exec "$n" ctdb nodestatus all >/dev/null ; then
		pass "node ${n} sees all nodes OK"
	else
		fail "node ${n} does not see all nodes OK"
	fi
done

# Each public address: hosted by one node, configured there only, and
# serving the share; a file written through it
for addr in "${public[@]}" ; do
	h=$(holder "$addr")
	on=$(configured_on "$addr" | tr '\n' ' ')
	if [ "$on" = "${h} " ] ; then
		pass "${addr} held by node ${h} and configured there only"
	else
		fail "${addr}: CTDB says node ${h}, configured on '${on}'"
	fi
	echo "written through ${addr}" >"${dir}/upload"
	if out=$(smb "$addr" -c "put ${dir}/upload via-${addr}.txt") ; then
		pass "write through ${addr}"
	else
		fail "write through ${addr}: ${out}"
	fi
done

# Every file shows through every address
for addr in "${public[@]}" ; do
	out=$(smb "$addr" -c ls || true)
	missing=""
	for other in "${public[@]}" ; do
		echo "$out" | grep -q "via-${other}.txt" || missing="${missing} ${other}"
	done
	if [ -z "$missing" ] ; then
		pass "${addr} lists the files written through every address"
	else
		fail "${addr} misses the files written through${missing}"
	fi
done

# A persistent database written on one node reads the same on the others
cluster exec 0 ctdb attach orvane_cluster.tdb persistent >/dev/null
cluster exec 0 ctdb pstore orvane_cluster.tdb selftest "from node 0"
for n in 1 2 ; do
	got=$(cluster exec "$n" ctdb pfetch orvane_cluster.tdb selftest || true)
	if [ "$got" = "from node 0" ] ; then
		pass "pfetch on node ${n} reads what node 0 stored"
	else
		fail "pfetch on node ${n}: '${got}'"
	fi
done

# Failover: each node in turn stops (cleanly, or crashed); the address it
# held must be served by another node
for step in "stop 0" "stop 1" "stop 2" "kill 1"; do
	read -r how n <<<"$step"
	addr=""
	for a in "${public[@]}" ; do
		if [ "$(holder "$a")" = "$n" ] ; then
			addr="$a"
			break
		fi
	done
	if [ -z "$addr" ] ; then
		fail "${how} ${n}: node ${n} holds no public address"
		continue
	fi
	t0=$(now_ms)
	cluster "$how" "$n"
	until out=$(smb "$addr" -c "get via-${addr}.txt ${dir}/download") ; do
		if [ $(( $(now_ms) - t0 )) -gt 60000 ] ; then
			break
		fi
		sleep 0.1
	done
	took=$(( $(now_ms) - t0 ))
	new=$(holder "$addr" $(( (n + 1) % 3 )))
	on=$(configured_on "$addr" | tr '\n' ' ')
	if [ "$new" != "$n" ] && [ "$on" = "${new} " ] && \
	   grep -q "written through ${addr}" "${dir}/download" 2>/dev/null ; then
		pass "${how} ${n}: ${addr} moved to node ${new} and serves" \
		     "the share again after ${took} ms"
	else
		fail "${how} ${n}: ${addr} held by '${new}', on '${on}': ${out}"
	fi
	rm -f "${dir}/download"
	cluster start-node "$n"
	cluster start-smbd "$n"
	got=$(cluster exec "$n" ctdb pfetch orvane_cluster.tdb selftest || true)
	if [ "$got" = "from node 0" ] ; then
		pass "node ${n} back, its persistent database intact"
	else
		fail "node ${n} back, pfetch '${got}'"
	fi
done

# Teardown leaves nothing: no namespace, link, address or process
cluster teardown
left=""
ip netns list | grep -q "^${prefix}-" && left="${left} namespaces"
ip -o link show | grep -q ": ${prefix}-" && left="${left} links"
for addr in "${public[@]}" ; do
	ip -4 -o addr show | grep -q " ${addr}/" && left="${left} ${addr}"
done
for base in "${dir}"/node.* ; do
	if grep -lszxF "CTDB_BASE=${base}" /proc/[0-9]*/environ 2>/dev/null | \
	   grep -q . ; then
		left="${left} ctdbd-of-${base##*/}"
	fi
done
if [ -z "$left" ] ; then
	pass "teardown leaves nothing behind"
else
	fail "teardown left${left}"
fi
if cluster teardown >/dev/null 2>&1 ; then
	pass "a second teardown succeeds"
else
	fail "a second teardown fails"
fi

echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
