"""The publisher keeps the record true on a sandbox LAN where names collide, hosts are renamed and the Avahi
daemon restarts: each such change ends the publisher with its line, and a test supervisor, restarting it on
status 1 as the systemd unit does, brings up one that publishes the daemon's current names. A peer host
checks what the network resolves."""
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import harness  # noqa: E402
from sandbox import lan  # noqa: E402

PUBLISHER, TWIN, PEER = "nifty-pub", "twin", "peer"
HOST_NAME_CHANGED = "Holding the service failed: the daemon's host name changed"
HOST_NAME_COLLIDED = "Holding the service failed: the daemon's host name collided on the network"
SERVICE_COLLIDED = "Holding the service failed: the service name collided on the network"
DAEMON_LEFT = "Holding the service failed: the Avahi daemon left the bus"
NO_DAEMON = "EntryGroupNew() failed: The name org.freedesktop.Avahi was not provided by any .service files"
# How soon a supervisor starts the next publisher after one failed.
RESTART_DELAY = 0.2
# How long after any change the peer may take to resolve the true record: the measured worst is about 3 s.
TRUE_WITHIN = harness.scaled(10)


class Supervisor:
    """Runs the publisher on a host and starts it again, after RESTART_DELAY, whenever it exits with status 1,
    as Restart=on-failure does. Keeps each exit's status and output."""

    def __init__(self, host: lan.Host):
        self.host = host
        self.exits = []  # (monotonic time, status, stdout, stderr)
        self.cond = threading.Condition()
        self.current = None
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            with self.cond:
                if self.stopping:
                    return
                self.current = self.host.spawn(harness.argv(harness.MDNSSERVER), stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, text=True)
            out, err = self.current.communicate()
            with self.cond:
                self.exits.append((time.monotonic(), self.current.returncode, out, err))
                self.cond.notify_all()
                if self.current.returncode != 1 or self.stopping:
                    return
            time.sleep(RESTART_DELAY)

    def lines(self, since=0):
        """The fatal lines of the exits from index `since` on, time stamps dropped."""
        with self.cond:
            return [harness.STAMP.sub("", err, count=1).rstrip("\n") for _, _, _, err in self.exits[since:]]

    def wait_exit(self, since=0, timeout=10):
        """Waits for an exit after the first `since`; returns (its time, status, stdout, stderr)."""
        deadline = time.monotonic() + harness.scaled(timeout)
        with self.cond:
            while len(self.exits) <= since:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the publisher did not exit within {timeout} s")
                self.cond.wait(left)
            return self.exits[since]

    def wait_holding(self, timeout=10) -> subprocess.Popen:
        """Waits until a publisher holds: it answers a ping, which it does only once it holds, having taken in
        all that came before. Returns it."""
        deadline = time.monotonic() + harness.scaled(timeout)
        host = self.host.command([])
        while True:
            proc = self.running()
            try:
                name = harness.unique_name(self.host.bus_address, proc.pid, host)
                harness.ping(self.host.bus_address, name, host)
                return proc
            except (AssertionError, subprocess.CalledProcessError, subprocess.TimeoutExpired):
                if time.monotonic() > deadline:
                    raise AssertionError(f"no publisher held within {timeout} s; exits: {self.lines()}")
                time.sleep(0.05)

    def running(self) -> subprocess.Popen:
        with self.cond:
            return self.current

    def stop(self):
        """Ends the running publisher with SIGTERM, by its pid (SIGKILL if it lingers), and the supervision
        with it."""
        with self.cond:
            self.stopping = True
            proc = self.current
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if proc is not None and proc.poll() is None:
                try:
                    os.kill(proc.pid, sig)
                except ProcessLookupError:
                    pass
            self.thread.join(harness.scaled(5))
            if not self.thread.is_alive():
                return
        raise AssertionError("the supervised publisher did not end")


