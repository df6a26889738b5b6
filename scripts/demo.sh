#!/usr/bin/env bash
# Builds the three programs it runs (the daemon, the board simulator and the test pool), then
# mines CKB on a simulated board of two chains against the local test pool for DEMO_SECONDS
# (default 240: start-up, then two minutes of rate samples for the 2-minute rate) and sums up
# what happened: chains and chips found, shares accepted and rejected, and the hash rate
# against the theoretical one, the board's state, temperatures and fan speeds the daemon's
# /metrics reports.
# Stops at once, with the last lines of its log and a non-zero status, when the simulator,
# the pool or the daemon dies. DEMO_POOL_PORT (default 13333) is the test pool's port,
# DEMO_WEB_PORT (default 0: a free one) the daemon's web view's, DEMO_BUILD (default build)
# the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${DEMO_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the demo runs; the tests and benchmarks are scripts/test.sh's.
cmake --build "$build" -j"$(nproc)" --target basalt basalt-sim basalt-pool

seconds=${DEMO_SECONDS:-240}
port=${DEMO_POOL_PORT:-13333}
web_port=${DEMO_WEB_PORT:-0}
work=$(mktemp -d /tmp/basalt-demo-XXXXXX)

# The three programs: name, pid and log of each, in start order.
names=() pids=() logs=()
started() { names+=("$1"); pids+=("$2"); logs+=("$3"); }

