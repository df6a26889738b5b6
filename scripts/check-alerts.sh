#!/usr/bin/env bash
# Checks the Prometheus alert rules in contrib/prometheus: their syntax (promtool check rules),
# the example scrape configuration (promtool check config), that every basalt_ family they
# name is one the daemon's /metrics writes (api/metrics.cpp), and their unit tests on
# synthetic series (promtool test rules). promtool comes with Debian's prometheus package.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v promtool >/dev/null; then
  echo "promtool not found: scripts/install-deps.sh alerts (Debian's prometheus package)" >&2
  exit 1
fi
missing=0
for name in $(grep -o 'basalt_[a-z_]*' contrib/prometheus/basalt-alerts.yml | sort -u); do
  if ! grep -q "\"$name\"" api/metrics.cpp; then
    echo "basalt-alerts.yml names $name, which api/metrics.cpp does not write" >&2
    missing=1
  fi
done
[ "$missing" = 0 ]
cd contrib/prometheus
promtool check rules basalt-alerts.yml
promtool check config prometheus.yml
promtool test rules basalt-alerts.test.yml
