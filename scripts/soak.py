#!/usr/bin/env python3
"""Soak test: basalt mines CKB on a simulated board of two chains for a given time while
faults are injected on a schedule, then reports what was lost or leaked.

    scripts/soak.py [--minutes 30] [--build build] [--work DIR] [--cycle 720]

The daemon reaches its main pool through a relay in this script, which passes the lines
on or, on the schedule, misbehaves. Faults, repeated every cycle of twelve minutes of
mining:
  +0:30   a burst of corrupted results and register replies on chain 0 for 20 s
  +1:30   the main pool killed (connections dropped); the daemon fails over to the backup
          pool; the main pool comes back 40 s later and the daemon returns to it once it
          has been alive for two minutes
  +3:00   idle clients: 200 connections each on the API (4028) and the HTTP status port
          (6060) that say nothing, held for 60 s
  +4:30   the main pool restarted as a pool that stops answering after 3 shares, for 50 s,
          then restarted as a normal pool
  +7:30   the relay swallows the main pool's answers to submitted shares for 60 s
  +9:00   the relay injects replies for 60 s: every submit answer a second time, answers
          to ids never used, malformed and overlong lines
  +10:30  a dripping pool: the relay drops the main pool's connections and answers new
          ones with one byte every 20 s and never a newline, for 60 s
  +1:40   the daemon's wall clock stepped (one hour back in even cycles, one day forward in
          odd ones), while the main pool is down: the daemon must return to it after its
          two minutes of stability, neither an hour late nor at once; shares keep growing,
          rates stay sane, and no reboot is asked for
  +7:50   a target of zero from the main pool (no hash meets it), once on each connection
          within 60 s: refused with a line, the last target kept, shares go on
and once, a quarter of the way: the daemon ended with SIGTERM, the chains watched until
their voltage controllers' watchdog powers them off, and the daemon started again; and
once, half way: one chip of chain 1 dies. At the end, with the counts read: the flash
log's path made a FIFO and a chip overheated, so that the protection powers the chains
off; it must say so, publish it and go on with its passes. Then the flash log itself, with
a writer of events (tests/soak/flash_log_writer): 50 kills at random moments during its
trims, and a full (and a read-only) file system, which must never lose the log nor break
its cap of 400 lines (the file systems need a mount namespace of the soak's own, as
`unshare -m`; without one they are skipped and said so). All the time, API clients (port 4028) and HTTP
clients (port 6060) ask for reports in a loop, with an occasional malformed request.
--cycle shortens the cycle (offsets and durations scale with it) for a quick look.

The report compares the shares the pools accepted with those the daemon counted as
accepted (less those whose answers the relay swallowed; across the restart, each run of
the daemon on its own), counts API and HTTP answers lost, and compares the daemon's
memory, threads and open descriptors after start-up with those at the end. Error-level
log lines are listed when no injected fault explains them. The report goes to standard
output and to report.txt in the work directory. Exit status 1 when anything was lost or
leaked. Needs the daemon built (scripts/test.sh or scripts/demo.sh build it) and python3.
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
import stat
import struct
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
    r"cannot connect", r"target of zero", r"flash log", r"power off", r"high temp",
]

# The wall clock's steps, from one cycle to the next (seconds added to the daemon's clock).
WALL_STEPS = [-3600, 86400]
ZERO_TARGET = (b'{"id":null,"method":"mining.set_target","params":["' + b"0" * 64 +
               b'"]}\n')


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
    """The main pool (restarted by the schedule) behind the relay, and the backup pool;
    every instance keeps its counts in its own status file, so nothing counted is lost
    across restarts. The daemon reaches the main pool at ports["main"] (the relay)."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.ports = {"main": free_port(), "backup": free_port()}
        self.upstream = {"main": free_port(), "backup": self.ports["backup"]}
        self.procs, self.status_files, self.n = {}, [], 0
        for name in ("backup", "main"):
            self.start(name)
        self.relay = Relay(self.ports["main"], self.upstream["main"])

    def start(self, name, *extra):
        self.n += 1
        status = os.path.join(self.work, f"pool-{name}-{self.n}.json")
        self.status_files.append(status)
        args = [os.path.join(self.build, "tools/pool/basalt-pool"), "--port",
                str(self.upstream[name]), "--status", status, "--job-interval", "20", "--quiet",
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
        self.relay.close()
        for p in self.procs.values():
            p.stop()


# A line longer than any the daemon should take in one piece.
OVERLONG = b'{"id":424242,"result":true,"error":null,"pad":"' + b"x" * 70000 + b'"}\n'


class Relay(threading.Thread):
    """Listens where the daemon looks for the main pool and passes lines on to it, or,
    by mode: "swallow" drops the pool's answers to submitted shares; "inject" sends every
    submit answer twice and adds answers to ids never used, malformed and overlong lines;
    "drip" drops every connection and answers new ones with one byte every 20 s, never a
    newline. Counts what it did, so that the report can tell lost shares from swallowed
    ones."""

    DRIP_EVERY = 20

    def __init__(self, port, upstream):
        super().__init__(daemon=True)
        self.upstream = upstream
        self.lock = threading.Lock()
        self.mode = "pass"
        self.conns = set()  # open sockets, both sides
        self.counts = {"connections": 0, "swallowed_accepted": 0, "swallowed_rejected": 0,
                       "duplicated": 0, "injected": 0, "drip_connections": 0, "drip_bytes": 0,
                       "zero_targets": 0}
        self.closing = False
        self.zero_target = False  # each connection's next pool line is followed by one
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", port))
        self.lsock.listen(64)
        self.start()

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] += n

    def set_mode(self, mode):
        with self.lock:
            # A drip begins, or ends, on fresh connections.
            drop = list(self.conns) if "drip" in (mode, self.mode) else []
            self.mode = mode
        for c in drop:
            self.shut(c)

    def shut(self, sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.closing = True
        self.shut(self.lsock)
        self.lsock.close()
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            self.shut(c)

    def run(self):
        while not self.closing:
            try:
                down, _ = self.lsock.accept()
            except OSError:
                return
            self.count("connections")
            with self.lock:
                mode = self.mode
                self.conns.add(down)
            target = self.drip if mode == "drip" else self.serve
            threading.Thread(target=target, args=(down,), daemon=True).start()

    def forget(self, *socks):
        with self.lock:
            for s in socks:
                self.conns.discard(s)
        for s in socks:
            self.shut(s)
            s.close()

    def drip(self, down):
        self.count("drip_connections")
        down.settimeout(self.DRIP_EVERY)
        try:
            while not self.closing:
                down.sendall(b"{")
                self.count("drip_bytes")
                try:
                    if not down.recv(65536):
                        break  # the daemon hung up
                    # What the daemon says is read and ignored; the next byte keeps time.
                    time.sleep(self.DRIP_EVERY)
                except socket.timeout:
                    pass
        except OSError:
            pass
        self.forget(down)

    def serve(self, down):
        try:
            up = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
            up.settimeout(None)
        except OSError:
            self.forget(down)  # the pool is down: as a refused connection, nearly
            return
        with self.lock:
            self.conns.add(up)
        submits = set()  # ids of submitted shares not yet answered
        threading.Thread(target=self.pool_to_daemon, args=(up, down, submits),
                         daemon=True).start()
        try:
            for line in self.lines(down):
                try:
                    msg = json.loads(line)
                    if isinstance(msg, dict) and msg.get("method") == "mining.submit":
                        with self.lock:
                            submits.add(json.dumps(msg.get("id")))
                except ValueError:
                    pass
                up.sendall(line)
        except OSError:
            pass
        self.forget(down, up)

    def pool_to_daemon(self, up, down, submits):
        last_inject = 0
        zero_sent = False
        try:
            for line in self.lines(up):
                with self.lock:
                    mode = self.mode
                answer = None
                try:
                    msg = json.loads(line)
                    if isinstance(msg, dict) and "id" in msg and "method" not in msg:
                        key = json.dumps(msg.get("id"))
                        with self.lock:
                            if key in submits:
                                submits.discard(key)
                                answer = msg
                except ValueError:
                    pass
                if self.zero_target and not zero_sent:
                    zero_sent = True
                    down.sendall(line)
                    down.sendall(ZERO_TARGET)
                    self.count("zero_targets")
                    continue
                if answer is not None and mode == "swallow":
                    self.count("swallowed_accepted" if answer.get("result") is True
                               else "swallowed_rejected")
                    continue
                down.sendall(line)
                if mode != "inject":
                    continue
                if answer is not None:
                    down.sendall(line)  # the same answer again
                    self.count("duplicated")
                if time.time() - last_inject >= 5:
                    last_inject = time.time()
                    for junk in (b'{"id":987654321,"result":true,"error":null}\n',
                                 b'{"id":"not-a-submit","result":true,"error":null}\n',
                                 b'{"id":null,"result":false,"error":[21,"Job not found",null]}\n',
                                 b'{"id":\n', b"not json at all\n", OVERLONG):
                        down.sendall(junk)
                        self.count("injected")
        except OSError:
            pass
        self.forget(down, up)

    @staticmethod
    def lines(sock):
        buf = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                yield line + b"\n"


class IdleClients:
    """Connections that say nothing, held open; counts how many the daemon closed on its
    own (an idle client time-out) and how many could not connect."""

    def __init__(self, ports, n):
        self.socks, self.failed = [], 0
        for port in ports:
            for _ in range(n):
                try:
                    self.socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
                except OSError:
                    self.failed += 1

    def close(self):
        closed_by_daemon = 0
        for s in self.socks:
            try:
                s.setblocking(False)
                if s.recv(1, socket.MSG_PEEK) == b"":
                    closed_by_daemon += 1
            except BlockingIOError:
                pass
            except OSError:
                closed_by_daemon += 1
            s.close()
        return f"{len(self.socks)} held, {closed_by_daemon} closed by the daemon, " \
               f"{self.failed} could not connect"


class Hammer(threading.Thread):
    """Asks one port for reports in a loop; counts answers and connections that got none."""

    def __init__(self, port, requests, framing):
        super().__init__(daemon=True)
        self.port, self.requests, self.framing = port, requests, framing
        self.stop_flag = False
        self.paused = False  # while the daemon restarts: nothing asked, nothing counted
        self.reset()

    def reset(self):
        """Starts counting afresh (the ports open during start-up)."""
        self.asked = self.answered = self.refused = self.unanswered = 0
        # While idle clients from the same address hold the port, counted on their own.
        self.idle_asked = self.idle_answered = 0
        self.beside_idle = False

    def counted(self, answered):
        if self.beside_idle:
            self.idle_asked += 1
            self.idle_answered += 1 if answered else 0
        else:
            self.asked += 1
            self.answered += 1 if answered else 0

    def run(self):
        while not self.stop_flag:
            if self.paused:
                time.sleep(0.2)
                continue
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
                        self.counted(bool(data) and self.framing(req, data))
            except ConnectionRefusedError:
                self.refused += 1
                time.sleep(1)
            except OSError:
                if answered:
                    self.counted(False)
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


# The schedule of one cycle: (offset s, duration s, minimum duration s when shortened, name).
CYCLE = 720
SCHEDULE = [
    (30, 20, 5, "crc"),
    (90, 40, 10, "main-down"),
    (180, 60, 15, "idle-clients"),
    (270, 50, 15, "stall"),
    (450, 60, 15, "swallow"),
    (540, 60, 15, "inject"),
    (630, 60, 25, "drip"),
    (100, 165, 60, "wall-step"),
    (470, 60, 15, "zero-target"),
]
IDLE_CLIENTS = 200  # per port


def settled(read, tries=30):
    """A reading that held still for a second (no share in flight), or the last one."""
    a = read()
    for _ in range(tries):
        time.sleep(1)
        b = read()
        if a == b:
            return b
        a = b
    return a


class Runs:
    """The daemon, run once or more (the schedule restarts it): each run's shares are
    compared on their own, from a baseline after its start-up to its end, and its memory,
    threads and descriptors from the one to the other."""

    def __init__(self, args, log, env, pools):
        self.args, self.log, self.env, self.pools = args, log, env, pools
        self.done = []  # finished runs: {"base", "end", "first", "last"}
        self.proc = None
        self.current = None

    def start(self):
        self.proc = Proc("daemon", self.args, self.log, env=self.env)
        self.started = time.time()
        self.current = {}

    def alive(self):
        return self.proc is not None and self.proc.alive()

    def reading(self):
        """(daemon accepted, daemon rejected, pools accepted, pools rejected, swallowed
        accepted, swallowed rejected)"""
        try:
            s = (api(4028, "summary").get("SUMMARY") or [{}])[0]
        except (OSError, ValueError):
            s = {}
        c = self.pools.relay.counts
        return (int(s.get("Accepted", -1)), int(s.get("Rejected", -1)), *self.pools.totals(),
                c["swallowed_accepted"], c["swallowed_rejected"])

    def wait_mining(self, what):
        """Until the pools accept a share from this run and its API answers; False when the
        daemon ends or 5 minutes pass."""
        before = self.pools.totals()[0]
        t = time.time()
        while self.pools.totals()[0] == before or self.reading()[0] < 0:
            if not self.alive():
                print(f"soak: the daemon ended during {what}; see {self.log}", flush=True)
                return False
            if time.time() - t > 300:
                print(f"soak: no share accepted within 5 minutes of {what}", flush=True)
                return False
            time.sleep(1)
        print(f"soak: mining {time.time() - t:.0f} s after {what}", flush=True)
        return True

    def baseline(self):
        # The daemon's counts start when its API starts, which may be after the first
        # share, so shares are compared from here on.
        self.current["first"] = proc_sample(self.proc.p.pid)
        self.current["base"] = settled(self.reading)
        print(f"soak: run {len(self.done) + 1} after start-up {self.current['first']}; "
              f"counts {self.current['base']}", flush=True)

    def finish(self):
        """Closes the current run's counts (the daemon still running)."""
        if self.current is None or "base" not in self.current:
            self.current = None
            return
        self.current["end"] = settled(self.reading) if self.alive() else None
        self.current["last"] = proc_sample(self.proc.p.pid) if self.alive() else None
        self.done.append(self.current)
        self.current = None


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("utf-8", "replace")


def metric(port, name):
    """One sample without labels from the daemon's /metrics, None when unreadable."""
    try:
        m = re.search(r"^" + re.escape(name) + r" (\S+)$", http_get(port, "/metrics"), re.M)
        return float(m.group(1)) if m else None
    except OSError:
        return None


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def log_since(path, at):
    with open(path, "rb") as f:
        f.seek(at)
        return f.read().decode("utf-8", "replace")


def flash_lines_whole(path, cap=400):
    """Why the flash log at path is not whole (missing, not a file, over its cap, a line
    that is no event), or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return f"unreadable: {e}"
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if len(lines) > cap:
        return f"{len(lines)} lines"
    for line in lines:
        if not (re.fullmatch(rb"old \d+", line) or
                re.fullmatch(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: event \d+", line)):
            return f"a line that is no event: {line[:60]!r}"
    return None


def flash_log_trials(build, work, findings):
    """The flash log under kills during its trim and on a full or read-only file system,
    written by tests/soak/flash_log_writer as the protection writes it."""
    writer = os.path.join(build, "tests/soak/flash_log_writer")
    if not os.path.exists(writer):
        findings.append("flash log trials: skipped, no tests/soak/flash_log_writer in the build")
        return
    d = os.path.join(work, "trim")
    os.makedirs(d, exist_ok=True)
    log = os.path.join(d, "flash.log")
    with open(log, "w") as f:
        f.writelines(f"old {i}\n" for i in range(400))
    broken, leftovers, longest = [], 0, 0
    for i in range(50):
        p = subprocess.Popen([writer, log, "100000"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0.01, 0.4))
        p.kill()
        p.wait()
        why = flash_lines_whole(log)
        if why:
            broken.append(f"kill {i + 1}: {why}")
        leftovers += os.path.exists(log + ".tmp")
        with open(log, "rb") as f:
            longest = max(longest, f.read().count(b"\n"))
    # A leftover of any size is never appended to: one more event keeps the cap.
    with open(log + ".tmp", "w") as f:
        f.writelines(f"old {i}\n" for i in range(300))
    subprocess.run([writer, log, "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    why = flash_lines_whole(log)
    if why:
        broken.append(f"after a 300-line leftover: {why}")
    findings.append(f"flash log, 50 kills during its trims: {len(broken)} broken, at most "
                    f"{longest} lines, a leftover temporary file after {leftovers} kills")
    for b in broken[:5]:
        findings.append("BAD: flash log " + b)

    # A file system of its own, filled up, then read-only.
    fs = os.path.join(work, "small-fs")
    os.makedirs(fs, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", fs],
                      stderr=subprocess.DEVNULL).returncode != 0:
        findings.append("flash log on a full file system: skipped (no mount; run the soak "
                        "under unshare -m)")
        return
    try:
        log = os.path.join(fs, "flash.log")
        with open(log, "w") as f:
            f.writelines(f"old {i}\n" for i in range(401))
        try:
            with open(os.path.join(fs, "filler"), "wb") as f:
                while True:
                    f.write(b"x" * 4096)
                    f.flush()
        except OSError:
            pass
        with open(log, "rb") as f:
            before = f.read()
        for what, path in (("full", fs), ("read-only", fs)):
            if what == "read-only":
                subprocess.run(["mount", "-o", "remount,ro", fs], check=True)
            r = subprocess.run([writer, log, "2"], capture_output=True, text=True)
            with open(log, "rb") as f:
                after = f.read()
            said = [l for l in r.stdout.splitlines() if "flash log" in l and "not written" in l]
            findings.append(f"flash log on a {what} file system: status {r.returncode}, "
                            f"log {'kept whole' if after == before else 'CHANGED'}, "
                            f"{len(said)} line(s): {said[0].split(') ', 1)[-1] if said else ''}")
            if after != before or r.returncode == 0 or len(said) != 1:
                findings.append(f"BAD: the flash log on a {what} file system")
    finally:
        subprocess.run(["umount", fs], stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--cycle", type=float, default=CYCLE,
                    help=f"seconds of one cycle of faults (default {CYCLE})")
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
    flash_log = os.path.join(work, "flash.log")
    env["BASALT_FLASH_LOG"] = flash_log
    reboots = os.path.join(work, "reboots")
    env["BASALT_REBOOT_CMD"] = f"echo reboot >> {reboots}"
    # The daemon's own wall clock, which the schedule steps (tests/soak/wallclock_shift.c).
    shim = os.path.join(a.build, "tests/soak/soak_wallclock_shift.so")
    wall_file = os.path.join(work, "wall-offset")
    wall_offset = [0]
    with open(wall_file, "wb") as f:
        f.write(struct.pack("=q", 0))
    if os.path.exists(shim):
        env["LD_PRELOAD"] = shim
        env["SOAK_WALLCLOCK_FILE"] = wall_file
    web_port = free_port()
    pools = Pools(a.build, work)
    daemon_log = os.path.join(work, "basalt.log")
    runs = Runs([os.path.join(a.build, "main/basalt"), "--algo", "ckb",
                 "-o", f"127.0.0.1:{pools.ports['main']}", "-u", "soak", "-p", "x",
                 "-o", f"127.0.0.1:{pools.ports['backup']}", "-u", "soak", "-p", "x",
                 "--web-listen", f"127.0.0.1:{web_port}"],
                daemon_log, env, pools)

    def control(line):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(sim_dir, "control.sock"))
            s.sendall(line.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.decode().strip()

    def chains_powered():
        try:
            return sum(1 for c in json.loads(control("state"))["chains"] if c["powered"])
        except (OSError, ValueError, KeyError):
            return -1

    runs.start()
    if not runs.wait_mining("start-up"):
        sys.exit(1)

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
    hammers = (api_hammer, http_hammer)
    for h in hammers:
        h.start()
    time.sleep(60)
    runs.baseline()
    for h in hammers:
        h.reset()

    total = a.minutes * 60
    scale = a.cycle / CYCLE
    t0 = time.time()
    schedule_log, findings = [], []

    def note(what):
        line = f"[{time.time() - t0:6.0f} s] {what}"
        schedule_log.append(line)
        print("soak: " + line, flush=True)

    idle = [None]
    main_down = {}  # when the main pool was killed and when it came back
    step = {}  # the wall-clock step in progress

    def main_accepted():
        acc = 0
        for f in pools.status_files:
            if "pool-main" not in f:
                continue
            try:
                with open(f) as fh:
                    acc += int(json.load(fh).get("accepted", 0))
            except (OSError, ValueError):
                pass
        return acc

    def mhs_av():
        """The average rate of the summary (its unit follows the coin: "GHS av" for CKB)."""
        try:
            s = (api(4028, "summary").get("SUMMARY") or [{}])[0]
            return float(next((v for k, v in s.items() if k.endswith("HS av")), 0))
        except (OSError, ValueError, TypeError):
            return 0.0

    def watch_step():
        """While a step is in progress: the first return to the main pool after it."""
        if step and "returned" not in step:
            if "stable for >" in log_since(daemon_log, step["log_at"]):
                step["returned"] = time.time()

    def begin(name):
        if name == "wall-step":
            if "LD_PRELOAD" not in env:
                return "wall clock not stepped: no tests/soak/soak_wallclock_shift.so"
            delta = WALL_STEPS[int((time.time() - t0) // a.cycle) % len(WALL_STEPS)]
            step.clear()
            step.update(delta=delta, at=time.time(), log_at=log_size(daemon_log),
                        accepted=pools.totals()[0], rate=mhs_av(),
                        run_started=runs.started)
            wall_offset[0] += delta
            with open(wall_file, "r+b") as f:
                f.write(struct.pack("=q", wall_offset[0]))
            return f"the daemon's wall clock stepped {delta:+d} s (now {wall_offset[0]:+d} s)"
        if name == "zero-target":
            step_zero.update(accepted=pools.totals()[0], log_at=log_size(daemon_log))
            pools.relay.zero_target = True
            return "the main pool sends a target of zero"
        if name == "crc":
            return "corrupted results and replies on chain 0: " + control("crc 0 30 both")
        if name == "main-down":
            pools.kill("main")
            main_down.clear()
            main_down["killed"] = time.time()
            return "main pool killed"
        if name == "idle-clients":
            for h in hammers:
                h.beside_idle = True
            idle[0] = IdleClients((4028, 6060), IDLE_CLIENTS)
            return f"{IDLE_CLIENTS} idle clients on each of 4028 and 6060"
        if name == "stall":
            pools.restart("main", "--stall-after", "3")
            return "main pool stalls after 3 shares"
        pools.relay.set_mode(name)
        return {"swallow": "the relay swallows submit answers",
                "inject": "the relay injects replies",
                "drip": "the main pool drips a byte every 20 s"}[name]

    step_zero = {}

    def end_wall_step():
        if not step:
            return "no wall-clock step was made"
        watch_step()
        now = time.time()
        acc = pools.totals()[0] - step["accepted"]
        rate = mhs_av()
        uptime = metric(web_port, "basalt_process_uptime_seconds")
        real_up = now - step["run_started"]
        text = (f"after the step of {step['delta']:+d} s: {acc} shares accepted, "
                f"average rate {step['rate']:.2f} -> {rate:.2f}, process uptime "
                f"{uptime if uptime is None else int(uptime)} s (started {real_up:.0f} s ago)")
        killed, back = main_down.get("killed"), main_down.get("back")
        full_cycle = a.cycle == CYCLE
        if "returned" in step and killed and back:
            text += (f"; back on the main pool {step['returned'] - killed:.0f} s after it was "
                     f"killed, {step['returned'] - back:.0f} s after it came back")
            if full_cycle and (step["returned"] - killed < 115 or step["returned"] - back > 200):
                findings.append(f"BAD: the return to the main pool after a wall-clock step of "
                                f"{step['delta']:+d} s came at the wrong time")
        else:
            text += "; never back on the main pool"
            if full_cycle:
                findings.append(f"BAD: no return to the main pool after a wall-clock step of "
                                f"{step['delta']:+d} s")
        if acc <= 0:
            findings.append(f"BAD: no share accepted after a wall-clock step of "
                            f"{step['delta']:+d} s")
        # The average over the run moves with the failovers; a clock bug moves it by the
        # size of the step (a thousandfold for a day).
        if step["rate"] > 0 and not 0.2 <= rate / step["rate"] <= 5:
            findings.append(f"BAD: the average rate went from {step['rate']:.2f} to "
                            f"{rate:.2f} after a wall-clock step")
        if uptime is None or abs(uptime - real_up) > 30:
            findings.append(f"BAD: process uptime {uptime} s after a wall-clock step, "
                            f"{real_up:.0f} s in fact")
        findings.append("wall clock: " + text)
        step.clear()
        return text

    def end_zero_target():
        pools.relay.zero_target = False
        acc = pools.totals()[0] - step_zero.get("accepted", 0)
        said = len({l for l in log_since(daemon_log, step_zero.get("log_at", 0)).splitlines()
                    if "a target of zero" in l})
        text = (f"zero target: {pools.relay.counts['zero_targets']} sent so far, {said} "
                f"refused with a line, {acc} shares accepted meanwhile")
        findings.append(text)
        if acc <= 0 or said == 0:
            findings.append("BAD: a target of zero stopped the shares or was taken in silence")
        return text

    def end(name):
        if name == "wall-step":
            return end_wall_step()
        if name == "zero-target":
            return end_zero_target()
        if name == "crc":
            return "chain 0 clean again: " + control("crc 0 0")
        if name == "main-down":
            pools.start("main")
            main_down["back"] = time.time()
            return "main pool back"
        if name == "idle-clients":
            text = idle[0].close()
            time.sleep(6)  # the requests made beside them
            for h in hammers:
                h.beside_idle = False
            findings.append("idle clients: " + text)
            return "idle clients gone: " + text
        if name == "stall":
            pools.restart("main")
            return "main pool answers again"
        pools.relay.set_mode("pass")
        return "the relay passes lines again"

    def restart():
        """SIGTERM, the chains until their watchdog powers them off, and a new run."""
        for h in hammers:
            h.paused = True
        time.sleep(6)  # the requests in flight
        runs.finish()
        note("the daemon ended with SIGTERM")
        runs.proc.p.send_signal(signal.SIGTERM)
        try:
            status = runs.proc.p.wait(30)
        except subprocess.TimeoutExpired:
            status = "none (still running after 30 s)"
        runs.proc.stop(signal.SIGKILL)
        t = time.time()
        while chains_powered() != 0 and time.time() - t < 90:
            time.sleep(1)
        off = chains_powered() == 0
        text = (f"exit status {status}; chains powered off {time.time() - t:.0f} s after "
                f"the daemon ended" if off else
                f"exit status {status}; chains still powered 90 s after the daemon ended")
        findings.append("restart: " + text)
        note(text)
        if not off:
            findings.append("BAD: chains stayed powered")
        runs.start()
        if not runs.wait_mining("the restart"):
            findings.append("BAD: the restarted daemon does not mine")
            return False
        for h in hammers:
            h.paused = False
        time.sleep(60)
        runs.baseline()
        return True

    active = {}  # name -> when it ends
    started_in = {}  # name -> the cycle it last started in
    chip_killed = restarted = False
    ended = False
    while time.time() - t0 < total:
        if not runs.alive():
            note("the daemon ended")
            ended = True
            break
        now = time.time()
        cycle, t = divmod(now - t0, a.cycle)
        for offset, duration, shortest, name in SCHEDULE:
            offset *= scale
            duration = max(duration * scale, shortest)
            if name in active:
                if now >= active[name]:
                    note(end(name))
                    del active[name]
            elif started_in.get(name) != cycle and offset <= t < offset + duration:
                started_in[name] = cycle
                note(begin(name))
                active[name] = now + duration
        if not restarted and time.time() - t0 >= total / 4:
            restarted = True
            for name in list(active):
                note(end(name))
                del active[name]
            if not restart():
                ended = True
                break
        watch_step()
        if not chip_killed and time.time() - t0 >= total / 2:
            note("chip 20 of chain 1 dead: " + control("chip 1 20 dead"))
            chip_killed = True
        time.sleep(1)

    # Quiet period: no fault, let the last shares be answered.
    for name in list(active):
        note(end(name))
    time.sleep(30)
    for h in hammers:
        h.stop_flag = True
    for h in hammers:
        h.join(10)
    runs.finish()

    # The finale: a FIFO at the flash log's path, then a chip too hot. The protection must
    # power the chains off, say that the log cannot be written, publish the power-off and
    # go on with its passes.
    if runs.alive():
        if os.path.exists(flash_log):
            os.rename(flash_log, flash_log + ".before-fifo")
        os.mkfifo(flash_log)
        at = log_size(daemon_log)
        note("a FIFO at the flash log's path, chip 6 of chain 0 at 105 C: " +
             control("temp 0 6 remote 105"))
        t = time.time()
        text = ""
        while time.time() - t < 90 and "power off, high temp" not in text:
            time.sleep(1)
            text = log_since(daemon_log, at)
        powered_off = metric(web_port, "basalt_powered_off")
        time.sleep(10)
        text = log_since(daemon_log, at)
        led = lambda: json.loads(control("state")).get("leds", {}).get("red_toggles", 0)
        red = led()
        time.sleep(5)
        passes_go_on = led() > red
        # Each console line is in the log twice (stdout and its copy on stderr).
        said = len({l for l in text.splitlines() if "not written: not a regular file" in l})
        fifo_kept = stat.S_ISFIFO(os.stat(flash_log).st_mode)
        findings.append(f"FIFO at the flash log: power-off logged "
                        f"{'yes' if 'power off, high temp' in text else 'NO'}, "
                        f"basalt_powered_off {powered_off}, {said} line(s) on the log, "
                        f"protection passes go on: {'yes' if passes_go_on else 'NO'}, "
                        f"chains powered {chains_powered()}, FIFO left alone: {fifo_kept}")
        if (powered_off != 1 or said != 1 or not passes_go_on or chains_powered() != 0 or
                not fifo_kept):
            findings.append("BAD: a FIFO at the flash log hid or held the power-off")
    if os.path.exists(reboots):
        findings.append("BAD: the daemon asked for a reboot")
    flash_log_trials(a.build, work, findings)

    errors = []
    with open(daemon_log, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace")
            if "\x1b[31m" not in line:
                continue
            text = re.sub(r"\x1b\[[0-9;]*m", "", line).strip()
            if not any(re.search(p, text) for p in EXPECTED_ERRORS):
                errors.append(text)

    if runs.proc:
        runs.proc.stop(signal.SIGINT)
    pools.stop()
    sim.stop()

    out = []
    bad = []

    def say(text):
        out.append(text)
        print(text)

    say("\n== soak report")
    say(f"mining time:            {a.minutes:.0f} min, cycle {a.cycle:.0f} s "
        f"({len(schedule_log)} schedule steps)")
    for i, r in enumerate(runs.done, 1):
        b, e = r["base"], r["end"]
        if e is None:
            say(f"run {i}:                  the daemon ended before its counts were read")
            bad.append(f"run {i} ended")
            continue
        d_acc, d_rej = e[0] - b[0], e[1] - b[1]
        p_acc, p_rej = e[2] - b[2], e[3] - b[3]
        s_acc, s_rej = e[4] - b[4], e[5] - b[5]
        say(f"run {i} shares accepted:  pools {p_acc}, daemon {d_acc}, answers swallowed {s_acc}")
        say(f"run {i} shares rejected:  pools {p_rej}, daemon {d_rej}, answers swallowed {s_rej}")
        if d_acc != p_acc - s_acc or d_rej != p_rej - s_rej:
            bad.append(f"run {i}: the daemon's share counts differ from the pools'")
        first, last = r["first"], r["last"]
        if last:
            say(f"run {i} memory (RSS):     {first['rss_kb']} kB after start-up, "
                f"{last['rss_kb']} kB at the end")
            say(f"run {i} threads:          {first['threads']} -> {last['threads']}")
            say(f"run {i} open descriptors: {first['fds']} -> {last['fds']}")
            if last["threads"] > first["threads"]:
                bad.append(f"run {i}: threads grew")
            if last["fds"] > first["fds"] + 2:
                bad.append(f"run {i}: descriptors grew")
            if last["rss_kb"] > first["rss_kb"] * 1.2 + 4096:
                bad.append(f"run {i}: memory grew")
    say(f"relay:                  {json.dumps(pools.relay.counts)}")
    for f in findings:
        say(f"{'':24}{f}" if not f.startswith("BAD: ") else f"{'':24}{f[5:]}")
        if f.startswith("BAD: "):
            bad.append(f[5:])
    say(f"API answers:            {api_hammer.answered} of {api_hammer.asked} "
        f"({api_hammer.refused} refused)")
    say(f"HTTP answers:           {http_hammer.answered} of {http_hammer.asked} "
        f"({http_hammer.refused} refused; {http_hammer.unanswered} requests refused "
        f"without a response, as they should be)")
    say(f"beside idle clients:    API {api_hammer.idle_answered} of {api_hammer.idle_asked}, "
        f"HTTP {http_hammer.idle_answered} of {http_hammer.idle_asked} answered (the idle "
        f"clients come from the same address, which the daemon may cap)")
    say(f"unexpected error lines: {len(errors)}")
    for e in errors[:20]:
        say("   " + e)
    say(f"schedule:")
    for line in schedule_log:
        say("   " + line)
    say(f"logs:                   {work}")
    if ended:
        bad.append("the daemon ended")
    if (api_hammer.answered < api_hammer.asked or http_hammer.answered < http_hammer.asked or
            api_hammer.refused or http_hammer.refused):
        bad.append("answers lost")
    if errors:
        bad.append("unexpected errors")
    say("verdict:                " + ("clean" if not bad else "; ".join(bad)))
    with open(os.path.join(work, "report.txt"), "w") as f:
        f.write("\n".join(out) + "\n")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
