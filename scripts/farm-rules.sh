#!/usr/bin/env bash
# Writes the alert rules with shortened "for:" durations, for a farm that must see each alert
# in minutes: every "for:" of contrib/prometheus/basalt-alerts.yml divided by FACTOR (default
# 6; 15m becomes 2m30s, 1m becomes 10s), everything else unchanged. It checks that: the two
# files differ only in their "for:" lines, and the result passes promtool check rules.
#
#   scripts/farm-rules.sh OUT.yml [FACTOR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: farm-rules.sh OUT.yml [FACTOR]}
factor=${2:-6}
[[ $factor =~ ^[1-9][0-9]*$ ]] || { echo "farm-rules: FACTOR is a whole number, not '$factor'" >&2; exit 2; }
rules=contrib/prometheus/basalt-alerts.yml
awk -v f="$factor" '
  function seconds(d,   n, u, s) {
    s = 0
    while (match(d, /^[0-9]+[smhd]/)) {
      n = substr(d, 1, RLENGTH - 1) + 0
      u = substr(d, RLENGTH, 1)
      s += n * (u == "s" ? 1 : u == "m" ? 60 : u == "h" ? 3600 : 86400)
      d = substr(d, RLENGTH + 1)
    }
    if (d != "") { print "farm-rules: cannot read the duration in: " $0 > "/dev/stderr"; exit 2 }
    return s
  }
  /^[[:space:]]+for:[[:space:]]/ {
    indent = $0
    sub(/for:.*/, "", indent)
    s = int(seconds($2) / f)
    if (s < 1) s = 1
    print indent "for: " s "s"
    next
  }
  { print }' "$rules" >"$out"
# Only the durations changed: the files without their "for:" lines are the same.
if ! diff <(grep -v -E '^[[:space:]]+for:[[:space:]]' "$rules") \
  <(grep -v -E '^[[:space:]]+for:[[:space:]]' "$out") >/dev/null; then
  echo "farm-rules: $out differs from $rules in more than its for: durations" >&2
  exit 1
fi
[ "$(grep -c -E '^[[:space:]]+for:' "$rules")" = "$(grep -c -E '^[[:space:]]+for:' "$out")" ] || {
  echo "farm-rules: $out lost a for: line" >&2
  exit 1
}
promtool check rules "$out" >/dev/null
