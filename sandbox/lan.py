#!/usr/bin/python3
"""A throwaway LAN of test hosts, each with its own system bus and avahi-daemon.

Every host is a set of network, mount and UTS namespaces held open by one
`sleep` process.  Its veth link plugs into a bridge that lives in a "switch"
network namespace of its own, so mDNS never leaves the sandbox and the
machine's real interfaces are never touched.  Each host mounts a private
tmpfs on /run (so bus sockets and avahi pid files don't collide) and on
/etc/avahi (so no static services or hosts from the machine get published).

    with Lan(["a", "b"]) as lan:
        lan.hosts["a"].spawn(["avahi-publish", "-s", "a", "_x._tcp", "1"])
        lan.hosts["b"].wait_resolved("_x._tcp", lambda r: r.name == "a", 10)

Needs root.  Standard library only; talks to the buses through dbus-send.
"""

import argparse
import dataclasses
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SUBNET = "10.47.0"  # hosts get .1, .2, ... in list order
IFACE = "lan0"  # same name in every host; each host has its own namespace
BUS_ADDRESS = "unix:path=/run/dbus/system_bus_socket"
AVAHI_RUNNING = 2  # AvahiServerState AVAHI_SERVER_RUNNING
RESOLVE_PATIENCE = 2.0  # seconds one browse in wait_resolved may take
GONE_PATIENCE = 10.0  # seconds the first browse in wait_gone may take; after each cut short, twice as long
REAP = 30  # seconds a SIGKILLed process may take to be reaped: longer only if stuck in the kernel
TOOLS = ["unshare", "nsenter", "ip", "dbus-daemon", "dbus-send",
         "avahi-daemon", "avahi-browse"]

# No servicedirs, so nothing is ever activated: a name is there only if a
# test started its owner.  Everyone may do anything, monitors included.
BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

# Host name comes from the UTS name; nothing is published but the host's
# own address records.
AVAHI_CONF = f"""[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces={IFACE}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-resolv-conf-dns-servers=no
[reflector]
enable-reflector=no
"""

# Runs as the holder: "$0" is the host name.  IPv6 is off so the only
# multicast on the LAN is what avahi sends over IPv4.
HOLDER_SH = r"""set -e
hostname "$0"
echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
mount -t tmpfs -o mode=755 lan-run /run
mkdir /run/dbus
if [ -d /etc/avahi ]; then
  mount -t tmpfs -o mode=755 lan-avahi /etc/avahi
  mkdir /etc/avahi/services
fi
echo ready
exec sleep infinity
"""

SWITCH_SH = r"""set -e
echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
echo ready
exec sleep infinity
"""

HOSTNAME_RE = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$")


class LanError(RuntimeError):
    pass


def _tool(name: str) -> str | None:
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def available() -> tuple[bool, str]:
    """Whether a Lan can be made here, and if not, why."""
    if os.geteuid() != 0:
        return False, "must run as root (creates network and mount namespaces)"
    missing = [t for t in TOOLS if _tool(t) is None]
    if missing:
        return False, "missing programs: " + ", ".join(missing)
    probe = subprocess.run(
        [_tool("unshare"), "--net", "--mount", "--uts", _tool("ip"), "-b", "-"],
        input="link add lanprobe0 type bridge\n"
              "link add lanprobe1 type veth peer name lanprobe2\n",
        capture_output=True, text=True, timeout=10)
    if probe.returncode != 0:
        return False, "cannot make namespaces, a bridge or veths: " + probe.stderr.strip()
    return True, ""


@dataclasses.dataclass
class Record:
    iface: str
    protocol: str
    name: str
    type: str
    domain: str
    host: str
    address: str
    port: int
    txt: list[str]


def _unescape(s: str) -> str:
    # avahi-browse -p writes '\' as "\\", '.' as "\." and other odd bytes as
    # "\DDD" decimal, the DNS label escapes.
    out, i = bytearray(), 0
    while i < len(s):
        if s[i] == "\\" and re.match(r"\d{3}", s[i + 1:i + 4]):
            out.append(int(s[i + 1:i + 4]))
            i += 4
        elif s[i] == "\\" and i + 1 < len(s):
            out += s[i + 1].encode()
            i += 2
        else:
            out += s[i].encode()
            i += 1
    return out.decode(errors="replace")


