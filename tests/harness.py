"""Real parts for the tests: a private dbus-daemon, the Avahi stand-in, a bus monitor, and the publisher.

Every process started here is ended by its pid when its owner's context closes.
"""
import inspect
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("MDNSSERVER_BUILD", SOURCE / "build"))
MDNSSERVER = BUILD / "mdnsserver"
STANDIN = BUILD / "tests" / "avahi_standin"
RUN_CANCELLED = BUILD / "tests" / "run_cancelled"
GROUP_STATE = BUILD / "tests" / "group_state"
RUN_UNTIL_EOF = BUILD / "tests" / "run_until_eof"
SIGNAL_FLOOD = BUILD / "tests" / "signal_flood"
# The entry group the stand-in makes.
STANDIN_GROUP = "/Client1/EntryGroup1"

# A launcher put in front of each of our programs, such as valgrind, as shell words; none by default.
WRAP = shlex.split(os.environ.get("MDNSSERVER_WRAP", ""))
# How many times slower than native our programs run under WRAP; every wait on them stretches by it.
TIME_SCALE = float(os.environ.get("MDNSSERVER_TIME_SCALE", "1"))
# Whether our programs run instrumented, built with sanitizers or under WRAP: then the memory and CPU time
# they use are as much the instrument's as their own, and no bound on them holds.
INSTRUMENTED = bool(WRAP) or bool(os.environ.get("MDNSSERVER_SANITIZE"))

SERVICE_TYPE = "_my-nifty-service._tcp"
MATCH_RULE = "type='signal',interface='org.freedesktop.Avahi.*'"
# What holding needs besides: the daemon's server state and who owns its name, each from its one sender.
HOLDING_RULES = [
    "type='signal',sender='org.freedesktop.Avahi',path='/',interface='org.freedesktop.Avahi.Server',"
    "member='StateChanged'",
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.Avahi'",
]
STAMP = re.compile(r"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")
# This process's own among names the machine shares, as abstract sockets: each suite runs in a PID namespace of its
# own, where its pid is that of suites beside it.
UNIQUE = f"{os.getpid()}-{os.urandom(4).hex()}"


def argv(program, *args) -> list[str]:
    """The command line that starts one of our programs (never a daemon or tool of the platform): every
    launch of them goes through here, so MDNSSERVER_WRAP reaches them all."""
    return [*WRAP, str(program), *map(str, args)]


# The most a loaded machine stretches a wait: beyond that, something is wrong, not slow.
MAX_LOAD_SCALE = 4.0
_told_load = 1.0


def load_scale() -> float:
    """How far a wait stretches for a loaded machine: the run queue over the processors we may run on, when it is
    longer than they are (suites and checks run side by side, and a small machine has few processors). Says so on
    stderr, each time it has grown by half since it last did."""
    global _told_load
    processors = len(os.sched_getaffinity(0))
    scale = min(MAX_LOAD_SCALE, max(1.0, os.getloadavg()[0] / processors))
    if scale >= _told_load + 0.5:
        _told_load = scale
        print(f"  harness: the machine is loaded (run queue {os.getloadavg()[0]:.1f} on {processors} processors): "
              f"waits on our programs stretch {scale:.1f} times", file=sys.stderr, flush=True)
    return scale


def scaled(seconds: float) -> float:
    """A wait on one of our programs, stretched for a slow MDNSSERVER_WRAP and for a loaded machine."""
    return seconds * TIME_SCALE * load_scale()


# The least a probe is given when its wait is nearly over: the last probe still has time to see something.
PROBE_FLOOR = 1.0
# A call through a bus, by dbus-send or busctl, that one of our programs may have to answer.
CALL = 10


