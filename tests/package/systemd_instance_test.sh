#!/usr/bin/env bash
# A real instance of the unit, under systemd as PID 1: a throwaway Debian 12
# container (systemd-nspawn, the host's network shared; its root made once
# with debootstrap and kept as a tarball under the cache), the package
# installed inside, and ferrowyn-client@demo run with its whole sandbox
# against the dev server and the demo application on the host:
#   start returns on READY=1; a request goes through; the sandbox is in force
#   (read-only system, private /tmp, no home, no key in the environment or
#   on the command line); stop ends in order; a server down at start leaves
#   the unit activating until the server is back; with the syscall filter
#   logging instead of denying, the client makes no call outside it.
#
#   systemd_instance_test.sh DEB BUILD_DIR
#
# Needs root, systemd-nspawn and debootstrap (scripts/install-deps), and
# deb.debian.org once for the root. The host's own system is not touched.
set -uo pipefail
DEB=$(realpath "$1")
BUILD=$(realpath "$2")
if [ "$(id -u)" -ne 0 ] || ! command -v systemd-nspawn >/dev/null || ! command -v debootstrap >/dev/null; then
  echo "systemd instance: skipped (needs root, systemd-nspawn and debootstrap)"
  exit 0
fi
cache=${FERROWYN_CACHE:-/var/cache/ferrowyn}/nspawn
includes=systemd,systemd-sysv,dbus,libssl3,libre2-9,libpugixml1v5,zlib1g,libstdc++6,curl,ca-certificates
tarball=$cache/bookworm-$(echo "$includes" | sha256sum | cut -c1-12).tar
work=$(mktemp -d /var/tmp/ferrowyn-nspawn-XXXXXX)
root=$work/root
machine=ferrowyn-ct-$$
unit=ferrowyn-client@demo.service
pass=0 fail=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then pass=$((pass + 1)); echo "  ok   $1"; else fail=$((fail + 1)); echo "  FAIL $1"; fi
}

