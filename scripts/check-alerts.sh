#!/usr/bin/env bash
# Checks the Prometheus alert rules in contrib/prometheus: their syntax (promtool check rules),
# the example scrape configuration (promtool check config) and their unit tests on synthetic
# series (promtool test rules). promtool comes with Debian's prometheus package.
set -euo pipefail
cd "$(dirname "$0")/../contrib/prometheus"
if ! command -v promtool >/dev/null; then
  echo "promtool not found: apt-get install --no-install-recommends prometheus" >&2
  exit 1
fi
promtool check rules basalt-alerts.yml
promtool check config prometheus.yml
promtool test rules basalt-alerts.test.yml
