#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each for SECONDS (default 60), starting
# from its seed corpus in fuzz/corpus/<target>/, two targets at a time. Prints one line per
# target with its executions and what it found, and exits 1 when any target found a crash,
# leak, time-out or overrun (the input is kept under the work directory).
#   scripts/fuzz.sh [SECONDS] [NAME-FILTER]
# BASALT_FUZZ_BUILD names the build tree (default build-fuzz); a tree that is already
# configured with -DBASALT_FUZZ=ON is built as it is, so CI can share its sanitizer tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}
build=${BASALT_FUZZ_BUILD:-build-fuzz}
work=${BASALT_FUZZ_WORK:-$(mktemp -d /tmp/basalt-fuzz-XXXXXX)}

if ! grep -q '^BASALT_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBASALT_FUZZ=ON -DBASALT_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
mapfile -t targets < <(find "$build/fuzz" -type f -executable -name '*fuzz*' | sort | grep -- "$filter")
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target matches '$filter'" >&2; exit 1; }

run_one() {
  local t=$1 seconds=$2 work=$3
  local name; name=$(basename "$t")
  local corpus="$work/$name/corpus" out="$work/$name/log"
  mkdir -p "$corpus" "$work/$name/findings"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  local rc=0
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/$name/findings/" "$corpus" >"$out" 2>&1 || rc=$?
  local execs; execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out" | grep -o '[0-9]*$' || echo 0)
  local found; found=$(ls "$work/$name/findings" | wc -l)
  local cov; cov=$(grep -o 'cov: [0-9]*' "$out" | tail -n1 || true)
  if [ "$rc" -eq 0 ] && [ "$found" -eq 0 ]; then
    printf '%-24s %10s execs  %-10s no findings\n' "$name" "$execs" "$cov"
  else
    printf '%-24s %10s execs  %-10s FOUND %s (exit %s): %s\n' "$name" "$execs" "$cov" "$found" "$rc" \
      "$work/$name/findings"
    tail -n 30 "$out" | sed 's/^/    /'
    return 1
  fi
}
export -f run_one

echo "fuzzing ${#targets[@]} targets for ${seconds}s each (work: $work)"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$work" || status=1
exit $status