def _parse_txt(field: str) -> list[str]:
    # Space-separated double-quoted strings; '"' and '\' inside are escaped.
    return [re.sub(r"\\(.)", r"\1", m) for m in re.findall(r'"((?:[^"\\]|\\.)*)"', field)]


def _parse_browse(out: str) -> list[Record]:
    records = []
    for line in out.splitlines():
        f = line.split(";", 9)
        if len(f) < 10 or f[0] != "=" or f[2] != "IPv4":
            continue
        records.append(Record(f[1], f[2], _unescape(f[3]), f[4], f[5], f[6],
                              f[7], int(f[8]), _parse_txt(f[9])))
    return records


def _read_line(proc: subprocess.Popen, timeout: float, what: str) -> str:
    """First line the process writes to its stdout pipe."""
    deadline, buf, fd = time.monotonic() + timeout, b"", proc.stdout.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise LanError(f"{what}: nothing printed within {timeout} s")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise LanError(f"{what} exited with status {_reap(proc, what)}")
        buf += chunk
    return buf.decode().strip()


def _reap(proc: subprocess.Popen, what: str) -> int:
    """Waits, up to REAP seconds, for a process that has been killed or has closed its output."""
    try:
        return proc.wait(REAP)
    except subprocess.TimeoutExpired:
        raise LanError(f"{what} (pid {proc.pid}) did not end within {REAP} s") from None


def _ns_ids(pid: int, kinds=("net", "mnt", "uts")) -> set[str]:
    return {os.readlink(f"/proc/{pid}/ns/{ns}") for ns in kinds}


def _tail(path: pathlib.Path) -> str:
    try:
        return "\n  ".join(path.read_text(errors="replace").splitlines()[-15:])
    except OSError:
        return "(no log)"


