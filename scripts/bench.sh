#!/usr/bin/env bash
# Builds the proof-of-work and back-end benchmarks in Release and prints one table: time per
# nonce check of each coin, packets per second of each chip type's scan path, works per
# second of the work path, and the share of one core that four CKB chains at full line rate
# take. Figures are medians of CPU time over the rounds.
#
#   scripts/bench.sh [--reps N] [BASE_REF]     (N rounds, 5 by default)
#
# With BASE_REF (a commit, branch or tag), that version's benchmarks are built as well, from
# an export of it in build-bench-base/, and run in the same session, alternating with this
# version round by round: the table then shows before, after and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

reps=5
base=""
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) base=$1; shift ;;
  esac
done

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
jobs=${BENCH_JOBS:-2}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  ninja -C "$2" -j"$jobs" bench_pow bench_backend >/dev/null
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "building the benchmarks (Release)..." >&2
build . build-bench
if [ -n "$base" ]; then
  git rev-parse --verify -q "$base^{commit}" >/dev/null || { echo "no such commit: $base" >&2; exit 2; }
  # Kept between runs (build-bench-base/, ignored like every build folder): with ccache a
  # second run of the same base rebuilds in seconds.
  rm -rf build-bench-base/src
  mkdir -p build-bench-base/src
  git archive "$base" | tar -x -C build-bench-base/src
  build build-bench-base/src build-bench-base/build
fi

run() {  # build dir, output prefix, round
  # The programs print set-up messages on standard output: the figures go to files.
  "$1/bench/pow/bench_pow" --benchmark_out_format=json --benchmark_out="$2-pow-$3.json" \
    >/dev/null 2>&1
  "$1/bench/backend/bench_backend" --benchmark_out_format=json \
    --benchmark_out="$2-backend-$3.json" >/dev/null 2>&1
}

# Rounds alternate between the two versions, so that a busy spell of the machine weighs on
# both alike; each figure is the median over the rounds.
echo "running ($reps rounds)..." >&2
for round in $(seq "$reps"); do
  [ -n "$base" ] && run build-bench-base/build "$work/before" "$round"
  run build-bench "$work/after" "$round"
done

python3 - "$work" "$base" <<'PY'
import glob, json, statistics, sys

work, base = sys.argv[1], sys.argv[2]

def medians(prefix):
    runs = {}
    for path in sorted(glob.glob(f"{work}/{prefix}-*.json")):
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            r = runs.setdefault(b["run_name"], {"ns": [], "items": []})
            r["ns"].append(b["cpu_time"] * scale)
            if "items_per_second" in b:
                r["items"].append(b["items_per_second"])
    return {name: {"ns": statistics.median(r["ns"]),
                   "items": statistics.median(r["items"]) if r["items"] else None}
            for name, r in runs.items()}

after = medians("after")
before = medians("before") if base else {}

# (label, benchmark, what): "time" is ns per call, "rate" is items per second.
rows = [
    ("Eaglesong, 48-byte input", "BM_EaglesongHash48", "time"),
    ("Eaglesong permutation", "BM_EaglesongPermutation/unrolled", "time"),
    ("CKB check, whole input", "BM_CkbCheck", "time"),
    ("CKB check, from the work's midstate", "BM_CkbCheck/midstate", "time"),
    ("CKB check, plain reference", "BM_CkbCheck/plain", "time"),
    ("VBK check", "BM_VbkCheck", "time"),
    ("vBlake hash", "BM_VblakeHash", "time"),
    ("GRIN29 check (42-edge proof)", "BM_Grin29Check", "time"),
    ("GRIN29 block SipHash of 42 edges", "BM_Grin29SipNodes", "time"),
    ("GRIN29 ... scalar lanes only", "BM_Grin29SipNodes/scalar", "time"),
    ("GRIN29 ... plain reference", "BM_Grin29SipNodes/plain", "time"),
    ("GRIN29 cycle hash", "BM_Grin29CycleHash", "time"),
    ("GRIN29 cycle hash, plain reference", "BM_Grin29CycleHash/plain", "time"),
    ("AE check", "BM_AeCheck", "time"),
    ("BLAKE2b-256 of 246 bytes", "BM_Blake2b246", "time"),
    ("BLAKE2b-256 of 246 bytes, hash library", "BM_Blake2b246/library", "time"),
    ("ckb scan path (packets/s)", "BM_ScanCkb", "rate"),
    ("vbk scan path (packets/s)", "BM_ScanVbk", "rate"),
    ("grin29 scan path (proofs/s, 3 packets each)", "BM_ScanGrin29", "rate"),
    ("ae scan path, golden cycle (packets/s)", "BM_ScanAeCycle", "rate"),
    ("ae scan path, noise (packets/s)", "BM_ScanAeNoise", "rate"),
    ("beam scan path (packets/s)", "BM_ScanBeam", "rate"),
    ("ckb work path, one chain (works/s)", "BM_WorkCkb", "rate"),
    ("grin29 work path, one chain (works/s)", "BM_WorkGrin29", "rate"),
]

def fmt(r, what):
    if r is None:
        return "-"
    if what == "time":
        ns = r["ns"]
        return f"{ns / 1000:.2f} us" if ns >= 10000 else f"{ns:.0f} ns"
    v = r["items"]
    return "-" if v is None else f"{v / 1000:.0f} k/s"

def ratio(b, a, what):
    if not b or not a:
        return "-"
    if what == "time":
        return f"{b['ns'] / a['ns']:.2f}x"
    if b["items"] and a["items"]:
        return f"{a['items'] / b['items']:.2f}x"
    return "-"

width = max(len(r[0]) for r in rows)
if base:
    print(f"{'figure':<{width}}  {'before':>12}  {'after':>12}  {'speed-up':>8}")
else:
    print(f"{'figure':<{width}}  {'median':>12}")
for label, name, what in rows:
    a, b = after.get(name), before.get(name)
    if a is None and b is None:
        continue
    if base:
        print(f"{label:<{width}}  {fmt(b, what):>12}  {fmt(a, what):>12}  {ratio(b, a, what):>8}")
    else:
        print(f"{label:<{width}}  {fmt(a, what):>12}")

# Four CKB chains at 3,125,000 baud: 10-byte packets of 10 bits a byte, 31,250 per second.
line_rate = 3125000 / 100
for tag, m in (("before", before), ("after", after)):
    r = m.get("BM_ScanCkb")
    if r and r["items"]:
        print(f"four ckb chains at full line rate ({tag}): "
              f"{100 * 4 * line_rate / r['items']:.1f} % of one core")
PY
