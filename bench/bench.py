#!/usr/bin/python3
"""The publisher against avahi-publish and against the bare seven-call floor, and a fleet of hosts.

Run through bench/run, which builds first. Needs root: everything runs in the sandbox LAN's
namespaces (sandbox/lan.py), with a real dbus-daemon and avahi-daemon per host.

Figures per program, from runs interleaved ours, avahi-publish, floor, ours, ...:
  latency    spawn to the Commit reply, as the bus monitor timestamps it
  bus phase  Hello to the Commit reply, monitor timestamps both
  CPU        /proc/PID/schedstat run time once the Commit reply is in and the process is idle
  PSS, USS   /proc/PID/smaps_rollup once published
  idle       context switches during a hold after the state has settled
  flood      time per signal for the process to drain unicast signals, and the growth of its private dirty pages
Then cycles per second of publish and withdraw in-process (Google Benchmark), a rename of the host
through Avahi followed by ours and by avahi-publish in interleaved rounds, timed from the SetHostName call
to the moment a peer host resolves the record naming the new host, the host's Avahi daemon stopped (SIGTERM,
then SIGKILL) and started again under ours and under avahi-publish -f in interleaved rounds, timed from the
daemon's start until a live responder answers a peer's one-shot query with the record, and a fleet of N
hosts, each with its own publisher, discovered by a browser on one more host.
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))
import harness  # noqa: E402
from sandbox.lan import AVAHI_RUNNING, Browser, Lan  # noqa: E402

BUILD = harness.BUILD
FLOOR = BUILD / "bench" / "floor"
CYCLE = BUILD / "bench" / "cycle_bench"
FLOOD = BUILD / "tests" / "signal_flood"
SERVICE = harness.SERVICE_TYPE
HOST = "benchhost"
PROGRAMS = ["ours", "avahi-publish", "floor"]
# The rename figure: a host renamed through its Avahi daemon, and a peer that resolves what it publishes.
RENAME_HOST, RENAME_PEER = "renamehost", "renamepeer"
RENAMED = ["ours", "avahi-publish"]  # the floor follows nothing
# Avahi counts the registrations of each group of records and, from the 15th on, holds the next one back
# until 20 s after the last; the count starts again only once the group has stood established for 5 s. The
# host's own address records are such a group, registered anew on every rename: each rename waits until
# they have stood that long, so that every round times a rename and not that hold-off.
SETTLED_S = 6.0
# The restart figure: the host's Avahi daemon ended and started again a second later, as an upgrade or a crash and
# its Restart= do, while the program holds; a peer asks for the record in one-shot queries, which only a live
# responder answers, never a cache.
RESTART_HOST, RESTART_PEER = "restarthost", "restartpeer"
RESTART_GAP = 1.0
RESTART_SIGNALS = (signal.SIGTERM, signal.SIGKILL)
ASK_EVERY = 0.02  # seconds between the asker's queries: the figure's resolution


def argv_of(program: str, name: str = HOST) -> list[str]:
    """How `program` is started; avahi-publish is given the service name `name`, as it takes it literally."""
    return {"ours": [str(harness.MDNSSERVER)],
            "avahi-publish": [shutil.which("avahi-publish") or "/usr/bin/avahi-publish", "-s", name, SERVICE, "1234"],
            "floor": [str(FLOOR)]}[program]


def following_argv(program: str, name: str) -> list[str]:
    """How `program` is started to follow the daemon's restarts: avahi-publish needs -f (--no-fail) to wait for the
    daemon and publish again, rather than exit."""
    return argv_of(program, name)[:1] + ["-f"] + argv_of(program, name)[1:] if program == "avahi-publish" \
        else argv_of(program, name)


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# -- /proc readings ------------------------------------------------------------

def cpu_ns(pid: int) -> int:
    return int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def memory_kib(pid: int) -> tuple[int, int, int]:
    """PSS; USS (the private pages); and the private dirty pages, what the process itself has
    written. PSS and USS move with whatever else maps the same libraries at the time."""
    text = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
    field = lambda name: int(re.search(rf"^{name}:\s+(\d+) kB", text, re.M).group(1))
    return field("Pss"), field("Private_Clean") + field("Private_Dirty"), field("Private_Dirty")


def pss_kib(pid: int) -> int:
    return memory_kib(pid)[0]


# -- inside the bench host -----------------------------------------------------

def monitor(procs, address: str, avahi_name: str, command_prefix=()) -> harness.Monitor:
    """busctl monitor limited to calls, replies and the bus's or Avahi's own signals, so a flood of forged
    signals from a peer (forged NameOwnerChanged among them) doesn't pass through it: neither loads the
    machine while timed nor holds back the stamps of the next round's messages."""
    return harness.Monitor(procs, address, command_prefix, matches=[
        "type='method_call'", "type='method_return'", "type='error'",
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
        f"type='signal',sender='{avahi_name}'"])


def avahi_round_trip(address: str) -> None:
    """A round trip to the Avahi daemon: it has handled everything the bus sent it before."""
    subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                    "org.freedesktop.Avahi.Server.GetVersionString"], check=True,
                   stdout=subprocess.DEVNULL, timeout=10)