class Host:
    def __init__(self, lan: "Lan", name: str, index: int):
        self.name = name
        self.address = f"{SUBNET}.{index + 1}"
        self.iface = IFACE
        self.bus_address = BUS_ADDRESS
        self.pid = 0
        self.logdir = lan.workdir / name
        self._lan = lan
        self._port = f"p{index}"  # its veth's other end, on the bridge

    def __repr__(self):
        return f"Host({self.name!r}, {self.address}, pid={self.pid})"

    def command(self, argv: list[str], cwd: str | os.PathLike | None = None) -> list[str]:
        # nsenter enters no pid namespace, so it execs argv without forking
        # and a Popen's pid is the program's own.  Entering a mount namespace
        # moves the cwd to its root, hence --wd.
        return [self._lan.nsenter, f"--target={self.pid}", "--net", "--mount", "--uts",
                f"--wd={cwd or os.getcwd()}", "--", *map(str, argv)]

    def _env(self, env: dict | None) -> dict:
        return {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.bus_address, **(env or {})}

    def run(self, argv, env=None, **kw) -> subprocess.CompletedProcess:
        """Runs argv inside the host; captures text output unless told otherwise."""
        kw.setdefault("timeout", 30)
        if not {"stdout", "stderr", "capture_output"} & kw.keys():
            kw["capture_output"] = True
        if not {"text", "encoding", "errors", "universal_newlines"} & kw.keys():
            kw["text"] = True
        return subprocess.run(self.command(argv, kw.pop("cwd", None)), env=self._env(env), **kw)

    def spawn(self, argv, env=None, **kw) -> subprocess.Popen:
        """Starts argv inside the host in a session of its own (so a Ctrl-C
        reaches only us); the Lan ends it at exit if it is still running."""
        kw.setdefault("start_new_session", True)
        proc = subprocess.Popen(self.command(argv, kw.pop("cwd", None)), env=self._env(env), **kw)
        self._lan._procs.append(proc)
        return proc

    def call(self, dest: str, path: str, method: str, *args: str) -> str:
        """A D-Bus method call on the host's bus; the reply as dbus-send prints it."""
        r = self.run(["dbus-send", f"--bus={self.bus_address}", "--print-reply",
                      f"--dest={dest}", path, method, *args], timeout=10)
        if r.returncode != 0:
            raise LanError(f"{self.name}: {method}: {r.stderr.strip()}")
        return r.stdout

    def _ask_avahi(self, member: str, timeout: float = 10) -> str | None:
        """The one value of the host's Avahi server's `member`, as text, or None while no daemon answers: none
        there, or none within `timeout` seconds."""
        try:
            r = self.run(["dbus-send", f"--bus={self.bus_address}", "--print-reply=literal",
                          "--dest=org.freedesktop.Avahi", "/", f"org.freedesktop.Avahi.Server.{member}"],
                         timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout.strip() if r.returncode == 0 else None

    def avahi_state(self, timeout: float = 10) -> int | None:
        """The host's Avahi server state (2: running), or None while no daemon answers on its bus within `timeout`
        seconds."""
        reply = self._ask_avahi("GetState", timeout)
        return int(reply.split()[-1]) if reply else None

    def avahi_host_name(self) -> str | None:
        """The host name the host's Avahi daemon now uses, or None while none answers."""
        return self._ask_avahi("GetHostName")

    def set_hostname(self, name: str) -> None:
        """Names the host anew, as its avahi-daemon reads it at its next start."""
        if not HOSTNAME_RE.match(name):
            raise ValueError(f"not a usable host name: {name!r}")
        self._lan._check(self.run(["hostname", name]), f"{self.name}: hostname")
        self.name = name

    def browse(self, service_type: str, timeout: float = 10) -> tuple[list[Record], bool]:
        """Resolved IPv4 records of service_type as this host sees them now, in one browse given `timeout` seconds,
        and whether it finished in them: one that did not gives what it resolved by then."""
        argv = ["avahi-browse", "-r", "-t", "-p", "-k", service_type]
        try:
            r = self.run(argv, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            out = e.stdout or b""
            return _parse_browse(out.decode() if isinstance(out, bytes) else out), False
        if r.returncode != 0:
            raise LanError(f"{self.name}: avahi-browse: {r.stderr.strip()}")
        return _parse_browse(r.stdout), True

    def resolve(self, service_type: str, timeout: float = 10) -> list[Record]:
        """Resolved IPv4 records of service_type as this host sees them now: what one browse resolved in `timeout`
        seconds."""
        return self.browse(service_type, timeout)[0]

    def wait_resolved(self, service_type, predicate=lambda r: True, timeout=10) -> Record:
        deadline = time.monotonic() + timeout
        while True:
            # A browse can wait on a resolver of some stale entry for many seconds, holding back the rest: it
            # gets a few seconds, and what it resolved by then counts.
            patience = min(RESOLVE_PATIENCE, max(1.0, deadline - time.monotonic()))
            seen, finished = self.browse(service_type, patience)
            for rec in seen:
                if predicate(rec):
                    return rec
            if time.monotonic() >= deadline:
                how = "the last browse saw" if finished else f"the last browse, cut short after {patience:.1f} s, saw"
                raise TimeoutError(f"{self.name}: no matching {service_type} in {timeout:.1f} s; {how} {seen}")
            time.sleep(0.1)

    def wait_gone(self, service_type, predicate=lambda r: True, timeout=10) -> int:
        """Waits until a whole browse sees no record that satisfies predicate: one cut short by its timeout may not
        have resolved it yet, so it proves nothing. `avahi-browse --resolve --terminate` never ends once a record
        it is still resolving is withdrawn, as when a host's daemon stops, so a browse that hangs is cut short and
        another started, given twice the time of the last one cut short, as a slow one may need more. Returns how
        many it cut short."""
        deadline = time.monotonic() + timeout
        patience, cut = GONE_PATIENCE, 0
        while True:
            bound = min(patience, max(1.0, deadline - time.monotonic()))
            records, finished = self.browse(service_type, bound)
            if not finished:
                cut += 1
                patience *= 2  # only a browse cut short asks for more time; quick whole ones must not use it up
            seen = [r for r in records if predicate(r)]
            if finished and not seen:
                return cut
            if time.monotonic() >= deadline:
                how = "still seen" if seen else f"the last browse was cut short after {bound:.1f} s"
                raise TimeoutError(f"{self.name}: {service_type} after {timeout:.1f} s: {how}; it saw {records}")
            time.sleep(0.1)


class Browser:
    """One avahi-browse that runs on in a host, resolving what it finds: every record the host resolved while
    it ran, not only what it sees now."""

    def __init__(self, host: Host, service_type: str):
        self.proc = host.spawn(["avahi-browse", "-r", "-p", "-k", service_type], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        self._lines: list[tuple[float, str]] = []  # (time.time(), line)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.append((time.time(), line))

    def records(self, since: float = 0) -> list[Record]:
        """What it resolved, from the time.time() `since` on."""
        return _parse_browse("".join(line for t, line in list(self._lines) if t >= since))

    def wait_for(self, predicate, timeout: float = 10) -> tuple[float, Record]:
        """The first record resolved while it ran that satisfies predicate, with the time.time() its line came;
        waits up to timeout seconds for one."""
        deadline = time.monotonic() + timeout
        while True:
            for t, line in list(self._lines):
                for rec in _parse_browse(line):
                    if predicate(rec):
                        return t, rec
            if time.monotonic() > deadline:
                raise TimeoutError(f"no matching record in {timeout} s; saw {self.records()}")
            time.sleep(0.01)

    def wait_removed(self, name: str, since: float, timeout: float = 10) -> float:
        """The time.time() of the first line after `since` saying that the service instance `name` went away;
        waits up to timeout seconds for one."""
        deadline = time.monotonic() + timeout
        while True:
            for t, line in list(self._lines):
                f = line.rstrip("\n").split(";")
                if t >= since and len(f) >= 4 and f[0] == "-" and f[2] == "IPv4" and _unescape(f[3]) == name:
                    return t
            if time.monotonic() > deadline:
                raise TimeoutError(f"{name} not removed in {timeout} s")
            time.sleep(0.01)

    def log(self) -> str:
        """What it printed, each line with the local time it came."""
        return "".join(time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t % 1 * 1000):03d} {line}"
                       for t, line in list(self._lines))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self._reader.join(10)
        self.proc.stdout.close()


class Lan:
    def __init__(self, names: list[str], workdir: pathlib.Path | None = None):
        if not names or len(names) > 250:
            raise ValueError("need 1 to 250 host names")
        for n in names:
            if not HOSTNAME_RE.match(n):
                raise ValueError(f"not a usable host name: {n!r}")
        if len({n.lower() for n in names}) != len(names):
            raise ValueError("host names must differ (mDNS ignores case)")
        if workdir is not None:
            resolved = pathlib.Path(workdir).resolve()
            if any(resolved.is_relative_to(p) for p in ("/run", "/etc/avahi")):
                raise ValueError("workdir must be visible inside the hosts: not under /run or /etc/avahi")
        self._names, self._workdir_arg = list(names), workdir
        self.hosts: dict[str, Host] = {}
        self.switch_pid = 0
        self._procs: list[subprocess.Popen] = []  # started by tests, ended first
        self._daemons: dict[str, list[subprocess.Popen]] = {}  # by kind, in start order
        self._avahi: dict[Host, subprocess.Popen] = {}  # each host's current avahi-daemon
        self._ns: set[str] = set()  # namespaces of ours, for the final sweep
        self._logs = []

    # -- bring-up -----------------------------------------------------------

    def __enter__(self) -> "Lan":
        ok, why = available()
        if not ok:
            raise LanError(why)
        self.nsenter = _tool("nsenter")
        self.workdir = pathlib.Path(self._workdir_arg or tempfile.mkdtemp(prefix="lan-"))
        self.workdir.mkdir(parents=True, exist_ok=True)
        try:
            self._up()
        except BaseException:
            self._down()
            raise
        return self

    def __exit__(self, *exc):
        self._down()

    def _log(self, path: pathlib.Path):
        f = open(path, "ab")
        self._logs.append(f)
        return f

    def _start(self, kind: str, argv, log: pathlib.Path, env=None) -> subprocess.Popen:
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=self._log(log), env=env, bufsize=0, start_new_session=True)
        self._daemons.setdefault(kind, []).append(p)
        return p

    def _own_ns(self, pid: int, kinds: tuple[str, ...]):
        ids = _ns_ids(pid, kinds)
        if ids & _ns_ids(os.getpid(), kinds):
            raise LanError(f"pid {pid} shares a namespace with us")
        self._ns |= ids

    def _up(self):
        unshare, ip = _tool("unshare"), _tool("ip")
        self.hosts = {n: Host(self, n, i) for i, n in enumerate(self._names)}
        for h in self.hosts.values():
            h.logdir.mkdir(exist_ok=True)
        (self.workdir / "bus.conf").write_text(BUS_CONF)
        (self.workdir / "avahi-daemon.conf").write_text(AVAHI_CONF)

        switch = self._start("holder", [unshare, "--net", "sh", "-c", SWITCH_SH],
                             self.workdir / "switch.log")
        holders = {h: self._start("holder", [unshare, "--net", "--mount", "--uts", "--propagation",
                                   "private", "sh", "-c", HOLDER_SH, h.name],
                                  h.logdir / "holder.log") for h in self.hosts.values()}
        _read_line(switch, 10, "switch namespace")
        self.switch_pid = switch.pid
        self._own_ns(switch.pid, ("net",))
        for h, p in holders.items():
            _read_line(p, 10, f"{h.name}: namespace holder")
            h.pid = p.pid
            self._own_ns(p.pid, ("net", "mnt", "uts"))

        batch = ["link add br0 type bridge mcast_snooping 0", "link set br0 up"]
        for h in self.hosts.values():
            batch += [f"link add {h._port} type veth peer name {IFACE} netns {h.pid}",
                      f"link set {h._port} master br0 up"]
        self._check(subprocess.run([self.nsenter, f"--target={self.switch_pid}", "--net",
                                    ip, "-b", "-"], input="\n".join(batch) + "\n",
                                   capture_output=True, text=True, timeout=30), "bridge")
        self._each("network", lambda h: h.run([ip, "-b", "-"], input=(
            f"link set lo up\naddr add {h.address}/24 dev {IFACE}\nlink set {IFACE} up\n")))
        _held("up")

        buses = {h: self._start("dbus", h.command([_tool("dbus-daemon"), "--nofork", "--print-address",
                                           f"--config-file={self.workdir / 'bus.conf'}"]),
                                h.logdir / "dbus.log") for h in self.hosts.values()}
        for h, p in buses.items():
            addr = _read_line(p, 10, f"{h.name}: dbus-daemon")
            if not addr.startswith(BUS_ADDRESS):
                raise LanError(f"{h.name}: dbus-daemon listens on {addr}")
            h.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId")

        for h in self.hosts.values():
            self.start_avahi(h)
        self.wait_avahi_running(list(self.hosts.values()))

    # -- a host's avahi-daemon, its name and its link -------------------------

    def start_avahi(self, h: "Host") -> subprocess.Popen:
        """Starts the host's avahi-daemon (none may run there); returns at once, while it still probes."""
        if h in self._avahi and self._avahi[h].poll() is None:
            raise LanError(f"{h.name}: avahi-daemon already runs")
        self._avahi[h] = self._start("avahi", h.command([_tool("avahi-daemon"), "--no-chroot", "--no-drop-root",
                                                           "--no-rlimits", "-f", self.workdir / "avahi-daemon.conf"]),
                                     h.logdir / "avahi.log", env=h._env(None))
        return self._avahi[h]

    def stop_avahi(self, h: "Host", sig: int = signal.SIGTERM) -> None:
        """Ends the host's avahi-daemon by its pid: SIGTERM lets it say goodbye on the LAN, SIGKILL does not."""
        proc = self._avahi.get(h)
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            _reap(proc, f"{h.name}: avahi-daemon")

    def wait_avahi_running(self, hosts: list["Host"], timeout: float = 20) -> None:
        """Waits until each host's avahi-daemon reports its server running: it has settled on a host name."""
        deadline = time.monotonic() + timeout
        pending = {h: None for h in hosts}  # each host's last state, None while its daemon did not answer
        while pending:
            for h in list(pending):
                proc = self._avahi[h]
                if proc.poll() is not None:
                    raise LanError(f"{h.name}: avahi-daemon exited with status {proc.returncode}:\n  "
                                   + _tail(h.logdir / "avahi.log"))
                # A daemon slow to answer is not running yet.
                pending[h] = h.avahi_state(min(10.0, max(1.0, deadline - time.monotonic())))
                if pending[h] == AVAHI_RUNNING:
                    del pending[h]
            if pending and time.monotonic() > deadline:
                raise LanError(f"avahi-daemon not running within {timeout:.1f} s on " + ", ".join(
                    f"{h.name} (its state {'unanswered' if state is None else state})" for h, state in pending.items()))
            if pending:
                time.sleep(0.05)

    def unplug(self, h: "Host") -> None:
        """Takes the host's link off the bridge: it and the rest no longer hear each other."""
        self._switch_ip(f"link set {h._port} nomaster")

    def plug(self, h: "Host") -> None:
        """Puts the host's link back on the bridge."""
        self._switch_ip(f"link set {h._port} master br0 up")

    def _switch_ip(self, command: str) -> None:
        self._check(subprocess.run([self.nsenter, f"--target={self.switch_pid}", "--net", _tool("ip"), "-b", "-"],
                                   input=command + "\n", capture_output=True, text=True, timeout=30), "bridge")

    def _check(self, r: subprocess.CompletedProcess, what: str):
        if r.returncode != 0:
            raise LanError(f"{what}: {r.stderr.strip()}")

    def _each(self, what: str, fn):
        for h in self.hosts.values():
            self._check(fn(h), f"{h.name}: {what}")

    # -- tear-down ----------------------------------------------------------

    def _down(self):
        # A second Ctrl-C must not leave half a LAN behind.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            _held("down")
            _stop_all(list(reversed(self._procs)), grace=5)
            # avahi first, so it says goodbye on the LAN and leaves the bus itself
            for kind in ("avahi", "dbus"):
                _stop_all(self._daemons.get(kind, []), grace=5)
            # Swept while the holders still keep our namespaces: once a namespace is gone, the kernel may give its
            # number to one that another LAN makes meanwhile, whose processes a later sweep would take for ours.
            holders = self._daemons.get("holder", [])
            self._sweep(spare={p.pid for p in holders})
            _stop_all(holders, grace=5)
            self._ns = set()
            for f in self._logs:
                f.close()
            if self._workdir_arg is None and getattr(self, "workdir", None):
                shutil.rmtree(self.workdir, ignore_errors=True)
            self._procs, self._daemons, self._avahi, self._logs = [], {}, {}, []
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def _sweep(self, spare=frozenset()):
        """Kills by pid whatever still runs in our namespaces (things a test
        started with command() itself, or children that outlived their parent),
        but the pids in `spare`."""
        if not self._ns:
            return
        deadline, killed = time.monotonic() + 5, set()
        while True:
            left = []
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        if int(entry) not in spare and _ns_ids(int(entry)) & self._ns:
                            left.append(int(entry))
                    except OSError:
                        pass  # gone, or a zombie
            if not left:
                break
            if time.monotonic() > deadline:
                raise LanError(f"processes survive in the sandbox: {left}")
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                    killed.add(pid)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        for pid in killed:  # reap those that were our own children
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