class FollowTest(harness.LanTestCase):
    HOSTS = [PUBLISHER, TWIN, PEER]

    def setUp(self):
        super().setUp()
        self.assertTrue(harness.MDNSSERVER.exists(), f"{harness.MDNSSERVER} is not built")
        self.pub, self.twin, self.peer = (self.net.hosts[n] for n in (PUBLISHER, TWIN, PEER))
        self.supervisors = []
        self.addCleanup(self.restore)
        self.watcher = lan.Browser(self.peer, harness.SERVICE_TYPE)
        self.addCleanup(self.watcher.close)

    def restore(self):
        """Back to the LAN as it came up: every host's daemon running under its own name, every link plugged."""
        for supervisor in self.supervisors:
            supervisor.stop()
        for host, name in ((self.pub, PUBLISHER), (self.twin, TWIN)):
            self.net.plug(host)
            if host.name != name or host.avahi_host_name() != name:
                self.net.stop_avahi(host)
                host.set_hostname(name)
                self.net.start_avahi(host)
        self.net.wait_avahi_running([self.pub, self.twin])

    def supervise(self) -> Supervisor:
        supervisor = Supervisor(self.pub)
        self.supervisors.append(supervisor)
        return supervisor

    def true_record(self, name: str, timeout=TRUE_WITHIN) -> None:
        """Waits until the peer resolves our service as `name` on host `name`.local at our own address."""
        self.peer.wait_resolved(harness.SERVICE_TYPE, lambda r: (r.name, r.host, r.address, r.port, r.txt) ==
                                (name, f"{name}.local", self.pub.address, 1234, []), timeout=timeout)

    def current_true_record(self, timeout=TRUE_WITHIN) -> str:
        """Waits until our daemon runs, then until the peer resolves the record of its current name; returns
        that name."""
        self.net.wait_avahi_running([self.pub], timeout=timeout)
        name = self.pub.avahi_host_name()
        self.true_record(name, timeout)
        return name

    def assert_never_at(self, address: str):
        wrong = [r for r in self.watcher.records() if r.address == address]
        self.assertEqual(wrong, [], "the peer resolved our service to another host's address")

    def boot(self, name: str) -> None:
        """Starts the publishing host's daemon anew under `name`, and returns as soon as it is on the bus,
        while it still probes that name on the LAN: when systemd would start the publisher."""
        self.net.stop_avahi(self.pub)
        self.pub.set_hostname(name)
        self.net.start_avahi(self.pub)
        deadline = time.monotonic() + 10
        while self.pub.avahi_state() is None:
            self.assertLess(time.monotonic(), deadline, "avahi-daemon never came on the bus")
            time.sleep(0.005)

    def test_twin_at_boot_publishes_the_renamed_host(self):
        # The other host holds "twin" already; ours boots with the same name, and Avahi renames it.
        self.assertEqual(self.twin.avahi_host_name(), TWIN)
        self.boot(TWIN)
        supervisor = self.supervise()
        self.true_record(f"{TWIN}-2")
        supervisor.wait_holding()
        # A publisher slowed down by an instrument may ask for the name only after the daemon has renamed the
        # host; then it publishes the new name at once.
        lines = ([HOST_NAME_COLLIDED], []) if harness.INSTRUMENTED else ([HOST_NAME_COLLIDED],)
        self.assertIn(supervisor.lines(), lines)
        self.assertEqual([exit[1:3] for exit in supervisor.exits], [(1, "")] * len(supervisor.exits))
        self.assert_never_at(self.twin.address)

    def test_quiet_boot_publishes_once_and_stays_silent(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                self.boot(PUBLISHER)
                supervisor = self.supervise()
                self.true_record(PUBLISHER)
                # It has taken in all the daemon said while it came up, and holds on.
                supervisor.wait_holding()
                self.assertEqual(supervisor.exits, [])
                supervisor.stop()
                self.assertEqual(supervisor.exits[0][1:], (-signal.SIGTERM, "", ""))

    def test_rename_while_holding_publishes_the_new_name(self):
        supervisor = self.supervise()
        self.true_record(PUBLISHER)
        supervisor.wait_holding()
        renamed = time.monotonic()
        self.pub.run(["avahi-set-host-name", "renamed"], check=True)
        ended, status, _, _ = supervisor.wait_exit()
        self.assertEqual((status, supervisor.lines()), (1, [HOST_NAME_CHANGED]))
        self.assertLess(ended - renamed, 1, "slow to notice the rename")
        self.true_record("renamed")
        self.assertEqual(len(supervisor.exits), 1, supervisor.lines())

    def test_daemon_gone_while_holding_ends_it_and_the_next_publishes_again(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                supervisor = self.supervise()
                self.true_record(PUBLISHER)
                supervisor.wait_holding()
                stopped = time.monotonic()
                self.net.stop_avahi(self.pub, sig)
                ended, status, _, _ = supervisor.wait_exit()
                self.assertEqual((status, supervisor.lines()[:1]), (1, [DAEMON_LEFT]))
                self.assertLess(ended - stopped, 1, "slow to notice the daemon leave")
                time.sleep(1)  # publishers started meanwhile find no daemon
                self.net.start_avahi(self.pub)
                self.true_record(PUBLISHER)
                lines = supervisor.lines()
                self.assertEqual(lines[1:], [NO_DAEMON] * (len(lines) - 1), lines)
                supervisor.stop()

    def test_group_collision_after_segments_merge(self):
        # Apart, the twin publishes a service of our name with other data; merged, one of the two must yield.
        self.net.unplug(self.twin)
        theirs = self.twin.spawn(["avahi-publish", "-s", PUBLISHER, harness.SERVICE_TYPE, "4321"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(harness.stop, theirs)
        harness.Lines(theirs.stdout).wait_for(lambda line: line.startswith("Established under name"), timeout=20)
        supervisor = self.supervise()
        self.true_record(PUBLISHER)
        supervisor.wait_holding()
        merged = time.monotonic()
        self.net.plug(self.twin)
        # The clash shows when someone asks: the twin answers a peer's query with its record, which ours hears.
        deadline = time.monotonic() + harness.scaled(15)
        while not supervisor.exits and time.monotonic() < deadline:
            self.peer.resolve(harness.SERVICE_TYPE, timeout=1)
        ended, status, _, _ = supervisor.wait_exit()
        self.assertEqual((status, supervisor.lines()[:1]), (1, [SERVICE_COLLIDED]))
        print(f"\n  group collision seen {ended - merged:.2f} s after the merge", file=sys.stderr)
        # While the name stays taken every new publisher collides too; once it is free, ours is published.
        harness.stop(theirs)
        self.true_record(PUBLISHER)
        self.assertEqual(set(supervisor.lines()), {SERVICE_COLLIDED})

    def test_chaos(self):
        # Instrumented, each start takes seconds, so fewer events.
        count = 6 if harness.INSTRUMENTED else 24
        seed = int(os.environ.get("MDNSSERVER_CHAOS_SEED", "1"))
        rng = random.Random(seed)
        supervisor = self.supervise()
        self.current_true_record()
        supervisor.wait_holding()
        took, events = [], []
        for i in range(count):
            event = rng.choice(["restart", "kill", "rename", "twin"])
            events.append(event)
            started = time.monotonic()
            seen = len(supervisor.exits)
            if event == "restart":
                self.net.stop_avahi(self.pub)
                self.net.start_avahi(self.pub)
            elif event == "kill":
                self.net.stop_avahi(self.pub, signal.SIGKILL)
                self.net.start_avahi(self.pub)
            elif event == "rename":
                self.pub.run(["avahi-set-host-name", f"chaos-{i}"], check=True)
            else:
                # A host with our current name joins the LAN; ours holds the name, so the newcomer must yield.
                name = self.pub.avahi_host_name()
                self.net.stop_avahi(self.twin)
                self.twin.set_hostname(name)
                self.net.start_avahi(self.twin)
            try:
                self.current_true_record()
            except (TimeoutError, lan.LanError) as e:
                self.fail(f"event {i} ({event}, seed {seed}): no true record within {TRUE_WITHIN} s: {e}")
            took.append(time.monotonic() - started)
            # The peer may have seen the record before a new publisher took it over: the next event meets one
            # that holds.
            supervisor.wait_holding()
            self.assert_never_at(self.twin.address)
            print(f"  chaos event {i}: {event}, true after {took[-1]:.2f} s, lines {supervisor.lines(seen)}",
                  file=sys.stderr)
        lines = supervisor.lines()
        self.assertEqual(set(lines) - {HOST_NAME_CHANGED, HOST_NAME_COLLIDED, DAEMON_LEFT, NO_DAEMON}, set(), lines)
        self.assertIsNone(supervisor.running().poll(), "the last publisher does not hold")
        print(f"\n  chaos (seed {seed}): {count} events {dict((e, events.count(e)) for e in sorted(set(events)))}, "
              f"true record after median {statistics.median(took):.2f} s, max {max(took):.2f} s; "
              f"{len(lines)} publisher exits", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
