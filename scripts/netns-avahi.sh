#!/usr/bin/env bash
# Runs a command against the system's real DNS-SD daemon (avahi-daemon), in
# a small network of its own: two network namespaces A and B joined by a
# veth pair, each with a private D-Bus system bus and its own avahi-daemon
# bound to its end of the pair, so that a publication in one really
# crosses an interface to the other.
#
#   scripts/netns-avahi.sh COMMAND [ARG...]
#
# COMMAND runs inside namespace B, with DBUS_SYSTEM_BUS_ADDRESS set to B's
# bus, and learns about A from the environment:
#   KORVANE_NETNS_A, KORVANE_NETNS_B   the namespace names (ip netns)
#   KORVANE_DBUS_A, KORVANE_DBUS_B     the D-Bus addresses of their buses
#   KORVANE_NETNS_ADDR_A, _ADDR_B      the IPv4 addresses of the veth ends
# (run a process in A with: ip netns exec "$KORVANE_NETNS_A" env
# DBUS_SYSTEM_BUS_ADDRESS="$KORVANE_DBUS_A" PROGRAM).
#
# Every name is unique to this run, so parallel runs never meet; daemons,
# veths, namespaces and files are removed on every exit path. Exits with
# COMMAND's status, or 77 (after saying why) when this machine cannot do
# it: not root, a tool missing, or namespaces not allowed.
set -uo pipefail

skip() {
  echo "SKIPPED: $* (the DNS-SD discovery tests need root, iproute2, dbus-daemon and avahi-daemon)" >&2
  exit 77
}

if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || skip "not running as root"
for tool in ip unshare mount dbus-daemon avahi-daemon; do
  command -v "$tool" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found"
done

id=$(printf '%x%04x' $$ $((RANDOM % 65536)))
nsA=korvA-$id
nsB=korvB-$id
vethA=kva$id
vethB=kvb$id
addrA=10.231.0.1
addrB=10.231.0.2
tmp=$(mktemp -d /tmp/korvane-netns.XXXXXX)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip link del "$vethA" 2>/dev/null
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$nsA" 2>/dev/null || skip "cannot create network namespaces"
ip netns add "$nsB" || exit 1
ip link add "$vethA" type veth peer name "$vethB" || skip "cannot create a veth pair"
ip link set "$vethA" netns "$nsA" && ip link set "$vethB" netns "$nsB" || exit 1
ip -n "$nsA" addr add "$addrA/30" dev "$vethA" && ip -n "$nsB" addr add "$addrB/30" dev "$vethB" || exit 1
for side in A B; do
  ns=ns$side veth=veth$side
  ip -n "${!ns}" link set lo up && ip -n "${!ns}" link set "${!veth}" multicast on up || exit 1
done

# Starts the bus and the daemon of one side; the daemon's /run and its
# static services and hosts are private stand-ins, so the two daemons do
# not meet in /run/avahi-daemon and publish nothing of the host's.
start_side() {
  local side=$1 ns=$2 veth=$3 dir=$tmp/$1
  mkdir -p "$dir/run/avahi-daemon" "$dir/services"
  : >"$dir/hosts"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  ip netns exec "$ns" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.1; done
  [ -S "$dir/bus" ] || { cat "$dir/bus.log" >&2; echo "netns-avahi: D-Bus of $side did not start" >&2; exit 1; }
  cat >"$dir/avahi.conf" <<EOF
[server]
host-name=korv$side$id
use-ipv4=yes
use-ipv6=no
allow-interfaces=$veth
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
disable-publishing=no
publish-addresses=yes
publish-hinfo=no
publish-workstation=no

[reflector]
enable-reflector=no
EOF
  ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" \
    unshare -m --propagation private sh -c "mount --bind '$dir/run' /run && \
      mount --bind '$dir/services' /etc/avahi/services && mount --bind '$dir/hosts' /etc/avahi/hosts && \
      exec avahi-daemon -f '$dir/avahi.conf' --no-chroot --no-drop-root --no-rlimits" >"$dir/avahi.log" 2>&1 &
  pids+=($!)
}

start_side A "$nsA" "$vethA"
start_side B "$nsB" "$vethB"
for side in A B; do
  log=$tmp/$side/avahi.log
  for _ in $(seq 200); do grep -q "Server startup complete" "$log" 2>/dev/null && break; sleep 0.1; done
  grep -q "Server startup complete" "$log" || {
    cat "$log" >&2
    echo "netns-avahi: avahi-daemon of $side did not start" >&2
    exit 1
  }
done

ip netns exec "$nsB" env \
  KORVANE_NETNS_A="$nsA" KORVANE_NETNS_B="$nsB" \
  KORVANE_DBUS_A="unix:path=$tmp/A/bus" KORVANE_DBUS_B="unix:path=$tmp/B/bus" \
  KORVANE_NETNS_ADDR_A="$addrA" KORVANE_NETNS_ADDR_B="$addrB" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/B/bus" \
  "$@"
status=$?
if [ $status -ne 0 ] && [ -n "${KORVANE_NETNS_SHOW_LOGS:-}" ]; then
  for side in A B; do echo "--- avahi-daemon $side" >&2; cat "$tmp/$side/avahi.log" >&2; done
fi
exit $status