# A test that stops a run while a LAN comes up or is taken down, each a mere moment, sets this to "up:FILE" or
# "down:FILE": the first LAN to reach that point makes FILE, then waits there HELD seconds.
HOLD = "MDNSSERVER_LAN_HOLD"
HELD = 60


def _held(phase: str) -> None:
    where, _, mark = os.environ.get(HOLD, "").partition(":")
    if where == phase and mark and not os.path.exists(mark):
        pathlib.Path(mark).touch()
        time.sleep(HELD)


def _stop_all(procs: list[subprocess.Popen], grace: float):
    """SIGTERM, then SIGKILL after grace seconds; always reaped."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
    deadline = time.monotonic() + grace
    for p in procs:
        try:
            p.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            _reap(p, f"{p.args[0]}")
        for f in (p.stdout, p.stderr, p.stdin):
            if f:
                f.close()


# -- command line -----------------------------------------------------------

SERVICE = "_my-nifty-service._tcp"


def _status(rc: int) -> int:
    return 128 - rc if rc < 0 else rc  # a shell's way of telling a signal


def _ended(rc: int, asked: bool = False) -> str:
    """How the publisher ended, in words; `asked` when the sandbox's own SIGTERM, on Ctrl-C, stopped it."""
    if rc == -signal.SIGTERM and asked:
        return "publisher stopped by SIGTERM, as asked"
    if rc < 0:
        return f"publisher ended by {signal.Signals(-rc).name}"
    return f"publisher exited with status {rc}"