def probe_run(argv, bound: float, **kw) -> subprocess.CompletedProcess:
    """subprocess.run(argv) given `bound` seconds, its output captured as text. One that overruns them is no error:
    its returncode is None, and its stdout and stderr are what it wrote by then."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    try:
        return subprocess.run(argv, timeout=bound, **kw)
    except subprocess.TimeoutExpired as e:
        def text(out):
            return out.decode(errors="replace") if isinstance(out, bytes) else out or ""
        return subprocess.CompletedProcess(argv, None, text(e.stdout), text(e.stderr))


def told(r: subprocess.CompletedProcess, bound: float | None = None) -> str:
    """What a probe_run saw, for a failure message: its status or its timeout, and the ends of its output."""
    how = f"exited with status {r.returncode}" if r.returncode is not None else \
        f"timed out{f' after {bound:.1f} s' if bound else ''}"
    return f"{shlex.join(map(str, r.args))} {how}; stdout {r.stdout[-1500:]!r}; stderr {r.stderr[-500:]!r}"


def wait_until(probe, timeout: float, what: str, pause: float = 0.1):
    """The first true value that `probe(bound)` gives, asked again after `pause` seconds until `timeout` seconds
    (scaled) have passed. `bound` is what is left of them (at least PROBE_FLOOR): the most the probe may take. A probe
    gives (value, seen), `seen` telling what it saw (or a function that tells it, called only on giving up); a false
    value is "not yet", and so is a probe that overruns its bound (subprocess.TimeoutExpired). Gives up naming `what`
    and what the last probe saw, so that a failure tells a record that never came from a probe that never answered."""
    limit = scaled(timeout)
    deadline = time.monotonic() + limit
    while True:
        bound = max(PROBE_FLOOR, deadline - time.monotonic())
        try:
            value, seen = probe(bound)
        except subprocess.TimeoutExpired as e:
            value, seen = None, f"{shlex.join(map(str, e.cmd))} timed out after {e.timeout:.1f} s"
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"waited {limit:g} s for {what}; the last probe: {seen() if callable(seen) else seen}")
        time.sleep(pause)


def require(test: unittest.TestCase, ok: bool, reason: str) -> None:
    """Skips `test` for `reason` unless ok; under CI a missing prerequisite is a failure instead."""
    if ok:
        return
    if os.environ.get("CI") == "true":
        test.fail(f"prerequisite missing under CI: {reason}")
    test.skipTest(reason)


# How long a SIGKILLed process may take to be reaped: only a task stuck in the kernel takes longer.
REAP = 30


def stop(proc: subprocess.Popen, sig: int = signal.SIGTERM, grace: float = 5) -> None:
    """Ends `proc` by its pid: `sig` first, SIGKILL after `grace` seconds (scaled), then reaps it."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, sig)
            proc.wait(scaled(grace))
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            try:
                proc.wait(REAP)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"process {proc.pid} ({proc.args!r}) survived SIGKILL for {REAP} s") from None
        except ProcessLookupError:
            pass
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            stream.close()


class Processes:
    """Owns the processes a test starts and ends each of them by pid."""

    def __init__(self):
        self.procs = []

    def spawn(self, argv, **kw) -> subprocess.Popen:
        kw.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen([str(a) for a in argv], **kw)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            stop(proc)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>{auth}</auth>
  <policy context="default">
    {policy}
  </policy>
  {limits}
</busconfig>
"""

PERMISSIVE = """<allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>"""

# Refuses every login, so authentication fails.
REFUSE_ALL = '<deny user="*"/>'


def bus_config(socket: pathlib.Path, auth: str = "EXTERNAL", policy: str = PERMISSIVE, limits=None) -> str:
    """A system-type bus that activates nothing: no service directories at all. `limits` maps dbus-daemon's
    limit names to values."""
    lines = "\n  ".join(f'<limit name="{name}">{value}</limit>' for name, value in (limits or {}).items())
    return BUS_CONFIG.format(socket=socket, auth=auth, policy=policy, limits=lines)


class Bus:
    """A private dbus-daemon, ready once a client has made a round trip through it. `own_session` puts it in a
    session of its own, for one that is to stay stopped."""

    def __init__(self, procs: Processes, workdir: pathlib.Path, auth="EXTERNAL", policy=PERMISSIVE,
                 env=None, ping=True, socket=None, limits=None, own_session=False):
        self.socket = socket or workdir / f"bus-{len(procs.procs)}.socket"
        config = workdir / f"bus-{len(procs.procs)}.conf"
        config.write_text(bus_config(self.socket, auth, policy, limits))
        self.env = env or os.environ.copy()
        self.proc = procs.spawn(["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={config}"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True,
                                start_new_session=own_session)
        printed = read_line(self.proc.stdout, 10, "dbus-daemon's address").strip()
        if not printed:
            raise RuntimeError("dbus-daemon printed no address")
        self.address = f"unix:path={self.socket}"
        if ping:
            subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
                           check=True, stdout=subprocess.DEVNULL, env=self.env, timeout=scaled(CALL))

    def kill(self, sig=signal.SIGKILL):
        stop(self.proc, sig)


def read_line(stream, timeout: float, what: str) -> str:
    """The next line of `stream`, waiting up to `timeout` seconds (scaled); "" at its end. Fails naming `what`."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(scaled(timeout))
    if reader.is_alive():
        raise AssertionError(f"waited {scaled(timeout):g} s for {what}, and no line came")
    return got[0]


