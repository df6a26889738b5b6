#!/usr/bin/env python3
"""Soak test: basalt mines CKB on a simulated board of two chains for a given time while
faults are injected on a schedule, then reports what was lost or leaked.

    scripts/soak.py [--minutes 30] [--build build] [--work DIR]

Faults, repeated every six minutes of mining:
  +0:30  a burst of corrupted results and register replies on chain 0 for 20 s
  +1:30  the main pool killed (connections dropped); the daemon fails over to the backup
         pool; the main pool comes back 40 s later and the daemon returns to it once it
         has been alive for two minutes
  +4:30  the main pool restarted as a pool that stops answering after 3 shares, for 50 s,
         then restarted as a normal pool
and once, half way: one chip of chain 1 dies. All the time, API clients (port 4028) and
HTTP clients (port 6060) ask for reports in a loop, with an occasional malformed request.

The report compares the shares the pools accepted with those the daemon counted as
accepted, counts API and HTTP answers lost, and compares the daemon's memory, threads and
open descriptors after start-up with those at the end. Error-level log lines are listed
when no injected fault explains them. Exit status 1 when anything was lost or leaked.
Needs the daemon built (scripts/test.sh or scripts/demo.sh build it) and python3.
"""
import argparse
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Error lines that the injected faults cause; anything else at error level is reported.
EXPECTED_ERRORS = [
    r"crc", r"CRC", r"retry after", r"pool_no", r"Pool \d+", r"pool \d+",
    r"stratum", r"recv", r"send", r"connect", r"socket", r"lost internet",
    r"hardware error", r"hw err", r"reply", r"register", r"chip", r"timeout",
    r"Connection", r"no response", r"died", r"dead", r"JSON", r"json",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A child process with its log file."""

    def __init__(self, name, args, log, env=None):
        self.name, self.log = name, log
        self.f = open(log, "ab")
        self.p = subprocess.Popen(args, stdout=self.f, stderr=subprocess.STDOUT, env=env,
                                  cwd=ROOT)

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.alive():
            self.p.send_signal(sig)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.f.close()


class Pools:
    """The main pool (restarted by the schedule) and the backup pool; every instance keeps
    its counts in its own status file, so nothing counted is lost across restarts."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.ports = {"main": free_port(), "backup": free_port()}
        self.procs, self.status_files, self.n = {}, [], 0
        for name in ("backup", "main"):
            self.start(name)

    def start(self, name, *extra):
        self.n += 1
        status = os.path.join(self.work, f"pool-{name}-{self.n}.json")
        self.status_files.append(status)
        args = [os.path.join(self.build, "tools/pool/basalt-pool"), "--port",
                str(self.ports[name]), "--status", status, "--job-interval", "20", "--quiet",
                *extra]
        self.procs[name] = Proc(f"pool {name}", args, os.path.join(self.work, f"pool-{name}.log"))
        time.sleep(0.5)

    def kill(self, name):
        self.procs[name].stop(signal.SIGKILL)

    def restart(self, name, *extra):
        self.kill(name)
        self.start(name, *extra)

    def totals(self):
        acc = rej = 0
        for f in self.status_files:
            try:
                with open(f) as fh:
                    d = json.load(fh)
                acc += int(d.get("accepted", 0))
                rej += int(d.get("rejected", 0))
            except (OSError, ValueError):
                pass
        return acc, rej

    def stop(self):
        for p in self.procs.values():
            p.stop()


class Hammer(threading.Thread):
    """Asks one port for reports in a loop; counts answers and connections that got none."""

    def __init__(self, port, requests, framing):
        super().__init__(daemon=True)
        self.port, self.requests, self.framing = port, requests, framing
        self.stop_flag = False
        self.reset()

    def reset(self):
        """Starts counting afresh (the ports open during start-up)."""
        self.asked = self.answered = self.refused = self.unanswered = 0

    def run(self):
        while not self.stop_flag:
            req, answered = random.choice(self.requests)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(req)
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    if not answered:
                        self.unanswered += 1 if not data else 0
                    else:
                        self.asked += 1
                        if data and self.framing(req, data):
                            self.answered += 1
            except ConnectionRefusedError:
                self.refused += 1
                time.sleep(1)
            except OSError:
                if answered:
                    self.asked += 1
            time.sleep(0.05)


def api_ok(req, data):
    if req.startswith(b"{") and b"command" in req and b"\"junk" not in req:
        json.loads(data.rstrip(b"\0").decode("utf-8", "replace"))
    return True


def api(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(json.dumps({"command": command}).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.rstrip(b"\0").decode())


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"rss_kb": rss, "threads": threads, "fds": fds}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=None)
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="basalt-soak-")
    os.makedirs(work, exist_ok=True)
    print(f"soak: {a.minutes} minutes of mining, logs in {work}", flush=True)

    sim_dir = os.path.join(work, "sim")
    sim = Proc("simulator", [os.path.join(a.build, "sim/basalt-sim"), "--dir", sim_dir,
                             "--algo", "ckb", "--chains", "2"], os.path.join(work, "sim.log"))
    for _ in range(100):
        if os.path.exists(os.path.join(sim_dir, "env")):
            break
        time.sleep(0.1)
    env = dict(os.environ)
    with open(os.path.join(sim_dir, "env")) as f:
        for line in f:
            m = re.match(r"export (\w+)=(.*)", line.strip())
            if m:
                env[m.group(1)] = m.group(2).strip("'")
    env["BASALT_FLASH_LOG"] = os.path.join(work, "flash.log")
    env["BASALT_REBOOT_CMD"] = "true"
    pools = Pools(a.build, work)
    daemon_log = os.path.join(work, "basalt.log")
    daemon = Proc("daemon", [os.path.join(a.build, "main/basalt"), "--algo", "ckb",
                             "-o", f"127.0.0.1:{pools.ports['main']}", "-u", "soak", "-p", "x",
                             "-o", f"127.0.0.1:{pools.ports['backup']}", "-u", "soak", "-p", "x"],
                  daemon_log, env=env)

    def control(line):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(sim_dir, "control.sock"))
            s.sendall(line.encode() + b"\n")
            return s.recv(4096).decode().strip()

    # Mining starts once the pools have accepted a share.
    t_start = time.time()
    while pools.totals()[0] == 0:
        if not daemon.alive():
            sys.exit(f"soak: the daemon ended during start-up; see {daemon_log}")
        if time.time() - t_start > 300:
            sys.exit(f"soak: no share accepted within 5 minutes; see {work}")
        time.sleep(1)
    print(f"soak: mining after {time.time() - t_start:.0f} s", flush=True)

    # Every API request gets an answer, a malformed one an error status. The HTTP service
    # answers GET only: other methods and unknown paths are closed without a response.
    api_hammer = Hammer(4028, [(r, True) for r in (
        b"summary", b"pools", b"stats", b'{"command":"summary+pools"}', b'{"command":"stats"}',
        b'{"command":"devs"}', b'{"junk', b"\x00\xff" * 100)], api_ok)
    http_hammer = Hammer(6060, [(b"GET /rate HTTP/1.0\r\n\r\n", True),
                                (b"GET /miner_status HTTP/1.0\r\n\r\n", True),
                                (b"GET /test HTTP/1.0\r\n\r\n", True),
                                (b"GET /nothing-here HTTP/1.0\r\n\r\n", False),
                                (b"POST / HTTP/1.0\r\n\r\n", False)],
                         lambda r, d: d.startswith(b"HTTP/1."))
    api_hammer.start()
    http_hammer.start()
    time.sleep(60)
    # The baseline: the daemon's counts start when its API starts, which may be after the
    # first share, so shares are compared from here on.
    first = proc_sample(daemon.p.pid)
    base = (api(4028, "summary").get("SUMMARY") or [{}])[0]
    base_pool = pools.totals()
    api_hammer.reset()
    http_hammer.reset()
    print(f"soak: after start-up {first}; pools {base_pool}, daemon "
          f"{base.get('Accepted')}/{base.get('Rejected')}", flush=True)

    total = a.minutes * 60
    t0 = time.time()
    chip_killed = False
    schedule_log = []

    def note(what):
        line = f"[{time.time() - t0:6.0f} s] {what}"
        schedule_log.append(line)
        print("soak: " + line, flush=True)

    crc_until = main_back_at = stall_until = None
    while time.time() - t0 < total:
        if not daemon.alive():
            note("the daemon ended")
            break
        t = (time.time() - t0) % 360
        now = time.time()
        if 30 <= t < 31 and crc_until is None:
            note(control("crc 0 30 both") or "corrupted results on chain 0")
            crc_until = now + 20
        if crc_until and now >= crc_until:
            note(control("crc 0 0") or "chain 0 clean again")
            crc_until = None
        if 90 <= t < 91 and main_back_at is None:
            pools.kill("main")
            note("main pool killed")
            main_back_at = now + 40
        if main_back_at and now >= main_back_at:
            pools.start("main")
            note("main pool back")
            main_back_at = None
        if 270 <= t < 271 and stall_until is None:
            pools.restart("main", "--stall-after", "3")
            note("main pool stalls after 3 shares")
            stall_until = now + 50
        if stall_until and now >= stall_until:
            pools.restart("main")
            note("main pool answers again")
            stall_until = None
        if not chip_killed and time.time() - t0 >= total / 2:
            note(control("chip 1 20 dead") or "chip 20 of chain 1 dead")
            chip_killed = True
        time.sleep(1)

    # Quiet period: no fault, let the last shares be answered.
    if crc_until:
        control("crc 0 0")
    if main_back_at or stall_until:
        pools.restart("main")
    time.sleep(30)
    api_hammer.stop_flag = http_hammer.stop_flag = True
    api_hammer.join(10)
    http_hammer.join(10)
    last = proc_sample(daemon.p.pid) if daemon.alive() else None
    summary = api(4028, "summary") if daemon.alive() else {}
    s = (summary.get("SUMMARY") or [{}])[0]
    pool_acc, pool_rej = pools.totals()

    errors = []
    with open(daemon_log, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace")
            if "\x1b[31m" not in line:
                continue
            text = re.sub(r"\x1b\[[0-9;]*m", "", line).strip()
            if not any(re.search(p, text) for p in EXPECTED_ERRORS):
                errors.append(text)

    daemon.stop(signal.SIGINT)
    pools.stop()
    sim.stop()

    print("\n== soak report")
    print(f"mining time:            {a.minutes:.0f} min ({len(schedule_log)} faults injected)")
    d_acc = s.get("Accepted", 0) - base.get("Accepted", 0)
    d_rej = s.get("Rejected", 0) - base.get("Rejected", 0)
    p_acc, p_rej = pool_acc - base_pool[0], pool_rej - base_pool[1]
    print(f"shares accepted:        pools {p_acc}, daemon {d_acc} (after start-up)")
    print(f"shares rejected:        pools {p_rej}, daemon {d_rej} (after start-up)")
    print(f"API answers:            {api_hammer.answered} of {api_hammer.asked} "
          f"({api_hammer.refused} refused)")
    print(f"HTTP answers:           {http_hammer.answered} of {http_hammer.asked} "
          f"({http_hammer.refused} refused; {http_hammer.unanswered} requests refused "
          f"without a response, as they should be)")
    if last:
        print(f"memory (RSS):           {first['rss_kb']} kB after start-up, {last['rss_kb']} kB at the end")
        print(f"threads:                {first['threads']} -> {last['threads']}")
        print(f"open descriptors:       {first['fds']} -> {last['fds']}")
    print(f"unexpected error lines: {len(errors)}")
    for e in errors[:20]:
        print("   " + e)
    print(f"logs:                   {work}")

    bad = []
    if not last:
        bad.append("the daemon ended")
    else:
        if last["threads"] > first["threads"]:
            bad.append("threads grew")
        if last["fds"] > first["fds"] + 2:
            bad.append("descriptors grew")
        if last["rss_kb"] > first["rss_kb"] * 1.2 + 4096:
            bad.append("memory grew")
    if d_acc != p_acc or d_rej != p_rej:
        bad.append("the daemon's share counts differ from the pools'")
    if (api_hammer.answered < api_hammer.asked or http_hammer.answered < http_hammer.asked or
            api_hammer.refused or http_hammer.refused):
        bad.append("answers lost")
    if errors:
        bad.append("unexpected errors")
    print("verdict:                " + ("clean" if not bad else "; ".join(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