def measure(program: str, mon: harness.Monitor, procs, address: str, idle_s: float, flood: int, hold: bool) -> dict:
    """One run of `program`; with `hold`, also its idle wake-ups and the flood."""
    since = len(mon.snapshot())
    t0 = time.time()
    # No preexec hook and no session of its own, so Popen uses posix_spawn: what the child runs
    # before exec is next to nothing, and its CPU figure is the program's own.
    proc = procs.spawn(argv_of(program), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
    # The monitor may still be taking in the last round's own bus clients, but none of them commits.
    commit = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit", 10, since)
    name = commit["sender"]
    hello = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Hello"
                         and m.get("sender") == name, 10, since)
    reply = mon.wait_for(lambda m: m["type"] in ("method_return", "error") and m.get("destination") == name
                         and m.get("reply_cookie") == commit["cookie"], 10, since)
    if reply["type"] != "method_return":
        raise RuntimeError(f"{program}: Commit failed: {reply}")
    harness.wait_idle(proc.pid, settle=0.2)
    cpu = cpu_ns(proc.pid)
    messages = mon.snapshot()[since:]
    calls = [m for m in messages if m["type"] == "method_call" and m.get("sender") == name
             and m["cookie"] <= commit["cookie"]]
    group = harness.group_path(messages, name)
    # Settled: the daemon has reported the group established and the client has taken that in.
    mon.wait_for(lambda m: harness.is_established(m, group) and m.get("destination") == name, 10, since)
    harness.wait_idle(proc.pid, settle=0.3)
    pss, uss, dirty = memory_kib(proc.pid)
    figures = {"latency": reply["timestamp-realtime"] / 1e6 - t0,
               "bus": (reply["timestamp-realtime"] - hello["timestamp-realtime"]) / 1e6,
               "calls": len(calls), "cpu": cpu / 1e9, "pss": pss, "uss": uss}
    if hold:
        figures |= hold_and_flood(proc, name, group, dirty, address, idle_s, flood)
    harness.stop(proc)
    mon.wait_for(lambda m: harness.left_bus(m, name), 10, since)
    settle(mon, address)  # the group is gone before the next run adds the same name
    return figures


def settle(mon: harness.Monitor, address: str) -> None:
    """A round trip to the Avahi daemon, and the monitor has seen its reply: the daemon has handled everything
    the bus sent it before, and the monitor has taken in all that came before, so the next round's messages
    are stamped as they pass and don't queue behind the aftermath of a flood."""
    since = len(mon.snapshot())
    avahi_round_trip(address)
    call = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "GetVersionString", 60, since)
    mon.wait_for(lambda m: m.get("reply_cookie") == call["cookie"] and m.get("destination") == call["sender"], 60,
                 since)


def avahi_owner(address: str) -> str:
    """The unique name that owns org.freedesktop.Avahi on the bus."""
    return harness.name_owner(address, "org.freedesktop.Avahi")


def hold_and_flood(proc, name: str, group: str, dirty: int, address: str, idle_s: float, flood: int) -> dict:
    switches = harness.context_switches(proc.pid)
    time.sleep(idle_s)  # the figure is what happens while nothing does
    wakeups = harness.context_switches(proc.pid) - switches

    cpu_before = cpu_ns(proc.pid)
    flooded = subprocess.run([FLOOD, address, name, group, avahi_owner(address), str(flood)], capture_output=True,
                             text=True, timeout=300)
    drained = re.fullmatch(r"flooded \d+ signals in ([\d.]+) s\n", flooded.stdout)
    alive = proc.poll() is None
    flood_s = float(drained.group(1)) if drained and flooded.returncode == 0 else None
    growth = flood_cpu = None
    if alive:
        harness.wait_idle(proc.pid, settle=0.2)
        growth = memory_kib(proc.pid)[2] - dirty
        flood_cpu = (cpu_ns(proc.pid) - cpu_before) / 1e9 / flood
    return {"wakeups": wakeups, "flood": flood_s / flood if flood_s is not None else None, "growth": growth, "flood_cpu": flood_cpu,
            "flood_error": None if flood_s is not None else (flooded.stderr.strip() or flooded.stdout.strip()
                                                             or f"exited {proc.returncode}")}


