#!/usr/bin/env bash
# Builds basalt, then mines CKB on a simulated board of two chains against the local test
# pool for a while, and shows the pool's verdict on every share.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

seconds=${DEMO_SECONDS:-120}
port=${DEMO_POOL_PORT:-13333}
work=$(mktemp -d /tmp/basalt-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== simulated board: $work/sim"
build/sim/basalt-sim --dir "$work/sim" --algo ckb --chains 2 >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -f "$work/sim/env" ] && break; sleep 0.1; done

echo "== test pool on 127.0.0.1:$port"
build/tools/pool/basalt-pool --port "$port" --status "$work/pool-status.json" >"$work/pool.log" 2>&1 &
pids+=($!)
sleep 0.5

echo "== basalt mining for ${seconds}s (start-up powers the chains and pauses on purpose)"
(
  # shellcheck disable=SC1091
  source "$work/sim/env"
  export BASALT_FLASH_LOG="$work/flash.log"
  exec build/main/basalt --algo ckb -o "127.0.0.1:$port" -u demo.worker -p x --no-color
) >"$work/basalt.log" 2>/dev/null &
daemon=$!
pids+=($daemon)
tail -n +1 -f "$work/basalt.log" --pid "$daemon" &
tailer=$!
pids+=($tailer)
sleep "$seconds"
kill "$tailer" 2>/dev/null || true

echo
echo "== the pool's verdicts"
cat "$work/pool.log"
echo "== pool status"
cat "$work/pool-status.json" 2>/dev/null || true
echo
echo "(logs kept in $work)"