cleanup() {
  local p alive
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The daemon powers its chains off on the way out; give everyone a few seconds.
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s\n' "$*"; }
clock() { printf '[%4d s]' "$((SECONDS - t0))"; }

# Stops the demo when one of the programs has died: which one, how, and its last lines.
check_alive() {
  local i rc how
  for i in "${!pids[@]}"; do
    kill -0 "${pids[$i]}" 2>/dev/null && continue
    rc=0
    wait "${pids[$i]}" 2>/dev/null || rc=$?
    say
    how="exit status $rc"
    [ "$rc" -gt 128 ] && how="killed by signal $((rc - 128))"
    say "!! ${names[$i]} stopped ($how) after $((SECONDS - t0)) s. Its last log lines (${logs[$i]}):"
    tail -n 20 "${logs[$i]}" | sed 's/^/   | /'
    if [ "${names[$i]}" = "the daemon" ]; then
      # Its standard error repeats the log lines; show only what it adds (a crash, say).
      if grep -v -e '^[[:space:]]*$' -e '^\[[0-9]' "$work/basalt.stderr.log" | tail -n 5 | grep -q .; then
        say "   its last other lines on standard error ($work/basalt.stderr.log):"
        grep -v -e '^[[:space:]]*$' -e '^\[[0-9]' "$work/basalt.stderr.log" | tail -n 5 | sed 's/^/   | /'
      fi
    fi
    say "!! demo stopped; every log is in $work"
    exit 1
  done
}

# Waits up to 10 s for a condition while checking that nothing died.
await() {
  local what=$1
  shift
  for _ in $(seq 100); do
    "$@" && return 0
    check_alive
    sleep 0.1
  done
  say "!! $what did not happen within 10 s; every log is in $work"
  exit 1
}

# A number from the pool's status file (0 before it exists).
status_number() {
  local n
  n=$(sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" "$work/pool-status.json" 2>/dev/null || true)
  echo "${n:-0}"
}

# "chain N: M chips" for every chain the daemon found chips on (its last count for each).
chains_found() {
  grep -o 'device_id [0-9]* detect [0-9]* chips' "$work/basalt.log" 2>/dev/null |
    awk '{ n[$2] = $4 } END { for (c in n) printf "chain %d: %d chips\n", c, n[c] }' | sort -n -k2 || true
}

# The port of the daemon's web view, from its log line (empty before it listens).
web_listening() {
  sed -n 's/.*web status listening on [^ ]* port \([0-9]*\).*/\1/p' "$work/basalt.log" 2>/dev/null |
    tail -n 1 || true
}

# A page of the web view (HTTP/1.0: the daemon closes after its reply), body only.
web_get() {
  local body
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  body=$(cat <&3)
  exec 3<&-
  printf '%s\n' "$body" | tr -d '\r' | sed '1,/^$/d'
}

# The samples of one /metrics family as "LABELS VALUE" lines; a second argument keeps only
# the samples whose labels hold that text.
family() {
  awk -v name="$1" -v want="${2:-}" '
    index($0, name "{") == 1 || index($0, name " ") == 1 {
      labels = ""
      if (substr($0, length(name) + 1, 1) == "{") {
        labels = substr($0, length(name) + 2)
        labels = substr(labels, 1, index(labels, "}") - 1)
      }
      if (want == "" || index(labels, want)) print labels, $NF
    }' "$work/metrics.txt"
}

# One label's value out of "LABELS VALUE" lines: chain="1",window="2m" 5.2 -> 1 5.2
label_value() {
  sed -n "s/.*$1=\"\([^\"]*\)\".* \([^ ]*\)\$/\1 \2/p"
}

# A rate with its SI prefix: 171730016 H -> 171.7 MH/s
si_awk='function si(v, u,   p, i) {
  split(",k,M,G,T,P,E", p, ",")
  for (i = 1; i < 7 && (v >= 1000 || v <= -1000); ++i) v /= 1000
  return sprintf("%.4g %s%s/s", v, p[i], u)
}'

# The summary's lines read from /metrics: hash rate, temperatures, fans.
metrics_summary() {
  local unit rates theory share ticket state degraded chip board fans
  unit=$(family basalt_info | sed -n 's/.*unit="\([^"]*\)".*/\1/p' | head -n 1)
  rates=$(family basalt_chain_hashes_per_second 'window="2m"' | label_value chain |
    awk -v u="${unit:-H}" "$si_awk"'{ printf "%schain %s: %s", sep, $1, si($2, u); sep = ", "; s += $2 }
      END { if (NR) printf " (board %s)", si(s, u) }')
  theory=$(family basalt_chain_theoretical_hashes_per_second | label_value chain |
    awk -v u="${unit:-H}" "$si_awk"'{ s += $2 } END { if (NR) print si(s, u) }')
  share=$( (family basalt_chain_hashes_per_second 'window="2m"' | sed 's/^/rate /'
    family basalt_chain_theoretical_hashes_per_second | sed 's/^/theory /') |
    awk '$1 == "rate" { r += $NF } $1 == "theory" { t += $NF }
      END { if (t > 0) printf "%.1f", 100 * r / t }')
  ticket=$(family basalt_simulated_test_ticket_bits | awk '{ print $NF }')
  state=$(family basalt_board_state | awk '$NF == 1' | sed -n 's/.*state="\([^"]*\)".*/\1/p')
  degraded=$(family basalt_board_degraded | awk '{ print $NF }')
  chip=$(family basalt_chain_max_chip_temperature_celsius | label_value chain |
    awk '{ printf "%schain %s: %g °C", sep, $1, $2; sep = ", " }')
  board=$(family basalt_chain_temperature_celsius 'kind="board"' | label_value chain |
    awk '{ if (!($1 in lo) || $2 < lo[$1]) lo[$1] = $2; if (!($1 in hi) || $2 > hi[$1]) hi[$1] = $2 }
      END { for (c in lo) if (lo[c] == hi[c]) printf "chain %s: %g °C\n", c, lo[c]
            else printf "chain %s: %g-%g °C\n", c, lo[c], hi[c] }' | sort -n -k2 |
    paste -sd, - | sed 's/,/, /g')
  fans=$(family basalt_fan_speed_rpm | label_value fan |
    awk '{ printf "%sfan %s: %g rpm", sep, $1, $2; sep = ", " }')
  say "hash rate:     ${rates:-none reported} (2-minute mean)"
  [ -n "$theory" ] && say "               theoretical $theory${share:+: the 2-minute rate is $share % of it}"
  [ -n "$ticket" ] && [ "$ticket" != 0 ] &&
    say "               simulated board: test ticket $ticket bits (the chips search their work for real"
  [ -n "$ticket" ] && [ "$ticket" != 0 ] &&
    say "               to $ticket zero bits at a real chip's nonce rate; each nonce counts 2^32 hashes)"
  if [ "$degraded" = 1 ]; then
    say "board state:   ${state:-unknown}, degraded (the reasons are in /status.json and on the page)"
  else
    say "board state:   ${state:-unknown}, not degraded"
  fi
  say "chip temp:     ${chip:-none reported} (hottest chip of each chain)"
  say "board temp:    ${board:-none reported} (board sensors, lowest-highest)"
  say "fans:          ${fans:-none reported}"
}

t0=$SECONDS
say "== simulated board: 2 CKB chains in $work/sim"
"$build/sim/basalt-sim" --dir "$work/sim" --algo ckb --chains 2 >"$work/sim.log" 2>&1 &
started "the board simulator" $! "$work/sim.log"
await "the simulator's start" test -f "$work/sim/env"

say "== test pool on 127.0.0.1:$port"
"$build/tools/pool/basalt-pool" --port "$port" --status "$work/pool-status.json" >"$work/pool.log" 2>&1 &
started "the test pool" $! "$work/pool.log"
await "the pool's start" grep -q listening "$work/pool.log"

say "== basalt mining for ${seconds} s; its output goes to $work/basalt.log"
(
  # shellcheck disable=SC1091
  source "$work/sim/env"
  export BASALT_FLASH_LOG="$work/flash.log"
  exec "$build/main/basalt" --algo ckb -o "127.0.0.1:$port" -u demo.worker -p x --no-color \
    --web-listen "127.0.0.1:$web_port"
) >"$work/basalt.log" 2>"$work/basalt.stderr.log" &
started "the daemon" $! "$work/basalt.log"
t0=$SECONDS
say "waiting for the daemon's start-up (~40 s: it powers the chains and pauses on purpose)..."

pool_lines=0 shares_told=0 chains_told="" connected=0 last_status=$SECONDS web=""
while [ $((SECONDS - t0)) -lt "$seconds" ]; do
  sleep 1
  check_alive
  if [ -z "$web" ] && web=$(web_listening) && [ -n "$web" ]; then
    say "$(clock) web view: http://127.0.0.1:$web/ (the page), /metrics, /status.json;"
    say "         API: echo -n summary | nc 127.0.0.1 4028 (README, \"Watching a board\")"
  fi
  if [ "$connected" = 0 ] && [ "$(status_number connections)" -gt 0 ]; then
    connected=1
    say "$(clock) the daemon is logged in to the pool"
  fi
  chains=$(chains_found)
  if [ -n "$chains" ] && [ "$chains" != "$chains_told" ]; then
    chains_told=$chains
    say "$(clock) chips found: $(echo "$chains" | paste -sd, - | sed 's/,/, /g')"
  fi
  # A line for each of the first shares the pool judged; the others (a true board finds a
  # few a second) are counted in the 30-second lines.
  total=$(wc -l <"$work/pool.log")
  if [ "$total" -gt "$pool_lines" ] && [ "$shares_told" -lt 5 ]; then
    while IFS= read -r line; do
      [ "$shares_told" -lt 5 ] && say "$(clock) pool: $line"
      shares_told=$((shares_told + 1))
    done < <(sed -n "$((pool_lines + 1)),${total}p" "$work/pool.log" |
      sed -n 's/^share \([0-9]*\) conn [0-9]* job [^ ]* nonce2 [^ ]*: /share \1: /p')
    [ "$shares_told" -ge 5 ] && say "$(clock) (further shares are counted every 30 s)"
    pool_lines=$total
  fi
  if [ $((SECONDS - last_status)) -ge 30 ]; then
    last_status=$SECONDS
    if [ "$connected" = 0 ]; then
      say "$(clock) still starting up"
    else
      say "$(clock) $(status_number accepted) accepted, $(status_number rejected) rejected so far"
    fi
  fi
done

# The daemon's own figures, while it still runs.
: >"$work/metrics.txt"
[ -n "$web" ] && { web_get "$web" /metrics >"$work/metrics.txt" 2>/dev/null || true; }
accepted=$(status_number accepted)
rejected=$(status_number rejected)
reasons=$(sed -n 's/.*"reasons":{\(.*\)}}.*/\1/p' "$work/pool-status.json" 2>/dev/null |
  sed 's/"\([^"]*\)":\([0-9]*\)/\1: \2/g; s/,/, /g' || true)
chains=$(chains_found)
say
say "== summary after $((SECONDS - t0)) s of basalt"
if [ -n "$chains" ]; then
  say "chains found:  $(echo "$chains" | wc -l) ($(echo "$chains" | paste -sd, - | sed 's/,/, /g'))"
  say "               (the log's chain ids; /metrics, the page and the API number chains from 1)"
else
  say "chains found:  none"
fi
say "shares:        $accepted accepted, $rejected rejected${reasons:+ ($reasons)}"
if [ -s "$work/metrics.txt" ]; then
  metrics_summary
else
  say "metrics:       the daemon's web view did not answer"
fi
say "full logs:     $work"
say "               basalt.log (daemon), pool.log (a line per share), sim.log, pool-status.json,"
say "               metrics.txt (the daemon's /metrics at the end)"
if [ "$accepted" -eq 0 ]; then
  say "!! the pool accepted no share (the daemon needs ~40 s before it mines: try a longer DEMO_SECONDS)"
  exit 1
fi
