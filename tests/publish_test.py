"""The README's `scripts/publish`, run as written in each case of CASES, in a Debian 12 tree that has the publish
group already, so that it installs nothing. In a booted box whose avahi-daemon runs, or is only stopped and so
started by the bus at the script's first call, it publishes through that daemon, a peer on the LAN outside resolves
the record, and the daemon stays running. With the daemon disabled or masked, and in the tree run with no init and so
no bus, it brings up its sandbox LAN, whose own peer resolves the record. In each case Ctrl-C, SIGINT to the script's
process group as a terminal sends it, ends it, and nothing of it is left: no process, and of the sandbox no namespace
and no /tmp/lan-* folder. What the script printed is printed.

The script runs in the box's namespaces, entered by nsenter as root with every capability, in a cgroup of the test's
own that holds whatever it starts.
"""
import dataclasses
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import fresh_test  # noqa: E402
import harness  # noqa: E402
import system_test  # noqa: E402
from sandbox import lan  # noqa: E402

SUITE = "bookworm"
# The booted tree (systemd, dbus, avahi-daemon) given the publish group, made once per build directory.
TREE = f"publish-root-{SUITE}"
PEER = "peer"
# The sandbox's hosts, as `sandbox/lan.py demo` names them by default.
SANDBOX_HOST, SANDBOX_PEER = "nifty-host", "peer"
SANDBOX_ADDRESS = f"{lan.SUBNET}.1"
WAIT = 30  # seconds for any one step of the script once it is built
# The processors the one build in the tree may take, beside the suites.
BUILD_PROCESSORS = 4


@dataclasses.dataclass
class Case:
    what: str
    booted: bool  # in the booted box, or in the tree with no bus
    avahi: list[list[str]]  # what the box's avahi-daemon is given first, as systemctl's arguments
    route: str  # "daemon": through the box's avahi-daemon; "sandbox": on the sandbox LAN
    said: str  # the line the script says of avahi-daemon, or of the sandbox


DAEMON_UNITS = ["avahi-daemon.socket", "avahi-daemon.service"]
NO_DAEMON = "No Avahi daemon answers on a system bus here"
CASES = [
    # A systemd host once the publish group is in: installing avahi-daemon started it.
    Case("avahi-daemon running", True, [["unmask", *DAEMON_UNITS], ["enable", "--now", *DAEMON_UNITS]], "daemon",
         "avahi-daemon: it ran already, and it stays running after Ctrl-C"),
    # Stopped by hand but enabled: the script's first call to it has the bus start it again.
    Case("avahi-daemon stopped", True, [["unmask", *DAEMON_UNITS], ["enable", *DAEMON_UNITS], ["stop", *DAEMON_UNITS]],
         "daemon", "avahi-daemon: the bus started it for the call above, and it stays running after Ctrl-C"),
    # Stopped as the script's own words say: disabled, the bus has no unit to start for it.
    Case("avahi-daemon disabled", True, [["unmask", *DAEMON_UNITS], ["disable", "--now", *DAEMON_UNITS]], "sandbox",
         NO_DAEMON),
    # Masked: no daemon answers, though the box has a bus.
    Case("avahi-daemon masked", True, [["mask", "--now", *DAEMON_UNITS]], "sandbox", NO_DAEMON),
    # No bus: a tree that no init runs, as in most containers.
    Case("no system bus", False, [], "sandbox", NO_DAEMON),
]


def publish_tree() -> fresh_test.Tree:
    base = system_test.base_tree(*system_test.tree_of(SUITE), suite=SUITE)
    return fresh_test.group_tree(TREE, SUITE, ["scripts/install-deps", "publish"], base=base)


