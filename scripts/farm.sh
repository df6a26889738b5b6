#!/usr/bin/env bash
# A farm in a box: N simulated boards (1 to 8), each in a network namespace of its own on a
# bridge of test addresses (198.18.0.0/24), watched by Debian's prometheus (the project's
# alert rules) and prometheus-alertmanager, which posts to contrib/alert-webhook.py (one
# JSON line per notification).
#
#   scripts/farm.sh start N       starts the farm and prints the URLs of every view
#   scripts/farm.sh fault B WHAT  injects a fault on board B (1..N), or mends it (see below)
#   scripts/farm.sh exec CMD...   runs a command in the farm's network (curl, chromium)
#   scripts/farm.sh stop          ends every process the farm started, by PID
#
# The farm's network: a hub namespace holds the bridge (198.18.0.1), the boards' test pools
# (198.18.0.1:3301.. for board 1..), Prometheus (:9090), Alertmanager (:9093) and the
# webhook (:9095). Board B has 198.18.0.(10+B), its own PID namespace (the daemon allows
# one instance per machine), its simulator (2 CKB chains, 4 fans) and its daemon, whose web
# view is 198.18.0.(10+B):9100. A small supervisor restarts the daemon after every exit, as
# the systemd unit does (FARM_RESTART_SEC, default 30 as in the unit).
#
# Settings (environment): FARM_DIR (default /tmp/basalt-farm) holds every file and log;
# FARM_BUILD (default build) the built programs; FARM_RULES (default
# contrib/prometheus/basalt-alerts.yml) the rules Prometheus loads; FARM_EVAL (default 15s)
# Prometheus' evaluation interval; FARM_CHAINS (default 2) chains per board; FARM_SIM_ARGS
# more simulator options.
#
# Faults (WHAT), each undone by its "...-off" twin or by "mend":
#   chip-dead | chip-alive          chip 10 of the first chain and the chips behind it
#   chain-dead | chain-alive        the whole second chain
#   hot C | hot-off                 every chip sensor of the board reads C °C
#   fan-stop | fan-off              fan 1 stops (the board has 4)
#   crc P | crc-off                 P % of the first chain's results carry a bad CRC
#   pool-kill | pool-start          the board's test pool killed, or started again
#   pool-reject | pool-start        the pool started again rejecting every share
#   down | up                       the daemon killed and held down, or let up again
#   crash                           the daemon killed once (its supervisor restarts it)
#   restart                         the daemon ended (SIGTERM) and restarted
#   control CMD...                  any simulator control command (chains count from 0)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
farm=${FARM_DIR:-/tmp/basalt-farm}
build=${FARM_BUILD:-$root/build}
[[ $build = /* ]] || build=$root/$build
rules=${FARM_RULES:-$root/contrib/prometheus/basalt-alerts.yml}
restart_sec=${FARM_RESTART_SEC:-30}
chains=${FARM_CHAINS:-2}
hub_ip=198.18.0.1
max_boards=8

die() { printf 'farm: %s\n' "$*" >&2; exit 2; }
board_ip() { echo "198.18.0.$((10 + $1))"; }
pool_port() { echo $((3300 + $1)); }

# Every process the farm starts goes into $farm/pids as "PID NAME", the moment it starts.
started() { echo "$1 $2" >>"$farm/pids"; }
pid_of() { awk -v n="$1" '$2 == n { p = $1 } END { if (p) print p }' "$farm/pids" 2>/dev/null; }
in_hub() { nsenter -t "$(cat "$farm/hub.pid")" -n -- "$@"; }
# The same for a process started in the background (... &): $! is then the program's own PID.
in_hub_bg() { exec nsenter -t "$(cat "$farm/hub.pid")" -n -- "$@"; }
# True once the process has a network namespace other than ours.
own_netns() { [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }

# Waits up to $2 seconds (of the clock, however slow each try is on a loaded machine) for a
# command to succeed; on a time-out says what the last try printed.
await() {
  local what=$1 limit=$2 last
  shift 2
  local deadline=$((SECONDS + limit))
  while :; do
    last=$("$@" 2>&1) && return 0
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.2
  done
  die "$what did not happen within $limit s (last try: ${last##*$'\n'}; logs in $farm)"
}

# One simulator control command, one answer line.
control() {
  python3 - "$farm/board$1/sim/control.sock" "${*:2}" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
answer = b""
while not answer.endswith(b"\n"):
    part = s.recv(4096)
    if not part:
        break
    answer += part
print(answer.decode().strip())
EOF
}

# ---- inside a board's namespaces: the simulator and the supervised daemon -----------------
board_main() {
  local b=$1 dir=$farm/board$1 daemon=0 pause
  # The first process of its PID namespace: signals without a handler do not reach it. On
  # SIGTERM the daemon ends as under systemd; the simulator goes with the namespace.
  trap 'kill -TERM "$daemon" 2>/dev/null; wait "$daemon"; exit 0' TERM INT
  # Wait for the farm to plug the board into the bridge.
  for _ in $(seq 300); do [ -e "$dir/net-ready" ] && break; sleep 0.1; done
  # shellcheck disable=SC2086
  "$build/sim/basalt-sim" --dir "$dir/sim" --algo ckb --chains "$chains" --fans 4 --seed "$b" \
    ${FARM_SIM_ARGS:-} >>"$dir/sim.log" 2>&1 &
  for _ in $(seq 300); do [ -e "$dir/sim/env" ] && break; sleep 0.1; done
  # shellcheck disable=SC1091
  source "$dir/sim/env"
  export BASALT_FLASH_LOG=$dir/flash.log BASALT_REBOOT_CMD=true HOME=/nonexistent
  while :; do
    while [ -e "$dir/hold" ]; do sleep 0.5; done
    echo "== $(date -u +%FT%TZ) supervisor: daemon started" >>"$dir/basalt.log"
    "$build/main/basalt" --algo ckb --no-color -o "$hub_ip:$(pool_port "$b")" -u "farm.board$b" \
      -p x --web-listen 0.0.0.0:9100 >>"$dir/basalt.log" 2>&1 &
    daemon=$!
    echo "$daemon" >"$dir/daemon.pid"
    while kill -0 "$daemon" 2>/dev/null; do
      if [ -e "$dir/hold" ] || [ -e "$dir/kill" ]; then
        rm -f "$dir/kill"
        kill -KILL "$daemon" 2>/dev/null || true
      elif [ -e "$dir/term" ]; then
        rm -f "$dir/term"
        kill -TERM "$daemon" 2>/dev/null || true
      fi
      sleep 0.2
    done
    wait "$daemon" 2>/dev/null && rc=0 || rc=$?
    echo "== $(date -u +%FT%TZ) supervisor: daemon ended (status $rc)" >>"$dir/basalt.log"
    echo "$(date +%s) $rc" >>"$dir/exits"
    [ -e "$dir/restart-now" ] && rm -f "$dir/restart-now" && continue
    sleep "$restart_sec" &
    pause=$!
    wait "$pause" || true
  done
}

# ---- the hub's services ------------------------------------------------------------------
start_pool() {
  local b=$1
  in_hub_bg "$build/tools/pool/basalt-pool" --bind "$hub_ip" --port "$(pool_port "$b")" --quiet \
    --status "$farm/board$b/pool-status.json" "${@:2}" >>"$farm/board$b/pool.log" 2>&1 &
  started $! "pool$b"
}

write_configs() {
  local n=$1 b
  {
    echo "global:"
    echo "  scrape_interval: 5s"
    echo "  scrape_timeout: 4s"
    echo "  evaluation_interval: ${FARM_EVAL:-15s}"
    echo "rule_files:"
    echo "  - $rules"
    echo "alerting:"
    echo "  alertmanagers:"
    echo "    - static_configs:"
    echo "        - targets: [\"$hub_ip:9093\"]"
    echo "scrape_configs:"
    echo "  - job_name: basalt"
    echo "    static_configs:"
    echo "      - targets:"
    for b in $(seq "$n"); do echo "          - $(board_ip "$b"):9100"; done
  } >"$farm/prometheus.yml"
  cat >"$farm/alertmanager.yml" <<EOF
route:
  receiver: webhook
  group_by: [alertname, instance, chain, fan]
  group_wait: ${FARM_GROUP_WAIT:-10s}
  group_interval: ${FARM_GROUP_INTERVAL:-30s}
  repeat_interval: 4h
receivers:
  - name: webhook
    webhook_configs:
      - url: http://$hub_ip:9095/
        send_resolved: true
EOF
}

start_farm() {
  local n=$1 b pid
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le $max_boards ] ||
    die "a farm has 1 to $max_boards boards, not '$n'"
  [ -e "$farm/pids" ] && die "a farm already runs from $farm (scripts/farm.sh stop first)"
  unshare -n -p -f --mount-proc true 2>/dev/null ||
    die "cannot make network and PID namespaces here (run as root, where namespaces are allowed)"
  for tool in ip nsenter prometheus prometheus-alertmanager python3; do
    command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh farm)"
  done
  for prog in main/basalt sim/basalt-sim tools/pool/basalt-pool; do
    [ -x "$build/$prog" ] || die "$build/$prog is not built (cmake --build $build)"
  done
  mkdir -p "$farm"
  : >"$farm/pids"
  echo "$n" >"$farm/boards"
  # From here on, a start that fails stops what it started.
  trap 'echo "farm: start failed; stopping what it started" >&2; stop_farm' EXIT

  unshare -n sleep infinity &
  echo $! >"$farm/hub.pid"
  started $! hub
  in_hub ip link set lo up
  in_hub ip link add bfarm0 type bridge
  in_hub ip addr add "$hub_ip/24" dev bfarm0
  in_hub ip link set bfarm0 up

  write_configs "$n"
  : >>"$farm/notifications.jsonl"
  in_hub_bg python3 "$root/contrib/alert-webhook.py" --listen "$hub_ip:9095" \
    --out "$farm/notifications.jsonl" >>"$farm/webhook.log" 2>&1 &
  started $! webhook
  in_hub_bg prometheus-alertmanager --config.file="$farm/alertmanager.yml" \
    --storage.path="$farm/alertmanager" --web.listen-address="$hub_ip:9093" \
    --cluster.listen-address= >>"$farm/alertmanager.log" 2>&1 &
  started $! alertmanager
  in_hub_bg prometheus --config.file="$farm/prometheus.yml" --storage.tsdb.path="$farm/prometheus" \
    --web.listen-address="$hub_ip:9090" >>"$farm/prometheus.log" 2>&1 &
  started $! prometheus

  for b in $(seq "$n"); do
    rm -rf "$farm/board$b"
    mkdir -p "$farm/board$b"
    start_pool "$b"
    unshare -n -p -m -f --mount-proc --kill-child bash "$root/scripts/farm.sh" _board "$b" \
      2>>"$farm/board$b/supervisor.log" &
    pid=$!
    started "$pid" "board$b"
    # The board's end of its cable, plugged into the bridge.
    await "board $b's namespace" 60 own_netns "$pid"
    in_hub ip link add "fb$b" type veth peer name eth0 netns "$pid"
    in_hub ip link set "fb$b" master bfarm0 up
    nsenter -t "$pid" -n ip link set lo up
    nsenter -t "$pid" -n ip addr add "$(board_ip "$b")/24" dev eth0
    nsenter -t "$pid" -n ip link set eth0 up
    touch "$farm/board$b/net-ready"
  done

  await "the webhook" 120 in_hub python3 -c "import socket; socket.create_connection(('$hub_ip', 9095), 1)"
  await "Prometheus" 120 in_hub python3 -c "import urllib.request as u; u.urlopen('http://$hub_ip:9090/-/ready', timeout=1)"
  await "Alertmanager" 120 in_hub python3 -c "import urllib.request as u; u.urlopen('http://$hub_ip:9093/-/ready', timeout=1)"
  for b in $(seq "$n"); do
    await "board $b's web view" 120 in_hub python3 -c "import urllib.request as u; u.urlopen('http://$(board_ip "$b"):9100/metrics', timeout=1)"
  done
  trap - EXIT

  echo "farm of $n boards running from $farm (its network is its own: scripts/farm.sh exec CMD)"
  for b in $(seq "$n"); do
    echo "  board $b: http://$(board_ip "$b"):9100/ (the page), /metrics, /status.json;" \
      "pool $hub_ip:$(pool_port "$b"); logs $farm/board$b/"
  done
  echo "  Prometheus:   http://$hub_ip:9090/alerts"
  echo "  Alertmanager: http://$hub_ip:9093/"
  echo "  notifications, one JSON line each: $farm/notifications.jsonl"
  echo "  e.g. scripts/farm.sh exec curl -s http://$(board_ip 1):9100/status.json"
}

# Ends every process in $farm/pids by its PID (SIGTERM, then SIGKILL after 10 s); the
# namespaces go with the last process in them.
stop_farm() {
  local pid name left
  [ -e "$farm/pids" ] || { echo "farm: no farm runs from $farm"; return 0; }
  # Newest first: the boards, then the services, the hub last.
  tac "$farm/pids" | while read -r pid name; do
    # A board's unshare passes no signal on: its supervisor, the first process of the
    # board's PID namespace, gets the SIGTERM, ends the daemon and leaves.
    [[ $name = board* ]] && kill -TERM $(cat "/proc/$pid/task/$pid/children" 2>/dev/null) 2>/dev/null
    kill -TERM "$pid" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    left=0
    while read -r pid name; do kill -0 "$pid" 2>/dev/null && left=1; done <"$farm/pids"
    [ "$left" = 0 ] && break
    sleep 0.2
  done
  while read -r pid name; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "farm: $name ($pid) did not end on SIGTERM; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$farm/pids"
  sleep 0.2
  left=0
  while read -r pid name; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "farm: $name ($pid) is still running" >&2
      left=1
    fi
  done <"$farm/pids"
  [ "$left" = 0 ] || return 1
  mv "$farm/pids" "$farm/pids.stopped"
  echo "farm: stopped; logs stay in $farm"
}

fault() {
  local b=$1 what=$2 dir
  [ -e "$farm/pids" ] || die "no farm runs from $farm"
  [[ $b =~ ^[0-9]+$ ]] && [ "$b" -ge 1 ] && [ "$b" -le "$(cat "$farm/boards")" ] ||
    die "no board '$b' in this farm of $(cat "$farm/boards")"
  dir=$farm/board$b
  shift 2
  case $what in
    chip-dead) control "$b" chip 0 10 dead ;;
    chip-alive) control "$b" chip 0 10 alive ;;
    chain-dead) control "$b" chain 1 dead ;;
    chain-alive) control "$b" chain 1 alive ;;
    hot) control "$b" temp '*' '*' remote "${1:?hot needs a temperature}" ;;
    hot-off) control "$b" temp '*' '*' remote auto ;;
    fan-stop) control "$b" fan 0 stop ;;
    fan-off) control "$b" fan 0 auto ;;
    crc) control "$b" crc 0 "${1:?crc needs a percentage}" results ;;
    crc-off) control "$b" crc 0 0 results ;;
    pool-kill | pool-reject | pool-start)
      local pid
      pid=$(pid_of "pool$b")
      [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
      # The port is free once the old pool has gone.
      while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
      case $what in
        pool-reject) start_pool "$b" --reject "${1:-Low difficulty share}" ;;
        pool-start) start_pool "$b" ;;
      esac
      echo ok ;;
    down) touch "$dir/hold" && echo ok ;;
    up) rm -f "$dir/hold" && echo ok ;;
    crash) touch "$dir/kill" && echo ok ;;
    restart) touch "$dir/restart-now" "$dir/term" && echo ok ;;
    control) control "$b" "$@" ;;
    *) die "unknown fault '$what' (see the head of scripts/farm.sh)" ;;
  esac
}

case ${1:-} in
  start) start_farm "${2:-}" ;;
  stop) stop_farm ;;
  fault) [ $# -ge 3 ] || die "usage: farm.sh fault BOARD WHAT [ARG]"; fault "${@:2}" ;;
  exec) [ -e "$farm/hub.pid" ] || die "no farm runs from $farm"; shift; in_hub "$@" ;;
  _board) board_main "$2" ;;
  *) die "usage: farm.sh start N | fault BOARD WHAT [ARG] | exec CMD... | stop" ;;
esac