def instructions(program: str, mon: harness.Monitor, procs) -> int:
    """User-space instructions from exec until the Commit reply is in and the process idles, loader
    included, counted by callgrind: unlike times, the same on every run."""
    since = len(mon.snapshot())
    proc = procs.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv_of(program)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    commit = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit", 60, since)
    mon.wait_for(lambda m: m.get("destination") == commit["sender"] and m.get("reply_cookie") == commit["cookie"],
                 60, since)
    harness.wait_idle(proc.pid, settle=0.5)
    proc.terminate()  # callgrind reports its count on the way out
    err = proc.communicate(timeout=60)[1]
    mon.wait_for(lambda m: harness.left_bus(m, commit["sender"]), 10, since)
    settle(mon, os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    return int(re.search(r"Collected : (\d+)", err).group(1))


def inner(args) -> int:
    address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    avahi_name = avahi_owner(address)
    procs = harness.Processes()
    results = {p: [] for p in PROGRAMS}
    try:
        mon = monitor(procs, address, avahi_name)
        for i in range(args.rounds):
            for program in PROGRAMS:
                hold = i < args.pairs
                r = measure(program, mon, procs, address, args.idle, args.flood, hold)
                results[program].append(r)
                log(f"  round {i + 1}/{args.rounds} {program:14} latency {r['latency'] * 1e3:7.2f} ms  "
                    f"bus {r['bus'] * 1e3:6.2f} ms  calls {r['calls']:2}  cpu {r['cpu'] * 1e3:6.2f} ms  "
                    f"pss {r['pss']:5} KiB" + (f"  wakeups {r['wakeups']}  flood " + (
                        f"{r['flood'] * 1e6:.2f} us/signal growth {r['growth']} KiB" if r["flood"]
                        else f"failed: {r['flood_error']}") if hold else ""))
        for program in PROGRAMS:
            results[program][0]["instructions"] = instructions(program, mon, procs)
            log(f"  {program:14} {results[program][0]['instructions']:,} instructions to publish (callgrind)")
    finally:
        procs.close()
    json.dump(results, sys.stdout)
    return 0


# -- the driver ----------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# A figure's targets: aims for ours, not bounds, so a missed one fails no run. Each is its text and its test of the
# figures as the row shows them, rounded alike: ours in the row's unit, ours / avahi-publish, ours / floor.
def ratio_at_most(bound: float):
    return f"≤ {bound}×", lambda shown: shown["ratio"] is not None and shown["ratio"] <= bound


def floor_ratio_at_most(bound: float):
    return f"≤ {bound}× floor", lambda shown: shown["floor"] is not None and shown["floor"] <= bound


def ours_within(bound: float, text: str, inclusive: bool = True):
    return text, lambda shown: shown["ours"] is not None and (shown["ours"] <= bound if inclusive
                                                              else shown["ours"] < bound)


def verdicts(targets, shown: dict) -> str:
    """The target column: each target, and whether the figures shown meet it."""
    return "; ".join(f"{text}: {'met' if met(shown) else 'missed'}" for text, met in targets)


def ratio_cell(numerator, denominator) -> tuple[str, float | None]:
    """A ratio as the table shows it, and that shown value; n/a where either side is missing."""
    if numerator is None or not denominator:
        return "n/a", None
    text = f"{numerator / denominator:.2f}"
    return text, float(text)


def pairs_table(results: dict, cycles: dict | None, renames: dict | None = None,
                restarts: dict | None = None) -> str:
    ours, theirs, floor = (results[p] for p in PROGRAMS)

    def row(figure, key, scale, unit, fmt="{:.2f}", targets=()):
        m = [median(r.get(key) for r in runs) for runs in (ours, theirs, floor)]
        shown = [fmt.format(v * scale) + f" {unit}" if v is not None else "n/a" for v in m]
        ratio, ratio_value = ratio_cell(m[0], m[1])
        to_floor, floor_value = ratio_cell(m[0], m[2])
        ours_value = float(fmt.format(m[0] * scale)) if m[0] is not None else None
        target = verdicts(targets, {"ours": ours_value, "ratio": ratio_value, "floor": floor_value})
        return f"| {figure} | {shown[0]} | {shown[1]} | {ratio} | {shown[2]} | {to_floor} | {target} |"

    flood_fail = [r["flood_error"] for r in theirs if "wakeups" in r and r["flood"] is None]
    lines = [
        f"| figure (median of {len(ours)} rounds; hold and flood: of {sum('wakeups' in r for r in ours)}) | ours | avahi-publish | ours / avahi-publish | floor | ours / floor | target: met or missed |",
        "|---|---|---|---|---|---|---|",
        row("latency: spawn to Commit reply", "latency", 1e3, "ms", targets=[ratio_at_most(0.6)]),
        row("bus phase: Hello to Commit reply", "bus", 1e3, "ms",
            targets=[ratio_at_most(0.6), floor_ratio_at_most(1.2)]),
        row("instructions to publish (callgrind, one run)", "instructions", 1e-6, "M"),
        row("method calls to Commit", "calls", 1, "", "{:.0f}"),
        row("CPU to publish", "cpu", 1e3, "ms", targets=[ratio_at_most(0.6)]),
        row("PSS once published", "pss", 1, "KiB", "{:.0f}", targets=[ratio_at_most(0.9)]),
        row("USS (private pages) once published", "uss", 1, "KiB", "{:.0f}"),
        row("idle wake-ups (context switches in the hold)", "wakeups", 1, "", "{:.0f}", targets=[ours_within(0, "0")]),
        row("flood: time per signal drained", "flood", 1e6, "µs",
            targets=[ours_within(10, "≤ 10 µs (≥ 100,000/s)")]),
        row("flood: the process's own CPU per signal", "flood_cpu", 1e6, "µs"),
        row("flood: memory growth (private dirty pages)", "growth", 1, "KiB", "{:.0f}",
            targets=[ours_within(1024, "< 1024 KiB", inclusive=False)]),
    ]
    if renames:
        lines.append(rename_row(renames))
    if restarts:
        lines += restart_rows(restarts)
    if flood_fail:
        held = sum("wakeups" in r for r in theirs)
        lines.append(f"\navahi-publish was gone before the flood's closing ping in {len(flood_fail)} of {held} runs "
                     f"({flood_fail[0]})")
    if cycles:
        ours_c, floor_c = cycles.get("BM_PublisherCycle"), cycles.get("BM_FloorCycle")
        lines += ["", "| in-process cycle (connect → Commit → Reset → close) | ours | floor | ours / floor |",
                  "|---|---|---|---|",
                  f"| cycles per second (median of {cycles['repetitions']}) | {1e6 / ours_c:.0f} | "
                  f"{1e6 / floor_c:.0f} | {floor_c / ours_c:.2f} |",
                  f"| time per cycle | {ours_c:.0f} µs | {floor_c:.0f} µs | {ours_c / floor_c:.2f} |"]
    return "\n".join(lines)


def run_cycles(host, repetitions: int, min_time: float) -> dict:
    r = host.run([CYCLE, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                  "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
                  "--benchmark_report_aggregates_only=true"], timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"cycle_bench failed: {r.stderr.strip()}")
    out = {"repetitions": repetitions}
    for b in json.loads(r.stdout)["benchmarks"]:
        # One repetition reports the run itself; more report aggregates only.
        if b.get("aggregate_name") == "median" or repetitions == 1:
            out[b["run_name"].split("/")[0]] = b["real_time"]  # µs, the benchmarks' unit
    return out


def is_group_established_for(m, client: str) -> bool:
    """Whether message `m` is the daemon telling `client` that one of its entry groups is established."""
    return m["type"] == "signal" and m.get("member") == "StateChanged" and m.get("destination") == client \
        and m.get("interface") == "org.freedesktop.Avahi.EntryGroup" and m["payload"]["data"][0] == harness.ESTABLISHED


def rename_once(program: str, lan: Lan, mon: harness.Monitor, avahi_name: str, new: str, settled: float,
                patience: float) -> dict:
    """`program` publishes on the rename host, which is then renamed `new` through its Avahi daemon, no sooner
    than SETTLED_S after `settled` (a time.time()): the time from the SetHostName call to the peer resolving
    the record that names `new`.local at the host's address, and where that time went, from the host's bus
    monitor."""
    host, peer = lan.hosts[RENAME_HOST], lan.hosts[RENAME_PEER]
    old = host.avahi_host_name()
    # Both publish the service on the daemon's own host, so the host in the record follows the rename for
    # both. Ours names the service after the host too; avahi-publish keeps the name it was given.
    name_after = new if program == "ours" else old
    want = lambda name, host_name: lambda r: (r.name, r.host, r.address, r.port, r.txt) == (
        name, f"{host_name}.local", host.address, 1234, [])
    browser = Browser(peer, SERVICE)
    errors = tempfile.TemporaryFile()
    since = len(mon.snapshot())
    proc = host.spawn(argv_of(program, old), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        # Holding, from a quiet start: the daemon has reported the group established, the publisher has taken
        # that in, and the peer has resolved the record.
        client = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit", 10,
                              since)["sender"]
        mon.wait_for(lambda m: is_group_established_for(m, client), 10, since)
        browser.wait_for(want(old, old), 20)
        harness.wait_idle(proc.pid, settle=0.2)
        time.sleep(max(0.0, settled + SETTLED_S - time.time()))

        since = len(mon.snapshot())
        host.run(["avahi-set-host-name", new], check=True)
        renamed = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "SetHostName", 10,
                               since)["timestamp-realtime"] / 1e6
        true_at, _ = browser.wait_for(want(name_after, new), patience)
        alive = proc.poll() is None

        at = lambda m: m["timestamp-realtime"] / 1e6
        running = mon.wait_for(lambda m: m["type"] == "signal" and m.get("sender") == avahi_name
                               and m.get("path") == "/" and m.get("member") == "StateChanged"
                               and m["payload"]["data"][0] == AVAHI_RUNNING, 10, since)
        commit = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit"
                              and m.get("sender") == client, 10, since)
        reply = mon.wait_for(lambda m: m["type"] in ("method_return", "error") and m.get("destination") == client
                             and m.get("reply_cookie") == commit["cookie"], 10, since)
        established = mon.wait_for(lambda m: is_group_established_for(m, client) and at(m) >= at(reply), 10, since)
        calls = [m for m in mon.snapshot()[since:] if m["type"] == "method_call" and m.get("sender") == client
                 and m["cookie"] <= commit["cookie"]]
    finally:
        harness.stop(proc)
    # Its goodbye has reached the peer before the next round starts.
    browser.wait_removed(name_after, true_at, 10)
    browser.close()
    errors.seek(0)
    return {"running": at(running), "rename": true_at - renamed, "host_probe": at(running) - renamed,
            "react": at(reply) - at(running),
            "service_probe": at(established) - at(reply), "to_peer": true_at - at(established),
            "calls": [m["member"] for m in calls], "alive": alive, "printed": errors.read().decode(errors="replace")}


