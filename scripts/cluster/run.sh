#!/usr/bin/env bash
# "./run cluster": the appliance on a three-node CTDB cluster on this
# machine, for a person to try. It stands the cluster up (cluster.sh, then
# appliance.sh on every node), publishes the sample permission map to every
# node with orvane-cluster, prints how to reach it and what to try, and stays
# in the foreground until Ctrl-C (or SIGTERM), which tears everything down.
#
# usage: run.sh DIR BUILD
#
# Its subnets differ from the test suite's, so both can run at once.

set -eu -o pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "${here}/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: run.sh DIR BUILD" >&2 ; exit 2 ; }
dir=$(realpath -m -- "$1")
build=$(realpath -m -- "$2")

export CLUSTER_NODE_NET="${CLUSTER_NODE_NET:-10.254.39}"
export CLUSTER_PUBLIC_NET="${CLUSTER_PUBLIC_NET:-10.254.40}"
cluster="${here}/cluster.sh"
appliance="${here}/appliance.sh"

teardown ()
{
	trap - INT TERM EXIT
	echo
	echo "run cluster: stopping the cluster"
	"$appliance" "$dir" "$build" teardown || true
}

# A cluster left by an earlier run in the same folder goes first.
"$appliance" "$dir" "$build" teardown >/dev/null 2>&1 || true
trap teardown EXIT
trap 'exit 0' INT TERM

echo "run cluster: setting up three nodes in ${dir}"
"$cluster" "$dir" setup
"$appliance" "$dir" "$build" setup
"$cluster" "$dir" start
"$appliance" "$dir" "$build" start
echo "run cluster: publishing the sample permission map to every node"
"$cluster" "$dir" exec 0 orvane-cluster publish "${repo}/examples/permissions/size.json" \
	"${repo}/examples/permissions/data.json"

p="${CLUSTER_PUBLIC_NET}"
cat <<EOF

The appliance runs on a CTDB cluster of three nodes (network namespaces
of this machine), each with its own sweeper daemon and a clustered smbd with
the module, serving the share "orvane" from ${dir}/shared/share.

Public addresses (CTDB moves them to the nodes that are healthy):
  ${p}.1  ${p}.2  ${p}.3

Users (examples/users.txt): ovadmin/Orvane-admin, ovpower1/Orvane-power1,
ovpower2/Orvane-power2, ovuser/Orvane-user. Try:

  smbclient -s /dev/null //${p}.1/orvane -U ovpower1%Orvane-power1 -c 'ls Shared/*'
  smbclient -s /dev/null //${p}.2/orvane -U ovpower2%Orvane-power2 -c 'put /etc/hostname Shared/Handbook/x.txt'
      (refused: the Handbook is read-only for power users)

The cluster and each node:
  ${cluster} ${dir} status
  ${cluster} ${dir} exec 0 ctdb status
  ${cluster} ${dir} exec 1 orvane-status
  ${cluster} ${dir} exec 2 orvane-cluster check

A new map for every node at once (ovpower2 becomes an editor of the
Handbook; the output says how far apart the nodes switched):
  ${cluster} ${dir} exec 0 orvane-cluster publish ${repo}/examples/permissions-update/size.json ${repo}/examples/permissions-update/data.json

A node that misses a publication: stop it, publish, start it again; it is
UNHEALTHY (no public address) until it has loaded the cluster's map:
  ${appliance} ${dir} ${build} stop-node 2
  ${appliance} ${dir} ${build} start-node 2

Per node, outside the share: ${dir}/node.N/root (configuration, map file,
permission log, var/lib/orvane/staging and audit), ctdbd's log
${dir}/node.N/log.ctdb, smbd's logs ${dir}/node.N/samba/log/.

Ctrl-C stops everything.
EOF

while true ; do
	sleep 3600 &
	wait $! || true
done
