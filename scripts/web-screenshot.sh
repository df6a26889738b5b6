#!/usr/bin/env bash
# Takes a screenshot of the status page of a running daemon's web listener with headless
# Chromium (Debian's chromium package), so that a person can look at it.
#
#   scripts/web-screenshot.sh [URL] [OUT.png] [WIDTH,HEIGHT]
#
# URL defaults to http://127.0.0.1:8080/ (start the daemon with --web-listen 8080), OUT
# to web-status.png, the window to 1400,1600 (390,2600 shows the whole page as a phone
# draws it). The page draws itself from status.json after it loads; the browser's
# virtual time lets that finish before the picture is taken.
set -euo pipefail
url=${1:-http://127.0.0.1:8080/}
out=${2:-web-status.png}
size=${3:-1400,1600}
[[ $size =~ ^[0-9]+,[0-9]+$ ]] || { echo "web-screenshot: window size WIDTH,HEIGHT, not '$size'" >&2; exit 2; }
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "web-screenshot: chromium is not installed (apt-get install chromium)" >&2
  exit 2
fi
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
out_abs=$(realpath -m "$out")
# --no-sandbox: the sandbox cannot start as root, which is how CI and the board run.
"$browser" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$profile" --window-size="$size" --virtual-time-budget=10000 \
  --screenshot="$out_abs" "$url" >/dev/null 2>"$profile/log" || {
  cat "$profile/log" >&2
  exit 1
}
[ -s "$out_abs" ] || { echo "web-screenshot: no picture written" >&2; cat "$profile/log" >&2; exit 1; }
echo "$out_abs"
