#!/usr/bin/env bash
# Checks what an operator installs: builds the amd64 package and self-contained archive with
# package.sh, installs the package, runs the installed daemon's usage paths, verifies the
# service unit, runs lintian on the package, then purges the package again. The machine is
# left as it was found, also when a check fails. Missing tools are installed with apt-get.
#
# usage: scripts/package-check.sh [deb]   (deb: the package only, without the archive)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package check: $*" >&2
  exit 1
}

# A basalt already on this machine (installed, or its configuration left behind) is someone
# else's: this check would overwrite and purge it.
status=$(dpkg-query -W -f='${Status}' basalt 2>/dev/null || true)
case $status in "" | *not-installed) ;; *) fail "basalt is on this machine ($status); not touching it" ;; esac

sudo=
[ "$(id -u)" -ne 0 ] && sudo=sudo
missing=()
for p in lintian systemd dpkg-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = deb ]; then
  bash scripts/package.sh amd64 deb
else
  bash scripts/package.sh amd64
fi
version=$(cat build-pkg-amd64/version.txt)
deb=dist/basalt_${version}_amd64.deb

work=$(mktemp -d)
installed=
cleanup() {
  if [ -n "$installed" ]; then
    $sudo dpkg -P basalt >/dev/null || echo "package check: could not purge basalt" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

installed=1
$sudo dpkg -i "$deb" >/dev/null

# The daemon refuses to start while another process named basalt runs (a test, a demo):
# then the installed program is run under another name.
daemon=/usr/bin/basalt
if pidof basalt >/dev/null; then
  cp "$daemon" "$work/basalt-package-check"
  daemon=$work/basalt-package-check
fi
set +e
"$daemon" --help >"$work/out" 2>"$work/err"
help_status=$?
"$daemon" --no-such-option >"$work/bad-out" 2>"$work/bad-err"
bad_status=$?
set -e
[ "$help_status" -eq 0 ] || fail "basalt --help exited with $help_status: $(cat "$work/err")"
head -1 "$work/out" | grep -qx 'Usage: BASALT \[OPTIONS\]' || fail "basalt --help printed no usage text"
grep -q -- '--config=FILE' "$work/out" || fail "the usage text lacks --config"
[ "$bad_status" -eq 1 ] || fail "an unknown option exited with $bad_status, not 1"
grep -qF "Try \`BASALT --help' for more information." "$work/bad-err" ||
  fail "an unknown option did not point at --help"
echo "installed daemon: --help exits 0 with the usage text, an unknown option 1"

# systemd-analyze verify reads the unit offline, so it works in a container without a
# running systemd; it also checks that ExecStart's program exists, which is why the package
# is installed first. A bad value or an unknown key is only a warning with status 0: any
# line about the unit fails the check.
unit=/lib/systemd/system/basalt.service
set +e
systemd-analyze verify --man=no "$unit" >"$work/verify" 2>&1
verify_status=$?
set -e
if [ "$verify_status" -ne 0 ] || grep -q 'basalt' "$work/verify"; then
  cat "$work/verify" >&2
  fail "systemd-analyze verify $unit"
fi
echo "unit: systemd-analyze verify found nothing"

set +e
lintian --fail-on error "$deb" >"$work/lintian" 2>&1
lintian_status=$?
set -e
grep -v '^running with root privileges' "$work/lintian" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors for $deb (status $lintian_status)"
echo "lintian: no errors"

installed=
$sudo dpkg -P basalt >/dev/null
for left in /usr/bin/basalt /etc/basalt "$unit" /etc/systemd/system/multi-user.target.wants/basalt.service; do
  if [ -e "$left" ] || [ -L "$left" ]; then fail "$left is left after the purge"; fi
done
echo "purge: nothing of basalt left"