def rename_rounds(rounds: int, workdir: pathlib.Path) -> dict:
    """`rounds` rounds of a rename under ours and under avahi-publish, the order swapped every round."""
    results = {p: [] for p in RENAMED}
    with Lan([RENAME_HOST, RENAME_PEER], workdir / "rename") as lan:
        host = lan.hosts[RENAME_HOST]
        procs = harness.Processes()
        try:
            avahi_name = avahi_owner_in(host)
            mon = monitor(procs, host.bus_address, avahi_name, host.command([]))
            settled = time.time()  # the daemon runs: its host name stands
            for i in range(rounds):
                for program in RENAMED if i % 2 == 0 else RENAMED[::-1]:
                    r = rename_once(program, lan, mon, avahi_name, f"rn{i + 1}-{program}", settled, 20)
                    settled = r["running"]
                    results[program].append(r)
                    log(f"  round {i + 1}/{rounds} {program:14} rename to the true record at the peer "
                        f"{r['rename'] * 1e3:7.1f} ms (host probe {r['host_probe'] * 1e3:6.1f}, republish "
                        f"{r['react'] * 1e3:5.1f}, service probe {r['service_probe'] * 1e3:6.1f}, to the peer "
                        f"{r['to_peer'] * 1e3:5.1f})  calls {len(r['calls'])}  running {r['alive']}"
                        + (f"  printed {r['printed']!r}" if r["printed"] else ""))
        finally:
            procs.close()
    return results


def avahi_owner_in(host) -> str:
    """The unique name that owns org.freedesktop.Avahi on a sandbox host's bus."""
    return harness.name_owner(host.bus_address, "org.freedesktop.Avahi", host.command([]))


