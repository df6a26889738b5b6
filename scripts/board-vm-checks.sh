#!/bin/bash
# The service checks that scripts/board-vm.sh test runs inside the board's VM, as root at
# boot, from the disk that also holds the .deb (mounted on /board-vm; results in out/). Each
# step's time goes to the console; each check prints "ok NAME" or "FAIL NAME: why", and any
# failure makes the exit status 1. The simulator and the test pool run on the VM itself.
set -u
here=/board-vm
out=$here/out
sim=/run/basalt-sim
pool_status=/run/basalt-pool.json
dropin=/etc/systemd/system/basalt.service.d
start=$SECONDS
failed=0
console=/dev/ttyAMA0
[ -w "$console" ] || console=/dev/null

step() { printf '[vm %4ds] %s\n' $((SECONDS - start)) "$*" | tee -a "$console"; }
ok() { echo "ok $*" | tee -a "$console"; }
fail() {
  echo "FAIL $*" | tee -a "$console"
  failed=1
}
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else fail "$name"; fi
}
# Waits up to $1 seconds of the clock for the command after it to succeed. The limits are
# wide: the VM is emulated, and on a loaded 2-core host its daemon's start-up alone can take
# minutes.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 1
  done
}
# One command on the simulator's control socket, its answer line.
control() {
  perl -MIO::Socket::UNIX -e '
    my $s = IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1;
    print $s "$ARGV[1]\n";
    print scalar <$s>;' "$sim/control.sock" "$1"
}
powered() { control state | grep -o '"powered": *true' | wc -l; }
all_on() { [ "$(powered)" -eq 2 ]; }
all_off() { control state | grep -q '"powered"' && [ "$(powered)" -eq 0 ]; }
accepted() { sed -n 's/.*"accepted": *\([0-9]*\).*/\1/p' "$pool_status" 2>/dev/null || echo 0; }
accepted_over() { [ "$(accepted)" -gt "$1" ]; }
prop() { systemctl show -p "$1" --value basalt; }
active() { [ "$(prop ActiveState)" = active ]; }
restarts_over() { [ "$(prop NRestarts)" -gt "$1" ] && active; }
journal() { journalctl -u basalt -o cat --no-pager "$@"; }
journal_has() { journal | grep -qF "$1"; }
start_pool() {
  rm -f "$pool_status"
  setsid basalt-pool --port 3333 --status "$pool_status" --quiet >"$out/pool.log" 2>&1 &
  pool_pid=$!
  wait_for 30 test -s "$pool_status"
}
finish() {
  systemctl stop basalt 2>/dev/null
  kill "$pool_pid" "$sim_pid" "$sampler_pid" 2>/dev/null
  journalctl --no-pager -u basalt >"$out/journal.txt" 2>&1
  journalctl --no-pager -b >"$out/journal-all.txt" 2>&1
  step "done (failures: $failed)"
  exit "$failed"
}
pool_pid=
sim_pid=
sampler_pid=

step "the system: $(uname -r), $(systemctl --version | head -n1), $(nproc) cores"
deb=$(ls "$here"/basalt_*_armhf.deb | head -n1)
cp "$deb" /root/
deb=/root/${deb##*/}

step "apt install ./${deb##*/} (no network)"
t0=$SECONDS
if (cd /root && apt-get install -y "./${deb##*/}") >"$out/apt-install.log" 2>&1; then
  ok "apt install took $((SECONDS - t0))s"
else
  fail "apt install: $(tail -n 3 "$out/apt-install.log")"
  finish
fi
check "the unit is installed disabled ($(systemctl is-enabled basalt))" \
  test "$(systemctl is-enabled basalt)" = disabled
check "the unit is inactive after install" test "$(prop ActiveState)" = inactive

step "systemd-analyze verify and security"
systemd-analyze verify basalt.service >"$out/verify.txt" 2>&1
check "systemd-analyze verify is clean" test ! -s "$out/verify.txt"
systemd-analyze security --no-pager basalt.service >"$out/security.txt" 2>&1
score=$(sed -n 's/.*Overall exposure level for basalt.service: \([0-9.]*\).*/\1/p' "$out/security.txt")
check "systemd-analyze security scores ${score:-nothing} (at most 6.5)" \
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 6.5) }'

step "the simulator (2 ckb chains) and the test pool on the VM; the unit pointed at them"
mkdir -p "$sim"
setsid basalt-sim --dir "$sim" --algo ckb --chains 2 >"$out/sim.log" 2>&1 &
sim_pid=$!
check "the simulator writes DIR/environment" wait_for 30 test -S "$sim/control.sock" -a -s "$sim/environment"
start_pool || fail "the test pool did not start"
cat >/etc/basalt/basalt.conf <<'EOF'
{
  "algo": "ckb",
  "pools": [{"url": "stratum+tcp://127.0.0.1:3333", "user": "vm.worker", "pass": "x"}],
  "api-bind": "127.0.0.1:4028",
  "retry-pause": 10,
  "timeout": 60
}
EOF
mkdir -p "$dropin"
cat >"$dropin/simulator.conf" <<EOF
[Service]
EnvironmentFile=$sim/environment
Environment=BASALT_FLASH_LOG=/run/basalt-flash.log BASALT_REBOOT_CMD=true
EOF
systemctl daemon-reload
systemd-analyze verify basalt.service >"$out/verify-dropin.txt" 2>&1
check "the drop-in verifies clean" test ! -s "$out/verify-dropin.txt"

