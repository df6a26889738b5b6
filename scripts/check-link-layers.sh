#!/usr/bin/env bash
# Fails when a subsystem's library needs a symbol that only a library of a layer above its
# own defines. The layers are check-layers.sh's, bottom first:
#   base -> common -> pow -> platform -> backend -> pool -> frontend -> monitor -> api -> main
# Reads the static libraries libbasalt_*.a of each layer's folder in a built tree (the first
# argument, "build" by default). A symbol no basalt library defines (the C++ library's,
# OpenSSL's, ...) is not checked.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

layers=(base common pow platform backend pool frontend monitor api main)

symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
found=0
for rank in "${!layers[@]}"; do
  for lib in "$build/${layers[$rank]}"/libbasalt_*.a; do
    [ -e "$lib" ] || continue
    found=1
    name=$(basename "$lib" .a)
    # One line per symbol: D (defined) or U (undefined), the layer's rank, the library.
    nm -g -P --defined-only "$lib" | awk -v r="$rank" -v l="$name" 'NF >= 2 { print "D", r, l, $1 }'
    nm -g -P -u "$lib" | awk -v r="$rank" -v l="$name" 'NF >= 2 { print "U", r, l, $1 }'
  done
done >"$symbols"
if [ "$found" -eq 0 ]; then
  echo "link layers: no libbasalt_*.a under $build: build the tree first" >&2
  exit 2
fi

# Each need resolved only above its own layer: "library needs symbol, defined in library".
upward=$(awk '
  $1 == "D" {
    if (!($4 in low) || $2 < low[$4]) { low[$4] = $2; where[$4] = $3 }
    next
  }
  { need[NR] = $0 }
  END {
    for (i in need) {
      split(need[i], f, " ")
      if ((f[4] in low) && low[f[4]] > f[2]) print f[3], f[4], where[f[4]]
    }
  }' "$symbols" | sort -u)

if [ -n "$upward" ]; then
  while read -r lib sym from; do
    echo "$lib: needs $(c++filt "$sym"), defined only above its layer (in $from)"
  done <<<"$upward"
  exit 1
fi
echo "link layers: every library needs only its own layer and the ones below"