def rename_table(results: dict) -> str:
    ours, theirs = (results[p] for p in RENAMED)
    ms = lambda v: f"{v * 1e3:.0f} ms"
    lines = ["| rename round (SetHostName to the true record at the peer) | ours | avahi-publish | ours / avahi-publish |",
             "|---|---|---|---|"]
    for i, (o, t) in enumerate(zip(ours, theirs)):
        lines.append(f"| {i + 1} | {ms(o['rename'])} | {ms(t['rename'])} | {o['rename'] / t['rename']:.2f} |")
    m = [median(r["rename"] for r in runs) for runs in (ours, theirs)]
    lines.append(f"| **median** | **{ms(m[0])}** | **{ms(m[1])}** | **{m[0] / m[1]:.2f}** |")
    spread = [(min(r["rename"] for r in runs), max(r["rename"] for r in runs)) for runs in (ours, theirs)]
    lines.append(f"| spread (min – max) | {ms(spread[0][0])} – {ms(spread[0][1])} | "
                 f"{ms(spread[1][0])} – {ms(spread[1][1])} | |")
    lines += ["", f"| where the rename's time went (medians of {len(ours)}) | ours | avahi-publish | ours / avahi-publish |",
              "|---|---|---|---|"]
    for figure, key in (("SetHostName to the server running again (Avahi probes the new host name)", "host_probe"),
                        ("running to the Commit reply (the publisher's calls)", "react"),
                        ("Commit reply to the group established (Avahi probes the service)", "service_probe"),
                        ("established to the peer's resolved record", "to_peer")):
        m = [median(r[key] for r in runs) for runs in (ours, theirs)]
        lines.append(f"| {figure} | {m[0] * 1e3:.1f} ms | {m[1] * 1e3:.1f} ms | {m[0] / m[1]:.2f} |")
    calls = [" ".join(runs[0]["calls"]) + (f" ({len(runs[0]['calls'])})") for runs in (ours, theirs)]
    lines.append(f"| calls from SetHostName to the Commit | {calls[0]} | {calls[1]} | |")
    lines.append(f"| still running once the peer had the record | {sum(r['alive'] for r in ours)} of {len(ours)} | "
                 f"{sum(r['alive'] for r in theirs)} of {len(theirs)} | |")
    lines.append(f"| printed nothing | {sum(not r['printed'] for r in ours)} of {len(ours)} | "
                 "n/a (it says each establishment) | |")
    return "\n".join(lines)


def rename_row(results: dict) -> str:
    """The rename figure as a row of the pairs table."""
    m = [median(r["rename"] for r in results[p]) for p in RENAMED]
    ratio, shown = ratio_cell(m[0], m[1])
    target = verdicts([ratio_at_most(1.0)], {"ratio": shown})
    return (f"| rename: SetHostName to the true record at a peer (median of {len(results['ours'])}) | "
            f"{m[0] * 1e3:.0f} ms | {m[1] * 1e3:.0f} ms | {ratio} | n/a | n/a | {target} |")


def restart_once(program: str, lan: Lan, mon: harness.Monitor, answers: harness.Lines, signals, patience: float) -> dict:
    """`program` publishes on the restart host, whose Avahi daemon is then ended by each of `signals` in turn and
    started again RESTART_GAP later: for each, the time from the daemon's start until the asker on the peer is
    answered, by a live responder, the record of the host's name on the host at its address, and where that time
    went, from the host's bus monitor."""
    host = lan.hosts[RESTART_HOST]
    name = host.avahi_host_name()

    def live(index: int, since: float) -> float:
        """The time.time() of the first live answer with the record at or after `since`, from line `index` on."""
        return harness.live_answer(answers, name, name, 1234, host.address, since, patience, index)

    at = lambda m: m["timestamp-realtime"] / 1e6
    printed = tempfile.TemporaryFile()
    since = len(mon.snapshot())
    index, spawned = len(answers.snapshot()), time.time()
    proc = host.spawn(following_argv(program, name), stdin=subprocess.DEVNULL, stdout=printed, stderr=printed)
    rows = []
    try:
        # Holding, from a quiet start: the daemon has reported the group established, the program has taken that
        # in, and the peer has been answered the record live.
        client = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit", 10,
                              since)["sender"]
        mon.wait_for(lambda m: is_group_established_for(m, client), 10, since)
        live(index, spawned)
        harness.wait_idle(proc.pid, settle=0.2)
        for sig in signals:
            since = len(mon.snapshot())
            lan.stop_avahi(host, sig)
            time.sleep(RESTART_GAP)
            index = len(answers.snapshot())  # before the clock starts: every later answer comes after it
            started = time.time()
            lan.start_avahi(host)
            live_at = live(index, started)
            alive = proc.poll() is None
            owner = mon.wait_for(lambda m: (harness.owner_changes(m) or ("", ""))[1] != "", 10, since)
            daemon = harness.owner_changes(owner)[1]
            running = mon.wait_for(lambda m: m["type"] == "signal" and m.get("sender") == daemon
                                   and m.get("path") == "/" and m.get("member") == "StateChanged"
                                   and m["payload"]["data"][0] == AVAHI_RUNNING, 10, since)
            # The program's bus connection is the one it had, if it kept it.
            commit = mon.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit"
                                  and m.get("destination") in (daemon, "org.freedesktop.Avahi"), 10, since)
            sender = commit["sender"]
            reply = mon.wait_for(lambda m: m["type"] in ("method_return", "error") and m.get("destination") == sender
                                 and m.get("reply_cookie") == commit["cookie"], 10, since)
            established = mon.wait_for(lambda m: is_group_established_for(m, sender) and at(m) >= at(reply), 10,
                                       since)
            calls = [m["member"] for m in mon.snapshot()[since:] if m["type"] == "method_call"
                     and m.get("sender") == sender and m["cookie"] <= commit["cookie"]]
            rows.append({"signal": sig.name, "restart": live_at - started, "on_bus": at(owner) - started,
                         "host_probe": at(running) - at(owner), "react": at(reply) - at(running),
                         "service_probe": at(established) - at(reply), "to_peer": live_at - at(established),
                         "calls": calls, "alive": alive, "same_connection": sender == client})
            client = sender
            harness.wait_idle(proc.pid, settle=0.2)
    finally:
        harness.stop(proc)
    # Its group is gone before the next program publishes the same record.
    mon.wait_for(lambda m: harness.left_bus(m, client), 10, since)
    host.call("org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetVersionString")
    printed.seek(0)
    return {"rows": rows, "printed": printed.read().decode(errors="replace")}