# The guest's busiest processes once a minute (their processor time so far), for a look after
# a slow run.
(while sleep 60; do
  { uptime; ps -eo pid,stat,time,comm --sort=-time | head -n 8; } >>"$out/ps.txt"
done) &
sampler_pid=$!

step "systemctl start basalt: the first share"
t0=$SECONDS
systemctl start basalt
if wait_for 900 accepted_over 0; then
  ok "first share accepted $((SECONDS - t0))s after systemctl start"
else
  fail "no share accepted within 900s"
fi
check "each log line appears once in the journal" \
  test "$(journal | grep -cF 'all runtimes have been poweroff.')" -eq 1
check "the journal shows no level prefix as text" sh -c '! journalctl -u basalt -o cat | grep -q "^<[0-7]>"'

step "systemctl kill -s KILL basalt: restarted by systemd, and mining again"
restarts=$(prop NRestarts)
before=$(accepted)
t0=$SECONDS
systemctl kill -s KILL basalt
if wait_for 300 restarts_over "$restarts"; then
  ok "restarted $((SECONDS - t0))s after the kill"
else
  fail "no restart within 300s after the kill"
fi
check "mining resumes after the restart" wait_for 900 accepted_over "$before"

step "systemctl stop basalt: every chain powered off"
check "the chains are on before the stop" all_on
t0=$SECONDS
systemctl stop basalt
check "systemctl stop took $((SECONDS - t0))s and left every chain off" all_off
check "the stop is a warning in the journal (-p warning)" \
  sh -c 'journalctl -u basalt -p warning -o cat | grep -qF "SIGTERM received, exiting"'
check "the stop ended the daemon with status 0" test "$(prop ExecMainStatus)" = 0

step "no pool at start-up: an error under -p err, then the exit for a restart once the pool is back"
kill "$pool_pid"
wait "$pool_pid" 2>/dev/null
restarts=$(prop NRestarts)
systemctl start basalt
check "'No servers were found' is logged" wait_for 480 journal_has "No servers were found"
check "journalctl -p err shows it" \
  sh -c 'journalctl -u basalt -p err -o cat | grep -qF "No servers were found"'
check "journalctl -p err leaves the info lines out" \
  sh -c '! journalctl -u basalt -p err -o cat | grep -qF "all runtimes have been poweroff."'
start_pool || fail "the test pool did not start again"
if wait_for 400 restarts_over "$restarts"; then
  ok "the daemon exited for a restart and systemd started it again"
else
  fail "no restart within 400s after the pool came back"
fi
check "mining again after that restart" wait_for 900 accepted_over 0

step "an FPGA that cannot be opened: the unit fails"
systemctl stop basalt
echo "BASALT_FPGA_DEV=/run/no-such-fpga" >/run/no-fpga.env
printf '[Service]\nEnvironmentFile=/run/no-fpga.env\n' >"$dropin/zz-no-fpga.conf"
systemctl daemon-reload
systemctl reset-failed basalt 2>/dev/null
systemctl start basalt
check "the daemon without its FPGA ends with status 1 (Result: $(sleep 5; prop Result))" \
  wait_for 60 sh -c '[ "$(systemctl show -p ExecMainStatus --value basalt)" = 1 ] &&
    [ "$(systemctl show -p Result --value basalt)" = exit-code ]'
systemctl stop basalt
rm -f "$dropin/zz-no-fpga.conf"
systemctl daemon-reload
systemctl reset-failed basalt 2>/dev/null

step "an upgrade keeps the edited configuration"
rm -rf /root/up
dpkg-deb -R "$deb" /root/up
version=$(sed -n 's/^Version: //p' /root/up/DEBIAN/control)
sed -i "s/^Version: .*/Version: $version+vm1/" /root/up/DEBIAN/control
dpkg-deb -Zxz -b /root/up /root/basalt-upgrade.deb >/dev/null
if (cd /root && apt-get install -y ./basalt-upgrade.deb) >"$out/apt-upgrade.log" 2>&1; then
  ok "upgraded to $version+vm1"
else
  fail "upgrade: $(tail -n 3 "$out/apt-upgrade.log")"
fi
check "the edited configuration survives the upgrade" grep -q 127.0.0.1:3333 /etc/basalt/basalt.conf

step "apt remove with the daemon running: the chains off, the configuration kept"
systemctl start basalt
check "the chains come on" wait_for 300 all_on
apt-get remove -y basalt >"$out/apt-remove.log" 2>&1 || fail "apt remove"
check "apt remove left every chain off" all_off
check "apt remove keeps the edited configuration" grep -q 127.0.0.1:3333 /etc/basalt/basalt.conf
apt-get purge -y basalt >"$out/apt-purge.log" 2>&1 || fail "apt purge"
check "apt remove --purge removes the configuration" test ! -e /etc/basalt/basalt.conf
(cd /root && apt-get install -y "./${deb##*/}") >"$out/apt-reinstall.log" 2>&1 || fail "reinstall"
check "a reinstall brings the example configuration back" grep -q pool.example.com /etc/basalt/basalt.conf

finish