class Piped:
    """The tree, run by systemd-nspawn with no init and so no bus, on a network of its own, kept up by a process
    that does nothing, so that the script can be run in it as in the booted box."""

    def __init__(self, root: pathlib.Path):
        self.procs = harness.Processes()
        self.machine = system_test.instance_name("publish-piped")
        self.cgroup = system_test.Cgroup(self.machine)
        self.root = root
        try:
            # What the sandbox needs of a container, as fresh_suites gives it.
            self.nspawn = self.procs.spawn(self.cgroup.wrap(
                ["systemd-nspawn", "--quiet", "--pipe", "--register=no", "--keep-unit", "--as-pid2",
                 f"--directory={root}", f"--machine={self.machine}", *fresh_test.SUITES_OPTIONS,
                 "sleep", "infinity"]), env=fresh_test.SUITES_ENV, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            # The box's own way to find its init; here, nspawn's stub one.
            self.leader = system_test.Box._find_leader(self)
        except BaseException:
            self.close()
            raise

    command = system_test.Box.command

    def close(self):
        self.procs.close()  # nspawn, which kills what runs in the tree
        self.cgroup.close()


class SandboxHost(lan.Host):
    """A host of a sandbox LAN that another process made, the script's in the box, entered from here by the pid of
    the process that holds its namespaces."""

    def __init__(self, name: str, pid: int):
        super().__init__(types.SimpleNamespace(nsenter=shutil.which("nsenter"), workdir=pathlib.Path("/")), name, 0)
        self.pid = pid

    def command(self, argv, cwd=None):
        return super().command(argv, cwd or "/")  # our own directory is not in the box


def uts_name(pid: int) -> str | None:
    r = subprocess.run(["nsenter", f"--target={pid}", "--uts", "hostname"], capture_output=True, text=True,
                       timeout=30)
    return r.stdout.strip() if r.returncode == 0 else None


class Run:
    """scripts/publish, run in `place` from /src as a terminal runs a command: in a process group of its own, here a
    session, its output collected, in a cgroup of its own that keeps whatever it starts."""

    def __init__(self, place, what: str):
        self.cgroup = system_test.Cgroup(system_test.instance_name(f"publish-{what}"))
        self.proc = subprocess.Popen(self.cgroup.wrap(place.command(
            ["sh", "-c", "cd /src && exec setsid scripts/publish"])), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = harness.Lines(self.proc.stdout)

        def leader(bound):  # nsenter's child, once setsid has made it a process group's leader
            if self.proc.poll() is not None:
                raise AssertionError(f"scripts/publish ended at once, status {self.proc.returncode}:\n"
                                     + self.output())
            try:
                children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
                for child in children:
                    stat = pathlib.Path(f"/proc/{child}/stat").read_text().rpartition(")")[2].split()
                    if stat[2] == child:  # its process group
                        return int(child), ""
            except OSError as e:  # one that ended meanwhile: the next probe tells
                return None, str(e)
            return None, f"nsenter's children: {children}"
        self.pid = harness.wait_until(leader, 10, "the script to lead its process group", pause=0.02)

    def said(self, prefix: str, timeout: float):
        return self.lines.wait_for(lambda line: line.startswith(prefix), timeout, what=f"a line {prefix!r}")

    def interrupt(self) -> int:
        """Ctrl-C: SIGINT to the script's process group. Returns how the script ended, as its shell tells it."""
        os.killpg(self.pid, signal.SIGINT)
        try:
            self.proc.wait(harness.scaled(WAIT))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"scripts/publish did not end within {harness.scaled(WAIT):g} s of SIGINT; it said:\n"
                                 + self.output()) from None
        return self.proc.returncode

    def output(self) -> str:
        return "".join(f"    {line}\n" for line in self.lines.snapshot())

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.pid, signal.SIGKILL)
        harness.stop(self.proc)
        self.cgroup.close()