def restart_rounds(rounds: int, workdir: pathlib.Path, signals=RESTART_SIGNALS) -> dict:
    """`rounds` rounds in which ours and avahi-publish -f each hold through the daemon's restarts, one after each of
    `signals`, the order of the two swapped every round: for each program, each signal's name and its rows, and
    what the program printed in each round."""
    results = {p: {"printed": [], **{sig.name: [] for sig in signals}} for p in RENAMED}
    with Lan([RESTART_HOST, RESTART_PEER], workdir / "restart") as lan:
        host, peer = lan.hosts[RESTART_HOST], lan.hosts[RESTART_PEER]
        procs = harness.Processes()
        try:
            # All the bus shows: the daemon's unique name changes with every start.
            mon = harness.Monitor(procs, host.bus_address, host.command([]))
            name = host.avahi_host_name()
            asker = procs.spawn(peer.command(harness.asker_argv(peer.address, ASK_EVERY, (name, name))),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            answers = harness.Lines(asker.stdout)
            answers.wait_for(lambda line: line == "ready", 10, what="the asker asking")
            for i in range(rounds):
                for program in RENAMED if i % 2 == 0 else RENAMED[::-1]:
                    r = restart_once(program, lan, mon, answers, signals, 20)
                    results[program]["printed"].append(r["printed"])
                    for row in r["rows"]:
                        results[program][row["signal"]].append(row)
                        log(f"  round {i + 1}/{rounds} {program:14} {row['signal']:7} start to live at the peer "
                            f"{row['restart'] * 1e3:7.1f} ms (on the bus {row['on_bus'] * 1e3:5.1f}, host probe "
                            f"{row['host_probe'] * 1e3:6.1f}, republish {row['react'] * 1e3:5.1f}, service probe "
                            f"{row['service_probe'] * 1e3:6.1f}, to the peer {row['to_peer'] * 1e3:5.1f})  calls "
                            f"{len(row['calls'])}  running {row['alive']}  same connection {row['same_connection']}")
                    if program == "ours" and r["printed"]:
                        log(f"  round {i + 1}/{rounds} ours printed {r['printed']!r}")
        finally:
            procs.close()
    return results


def restart_signals(results: dict) -> list[str]:
    return [key for key in results["ours"] if key != "printed"]


def restart_table(results: dict) -> str:
    ours, theirs = (results[p] for p in RENAMED)
    sigs = restart_signals(results)
    ms = lambda v: f"{v * 1e3:.0f} ms"
    head = " | ".join(f"ours, {s} | avahi-publish -f, {s} | ours / avahi-publish -f" for s in sigs)
    lines = [f"| restart round (the daemon's start to the record live at the peer) | {head} |",
             "|---" * (1 + 3 * len(sigs)) + "|"]
    for i in range(len(ours[sigs[0]])):
        cells = [f"{ms(ours[s][i]['restart'])} | {ms(theirs[s][i]['restart'])} | "
                 f"{ours[s][i]['restart'] / theirs[s][i]['restart']:.2f}" for s in sigs]
        lines.append(f"| {i + 1} | " + " | ".join(cells) + " |")
    cells = []
    for s in sigs:
        m = [median(r["restart"] for r in runs[s]) for runs in (ours, theirs)]
        cells.append(f"**{ms(m[0])}** | **{ms(m[1])}** | **{m[0] / m[1]:.2f}**")
    lines.append("| **median** | " + " | ".join(cells) + " |")
    cells = []
    for s in sigs:
        spread = [(min(r["restart"] for r in runs[s]), max(r["restart"] for r in runs[s])) for runs in (ours, theirs)]
        cells.append(f"{ms(spread[0][0])} – {ms(spread[0][1])} | {ms(spread[1][0])} – {ms(spread[1][1])} | ")
    lines.append("| spread (min – max) | " + " | ".join(cells) + " |")

    head = " | ".join(f"ours, {s} | avahi-publish -f, {s}" for s in sigs)
    lines += ["", f"| where the restart's time went (medians of {len(ours[sigs[0]])}) | {head} |",
              "|---" * (1 + 2 * len(sigs)) + "|"]
    for figure, key in (("the daemon's start to its name on the bus", "on_bus"),
                        ("on the bus to the server running (Avahi probes the host name)", "host_probe"),
                        ("running to the Commit reply (the publisher's calls)", "react"),
                        ("Commit reply to the group established (Avahi probes the service)", "service_probe"),
                        ("established to the live answer at the peer", "to_peer")):
        cells = [f"{median(r[key] for r in runs[s]) * 1e3:.1f} ms" for s in sigs for runs in (ours, theirs)]
        lines.append(f"| {figure} | " + " | ".join(cells) + " |")
    cells = [" ".join(runs[s][0]["calls"]) + f" ({len(runs[s][0]['calls'])})" for s in sigs for runs in (ours, theirs)]
    lines.append("| calls from the daemon's end to the Commit | " + " | ".join(cells) + " |")
    count = lambda runs, s, key: f"{sum(r[key] for r in runs[s])} of {len(runs[s])}"
    for figure, key in (("still running once the peer had the record", "alive"),
                        ("on the bus connection it had before", "same_connection")):
        lines.append(f"| {figure} | " + " | ".join(count(runs, s, key) for s in sigs for runs in (ours, theirs)) + " |")
    quiet = f"{sum(not p for p in ours['printed'])} of {len(ours['printed'])} runs"
    lines.append("| printed nothing | " + " | ".join(f"{quiet} | n/a (it says each establishment)" for _ in sigs)
                 + " |")
    return "\n".join(lines)


def restart_rows(results: dict) -> list[str]:
    """The restart figures as rows of the pairs table."""
    rows = []
    for s in restart_signals(results):
        m = [median(r["restart"] for r in results[p][s]) for p in RENAMED]
        ratio, shown = ratio_cell(m[0], m[1])
        target = verdicts([ratio_at_most(1.0)], {"ratio": shown})
        rows.append(f"| restart ({s}, started {RESTART_GAP:.0f} s later; avahi-publish -f): the daemon's start to "
                    f"the record live at a peer (median of {len(results['ours'][s])}) | {m[0] * 1e3:.0f} ms | "
                    f"{m[1] * 1e3:.0f} ms | {ratio} | n/a | n/a | {target} |")
    return rows


def fleet(n: int, workdir: pathlib.Path) -> dict:
    names = [f"pub{i}" for i in range(n)] + ["browser"]
    t_up = time.monotonic()
    with Lan(names, workdir / f"fleet-{n}") as lan:
        up = time.monotonic() - t_up
        hosts = [lan.hosts[f"pub{i}"] for i in range(n)]
        browser = lan.hosts["browser"]
        t0 = time.monotonic()
        pubs = [h.spawn([harness.MDNSSERVER], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL) for h in hosts]
        spawned = time.monotonic() - t0
        watch = browser.spawn(["avahi-browse", "-r", "-p", "-k", SERVICE], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        want, seen = {h.address for h in hosts}, set()
        deadline = time.monotonic() + 60 + n
        for line in watch.stdout:  # one line per event; '=' is a resolved record
            f = line.rstrip("\n").split(";")
            if len(f) >= 9 and f[0] == "=" and f[2] == "IPv4" and f[7] in want:
                seen.add(f[7])
                if seen == want:
                    break
            if time.monotonic() > deadline:
                break
        found = time.monotonic() - t0
        if seen != want:
            raise RuntimeError(f"fleet of {n}: the browser resolved {len(seen)} of {n}")
        died = [p.pid for p in pubs if p.poll() is not None]
        if died:
            raise RuntimeError(f"fleet of {n}: publishers exited: {died}")
        for p in pubs:
            harness.wait_idle(p.pid, settle=0.2)
        pss = [pss_kib(p.pid) for p in pubs]
    return {"n": n, "up": up, "spawned": spawned, "discovery": found, "pss_median": statistics.median(pss),
            "pss_max": max(pss)}


def plot(fleets: list[dict], png: pathlib.Path, workdir: pathlib.Path) -> None:
    data = workdir / "fleet.dat"
    data.write_text("".join(f"{f['n']} {f['discovery']:.3f}\n" for f in fleets))
    script = f"""set terminal pngcairo size 720,420 font "sans,10"
set output "{png}"
set title "Time until one browser has resolved every host's service"
set xlabel "hosts on the LAN, one publisher each"
set ylabel "seconds from the first spawn"
set key off
set grid
set xrange [0:110]
set yrange [0:*]
plot "{data}" using 1:2 with linespoints pointtype 7 linewidth 2, "" using 1:2:(sprintf("%.2f s", $2)) with labels offset 0,1
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true",
                    help="1 round, 1 rename and 1 round of restarts each, a fleet of 3, a short flood; its results file goes to "
                    "the build, not bench/")
    ap.add_argument("--rounds", type=int, default=21, help="rounds of ours, avahi-publish, floor")
    ap.add_argument("--pairs", type=int, default=7, help="of those, how many also hold and take the flood")
    ap.add_argument("--idle", type=float, default=5.0, help="seconds of hold in which wake-ups are counted")
    ap.add_argument("--flood", type=int, default=100_000, help="signals in the flood")
    ap.add_argument("--renames", type=int, default=15, help="rounds of a rename under ours and avahi-publish")
    ap.add_argument("--restarts", type=int, default=11,
                    help="rounds of the daemon's restarts (SIGTERM, then SIGKILL) under ours and avahi-publish -f")
    ap.add_argument("--fleet", default="10,50,100", help="fleet sizes, comma-separated; empty for none")
    ap.add_argument("--repetitions", type=int, default=7, help="repetitions of the in-process cycle benchmark")
    ap.add_argument("--plot", default=str(ROOT / "bench" / "fleet.png"), help="where the fleet plot goes")
    ap.add_argument("--results", help="where the results file goes: bench/results.md, or for --smoke "
                    "results-smoke.md in the build's bench directory")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inner:
        return inner(args)
    if args.smoke:
        args.rounds, args.pairs, args.idle, args.flood, args.fleet, args.repetitions, args.renames, args.restarts = \
            1, 1, 1.0, 10_000, "3", 1, 1, 1
    if args.results is None:
        args.results = str(BUILD / "bench" / "results-smoke.md" if args.smoke else ROOT / "bench" / "results.md")
    for binary in (harness.MDNSSERVER, FLOOR, CYCLE, FLOOD):
        if not binary.exists():
            log(f"{binary} is not built: run bench/run, or scripts/test -L check, which build the benchmark")
            return 2
    started = time.monotonic()
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="mdnsserver-bench-"))
    try:
        return run(args, workdir, started)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(args, workdir: pathlib.Path, started: float) -> int:
    load_at_start, measured = load_average(), commit()  # the tree as it was measured, whatever changes meanwhile
    with Lan([HOST], workdir / "pairs") as lan:
        host = lan.hosts[HOST]
        log(f"{args.rounds} rounds of {', '.join(PROGRAMS)} on one bus and avahi-daemon")
        r = host.run([sys.executable, __file__, "--inner", f"--rounds={args.rounds}", f"--pairs={args.pairs}",
                      f"--idle={args.idle}", f"--flood={args.flood}"], stdout=subprocess.PIPE, stderr=None,
                     timeout=3600)
        if r.returncode != 0:
            log("the measuring rounds failed")
            return 1
        results = json.loads(r.stdout)
        log("in-process publish-and-withdraw cycles")
        cycles = run_cycles(host, args.repetitions, 0.05 if args.smoke else 0.5)
    renames = None
    if args.renames:
        log(f"{args.renames} rounds of a rename under {' and '.join(RENAMED)}, a peer resolving the record")
        renames = rename_rounds(args.renames, workdir)
    restarts = None
    if args.restarts:
        log(f"{args.restarts} rounds of the daemon's restarts under ours and avahi-publish -f, a peer asking live")
        restarts = restart_rounds(args.restarts, workdir)
    fleets = []
    for n in (int(x) for x in args.fleet.split(",") if x):
        log(f"fleet of {n} hosts")
        fleets.append(fleet(n, workdir))
        f = fleets[-1]
        log(f"  LAN up in {f['up']:.1f} s, spawned in {f['spawned']:.2f} s, all resolved after {f['discovery']:.2f} s, "
            f"publisher PSS median {f['pss_median']} KiB, max {f['pss_max']} KiB")
    out = [pairs_table(results, cycles, renames, restarts)]
    if renames:
        out.append(rename_table(renames))
    if restarts:
        out.append(restart_table(restarts))
    if fleets:
        out.append("| hosts | all resolved after | publisher PSS per host (median / max) |\n|---|---|---|\n"
                   + "\n".join(f"| {f['n']} | {f['discovery']:.2f} s | {f['pss_median']:.0f} / {f['pss_max']} KiB |"
                                for f in fleets))
        if not args.smoke:
            plot(fleets, pathlib.Path(args.plot), workdir)
            plotted = os.path.relpath(args.plot, pathlib.Path(args.results).parent)
            out.append(f"![Discovery time against fleet size]({plotted})")
    out.append(daemon_size())
    tables = "\n\n".join(out)
    print(tables)
    write_results(pathlib.Path(args.results), args, tables, time.monotonic() - started, load_at_start,
                  measured)
    log(f"results: {args.results}")
    return 0


def daemon_size() -> str:
    """The daemon's size once stripped, as a package ships it, and its .text."""
    with tempfile.TemporaryDirectory() as tmp:
        stripped = pathlib.Path(tmp) / "mdnsserver"
        subprocess.run(["strip", "-o", stripped, harness.MDNSSERVER], check=True)
        sections = subprocess.run(["size", "-A", stripped], capture_output=True, text=True, check=True).stdout
        text = int(re.search(r"^\.text\s+(\d+)", sections, re.M).group(1))
        return ("| the daemon, stripped | bytes |\n|---|---|\n"
                f"| file | {stripped.stat().st_size:,} |\n| .text | {text:,} |")


def load_average() -> str:
    return pathlib.Path("/proc/loadavg").read_text().split()[0]


def processors() -> str:
    model = re.search(r"^model name\s*:\s*(.+)$", pathlib.Path("/proc/cpuinfo").read_text(), re.M)
    return f"{os.cpu_count()}" + (f" × {model.group(1).strip()}" if model else "")


def commit() -> str:
    """The commit measured, and whether the tree differed from it."""
    git = lambda *a: subprocess.run(["git", "-c", "safe.directory=*", "-C", ROOT, *a], capture_output=True, text=True)
    head = git("rev-parse", "HEAD").stdout.strip() or "unknown (not a git clone)"
    changed = git("status", "--porcelain", "--untracked-files=no").stdout.strip()
    return head + (" with uncommitted changes" if changed else "")


def write_results(path: pathlib.Path, args, tables: str, seconds: float, load_at_start: str, measured: str) -> None:
    """The results file: every figure in it written here, with what it ran under."""
    kind = ("**A smoke run**: one round of each, to check that everything works. Its figures mean nothing."
            if args.smoke else f"A full run: {args.rounds} rounds ({args.pairs} with hold and flood), "
            f"{args.renames} renames, {args.restarts} rounds of restarts, fleets of {args.fleet}.")
    head = [
        "# Benchmark results" + (" (smoke run)" if args.smoke else ""), "",
        "Written by `bench/bench.py` (through `bench/run`); nothing here is typed by hand. What each figure means: "
        f"[README.md]({os.path.relpath(ROOT / 'bench' / 'README.md', path.resolve().parent)}).", "",
        f"- {kind}",
        f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"- Commit: {measured}",
        f"- Processors: {processors()}",
        f"- Load average (1 min): {load_at_start} at the start, {load_average()} at the end",
        f"- Whole run: {seconds:.0f} s", "", "",
    ]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(head) + tables + "\n")


if __name__ == "__main__":
    sys.exit(main())