def _on_sigterm(*_):
    raise KeyboardInterrupt


def _show(rec: Record) -> str:
    return (f"  name:    {rec.name}\n  host:    {rec.host}\n  address: {rec.address}\n"
            f"  port:    {rec.port}\n  TXT:     {rec.txt if rec.txt else '(none)'}\n"
            f"  seen on: {rec.iface} {rec.protocol}, domain {rec.domain}")


def demo(args) -> int:
    publisher = os.path.abspath(args.publisher)
    if not os.access(publisher, os.X_OK):
        print(f"not an executable: {publisher}", file=sys.stderr)
        return 2
    errlog = tempfile.TemporaryFile()
    proc = None

    def publisher_stderr():
        errlog.seek(0)
        return errlog.read().decode(errors="replace")

    try:
        t0 = time.monotonic()
        with Lan([args.name, args.peer]) as lan:
            home, peer = lan.hosts[args.name], lan.hosts[args.peer]
            print(f"LAN up in {time.monotonic() - t0:.1f} s: {home.name} {home.address}, "
                  f"{peer.name} {peer.address}")
            proc = home.spawn([publisher], stdin=subprocess.DEVNULL, stderr=errlog)
            print(f"started {publisher} on {home.name} (pid {proc.pid})")
            rec, deadline = None, time.monotonic() + 30
            while rec is None:
                if proc.poll() is not None:
                    sys.stderr.write(publisher_stderr())
                    print(f"{_ended(proc.returncode)}, before {peer.name} saw the record", file=sys.stderr)
                    return _status(proc.returncode)
                if time.monotonic() > deadline:
                    print(f"{peer.name} never saw {SERVICE} from {home.address}", file=sys.stderr)
                    return 1
                found = [r for r in peer.resolve(SERVICE, 5) if r.address == home.address]
                if found:
                    rec = found[0]
                else:
                    time.sleep(0.2)
            print(f"{peer.name} resolved {SERVICE}:\n{_show(rec)}")
            print("holding the record; Ctrl-C to stop", flush=True)
            while proc.poll() is None:
                time.sleep(0.2)
            sys.stderr.write(publisher_stderr())
            print(f"{_ended(proc.returncode)} while it held the record", file=sys.stderr)
            return _status(proc.returncode)
    except KeyboardInterrupt:
        # The Lan has ended the publisher with SIGTERM by now.
        print("\nstopped; LAN torn down")
        if proc is not None:
            err = publisher_stderr()
            print(_ended(proc.returncode, asked=True) + (f"; its stderr:\n{err}" if err else ""))
        return 0