class PublishTest(unittest.TestCase):
    """Each of CASES in turn: the booted ones in one box, its avahi-daemon set as the case says."""

    net = box = tree = None

    @classmethod
    def setUpClass(cls):
        cls.ok, cls.reason = system_test.booting_possible()
        if not cls.ok:
            return
        cls.work = harness.Workdir()
        try:
            started = time.monotonic()
            cls.tree = publish_tree()
            system_test.stamp(f"{system_test.RELEASES[SUITE]} tree with the publish group", started)
            # Built once here, so that the script's own build in each case finds it done; a box copies the tree.
            started = time.monotonic()
            processors = sorted(os.sched_getaffinity(0))[:BUILD_PROCESSORS]
            cls.tree.check(["scripts/build"], options=[f"--cpu-affinity={','.join(map(str, processors))}"])
            system_test.stamp(f"built in the tree on {len(processors)} processors", started)
            cls.net = lan.Lan([PEER], cls.work.path / "lan").__enter__()
            # The sandbox's hosts turn IPv6 off in their namespaces: /proc/sys/net writable.
            cls.box = system_test.Box(cls.net, cls.tree.root, cls.work.path, name="publish",
                                      env={**os.environ, "SYSTEMD_NSPAWN_API_VFS_WRITABLE": "network"})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        system_test.close_box(cls)

    def setUp(self):
        harness.require(self, self.box is not None, self.reason)

    def test_each_case_publishes_and_ctrl_c_leaves_nothing(self):
        for case in CASES:
            with self.subTest(case.what):
                self.check_case(case)

    def check_case(self, case: Case):
        place = self.box
        if case.booted:
            for argv in case.avahi:
                self.box.run(["systemctl", *argv], check=True)
        else:
            place = Piped(self.tree.root)
            self.addCleanup(place.close)
        packages = self.packages(place)
        started = time.monotonic()
        run = Run(place, case.what)
        self.addCleanup(run.close)
        try:
            # The build is done, and what is left of the script's own takes seconds.
            run.said("From another host" if case.route == "daemon" else "holding the record", 2 * WAIT)
            publishing = time.monotonic() - started
            self.assertTrue(any(line.startswith(case.said) for line in run.lines.snapshot()))
            if case.route == "daemon":
                self.check_through_the_daemon(run)
            else:
                self.check_on_the_sandbox(run)
            resolved = time.monotonic() - started
            namespaces = self.sandbox_namespaces(run, place)
            status = run.interrupt()
        finally:
            print(f"  {case.what}: scripts/publish said\n{run.output()}", file=sys.stderr, end="")
        print(f"  {case.what}: publishing after {publishing:.1f} s, resolved after {resolved:.1f} s; exit status "
              f"{status} on SIGINT", file=sys.stderr)
        self.assertEqual(self.packages(place), packages, "scripts/publish installed something")
        self.assertFalse(any(line.startswith("Installing: ") for line in run.lines.snapshot()))
        # Nothing of it is left: no process, no namespace held, no sandbox folder.
        self.assertEqual(run.cgroup.processes(), [])
        self.assertEqual({ns: self.held(ns, place) for ns in namespaces if self.held(ns, place)}, {})
        leader = place.leader
        self.assertEqual(list(pathlib.Path(f"/proc/{leader}/root/tmp").glob("lan-*")), [])
        mounts = pathlib.Path(f"/proc/{leader}/mountinfo").read_text()
        self.assertNotIn(" - nsfs ", mounts)
        if case.route == "daemon":
            self.assertEqual(run.lines.snapshot()[-1:], ["From another host on the LAN: avahi-browse -rt "
                                                         "_my-nifty-service._tcp. Ctrl-C ends the publisher."])
            self.assertEqual(status, -signal.SIGINT if status < 0 else 128 + signal.SIGINT)
            self.net.hosts[PEER].wait_gone(harness.SERVICE_TYPE, lambda rec: rec.name == system_test.BOX,
                                           timeout=harness.scaled(WAIT))
            # What the script said stays running does.
            self.assertEqual(self.box.show("avahi-daemon.service")["ActiveState"], "active")
        else:
            self.assertEqual(run.lines.snapshot()[-2:], ["stopped; LAN torn down",
                                                         "publisher stopped by SIGTERM, as asked"])
            self.assertEqual(status, 0)

    def check_through_the_daemon(self, run: Run):
        """The peer on the LAN outside the box resolves the box's record."""
        rec = self.net.hosts[PEER].wait_resolved(harness.SERVICE_TYPE, lambda rec: rec.name == system_test.BOX,
                                                 timeout=harness.scaled(WAIT))
        self.assertEqual((rec.host, rec.address, rec.port, rec.txt),
                         (f"{system_test.BOX}.local", system_test.BOX_ADDRESS, 1234, []))

    def check_on_the_sandbox(self, run: Run):
        """The sandbox's own peer resolves the record, asked by the test as well as by the script."""
        peer = SandboxHost(SANDBOX_PEER, self.sandbox_holder(run, SANDBOX_PEER))
        rec = peer.wait_resolved(harness.SERVICE_TYPE, lambda rec: rec.name == SANDBOX_HOST,
                                 timeout=harness.scaled(WAIT))
        self.assertEqual((rec.host, rec.address, rec.port, rec.txt),
                         (f"{SANDBOX_HOST}.local", SANDBOX_ADDRESS, 1234, []))
        shown = "\n".join(run.lines.snapshot())
        self.assertIn(f"{SANDBOX_PEER} resolved {harness.SERVICE_TYPE}:\n  name:    {SANDBOX_HOST}\n"
                      f"  host:    {SANDBOX_HOST}.local\n  address: {SANDBOX_ADDRESS}\n  port:    1234\n", shown)

    def sandbox_holder(self, run: Run, name: str) -> int:
        """The pid of the process holding the sandbox host's namespaces: a `sleep infinity` of the script's, under
        that host name."""
        for entry in run.cgroup.processes():
            pid = int(entry.split()[1])
            if " sleep infinity " in entry and uts_name(pid) == name:
                return pid
        raise AssertionError(f"no sandbox host {name} among the script's processes:\n" + "\n".join(
            run.cgroup.processes()))

    def sandbox_namespaces(self, run: Run, place) -> set[str]:
        """The namespaces the script's processes hold beside the box's own: the sandbox's."""
        held = set()
        for entry in run.cgroup.processes():
            pid = entry.split()[1]
            for kind in ("net", "mnt", "uts"):
                try:
                    held.add(os.readlink(f"/proc/{pid}/ns/{kind}"))
                except OSError:
                    pass
        return held - {os.readlink(f"/proc/{place.leader}/ns/{kind}") for kind in ("net", "mnt", "uts")}

    def held(self, ns: str, place) -> list[int]:
        """The processes of the box that hold a namespace. Only the box's: elsewhere on the machine, a namespace
        made since may have been given the freed one's number."""
        pidns = os.readlink(f"/proc/{place.leader}/ns/pid")
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/ns/pid") == pidns and ns in {
                            os.readlink(f"/proc/{entry}/ns/{kind}") for kind in ("net", "mnt", "uts")}:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def packages(self, place) -> str:
        """The packages installed where the script runs, with their versions."""
        r = subprocess.run(place.command(["dpkg-query", "-W"]), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout


def setUpModule():
    if system_test.booting_possible()[0]:
        system_test.prepare_tree(*system_test.tree_of(SUITE), suite=SUITE)


if __name__ == "__main__":
    unittest.main()
