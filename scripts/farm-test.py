#!/usr/bin/env python3
"""The farm's end-to-end alert test, run by scripts/farm-test.sh inside the farm's network
(scripts/farm.sh exec). Board 1 stays healthy for the whole run and must raise nothing;
the other boards take their faults in parallel, one after another on each board, and every
fault must raise its alert in Alertmanager's notifications (the webhook's JSON lines) with
its exact labels and annotations, and resolve once the fault is removed. Any notification
not expected fails the test.

Environment: FARM_DIR (the farm), FARM_SHOTS (a directory: a screenshot of the board's
page for each fault and of the healthy board), FARM_ROOT (the source tree).
"""

import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.request

FARM = os.environ.get("FARM_DIR", "/tmp/basalt-farm")
ROOT = os.environ["FARM_ROOT"]
SHOTS = os.environ.get("FARM_SHOTS", "")
NOTES = os.path.join(FARM, "notifications.jsonl")
HEALTHY_FOR = int(os.environ.get("FARM_HEALTHY_SECONDS", "600"))
T0 = time.monotonic()
print_lock = threading.Lock()
failures = []


def say(board, text):
    with print_lock:
        print(f"[{time.monotonic() - T0:5.0f} s] board {board}: {text}", flush=True)


def instance(board):
    return f"198.18.0.{10 + board}:9100"


