#!/usr/bin/env bash
# A real S3-compatible server that checks request signatures, shared by the storage tests of one CTest run:
# a one-node Ceph cluster (one monitor, one in-memory OSD, no authentication inside the cluster) and the
# RADOS Gateway on a free loopback port, with a fixed test user.
#   rgw.sh start <folder>   starts it and writes <folder>/endpoint (http://127.0.0.1:PORT)
#   rgw.sh stop <folder>    stops the three processes by their pids and removes the folder
# Keys: TESTACCESSKEY / testsecretkey123. Tests make their own buckets.
set -euo pipefail
action=$1 dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/../gui/wait_and_ports.sh"

# Ends the three processes; `keep` leaves the folder (and its logs) in place.
stop() {
    for name in rgw osd mon; do
        [[ -f "$dir/$name.pid" ]] && kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
    done
    for name in rgw osd mon; do
        [[ -f "$dir/$name.pid" ]] || continue
        pid=$(cat "$dir/$name.pid")
        wait_for 10 bash -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
    done
    [[ "${1:-}" == keep ]] || rm -rf "$dir"
}

if [[ "$action" == stop ]]; then
    stop
    exit 0
fi

# Waits up to $1 seconds for the command after the pid file $2 to succeed while that daemon runs, and fails at
# once when it has ended (as it does when another program took its port meanwhile).
wait_while_running() {
    local limit=$1 pid
    pid=$(cat "$2")
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# Ends a failed attempt with the last lines of every log, keeping the folder for a look.
give_up() {
    echo "$1; the logs in $dir/log end with:" >&2
    for log in log/*; do echo "== $log" >&2; tail -15 "$log" >&2; done
    stop keep
}

# One attempt on fresh ports; a port that another program takes meanwhile makes it fail, and no step waits
# longer than its bound for a daemon that is gone, so that the later attempts fit in the test's time.
start_once() {
[[ -d "$dir" ]] && stop
mkdir -p "$dir"/{run,log,mon.a,osd.0,rgw}
cd "$dir"
port=$(free_port)
mon_port=$(free_port)
fsid=$(cat /proc/sys/kernel/random/uuid)
cat >ceph.conf <<CONF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon max pg per osd = 1000
# A throwaway monitor on a shared disk: its free-space alarm would only stop it
mon data avail crit = 0
mon data avail warn = 0
osd crush chooseleaf type = 0
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
ms bind ipv6 = false
[mon.a]
mon data = $dir/mon.a
[osd.0]
osd data = $dir/osd.0
osd objectstore = memstore
memstore device bytes = 1073741824
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$port
rgw data = $dir/rgw
CONF
monmaptool --create --add a "v1:127.0.0.1:$mon_port" --fsid "$fsid" monmap >/dev/null
ceph-mon -c ceph.conf --mkfs -i a --monmap monmap
ceph-mon -c ceph.conf -i a -f >log/mon.out 2>&1 &
echo $! >mon.pid
# Without a time-out the ceph tool waits five minutes for a monitor that is not there.
wait_while_running 60 mon.pid ceph -c ceph.conf --connect-timeout 10 mon stat ||
    { give_up "the monitor did not start"; return 1; }
uuid=$(cat /proc/sys/kernel/random/uuid)
ceph -c ceph.conf --connect-timeout 30 osd new "$uuid" >/dev/null || { give_up "the OSD could not be added"; return 1; }
ceph-osd -c ceph.conf -i 0 --mkfs --osd-uuid "$uuid" 2>/dev/null
ceph-osd -c ceph.conf -i 0 -f >log/osd.out 2>&1 &
echo $! >osd.pid
# Now and then (on a loaded machine) the monitor refuses the new OSD's first commands and the OSD ends at
# once; waiting for it here ends that attempt in seconds rather than after the gateway's wait.
wait_while_running 60 osd.pid bash -c "ceph -c ceph.conf --connect-timeout 10 osd stat | grep -q ' 1 up'" ||
    { give_up "the OSD did not come up"; return 1; }
radosgw -c ceph.conf -n client.rgw.a -f >log/rgw.out 2>&1 &
echo $! >rgw.pid
wait_while_running 90 rgw.pid curl -sf -m 2 "http://127.0.0.1:$port/" ||
    { give_up "the RADOS Gateway did not start"; return 1; }
radosgw-admin -c ceph.conf user create --uid=test --display-name=Test --access-key=TESTACCESSKEY \
    --secret-key=testsecretkey123 >/dev/null
echo "http://127.0.0.1:$port" >endpoint
echo "RADOS Gateway ready on 127.0.0.1:$port (pids: mon $(cat mon.pid), osd $(cat osd.pid), rgw $(cat rgw.pid))"
}

start_once || start_once || start_once