nspawn_pid= leader= dev_pid= app_pid=
cleanup() {
  [ -n "$dev_pid" ] && kill "$dev_pid" 2>/dev/null
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGRTMIN+3 asks the container's systemd to power off.
    [ -n "$leader" ] && kill -s RTMIN+3 "$leader" 2>/dev/null
    for _ in $(seq 1 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$nspawn_pid" 2>/dev/null && kill -KILL "$nspawn_pid"
    wait "$nspawn_pid" 2>/dev/null
  fi
  # What nspawn leaves on a host without systemd: its runtime folder and the
  # empty payload and supervisor cgroups.
  for h in systemd unified; do
    for g in payload supervisor; do
      [ -d "/sys/fs/cgroup/$h/$g" ] && find "/sys/fs/cgroup/$h/$g" -depth -type d -exec rmdir {} \; 2>/dev/null
    done
  done
  rm -rf /run/systemd/nspawn
  if [ "$fail" -ne 0 ]; then echo "systemd instance: logs kept in $work/logs"; rm -rf "$root"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/logs" "$root"
logs=$work/logs

# ---- the container's root, made once
if [ ! -f "$tarball" ]; then
  mkdir -p "$cache"
  echo "systemd instance: making the container's root (debootstrap bookworm, once)"
  tmp=$(mktemp -d /var/tmp/ferrowyn-debootstrap-XXXXXX)
  chmod 0755 "$tmp"
  if ! timeout 900 debootstrap --variant=minbase --include="$includes" bookworm "$tmp" \
      http://deb.debian.org/debian >"$logs/debootstrap.log" 2>&1; then
    tail "$logs/debootstrap.log"; rm -rf "$tmp"; fail=1; exit 1
  fi
  tar -C "$tmp" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$tmp"
fi
tar -C "$root" -xf "$tarball"
chmod 0755 "$root"  # its "/": every user of the container goes through it
echo "$machine" >"$root/etc/hostname"
# debootstrap writes no /etc/hosts; without it "localhost" does not resolve.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
cp "$DEB" "$root/root/"

# ---- boot (no systemd on the host to register with: --register=no --keep-unit)
systemd-nspawn --boot --register=no --keep-unit --console=read-only -D "$root" -M "$machine" \
  >"$logs/console.log" 2>&1 </dev/null &
nspawn_pid=$!
for _ in $(seq 1 40); do leader=$(pgrep -P "$nspawn_pid" | head -1); [ -n "$leader" ] && break; sleep 0.25; done
ct() {  # a command inside the container, with a clean environment
  timeout "${CT_TIMEOUT:-60}" nsenter -t "$leader" -a -- /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
show() { ct systemctl show -p "$1" --value "$unit"; }
until_shown() {  # until_shown PROPERTY PATTERN SECONDS
  for _ in $(seq 1 $(($3 * 4))); do show "$1" | grep -q "$2" && return 0; sleep 0.25; done
  return 1
}
booted=
if [ -n "$leader" ]; then
  for _ in $(seq 1 120); do
    case $(CT_TIMEOUT=5 ct systemctl is-system-running 2>/dev/null) in running | degraded) booted=1; break ;; esac
    sleep 0.5
  done
fi
CT_TIMEOUT=10 ct sh -c "systemctl is-system-running; systemctl list-jobs; journalctl -b -u dbus -u systemd-logind --no-pager" >"$logs/is-running.txt" 2>&1
check "the container boots with systemd as PID 1" test -n "$booted"
[ -n "$booted" ] || { cat "$logs/console.log"; exit 1; }

# ---- install
ct sh -c 'apt-get install -y /root/ferrowyn-client_*.deb' >"$logs/apt.log" 2>&1
check "apt-get install of the package" grep -q '^Setting up ferrowyn-client' "$logs/apt.log"
ct systemd-analyze verify "$unit" >"$logs/verify.txt" 2>&1
check "systemd-analyze verify, inside" test ! -s "$logs/verify.txt"

# ---- the host side: the dev server and the demo application
key=nspawn-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
start_dev() {  # start_dev [CONTROL-PORT VISITOR-PORT CODE]
  local args=(--port 0 --http-port 0)
  [ $# -eq 3 ] && args=(--port "$1" --http-port "$2" --code "$3")
  : >"$logs/devserver.out"
  "$BUILD/ferrowyn-devserver" --key "$key" "${args[@]}" >"$logs/devserver.out" 2>&1 &
  dev_pid=$!
  for _ in $(seq 1 40); do grep -q '^visitors' "$logs/devserver.out" && break; sleep 0.25; done
}
stop_dev() { kill "$dev_pid"; wait "$dev_pid" 2>/dev/null; dev_pid=; }
start_dev
cport=$(sed -n 's#^control ws://127.0.0.1:\([0-9]*\)/ws#\1#p' "$logs/devserver.out")
visit=$(sed -n 's#^visitors \(http://127.0.0.1:[0-9]*/[^/]*/\)#\1#p' "$logs/devserver.out")
hport=$(echo "$visit" | sed 's#http://127.0.0.1:\([0-9]*\)/.*#\1#')
code=$(echo "$visit" | cut -d/ -f4)
"$BUILD/ferrowyn-demo-app" --port 0 >"$logs/demo.out" 2>&1 &
app_pid=$!
for _ in $(seq 1 40); do grep -q listening "$logs/demo.out" && break; sleep 0.25; done
aport=$(sed -n 's#listening http://127.0.0.1:\([0-9]*\)/#\1#p' "$logs/demo.out")
ct sh -c "printf 'FERROWYN_OPTIONS=--server 127.0.0.1:$cport --port $aport --no-p2p\n' >/etc/ferrowyn-client/demo.env &&
  (umask 077 && printf '%s\n' '$key' >/etc/ferrowyn-client/demo.key)"
hello() { curl -s -m5 "${visit}api/hello" | grep -q 'hello from the demo app'; }

# ---- start, the sandbox, a request, stop
CT_TIMEOUT=60 ct systemctl start "$unit"
check "systemctl start returns once the client is ready" test "$(show ActiveState)" = active
check "its status: 已就绪 and the tunnel's address" test "$(show StatusText)" = "已就绪 $visit"
check "a request through the tunnel" hello
# The client's process as the host sees it (MainPID is the container's number).
pid=$(pgrep -x ferrowyn-client -P "$leader")
check "the client runs (a child of the container's systemd)" test -n "$pid"
check "no capabilities, no new privileges, a syscall filter" \
  grep -qzP 'CapEff:\s+0+\n(.|\n)*NoNewPrivs:\s+1\n(.|\n)*Seccomp:\s+2' "/proc/$pid/status"
check "the system read-only for it" nsenter -t "$pid" -m -- sh -c '! touch /etc/.probe 2>/dev/null && ! touch /usr/.probe 2>/dev/null'
ct touch /tmp/probe /root/probe
check "a /tmp of its own, and no home" sh -c "! nsenter -t $pid -m -- test -e /tmp/probe && ! nsenter -t $pid -m -- test -e /root/probe"
check "the key in neither its environment nor its command line" sh -c "! grep -q '$key' /proc/$pid/environ /proc/$pid/cmdline"
CT_TIMEOUT=40 ct systemctl stop "$unit"
# The client's own lines (not systemd's about it), once journald has them.
closing() {
  ct journalctl _SYSTEMD_UNIT="$unit" -o cat --no-pager >"$logs/journal.txt"
  [ "$(tail -2 "$logs/journal.txt" | tr '\n' '|')" = '  收到信号，正在关闭...|  已关闭|' ]
}
closed_in_order() { for _ in $(seq 1 20); do closing && return 0; sleep 0.25; done; return 1; }
check "stopped in order: the closing lines last" closed_in_order
check "its process gone" sh -c "! kill -0 $pid 2>/dev/null"

# ---- a server down at start: the unit waits, then becomes ready by itself
stop_dev
ct systemctl start --no-block "$unit"
check "activating while the server is down, its status says why" until_shown StatusText '^未连接 ' 20
check "still activating, not failed" test "$(show ActiveState)" = activating
start_dev "$cport" "$hport" "$code"
check "active by itself once the server is back" until_shown ActiveState '^active$' 40
check "a request after the late start" hello
CT_TIMEOUT=40 ct systemctl stop "$unit"

# ---- the syscall filter: log instead of deny, and nothing is logged
dropin=/run/systemd/system/$unit.d
ct sh -c "mkdir -p $dropin && printf '[Service]\nSystemCallFilter=\nSystemCallLog=~@system-service\nSystemCallLog=@privileged @resources\n' >$dropin/50-log.conf && systemctl daemon-reload"
mark=$(dmesg | wc -l)
CT_TIMEOUT=60 ct systemctl start "$unit"
hello
stop_dev
until_shown StatusText '^未连接 ' 20
start_dev "$cport" "$hport" "$code"
until_shown StatusText '已重连' 40
hello
CT_TIMEOUT=40 ct systemctl stop "$unit"
dmesg | tail -n +$((mark + 1)) | grep 'type=1326' | grep ferrowyn-client >"$logs/seccomp.txt"
check "no syscall outside the filter (start, requests, a reconnection, stop)" test ! -s "$logs/seccomp.txt"

echo "systemd instance: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