def fault(board, *what):
    out = subprocess.run(["bash", f"{ROOT}/scripts/farm.sh", "fault", str(board), *map(str, what)],
                         capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout.startswith("ok"):
        raise RuntimeError(f"fault {' '.join(map(str, what))}: {out.stdout}{out.stderr}")
    say(board, "fault " + " ".join(map(str, what)))


def metrics(board):
    """The board's /metrics as {(name, labels text): value}; {} while it does not answer."""
    try:
        body = urllib.request.urlopen(f"http://{instance(board)}/metrics", timeout=3).read()
    except OSError:
        return {}
    out = {}
    for line in body.decode().splitlines():
        m = re.match(r"^([a-z_]+)(\{[^}]*\})? (\S+)$", line)
        if m:
            out[(m[1], m[2] or "")] = float(m[3])
    return out


def shot(board, name):
    if not SHOTS:
        return
    out = os.path.join(SHOTS, f"board{board}-{name}.png")
    subprocess.run(["bash", f"{ROOT}/scripts/web-screenshot.sh", f"http://{instance(board)}/",
                    out, "1400,1800"], capture_output=True)
    say(board, f"screenshot {out}")


def notifications():
    """Every alert of every notification so far, in order: (status, labels, annotations)."""
    alerts = []
    try:
        with open(NOTES, encoding="utf-8") as f:
            for line in f:
                for a in json.loads(line).get("alerts", []):
                    alerts.append((a["status"], a["labels"], a["annotations"]))
    except FileNotFoundError:
        pass
    return alerts


def await_condition(board, what, check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(2)
    raise RuntimeError(f"{what} did not happen within {timeout} s")


def labels_of(board, alertname, severity, **extra):
    return {"alertname": alertname, "job": "basalt", "instance": instance(board),
            "severity": severity, **extra}


def await_alert(board, status, labels, timeout, description=None, since=0):
    """Waits for a notification of the alert with exactly these labels, from the since-th
    alert on; checks its description against the pattern. Returns the alert's index."""
    def check():
        for i, (st, lab, ann) in enumerate(notifications()):
            if i >= since and st == status and lab == labels:
                return (i, ann)
        return None
    name = labels["alertname"]
    i, ann = await_condition(board, f"{name} {status} ({labels})", check, timeout)
    if description and not re.fullmatch(description, ann.get("description", "")):
        raise RuntimeError(f"{name}'s description is {ann.get('description')!r}, "
                           f"not like {description!r}")
    say(board, f"{name} {status}: {ann.get('description', '')[:140]}")
    return i + 1


def await_settled(board, labels, timeout):
    """Waits until the alert with these labels, if it ever fired, has resolved since."""
    def check():
        last = [st for st, lab, _ in notifications() if lab == labels][-1:]
        return last in ([], ["resolved"])
    await_condition(board, f"{labels['alertname']} resolved", check, timeout)
    say(board, f"{labels['alertname']} resolved (or never fired)")


def mining(board):
    m = metrics(board)
    return m.get(("basalt_board_state", '{state="mining"}')) == 1


def await_mining(board, timeout=180):
    await_condition(board, "mining", lambda: mining(board), timeout)
    say(board, "mining")


# ---- each board's faults, in turn ---------------------------------------------------------


def board_chips(b, expected):
    """Chip 11 of chain 1 dies (and the chips behind it), then all of chain 2."""
    await_mining(b)
    since = len(notifications())
    fault(b, "chip-dead")
    fault(b, "chain-dead")
    undo[b] = ("chip-alive", "chain-alive", "restart")
    chips1 = labels_of(b, "BasaltChipsNotGood", "warning", chain="1")
    chips2 = labels_of(b, "BasaltChipsNotGood", "warning", chain="2")
    rate = labels_of(b, "BasaltHashRateLow", "warning")
    silent = labels_of(b, "BasaltChainSilent", "critical", chain="2")
    degraded = labels_of(b, "BasaltBoardDegraded", "warning")
    expected += [chips1, chips2, rate, silent, degraded]
    await_alert(b, "firing", silent, 120, r"The chips of chain 2 on \S+ have answered no "
                r"register read for 1 minute.*", since)
    await_alert(b, "firing", chips1, 420, r"The chip test of chain 1 on \S+ has judged only "
                r"\d+ of its chips good for 5 minutes\..*", since)
    # The chip test judges the nonces of its last period: a chain that died in the middle
    # of one is judged at the next, a period after the other chain's first verdict.
    await_alert(b, "firing", chips2, 360, r"The chip test of chain 2 on \S+ has judged only "
                r"0 of its chips good for 5 minutes\..*", since)
    await_alert(b, "firing", degraded, 120, since=since)
    await_alert(b, "firing", rate, 300, r"\S+ has mined at [0-9.]+[kMGT]?H/s \(its 2-minute "
                r"rate, all chains\).*", since)
    shot(b, "dead-chip-and-chain")
    since = len(notifications())
    fault(b, "chip-alive")
    fault(b, "chain-alive")
    # A chain that fell silent is found again by a new start-up of the daemon.
    fault(b, "restart")
    for labels in (chips1, chips2, rate, silent, degraded):
        await_alert(b, "resolved", labels, 600, since=since)


def powered_off_alert(b, since, reason, timeout):
    """The BasaltPoweredOff notification of the board from the since-th alert on, with the
    power-off line in its reason label."""
    def check():
        for st, lab, ann in notifications()[since:]:
            if st == "firing" and lab.get("alertname") == "BasaltPoweredOff" and \
                    lab.get("instance") == instance(b):
                return lab
        return None
    off = await_condition(b, "BasaltPoweredOff firing", check, timeout)
    if reason not in off.get("reason", ""):
        raise RuntimeError(f"BasaltPoweredOff gives the reason {off.get('reason')!r}, "
                           f"without {reason!r}")
    say(b, f"BasaltPoweredOff firing, reason {off['reason']!r}")
    return off


def board_fan(b, expected):
    """A stopped fan: the protection powers the board off once the fan has been under its
    share of the duty for 15 s, and FanStopped follows after its minute."""
    await_mining(b)
    since = len(notifications())
    fan = labels_of(b, "BasaltFanStopped", "warning", fan="0")
    expected.append(fan)
    fault(b, "fan-stop")
    undo[b] = ("fan-off", "restart")
    off = powered_off_alert(b, since, "fan err 1", 120)
    expected.append(off)
    await_alert(b, "firing", fan, 180, r"Fan 0 of \S+ has read 0 rpm for 1 minute\..*", since)
    shot(b, "fan-stopped")
    since = len(notifications())
    fault(b, "fan-off")
    fault(b, "restart")
    for labels in (fan, off):
        await_alert(b, "resolved", labels, 240, since=since)


def board_crc(b, expected):
    """A burst of damaged results on chain 1."""
    await_mining(b)
    since = len(notifications())
    crc = labels_of(b, "BasaltHardwareErrorsHigh", "warning", chain="1")
    expected.append(crc)
    fault(b, "crc", 20)
    undo[b] = ("crc-off",)
    await_alert(b, "firing", crc, 300, r"Chain 1 of \S+ had \d+ hardware errors in the last "
                r"15 minutes.*", since)
    shot(b, "crc-burst")
    since = len(notifications())
    fault(b, "crc-off")
    await_alert(b, "resolved", crc, 600, since=since)


def board_heat(b, expected):
    """Chips close to the power-off limit, then over it."""
    await_mining(b)
    limit = metrics(b)[("basalt_chip_temperature_limit_celsius", '{kind="power_off"}')]
    since = len(notifications())
    near = [labels_of(b, "BasaltChipTemperatureNearLimit", "warning", chain=c) for c in "12"]
    expected.extend(near)
    # A chip near its limit makes the board degraded too.
    expected.append(labels_of(b, "BasaltBoardDegraded", "warning"))
    fault(b, "hot", int(limit) - 2)
    undo[b] = ("hot-off",)
    for labels in near:
        await_alert(b, "firing", labels, 240, rf"The hottest chip of chain \d on \S+ has read "
                    rf"{int(limit) - 2} °C for 3 minutes, within 5 °C of the power-off limit of "
                    rf"{int(limit)} °C\..*", since)
    shot(b, "near-limit")
    fault(b, "hot", int(limit) + 6)
    undo[b] = ("hot-off", "restart")
    off = powered_off_alert(b, since, "high temp 1", 240)
    expected.append(off)
    shot(b, "powered-off")
    since = len(notifications())
    fault(b, "hot-off")
    # A power-off is final until the daemon starts again.
    fault(b, "restart")
    for labels in near + [off]:
        await_alert(b, "resolved", labels, 300, since=since)


def board_pool_killed(b, expected):
    await_mining(b)
    since = len(notifications())
    nopool = labels_of(b, "BasaltNoPool", "critical")
    expected.append(nopool)
    fault(b, "pool-kill")
    undo[b] = ("pool-start",)
    await_alert(b, "firing", nopool, 420, r"\S+ has had no usable pool for 5 minutes.*", since)
    shot(b, "pool-killed")
    since = len(notifications())
    fault(b, "pool-start")
    await_alert(b, "resolved", nopool, 300, since=since)


def board_pool_rejects(b, expected):
    await_mining(b)
    since = len(notifications())
    reject = labels_of(b, "BasaltRejectRatioHigh", "warning")
    degraded = labels_of(b, "BasaltBoardDegraded", "warning")
    expected.append(reject)
    # Over 2 % of the shares rejected makes the board degraded too.
    expected.append(degraded)
    fault(b, "pool-reject")
    undo[b] = ("pool-start",)
    # The 5-minute window still holds the shares accepted before the fault when the
    # shortened "for:" has passed, so the ratio it gives is under 100 %.
    await_alert(b, "firing", reject, 420, r"The pools rejected \d+(?:\.\d+)?% of the "
                r"shares of \S+ over the last 5 minutes.*", since)
    await_alert(b, "firing", degraded, 300, since=since)
    shot(b, "pool-rejects")
    def started():
        return metrics(b).get(("process_start_time_seconds", ""))
    start = await_condition(b, "the daemon's start time", started, 60)
    since = len(notifications())
    fault(b, "pool-start")
    await_alert(b, "resolved", reject, 480, since=since)
    # The board's own judgement weighs the shares of its last 5 minutes: once the rejected
    # ones have left that window it is well again, with no new start of the daemon.
    await_condition(b, "the board's own judgement well again", lambda: metrics(b).get(
        ("basalt_board_degraded", "")) == 0, 600)
    await_settled(b, degraded, 180)
    if await_condition(b, "the daemon's start time", started, 60) != start:
        raise RuntimeError("the daemon started again: the board was not seen to get well")
    say(b, "well again, the same daemon")


def board_crash_loop(b, expected):
    """The daemon killed three times as soon as it answers, then killed and held down."""
    await_mining(b)
    since = len(notifications())
    loop = labels_of(b, "BasaltRestarting", "warning")
    down = labels_of(b, "BasaltBoardDown", "critical")
    expected += [loop, down]
    for _ in range(3):
        start = metrics(b).get(("process_start_time_seconds", ""))
        fault(b, "crash")
        # Prometheus must scrape each new process once.
        await_condition(b, "a new daemon", lambda: metrics(b).get(
            ("process_start_time_seconds", ""), start) != start, 60)
        time.sleep(12)
    await_alert(b, "firing", loop, 120, r"The daemon of \S+ started [3-9] times in the last "
                r"5 minutes.*", since)
    since = len(notifications())
    fault(b, "down")
    undo[b] = ("up",)
    await_alert(b, "firing", down, 120, r"\S+ has not answered the /metrics scrape for 1 "
                r"minute.*", since)
    shot(b, "daemon-down")
    since_down = len(notifications())
    fault(b, "up")
    await_alert(b, "resolved", down, 180, since=since_down)
    await_mining(b)
    # The restart alert resolves once the restarts leave its window; the final check sees it.


# What mends the fault a step has injected, so that a step that fails leaves the board
# whole for the next one.
undo = {}


def run(board, scenario, expected):
    try:
        scenario(board, expected)
        say(board, f"{scenario.__name__}: done")
    except Exception as e:  # noqa: BLE001: every failure is reported, the others go on
        failures.append(f"board {board}, {scenario.__name__}: {e}")
        say(board, f"{scenario.__name__} FAILED: {e}")
        for what in undo.get(board, ()):
            try:
                fault(board, what)
            except RuntimeError as again:
                say(board, f"could not mend: {again}")
    undo.pop(board, None)


def main():
    scenarios = {2: [board_crash_loop, board_chips], 3: [board_fan, board_crc, board_heat],
                 4: [board_pool_killed, board_pool_rejects]}
    expected = {b: [] for b in scenarios}
    await_mining(1)
    healthy_from = time.monotonic()
    threads = []
    for b, steps in scenarios.items():
        def sequence(b=b, steps=steps):
            for step in steps:
                run(b, step, expected[b])
        threads.append(threading.Thread(target=sequence))
        threads[-1].start()
    for t in threads:
        t.join()
    # The healthy board is watched for its full time even when the faults end sooner.
    left = HEALTHY_FOR - (time.monotonic() - healthy_from)
    if left > 0:
        say(1, f"watching the healthy board for {left:.0f} s more")
        time.sleep(left)
    shot(1, "healthy")
    # Every alert that fired has resolved since, and every notification was one that a
    # fault asked for.
    notes = notifications()
    for b, wanted in expected.items():
        for labels in wanted:
            last = max((i for i, (st, lab, _) in enumerate(notes) if lab == labels), default=-1)
            if last >= 0 and notes[last][0] != "resolved":
                failures.append(f"board {b}: {labels['alertname']} {labels} never resolved")
    for st, lab, ann in notes:
        b = next((b for b in range(1, 9) if lab.get("instance") == instance(b)), None)
        if lab not in expected.get(b, []):
            failures.append(f"unexpected {st} {lab.get('alertname')} {lab}: "
                            f"{ann.get('description', '')}")
    print(f"farm test: {time.monotonic() - T0:.0f} s, {len(notifications())} alert "
          f"notifications, {len(failures)} failures", flush=True)
    for f in failures:
        print("  FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
