#!/usr/bin/env bash
# Fails when a subsystem includes a header of a layer above its own. The layers, bottom
# first, as README's layout table gives them:
#   base -> common -> pow -> platform -> backend -> pool -> frontend -> monitor -> api -> main
# The simulator shares only wire formats with the daemon (headers named *_wire.h) and the
# lock annotations: it may include nothing else of it. The same order for the built
# libraries' symbols: scripts/check-link-layers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(base common pow platform backend pool frontend monitor api main)

rank_of() {  # folder of a file or of an included header -> its layer's rank, or nothing
  local path=$1 i
  for i in "${!layers[@]}"; do
    case "$path" in "${layers[$i]}"/*) echo "$i"; return ;; esac
  done
}

status=0
while IFS= read -r file; do
  own=$(rank_of "$file")
  [ -n "$own" ] || continue
  while IFS= read -r header; do
    dep=$(rank_of "$header")
    [ -n "$dep" ] || continue
    if [ "$dep" -gt "$own" ]; then
      echo "$file: includes $header, a layer above its own (${layers[$own]} < ${layers[$dep]})"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.h' '*.cpp' | grep -E '^(base|common|pow|platform|backend|pool|frontend|monitor|api|main)/')

while IFS= read -r file; do
  if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(base|common|pow|platform|backend|pool|frontend|monitor|api|main)/' "$file" |
    grep -vE '"([a-z]+/[a-z_]+_wire\.h|common/thread_annotations\.h)"'; then
    echo "$file: the simulator includes daemon code"
    status=1
  fi
done < <(git ls-files 'sim/*.h' 'sim/*.cpp')

[ "$status" -eq 0 ] && echo "layers: every include points down"
exit "$status"