def describe(predicate) -> str:
    """What a predicate stands for, for a failure message: a lambda's own text, else its name."""
    try:
        source = inspect.getsource(predicate)
    except (OSError, TypeError):
        return getattr(predicate, "__qualname__", repr(predicate))
    start = source.find("lambda")
    if start < 0:
        return getattr(predicate, "__qualname__", repr(predicate))
    # The lambda ends where its enclosing call's argument does: a comma or closing bracket at depth 0.
    depth, end, text = 0, len(source), source[start:]
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                end = i
                break
            depth -= 1
        elif c == "," and depth == 0:
            end = i
            break
    return " ".join(text[:end].split())


class Collected:
    """Items that a reader thread collects as they come, and waits on them that have deadlines."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def wait_for(self, predicate, timeout=10, since=0, what=None):
        """The first item from index `since` on satisfying `predicate`, waiting up to `timeout` seconds (scaled).
        A timeout fails naming `what` (by default the predicate's own text)."""
        deadline = time.monotonic() + scaled(timeout)
        with self.cond:
            while True:
                for item in self.items[since:]:
                    if predicate(item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"waited {scaled(timeout):g} s for {what or describe(predicate)}, "
                                         f"and it never came; the last items: {self.items[-20:]!r}")
                self.cond.wait(left)

    def snapshot(self):
        with self.cond:
            return list(self.items)


class Lines(Collected):
    """The lines a process writes to one stream, collected as they come, `parse`d; those that `keep`
    refuses are left out."""

    def __init__(self, stream, parse=lambda line: line.rstrip("\n"), keep=lambda item: True):
        super().__init__()
        self.parse = parse
        self.keep = keep
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        try:
            for line in stream:
                item = self.parse(line)
                with self.cond:
                    if self.keep(item):
                        self.items.append(item)
                    self.cond.notify_all()
        except ValueError:
            pass  # the stream was closed under us as its process was stopped


# The signal that proves a monitor ready: it is on the bus once the monitor shows it.
READY_PATH = "/org/mdnsserver/Harness"
READY_SIGNAL = "org.mdnsserver.Harness.MonitorReady"
READY_RULE = f"type='signal',path='{READY_PATH}'"


class Monitor(Lines):
    """Every message on a bus (or those that any of the match rules `matches` select), as busctl's JSON
    objects, collected from the moment it is ready until the test ends."""

    def __init__(self, procs: Processes, address: str, command_prefix=(), matches=(), timeout=10):
        only = [f"--match={rule}" for rule in (*matches, READY_RULE)] if matches else []
        self.proc = procs.spawn([*command_prefix, "busctl", f"--address={address}", "monitor", "--json=short", *only],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.errors = Lines(self.proc.stderr)
        # Ready once it shows a signal sent after it started: then it sees whatever comes later. Its own wording
        # on stderr proves nothing (busctl 257 prints none with --json). The signals and the bus traffic of their
        # senders are the harness's own, and left out, as is whatever came before the first one shown.
        self.ready = threading.Event()
        self.probes = set()
        self.marks = 0  # the harness's own signals shown so far
        self.address, self.prefix = address, tuple(command_prefix)
        super().__init__(self.proc.stdout, json.loads, self._keep)
        pause = [0.05]

        def shown(bound):
            if self.proc.poll() is not None:
                raise AssertionError(f"busctl monitor on {address} exited with status {self.proc.returncode} "
                                     f"before it was ready: {self.errors.snapshot()!r}")
            r = probe_run([*command_prefix, "dbus-send", f"--bus={address}", "--type=signal", READY_PATH,
                           READY_SIGNAL], min(bound, scaled(CALL)))
            if r.returncode not in (0, None):
                raise AssertionError(f"the signal for busctl monitor on {address}: {told(r)}")
            ready = self.ready.wait(pause[0])
            pause[0] = min(pause[0] * 2, 1.0)
            return ready, lambda: f"{told(r)}; the monitor never showed it; its stderr: {self.errors.snapshot()!r}"
        wait_until(shown, timeout, f"busctl monitor on {address} to show the signal {READY_SIGNAL}", pause=0)

    def _keep(self, m) -> bool:
        if m.get("path") == READY_PATH:
            self.probes.add(m.get("sender"))
            self.marks += 1
            self.ready.set()
            return False
        if not self.ready.is_set():
            return False
        if m.get("sender") in self.probes or m.get("destination") in self.probes:
            return False
        data = m.get("payload", {}).get("data") or [None]
        return not (m.get("member") == "NameOwnerChanged" and data[0] in self.probes)

    def settle(self, timeout=10) -> list:
        """Everything the bus forwarded to the monitor before now, collected: sends a signal of the harness's own and
        waits (`timeout` seconds, scaled) until the monitor shows it, as the bus forwards messages in the order it
        takes them in. Returns snapshot()."""
        with self.cond:
            want = self.marks + 1

        def shown(bound):
            r = probe_run([*self.prefix, "dbus-send", f"--bus={self.address}", "--type=signal", READY_PATH,
                           READY_SIGNAL], min(bound, scaled(CALL)))
            with self.cond:
                self.cond.wait_for(lambda: self.marks >= want, min(1.0, bound))
                return self.marks >= want, told(r)
        wait_until(shown, timeout, f"busctl monitor on {self.address} to show the signal {READY_SIGNAL}", pause=0)
        return self.snapshot()


# Asks the LAN with one-shot queries that only a live responder answers (see its docstring).
ASKER = pathlib.Path(__file__).resolve().parent / "asker.py"


def asker_argv(address: str, interval: float, *pairs: tuple[str, str]) -> list[str]:
    """The asker's command line on the host at `address`: every `interval` seconds it asks for each (instance name,
    host name) pair, the instance one of our type."""
    return [sys.executable, str(ASKER), address, str(interval),
            *[arg for name, host in pairs for arg in (f"{name}.{SERVICE_TYPE}.local", f"{host}.local")]]


def live_answer(answers: "Lines", name: str, host: str, port: int, address: str, since: float, timeout: float,
                index: int = 0) -> float:
    """The time.time() of the first answer in the asker's `answers` (from line `index` on, given at or after `since`)
    with instance `name` of our type on `host`.local and `port`, at `address`: a live responder held that record."""
    want = (f"{name}.{SERVICE_TYPE}.local".lower(), f"{host}.local".lower(), str(port), address)
    line = answers.wait_for(lambda line: line.startswith("answered ") and float(line.split()[1]) >= since
                            and tuple(line.split()[2:]) == want, timeout, index, f"a live answer with {want}")
    return float(line.split()[1])


def start_standin(procs: Processes, address: str, *faults: str, env=None):
    """The Avahi stand-in, owning its name on `address`; returns it and its output lines. Its stdin takes
    its commands."""
    proc = procs.spawn(argv(STANDIN, address, *faults), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                       env=env)
    if read_line(proc.stdout, 10, "the stand-in's \"ready\"").strip() != "ready":
        raise RuntimeError("the stand-in did not come up")
    return proc, Lines(proc.stdout)


def is_our_add_match(m) -> bool:
    return m["type"] == "method_call" and m.get("member") == "AddMatch" and m["payload"]["data"] == [MATCH_RULE]


def client_name(messages) -> str:
    """The unique name of the client that sent our AddMatch."""
    for m in messages:
        if is_our_add_match(m):
            return m["sender"]
    raise AssertionError("no AddMatch with our rule on the bus")


def wait_closed(monitor: Monitor, since=0, timeout=10) -> str:
    """Waits until the client that sent our AddMatch after message `since` has left the bus; returns its
    unique name. The monitor may lag behind a client that has already exited."""
    name = monitor.wait_for(is_our_add_match, timeout, since, "an AddMatch with our rule")["sender"]
    monitor.wait_for(lambda m: left_bus(m, name), timeout, since, f"{name} leaving the bus")
    return name


def wait_committed(monitor: Monitor, since=0, timeout=10) -> str:
    """Waits until the monitor has seen the daemon answer a Commit sent after message `since`;
    returns the committing client's unique name."""
    commit = monitor.wait_for(lambda m: m["type"] == "method_call" and m.get("member") == "Commit", timeout, since,
                              "a Commit call")
    monitor.wait_for(lambda m: m["type"] == "method_return" and m.get("reply_cookie") == commit["cookie"]
                     and m.get("destination") == commit["sender"], timeout, since,
                     f"the reply to {commit['sender']}'s Commit")
    return commit["sender"]


def busctl_json(address: str, *argv, command_prefix=(), env=None):
    """What busctl prints for `argv` on the bus at `address`, parsed from its JSON."""
    run = subprocess.run([*command_prefix, "busctl", f"--address={address}", "--json=short", *argv],
                         capture_output=True, text=True, timeout=scaled(CALL), env=env, check=True)
    return json.loads(run.stdout)


def unique_name(address: str, pid: int, command_prefix=(), env=None) -> str:
    """The unique bus name of the connection that process `pid` holds on the bus at `address`."""
    names = [n["name"] for n in busctl_json(address, "list", command_prefix=command_prefix, env=env)
             if n["pid"] == pid and n["name"].startswith(":")]
    if len(names) != 1:
        raise AssertionError(f"process {pid} holds {len(names)} connections on {address}")
    return names[0]


def name_owner(address: str, name: str, command_prefix=(), env=None) -> str:
    """The unique name that owns the well-known `name` on the bus at `address`."""
    return busctl_json(address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetNameOwner", "s", name, command_prefix=command_prefix, env=env)["data"][0]


def ping(address: str, name: str, command_prefix=(), env=None) -> None:
    """A Peer.Ping round trip to `name`. A client of ours answers it only from its holding loop, after
    everything that came before the ping."""
    subprocess.run([*command_prefix, "dbus-send", f"--bus={address}", "--print-reply", f"--dest={name}", "/",
                    "org.freedesktop.DBus.Peer.Ping"], check=True, stdout=subprocess.DEVNULL, env=env,
                   timeout=scaled(CALL))


def connection_stats(address: str, name: str, command_prefix=()) -> dict:
    """dbus-daemon's Debug.Stats for connection `name`: what it holds queued to and from it, and peaks."""
    reply = busctl_json(address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", "s", name,
                        command_prefix=command_prefix)
    return {k: v["data"] for k, v in reply["data"][0].items()}


def rss_kib(pid: int) -> int:
    """Resident memory of `pid` in KiB."""
    return int(re.search(r"^VmRSS:\s+(\d+) kB", pathlib.Path(f"/proc/{pid}/status").read_text(), re.M)[1])


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time `pid` has used so far."""
    # Fields after the parenthesised command name, which may itself hold spaces.
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_idle(pid: int, settle=0.3, timeout=10) -> None:
    """Waits until `pid` has not been scheduled for `settle` seconds: it has taken in all there was."""
    deadline = time.monotonic() + scaled(timeout)
    last, since = context_switches(pid), time.monotonic()
    while time.monotonic() - since < settle:
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} never went idle")
        time.sleep(0.05)
        now = context_switches(pid)
        if now != last:
            last, since = now, time.monotonic()


class Restarted(tuple):
    """A round published after the daemon gave up its bus name and one took it again: (hostname, fqdn), as a rename's
    round is, and equal to one. `before` holds the calls made since the round before (as as_call gives them), each
    one the bus decides on: the old group freed at an old owner that handed the name over, or at the daemon for a
    rename it was followed through, and the newcomer asked for its state, unless it told it unasked."""

    def __new__(cls, hostname, fqdn, before=()):
        round_ = super().__new__(cls, (hostname, fqdn))
        round_.before = tuple(before)
        return round_


def expected_calls(groups, hostname: str, fqdn: str, with_reset: bool, republished=()):
    """The method calls the publisher makes, in order, after Hello: the first publication in group `groups[0]`;
    then for each later round in `republished`, the group before freed and a publication in a fresh group, the next
    of `groups`. A round is (hostname, fqdn) as the daemon is renamed, which reads the names anew, (name, fqdn,
    asked) as the group collided, which asks the daemon for the alternative to `asked` and publishes it as `name`,
    or Restarted, which frees nothing at the daemon that left. `with_reset`: the stop's Reset of the last group."""
    server = ("org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server")
    bus = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", "s")

    def entry(group):
        return ("org.freedesktop.Avahi", group, "org.freedesktop.Avahi.EntryGroup")

    def publication(group, round_):
        name, fqdn, *asked = round_
        names = [(*server, "GetAlternativeServiceName", "s", asked)] if asked else \
            [(*server, "GetHostName", "", []), (*server, "GetHostNameFqdn", "", [])]
        return [
            *names[:len(asked)],
            (*server, "EntryGroupNew", "", []),
            *names[len(asked):],
            (*entry(group), "AddService", "iiussssqaay", [-1, -1, 0, name, SERVICE_TYPE, "local", fqdn, 1234, []]),
            (*entry(group), "Commit", "", []),
        ]

    def restart(before, group):
        """What may come before a restart's round, each call as the bus decides: checked for its form, not count."""
        for call in before:
            destination, path, interface, member, *_ = call
            asked = (member, path, interface) == ("GetState", "/", server[2]) and destination.startswith(":")
            freed = call[1:] == (group, entry(group)[2], "Free", "", [])
            if not (asked or freed):
                raise AssertionError(f"a call before a restart's round that is none of its own: {call}")
        return list(before)

    calls = [(*bus, [MATCH_RULE]), *[(*bus, [rule]) for rule in HOLDING_RULES],
             *publication(groups[0], (hostname, fqdn))]
    for i, round_ in enumerate(republished):
        before = restart(round_.before, groups[i]) if isinstance(round_, Restarted) else [(*entry(groups[i]), "Free",
                                                                                          "", [])]
        calls += [*before, *publication(groups[i + 1], round_)]
    if with_reset:
        calls.append((*entry(groups[len(republished)]), "Reset", "", []))
    return calls


def rounds_of(messages, name) -> list[tuple]:
    """What client `name` published, round by round, from the daemon's replies: (hostname, fqdn) for a round that
    read the names, (alternative, fqdn, asked) for one that asked for the alternative to `asked`, and Restarted for
    one that followed the daemon's going and coming: a round with no Free of the group before, or with a call to a
    daemon by its unique name."""
    replies = {m["reply_cookie"]: m["payload"]["data"][0] for m in messages if m["type"] == "method_return"
               and m.get("destination") == name and m["payload"]["type"] == "s"}
    rounds, read, fqdn, since = [], {}, None, []
    for m in sent_by(messages, name):
        if m["type"] != "method_call":
            continue
        member = m.get("member")
        if member in ("GetHostName", "GetHostNameFqdn", "GetAlternativeServiceName") and m["cookie"] in replies:
            read[member] = (replies[m["cookie"]], m["payload"]["data"])
        elif member == "AddService":
            if "GetAlternativeServiceName" in read:
                alternative, asked = read["GetAlternativeServiceName"]
                rounds.append((alternative, fqdn, *asked))
            else:
                fqdn = read["GetHostNameFqdn"][0]
                before = [as_call(c) for c in since if c.get("member") in ("GetState", "Free")]
                restarted = rounds and (not any(c[3] == "Free" for c in before) or
                                        any(c[0].startswith(":") for c in before))
                rounds.append(Restarted(read["GetHostName"][0], fqdn, before) if restarted
                              else (read["GetHostName"][0], fqdn))
            read = {}
        elif member == "Commit":
            since = []
            continue
        if member not in ("Hello", "AddMatch"):
            since.append(m)
    return rounds


def groups_made(messages, name) -> list[tuple[str, str]]:
    """(daemon, path) of each entry group a daemon made for client `name`, in order: EntryGroupNew's replies, the
    only ones carrying a path. A daemon that comes back numbers its groups afresh."""
    return [(m["sender"], m["payload"]["data"][0]) for m in messages if m["type"] == "method_return"
            and m.get("destination") == name and m["payload"]["type"] == "o"]


def group_paths(messages, name) -> list[str]:
    """The paths of the entry groups made for client `name`, in order."""
    return [path for _, path in groups_made(messages, name)]


def group_path(messages, name) -> str:
    """The first entry group the daemon made for client `name`."""
    return group_paths(messages, name)[0]


# The entry group's state once the daemon has announced it.
ESTABLISHED = 2


def is_established(m, group) -> bool:
    """Whether message `m` is the daemon reporting entry group `group` established."""
    return m["type"] == "signal" and m.get("member") == "StateChanged" and m.get("path") == group \
        and m["payload"]["data"][0] == ESTABLISHED


def sent_by(messages, sender):
    return [m for m in messages if m.get("sender") == sender]


def as_call(m):
    return (m.get("destination"), m.get("path"), m.get("interface"), m.get("member"), m["payload"]["type"],
            m["payload"]["data"])


def check_conversation(test: unittest.TestCase, messages, hostname, fqdn, with_reset, republished=()):
    """Our connection sent Hello, then exactly the publication's calls (`republished` as for expected_calls), each
    with no header flags."""
    name = client_name(messages)
    # The test's pings and our answers to them are no part of the publication.
    pings = {m["cookie"] for m in messages if m.get("member") == "Ping" and m.get("destination") == name}
    ours = [m for m in sent_by(messages, name) if m.get("reply_cookie") not in pings]
    test.assertEqual([m["type"] for m in ours], ["method_call"] * len(ours), "we sent something besides calls")
    test.assertEqual(ours[0].get("member"), "Hello")
    calls = ours[1:]
    groups = group_paths(messages, name)
    test.assertEqual(len(groups), 1 + len(republished), "not one fresh group for each round")
    # A daemon that comes back numbers its groups afresh: each path is one daemon's once.
    made = groups_made(messages, name)
    test.assertEqual(len(set(made)), len(made), "a daemon gave a group path twice")
    test.assertEqual([as_call(m) for m in calls], expected_calls(groups, hostname, fqdn, with_reset, republished))
    test.assertEqual([m["flags"] for m in calls], [0] * len(calls), "a call carried header flags")
    return name


def owner_changes(m) -> tuple[str, str] | None:
    """(old owner, new owner) when message `m` is the bus telling that org.freedesktop.Avahi changed hands."""
    if m["type"] != "signal" or m.get("member") != "NameOwnerChanged" or m.get("sender") != "org.freedesktop.DBus":
        return None
    name, old, new = m["payload"]["data"]
    return (old, new) if name == "org.freedesktop.Avahi" else None


def sent_while_unowned(messages, name) -> list:
    """What client `name` sent to org.freedesktop.Avahi while that name had no owner, by the bus's own account: calls
    that could make the bus start a daemon. The monitor must have been ready before the first owner took it."""
    owned, sent = False, []
    for m in messages:
        change = owner_changes(m)
        if change is not None:
            owned = bool(change[1])
        elif m.get("sender") == name and m.get("destination") == "org.freedesktop.Avahi" and not owned:
            sent.append(as_call(m))
    return sent


def left_bus(m, name) -> bool:
    """Whether message `m` is the bus announcing that `name` left it."""
    return m["type"] == "signal" and m.get("member") == "NameOwnerChanged" and m["payload"]["data"] == [name, name, ""]


def check_fatal_line(test: unittest.TestCase, stderr: str, message, started: float):
    """stderr is exactly one fatal line for `message` (a text, or a compiled pattern the whole message must
    match), stamped in local time while the run lasted."""
    test.assertEqual(stderr.count("\n"), 1, f"not one line: {stderr!r}")
    stamp = STAMP.match(stderr)
    test.assertIsNotNone(stamp, f"no time stamp: {stderr!r}")
    if isinstance(message, re.Pattern):
        test.assertRegex(stderr[stamp.end():].removesuffix("\n"), message)
    else:
        test.assertEqual(stderr[stamp.end():], message + "\n")
    logged = time.mktime(tuple(int(g) for g in stamp.groups()) + (0, 0, -1))
    # time() reads the kernel's coarse clock, which may still show the second before `started`.
    test.assertLessEqual(int(started) - 1, logged)
    test.assertLessEqual(logged, time.time() + 1)


def context_switches(pid: int) -> int:
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return sum(int(v) for k, v in re.findall(r"^(voluntary_ctxt_switches|nonvoluntary_ctxt_switches):\s+(\d+)",
                                             status, re.M))


class LanTestCase(unittest.TestCase):
    """Tests that share one sandbox LAN of the hosts named in HOSTS, brought up once for the class; each test
    is skipped (failed under CI) where no LAN can be made."""

    HOSTS: list[str] = []
    net = None
    reason = ""

    @classmethod
    def setUpClass(cls):
        from sandbox import lan  # the tests put the repository's root on the path
        ok, cls.reason = lan.available()
        if ok:
            cls.net = lan.Lan(cls.HOSTS).__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.net is not None:
            cls.net.__exit__(None, None, None)

    def setUp(self):
        require(self, self.net is not None, self.reason)


class Workdir:
    """A temporary directory for one test."""

    def __init__(self):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="mdnsserver-test-"))

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def have(*programs) -> tuple[bool, str]:
    """Whether every program is on PATH, and if not, which are missing and, under ctest, what installs them: the
    entry's label's packages (MDNSSERVER_LABEL), as scripts/install-deps lists them."""
    missing = [p for p in programs if shutil.which(p) is None]
    if not missing:
        return True, ""
    label = os.environ.get("MDNSSERVER_LABEL")
    if label:
        r = subprocess.run([str(SOURCE / "scripts/install-deps"), "--need", label, *missing], capture_output=True,
                           text=True, timeout=60)
        if r.stderr.strip():
            return False, r.stderr.strip()
    return False, f"missing programs: {', '.join(missing)}"


class NotifySocket(Collected):
    """A notification socket of the test's own, as the service manager's: a datagram socket bound in
    `workdir`, or to an abstract name, whose datagrams a thread collects as they come, as text. `address` is
    the value for NOTIFY_SOCKET."""

    made = 0  # sockets made so far in this process, so each has a name of its own

    def __init__(self, workdir: pathlib.Path, abstract: bool = False):
        import socket  # only this class needs it
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        NotifySocket.made += 1
        name = f"notify-{UNIQUE}-{NotifySocket.made}"
        if abstract:
            self.sock.bind("\0mdnsserver-test-" + name)
            self.address = "@mdnsserver-test-" + name
        else:
            self.address = str(workdir / f"{name}.socket")
            self.sock.bind(self.address)
        super().__init__()
        self.closed = False
        self.marks = 0  # markers that settle() sent and the reader took in, never collected as datagrams
        self.marker_name = None  # the address they come from
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                return
            with self.cond:
                if self.closed:
                    return  # the wake-up that close() causes, not a datagram
                if sender and sender == self.marker_name:
                    self.marks += 1
                else:
                    self.items.append(data.decode(errors="surrogateescape"))
                self.cond.notify_all()

    def settle(self, timeout=10) -> list[str]:
        """Every datagram queued so far, collected: sends a marker through the socket and waits until the
        reader has taken it in (`timeout` seconds, scaled), so whatever was queued before it is in `items`. Returns
        snapshot()."""
        import socket
        with self.cond:
            want = self.marks + 1
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as marker:
            # Bound to an abstract name of its own, so the reader knows the marker by its sender.
            marker.bind("\0mdnsserver-test-marker-" + self.address.rpartition("notify-")[2])
            with self.cond:
                self.marker_name = marker.getsockname()
            target = "\0" + self.address[1:] if self.address.startswith("@") else self.address
            marker.sendto(b"marker", target)
            deadline = time.monotonic() + scaled(timeout)
            with self.cond:
                while self.marks < want:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise AssertionError(f"never received the test's own marker on {self.address}")
                    self.cond.wait(left)
                return list(self.items)

    def wait_for(self, predicate, what: str, timeout=10, since=0):
        """The first datagram from index `since` on satisfying `predicate`, waiting up to `timeout` seconds
        (scaled); fails saying it never received `what`."""
        return super().wait_for(predicate, timeout, since, f"{what} on {self.address}")

    def close(self):
        import socket
        with self.cond:
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the reader
        except OSError:
            pass
        self.sock.close()
        if not self.address.startswith("@"):
            pathlib.Path(self.address).unlink(missing_ok=True)