def outside(timeout: float = 10) -> tuple:
    """What a sandbox must leave as it found it, as this process sees it: links, network namespaces, mounts."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, timeout=timeout).stdout
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=timeout).stdout
    mounts = pathlib.Path("/proc/self/mountinfo").read_text()
    return [l.split(":")[1] for l in links.splitlines()], netns, mounts


def selftest(_args) -> int:
    ok, why = available()
    if not ok:
        print(f"SKIP: {why}")
        return 1
    before = outside()
    try:
        t0 = time.monotonic()
        with Lan(["A", "B"]) as lan:
            up = time.monotonic() - t0
            a, b = lan.hosts["A"], lan.hosts["B"]
            pub = a.spawn(["avahi-publish", "-s", "A", SERVICE, "1234"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t1 = time.monotonic()
            rec = b.wait_resolved(SERVICE, lambda r: r.name == "A", 15)
            seen = time.monotonic() - t1
            want = ("A", "A.local", a.address, 1234, [])
            got = (rec.name, rec.host, rec.address, rec.port, rec.txt)
            assert got == want, f"resolved {got}, wanted {want}"
            pub.terminate()
            pub.wait(5)
            t2 = time.monotonic()
            b.wait_gone(SERVICE, lambda r: r.name == "A", 15)
            gone = time.monotonic() - t2
            pids = [a.pid, b.pid, lan.switch_pid, pub.pid]
            t3 = time.monotonic()
        down = time.monotonic() - t3
        assert outside() == before, "links, network namespaces or mounts changed"
        alive = [p for p in pids if os.path.exists(f"/proc/{p}")]
        assert not alive, f"still running: {alive}"
        assert not lan.workdir.exists(), f"{lan.workdir} left behind"
        print(f"ok: up {up:.2f} s, resolved after {seen:.2f} s, gone after {gone:.2f} s, "
              f"down {down:.2f} s\n{_show(rec)}")
        return 0
    except (AssertionError, LanError, TimeoutError) as e:
        print(f"FAIL: {e}")
        return 1


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("demo", help="run a publisher on one host and resolve it from another")
    d.add_argument("--publisher", required=True, help="program to run on the first host")
    d.add_argument("--name", default="nifty-host", help="the publisher's host name")
    d.add_argument("--peer", default="peer", help="the resolving host's name")
    d.set_defaults(fn=demo)
    sub.add_parser("selftest", help="publish with avahi-publish, resolve, withdraw").set_defaults(fn=selftest)
    args = ap.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started ignoring it
    signal.signal(signal.SIGTERM, _on_sigterm)
    return args.fn(args)


if __name__ == "__main__":
    sys.exit(main())
