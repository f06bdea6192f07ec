"""The publisher keeps the record true on a sandbox LAN where names collide, hosts are renamed, a responder
claims our host's names, and the Avahi daemon restarts. A peer host checks what the network resolves.

A rename, whether Avahi makes it by itself (a twin at boot, a storm of claims) or is told to, is followed in place:
the same process withdraws the record at once with its entry group and publishes it again in a fresh group under the
daemon's new names, and prints nothing. So is a collision of the service's name with another device's record: it
is published again under the next name. And so is the daemon's own going (stopped, killed) and coming back: the
same process waits, silent, and publishes again once the new daemon runs."""
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import harness  # noqa: E402
from sandbox import lan  # noqa: E402

PUBLISHER, TWIN, PEER = "nifty-pub", "twin", "peer"
# How long after any change the peer may take to resolve the true record: the measured worst is about 3 s.
TRUE_WITHIN = harness.scaled(10)
# Avahi registers a group anew at most once a second, and once 15 tries came without the names settling, once in
# 20 s: renames told faster queue up a second each, and a storm's last name waits up to 20 s for its turn.
HOLDOFF, RATE_LIMITED_HOLDOFF = 1, 20
# A restart of the daemon, stopped or killed and started again a second later, as an upgrade or a crash and its
# Restart= do: how often each, fewer where an instrument slows every start.
RESTARTS, RESTART_GAP = 2 if harness.INSTRUMENTED else 5, 1
# How often the asker on the peer, whose one-shot queries only a live responder answers, asks.
ASK_EVERY = 0.05
# From the daemon's start until the peer gets our record live: measured 1.5 to 2.0 s, as avahi-publish -f takes.
RESTART_TRUE_WITHIN = harness.scaled(4)
RESTART_WAIT = harness.scaled(15)
# Avahi's random delay before its first probe of a record (RFC 6762, section 8.1: 0 to 250 ms), drawn by each daemon
# anew: the most by which one client's median may trail another's that is just as quick.
PROBE_JITTER = 0.25
# The responder that claims our host's names, as a stale sleep proxy does, and the address it claims them for.
CLAIMANT = os.path.join(HERE, "claimant.py")
CLAIMED_AT = f"{lan.SUBNET}.200"
# How long it claims: Avahi renames once a second, then once in 20 s, for as long as it lasts.
STORM = 60
# From the storm's end until the peer resolves the true record: Avahi's longest holdoff, then our part. Measured:
# 13 to 15 s.
STORM_SETTLES = harness.scaled(RATE_LIMITED_HOLDOFF + 10)
RENAMED = re.compile(r"Host name conflict, retrying with (\S+)")
# A steady pace of renames: Avahi holds each commit of one entry group until a second after the one before, and from
# the 15th on 20 s, counting anew only once the group stood established 5 s; renames this far apart lose a reused
# group's record from the 14th on (seen between 5.9 and 6.8 s apart). Faster, the host's own address records, a group
# the daemon reuses, meet that hold-off whatever the publisher does. 40 renames: the long run after which the daemon
# must hold one group of ours.
# Instrumented, the 20 that a reused group fails from the 14th on.
PACE, PACED_RENAMES = 6.3, 20 if harness.INSTRUMENTED else 40
# avahi-publish, renamed beside ours at the same moments as the reference, under a name of its own.
REFERENCE = "reference"
# From a rename until the peer's browser resolves the true record: measured at the pace above, ours 1.6 to 2.0 s,
# avahi-publish 1.5 to 2.0 s; a record missing for the whole pace fails.
PACED_TRUE_WITHIN = harness.scaled(4)


def wait_answering(host: lan.Host, current, timeout, failure) -> tuple[subprocess.Popen, str]:
    """Waits until the publisher that `current()` gives answers a ping on `host`'s bus, which it does only from its
    waits on the daemon, having taken in all that came before; returns it and its unique name. Fails with
    `failure()` after `timeout` seconds (scaled)."""
    deadline = time.monotonic() + harness.scaled(timeout)
    prefix = host.command([])
    while True:
        proc = current()
        try:
            name = harness.unique_name(host.bus_address, proc.pid, prefix)
            harness.ping(host.bus_address, name, prefix)
            return proc, name
        except (AssertionError, subprocess.CalledProcessError, subprocess.TimeoutExpired):
            if time.monotonic() > deadline:
                raise AssertionError(failure()) from None
            time.sleep(0.05)


class Publisher:
    """One publisher process on a host, unsupervised, with a monitor of that host's bus started before it: what it
    said to the daemon, and that it keeps running, one process, and silent."""

    def __init__(self, test: unittest.TestCase, host: lan.Host, procs: harness.Processes):
        self.test, self.host = test, host
        self.prefix = host.command([])
        self.monitor = harness.Monitor(procs, host.bus_address, self.prefix)
        self.proc = host.spawn(harness.argv(harness.MDNSSERVER), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        test.addCleanup(harness.stop, self.proc)
        self.bus_name = None

    def running(self) -> None:
        """Fails, with what it wrote, if it has exited."""
        if self.proc.poll() is not None:
            out, err = self.proc.communicate()
            self.test.fail(f"the publisher exited with status {self.proc.returncode}: {out!r} {err!r}")

    def wait_holding(self, timeout=10) -> None:
        """Waits until it holds (see wait_answering). Its unique name stays the one it had the first time: it never
        makes a new connection."""
        def current():
            self.running()
            return self.proc

        _, name = wait_answering(self.host, current, timeout,
                                 lambda: f"the publisher (pid {self.proc.pid}) did not hold within {timeout} s")
        if self.bus_name is None:
            self.bus_name = name
        self.test.assertEqual(name, self.bus_name, "the publisher connected to the bus anew")

    def published(self) -> list[tuple]:
        """The names of each publication it made, in order: the first, then one for each rename and each collision
        of the service's name it followed (as harness.rounds_of gives them). Checks its whole conversation: Hello,
        the first publication, then per round exactly Free and a publication in a fresh group of the names the
        daemon gave it, each call with no flags, and nothing else."""
        self.wait_holding()
        messages = self.settled()
        rounds = harness.rounds_of(messages, self.bus_name)
        harness.check_conversation(self.test, messages, *rounds[0], with_reset=False, republished=rounds[1:])
        return rounds

    def withdrawn_after(self) -> list[float]:
        """For each Free it sent, the seconds since the daemon first reported its server registering or colliding
        after the names last published, or, once it followed a rename, after the daemon last ran again (a rename
        that comes before the names reply then counts too): how soon it withdrew a record gone stale."""
        asked, stale_since, delays, resumed = set(), None, [], False
        for m in self.monitor.snapshot():
            server_state = m["payload"]["data"][0] if m["type"] == "signal" and m.get("member") == "StateChanged" \
                and m.get("interface") == "org.freedesktop.Avahi.Server" else None
            if m.get("sender") == self.bus_name and m.get("member") == "GetHostName":
                asked.add(m["cookie"])
            elif m["type"] == "method_return" and m.get("reply_cookie") in asked and not resumed:
                stale_since = None
            elif server_state == 2 and resumed:
                stale_since = None
            elif server_state in (1, 3):
                stale_since = stale_since or m["timestamp-realtime"]
            elif m.get("sender") == self.bus_name and m.get("member") == "Free":
                self.test.assertIsNotNone(stale_since, "a Free with no rename before it")
                delays.append((m["timestamp-realtime"] - stale_since) / 1e6)
                resumed = True
        return delays

    def live_groups(self) -> list[str]:
        """Of the entry groups the running daemon ever made for it, those the daemon still has. Asked by another client,
        the daemon refuses a group it has as not that client's, and one it freed as no object at all."""
        live = []
        # Those of daemons that left went with them; the daemon that runs now numbers its own afresh.
        owner = harness.name_owner(self.host.bus_address, "org.freedesktop.Avahi", self.prefix)
        for daemon, group in harness.groups_made(self.settled(), self.bus_name):
            if daemon != owner:
                continue
            try:
                self.host.call("org.freedesktop.Avahi", group, "org.freedesktop.Avahi.EntryGroup.GetState")
                self.test.fail(f"the daemon let another client ask for our group {group}")
            except lan.LanError as e:
                if "org.freedesktop.DBus.Error.UnknownObject" in str(e):
                    continue
                self.test.assertIn("org.freedesktop.DBus.Error.AccessDenied", str(e))
                live.append(group)
        return live

    def settled(self) -> list:
        """What the monitor has seen once it has our answer to a ping: all the publisher said before it."""
        seen = len(self.monitor.snapshot())
        harness.ping(self.host.bus_address, self.bus_name, self.prefix)
        ping = self.monitor.wait_for(lambda m: m.get("member") == "Ping" and m.get("destination") == self.bus_name,
                                     since=seen, what="our ping on the bus")
        self.monitor.wait_for(lambda m: m["type"] == "method_return" and m.get("reply_cookie") == ping["cookie"]
                              and m.get("sender") == self.bus_name, since=seen, what="the publisher's answer")
        return self.monitor.snapshot()

    def end(self) -> None:
        """Stops it, still running, with SIGTERM, and checks it wrote nothing all along."""
        self.running()
        os.kill(self.proc.pid, signal.SIGTERM)
        out, err = self.proc.communicate(timeout=harness.scaled(5))
        self.test.assertEqual((self.proc.returncode, out, err), (-signal.SIGTERM, "", ""))
        harness.stop(self.monitor.proc)


def in_order(part: list, whole: list) -> bool:
    """Whether `part` is `whole` with some items left out, and some told twice running: a name withdrawn while
    the daemon still registered it is published again once the daemon runs."""
    rest = iter(whole)
    return all(item in rest for i, item in enumerate(part) if i == 0 or part[i - 1] != item)


class FollowCase(harness.LanTestCase):
    """Three hosts: ours, a twin, a peer whose browser records all it resolves; each case starts from the LAN as it
    came up."""

    HOSTS = [PUBLISHER, TWIN, PEER]

    def setUp(self):
        super().setUp()
        self.assertTrue(harness.MDNSSERVER.exists(), f"{harness.MDNSSERVER} is not built")
        self.pub, self.twin, self.peer = (self.net.hosts[n] for n in (PUBLISHER, TWIN, PEER))
        self.addCleanup(self.restore)
        self.watcher = lan.Browser(self.peer, harness.SERVICE_TYPE)
        self.addCleanup(self.watcher.close)
        self.procs = harness.Processes()
        self.addCleanup(self.procs.close)

    def restore(self):
        """Back to the LAN as it came up: every host's daemon running under its own name, every link plugged."""
        for host, name in ((self.pub, PUBLISHER), (self.twin, TWIN)):
            self.net.plug(host)
            if host.name != name or host.avahi_host_name() != name:
                self.net.stop_avahi(host)
                host.set_hostname(name)
                self.net.start_avahi(host)
        self.net.wait_avahi_running([self.pub, self.twin])

    def publish(self) -> Publisher:
        return Publisher(self, self.pub, self.procs)

    def true_record(self, name: str, timeout=TRUE_WITHIN) -> None:
        """Waits until the peer resolves our service as `name` on host `name`.local at our own address."""
        try:
            self.peer.wait_resolved(harness.SERVICE_TYPE, lambda r: (r.name, r.host, r.address, r.port, r.txt) ==
                                    (name, f"{name}.local", self.pub.address, 1234, []), timeout=timeout)
        except TimeoutError as e:
            raise AssertionError(f"the peer did not resolve {name} at {name}.local, {self.pub.address} within "
                                 f"{timeout:.0f} s: {e}") from None

    def current_true_record(self, timeout=TRUE_WITHIN) -> str:
        """Waits until our daemon runs, then until the peer resolves the record of its current name; returns
        that name."""
        self.net.wait_avahi_running([self.pub], timeout=timeout)
        name = self.pub.avahi_host_name()
        self.true_record(name, timeout)
        return name

    def false_records(self, *addresses: str, since: float = 0) -> list:
        """What the peer's browser resolved of ours at any of `addresses`, from the time.time() `since` on. Ours, by
        its port: another host's own service of our type, under our name or not, is its own affair."""
        return [r for r in self.watcher.records(since) if r.port == 1234 and r.address in addresses]

    def assert_never_at(self, *addresses: str):
        self.assertEqual(self.false_records(*addresses), [], "the peer resolved our service to another host's address")

    def boot(self, name: str) -> None:
        """Starts the publishing host's daemon anew under `name`, and returns as soon as it is on the bus,
        while it still probes that name on the LAN: when systemd would start the publisher."""
        self.net.stop_avahi(self.pub)
        self.pub.set_hostname(name)
        self.net.start_avahi(self.pub)
        harness.wait_until(lambda bound: (self.pub.avahi_state(min(bound, harness.scaled(harness.CALL))) is not None,
                                          "no daemon answered GetState on its bus"),
                           10, "avahi-daemon to come on the bus", pause=0.005)

    def their_service(self, name: str) -> harness.Lines:
        """Starts avahi-publish on the twin, with a service of our type named `name` on port 4321 that ends with the
        case; returns what it says, once it says the service is established."""
        theirs = self.twin.spawn(["avahi-publish", "-s", name, harness.SERVICE_TYPE, "4321"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(harness.stop, theirs)
        said = harness.Lines(theirs.stdout)
        said.wait_for(lambda line: line.startswith("Established under name"), timeout=20,
                      what="avahi-publish established on the twin")
        return said


class FollowTest(FollowCase):
    """Renames, twins, storms, taken names and the daemon's comings and goings."""

    def test_twin_at_boot_is_followed_in_place(self):
        # The other host holds "twin" already; ours boots with the same name, and Avahi renames it.
        self.assertEqual(self.twin.avahi_host_name(), TWIN)
        self.boot(TWIN)
        publisher = self.publish()
        self.true_record(f"{TWIN}-2")
        # Mostly it read "twin" while the daemon still probed it, and followed the rename; when the collision came
        # before it asked (seen natively too, and more often when an instrument slows it), it published the new
        # name at once. When the rename fell between its two reads (seen under qemu-aarch64), the first round
        # had the old name on the new host, and the rename's news, which came after the first read, replaced it.
        renamed = [(TWIN, f"{TWIN}.local"), (f"{TWIN}-2", f"{TWIN}-2.local")]
        straddled = [(TWIN, f"{TWIN}-2.local"), renamed[1]]
        self.assertIn(publisher.published(), [renamed, renamed[1:], straddled])
        self.assertLess(max(publisher.withdrawn_after(), default=0), harness.scaled(0.5),
                        "slow to withdraw the stale record")
        self.assert_never_at(self.twin.address)
        publisher.end()

    def test_quiet_boot_publishes_once_and_stays_silent(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                self.boot(PUBLISHER)
                publisher = self.publish()
                self.true_record(PUBLISHER)
                # It has taken in all the daemon said while it came up, and holds on, having published once.
                self.assertEqual(publisher.published(), [(PUBLISHER, f"{PUBLISHER}.local")])
                publisher.end()

    def test_renames_through_avahi_are_followed_in_place(self):
        # (case, the names set one after another, seconds between them). Told at once, Avahi queues each rename a
        # second behind the one before; a second apart, each lands while the last is still being published.
        cases = [
            ("one rename", ["renamed"], 0),
            ("a burst at the fastest pace", [f"burst-{i}" for i in range(8)] + ["burst-last"], 0),
            ("a burst while republishing", [f"paced-{i}" for i in range(8)] + ["paced-last"], 1.2),
        ]
        publisher = None
        for case, names, pace in cases:
            with self.subTest(case):
                if publisher is not None:
                    harness.stop(publisher.proc)  # one that failed its case
                self.restore()
                publisher = self.publish()
                self.true_record(PUBLISHER)
                publisher.wait_holding()
                for name in names:
                    time.sleep(pace)
                    self.pub.run(["avahi-set-host-name", name], check=True)
                told = time.monotonic()
                self.true_record(names[-1], timeout=TRUE_WITHIN + harness.scaled(len(names) * HOLDOFF))
                took = time.monotonic() - told
                rounds = publisher.published()
                # Each round published what the daemon said then, and the last says what it says now.
                self.assertEqual(rounds[-1], (names[-1], f"{names[-1]}.local"))
                self.assertTrue(in_order([hostname for hostname, _ in rounds[1:]], names), rounds)
                if len(names) == 1:
                    self.assertEqual(len(rounds), 2, rounds)
                withdrawn = publisher.withdrawn_after()
                self.assertLess(max(withdrawn), harness.scaled(0.5), "slow to withdraw the stale record")
                harness.wait_idle(publisher.proc.pid)
                publisher.end()
                print(f"\n  {case}: {len(names)} renames, {len(rounds) - 1} rounds, true record {took:.2f} s after "
                      f"the last, withdrawals {max(withdrawn) * 1000:.1f} ms or less after the daemon's news",
                      file=sys.stderr)

    def test_storm_of_claims_from_the_network_is_followed_in_place(self):
        publisher = self.publish()
        self.true_record(PUBLISHER)
        publisher.wait_holding()
        log = self.pub.logdir / "avahi.log"
        logged = log.stat().st_size
        # On the twin: it announces our current name for itself, which sends our daemon back to probing, and then
        # claims each name it probes.
        claimant = self.twin.spawn([sys.executable, CLAIMANT, PUBLISHER, CLAIMED_AT, self.twin.address, PUBLISHER],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(harness.stop, claimant)
        claims = harness.Lines(claimant.stdout)
        claims.wait_for(lambda line: line == "ready", what="the claimant listening")
        began = time.monotonic()
        names = [PUBLISHER]
        while time.monotonic() - began < STORM:
            publisher.running()
            name = self.pub.avahi_host_name()
            if name is not None and name != names[-1]:
                names.append(name)
            time.sleep(0.1)
        harness.stop(claimant)
        quiet = time.monotonic()

        try:
            self.net.wait_avahi_running([self.pub], timeout=STORM_SETTLES)
        except lan.LanError as e:
            self.fail(f"our daemon did not settle on a name within {STORM_SETTLES} s of the storm: {e}")
        settled = time.monotonic()
        final = self.pub.avahi_host_name()
        renames = RENAMED.findall(log.read_bytes()[logged:].decode(errors="replace"))
        self.assertGreaterEqual(len(renames), 10, f"Avahi did not rename by itself: {renames}")
        self.assertTrue(in_order(names, [PUBLISHER, *renames]), (names, renames))
        self.true_record(final, timeout=max(1, quiet + STORM_SETTLES - time.monotonic()))
        true = time.monotonic()
        self.assertLess(true - settled, TRUE_WITHIN, "slow to publish once the daemon settled")

        rounds = publisher.published()
        self.assertEqual(rounds[-1], (final, f"{final}.local"))
        self.assertEqual(final, renames[-1])
        withdrawn = publisher.withdrawn_after()
        self.assertLess(max(withdrawn), harness.scaled(0.5), "slow to withdraw the stale record")
        self.assert_never_at(CLAIMED_AT, self.twin.address)
        harness.wait_idle(publisher.proc.pid)
        publisher.end()
        claimed = [line for line in claims.snapshot() if line.startswith("claimed ")]
        print(f"\n  storm: {len(claimed)} claims over {quiet - began:.0f} s made {len(renames)} renames "
              f"({PUBLISHER} to {final}; {len(names) - 1} seen by polling); the daemon ran again "
              f"{settled - quiet:.2f} s after the storm, the peer resolved the true record {true - quiet:.2f} s after "
              f"it ({true - settled:.2f} s after the daemon ran); {len(rounds) - 1} publisher rounds, each withdrawal "
              f"{max(withdrawn) * 1000:.1f} ms or less after the daemon's news", file=sys.stderr)

    def answered(self, answers: harness.Lines, name: str, host: str, address: str, port: int, since: float) -> float:
        """Seconds from the time.time() `since` until the asker on the peer whose lines are `answers` was first
        answered, by a live responder, the record of instance `name` on `host`.local and `port` at `address`."""
        return harness.live_answer(answers, name, host, port, address, since, RESTART_WAIT) - since

    def ask(self, *names: tuple[str, str]) -> harness.Lines:
        """An asker on the peer, for each (instance name, host name) pair; what it says, once it asks."""
        asker = self.peer.spawn(harness.asker_argv(self.peer.address, ASK_EVERY, *names), stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(harness.stop, asker)
        answers = harness.Lines(asker.stdout)
        answers.wait_for(lambda line: line == "ready", what="the asker asking")
        return answers

    def live(self, name: str, since: float) -> float:
        """Seconds from `since` until a live responder gives the peer our record of instance `name` on `name`.local at
        our address."""
        return self.answered(self.ask((name, name)), name, name, self.pub.address, 1234, since)

    def test_a_restarted_daemon_is_followed_in_place_beside_avahi_publish(self):
        # avahi-publish -f on the twin, whose daemon restarts at the same moments as ours, is the reference: a client
        # of Avahi's own that waits for the daemon and publishes again.
        theirs = self.twin.spawn(["avahi-publish", "-f", "-s", REFERENCE, harness.SERVICE_TYPE, "4321"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(harness.stop, theirs)
        harness.Lines(theirs.stdout).wait_for(lambda line: line.startswith("Established under name"), timeout=20,
                                              what="avahi-publish established on the twin")
        publisher = self.publish()
        self.true_record(PUBLISHER)
        publisher.wait_holding()
        answers = self.ask((PUBLISHER, PUBLISHER), (REFERENCE, TWIN))
        rows = []  # (signal, seconds from our daemon's start to ours live, from the twin's to avahi-publish's)
        load = 1.0  # the most the machine's load stretched our waits while the restarts were measured
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for n in range(RESTARTS):
                load = max(load, harness.load_scale())
                with self.subTest(signal=sig.name, restart=n):
                    for host in (self.pub, self.twin):
                        self.net.stop_avahi(host, sig)
                    time.sleep(RESTART_GAP)
                    started = {}
                    for host in (self.pub, self.twin):
                        started[host] = time.time()
                        self.net.start_avahi(host)
                    ours = self.answered(answers, PUBLISHER, PUBLISHER, self.pub.address, 1234, started[self.pub])
                    reference = self.answered(answers, REFERENCE, TWIN, self.twin.address, 4321, started[self.twin])
                    rows.append((sig.name, ours, reference))
                    publisher.running()
                    self.assertLess(ours, RESTART_TRUE_WITHIN, "slow to publish again after the daemon's start")
        print("\n  daemon restarted: seconds from its start to the record live at the peer, ours / avahi-publish -f: "
              + ", ".join(f"{sig} {o:.2f} / {t:.2f}" for sig, o, t in rows), file=sys.stderr)
        # One process, one connection, silent; a round for each restart in a fresh group, the only one left living.
        rounds = publisher.published()
        self.assertEqual(rounds, [(PUBLISHER, f"{PUBLISHER}.local")] * (1 + len(rows)))
        self.assertTrue(all(isinstance(r, harness.Restarted) for r in rounds[1:]), rounds)
        self.assertEqual(publisher.live_groups(), harness.group_paths(publisher.settled(), publisher.bus_name)[-1:])
        ours, reference = (statistics.median(column) for column in list(zip(*rows))[1:])
        print(f"  medians: ours {ours:.2f} s, avahi-publish -f {reference:.2f} s", file=sys.stderr)
        if not harness.INSTRUMENTED:
            # Each daemon draws its own probe delays, which no client controls: beyond those, ours is no slower. On
            # a loaded machine each round trip of ours to the daemon also waits for a processor, beside an
            # avahi-publish that is not scheduled alike, so the margin stretches as the harness's waits do.
            self.assertLessEqual(ours, reference + PROBE_JITTER * load, "slower than avahi-publish -f")
        publisher.end()

    def published_by(self, said: harness.Lines):
        """The name avahi-publish, whose output is `said`, holds established now; None while it picks another."""
        name = None
        for line in said.snapshot():
            if line.startswith("Established under name '"):
                name = line.removeprefix("Established under name '").rsplit("'", 1)[0]
            elif line.startswith("Name collision"):
                name = None
        return name

    def test_a_name_taken_on_the_network_is_followed_under_the_next(self):
        # Another host holds a service of our type under our host's name; ours starts, collides, and takes the next
        # name at once, in place and silent.
        said = self.their_service(PUBLISHER)
        self.peer.wait_resolved(harness.SERVICE_TYPE, lambda r: (r.name, r.port) == (PUBLISHER, 4321),
                                timeout=TRUE_WITHIN)
        started = time.time()
        publisher = self.publish()
        renamed = f"{PUBLISHER} #2"
        seen, _ = self.watcher.wait_for(lambda r: (r.name, r.host, r.address, r.port, r.txt) ==
                                        (renamed, f"{PUBLISHER}.local", self.pub.address, 1234, []),
                                        timeout=TRUE_WITHIN)
        self.assertEqual(publisher.published(), [(PUBLISHER, f"{PUBLISHER}.local"),
                                                 (renamed, f"{PUBLISHER}.local", PUBLISHER)])
        # Theirs stays as it was, and nothing of ours was ever resolved under the name it holds.
        self.assertEqual(self.published_by(said), PUBLISHER)
        self.assertEqual([r for r in self.watcher.records() if r.port == 1234 and r.name == PUBLISHER], [])
        harness.wait_idle(publisher.proc.pid)
        publisher.end()
        print(f"\n  name taken: the peer resolved {renamed!r} {seen - started:.2f} s after our start", file=sys.stderr)

    def test_group_collision_after_segments_merge(self):
        # Apart, the twin publishes a service of our name with other data; merged, both go back to probing, and
        # which of the two yields depends on who hears whom first. Either way, the one that yields takes the next
        # name, and the peer ends with both records, each true; ours holds on, the same process, silent.
        self.net.unplug(self.twin)
        said = self.their_service(PUBLISHER)
        publisher = self.publish()
        self.true_record(PUBLISHER)
        publisher.wait_holding()
        merged = time.monotonic()
        self.net.plug(self.twin)
        # The clash shows when someone asks: each answers a peer's query with its record, which the other hears.
        deadline = time.monotonic() + harness.scaled(30)
        while True:
            # Read without judging: a collision may be half followed when ours answers the ping that settles this.
            ours = harness.rounds_of(publisher.settled(), publisher.bus_name)[-1][0]
            theirs_name = self.published_by(said)
            seen = {(r.name, r.host, r.address, r.port) for r in self.peer.resolve(harness.SERVICE_TYPE, timeout=2)}
            if ours != theirs_name and {(ours, f"{PUBLISHER}.local", self.pub.address, 1234),
                                        (theirs_name, f"{TWIN}.local", self.twin.address, 4321)} <= seen:
                # Both may yield, ours a moment after the twin: judged once no round is under way.
                harness.wait_idle(publisher.proc.pid)
                if harness.rounds_of(publisher.settled(), publisher.bus_name)[-1][0] == ours:
                    break
            self.assertLess(time.monotonic(), deadline, f"no two true records after the merge: {seen}")
        rounds = publisher.published()
        yielded = "ours" if len(rounds) > 1 else "the twin"
        print(f"\n  merge: {yielded} yielded; both true at the peer {time.monotonic() - merged:.2f} s after the merge "
              f"(ours {ours!r}, theirs {theirs_name!r})", file=sys.stderr)
        # Ours published only under its names and the daemon's alternatives to them.
        self.assertEqual(rounds[0], (PUBLISHER, f"{PUBLISHER}.local"))
        self.assertEqual([len(r) for r in rounds[1:]], [3] * (len(rounds) - 1), rounds)
        harness.wait_idle(publisher.proc.pid)
        publisher.end()

    def test_chaos(self):
        # Instrumented, each start takes seconds, so fewer events.
        count = 6 if harness.INSTRUMENTED else 24
        seed = int(os.environ.get("MDNSSERVER_CHAOS_SEED", "1"))
        rng = random.Random(seed)
        kinds = ["restart", "kill", "rename", "twin"]
        publisher = self.publish()
        self.current_true_record()
        publisher.wait_holding()
        took, events = [], []
        for i in range(count):
            event = rng.choice(kinds)
            events.append(event)
            began = time.time()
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
                name = self.current_true_record()
            except (AssertionError, lan.LanError) as e:
                self.fail(f"event {i} ({event}, seed {seed}): no true record within {TRUE_WITHIN} s: {e}")
            # Live, not only in the peer's cache, which keeps a killed daemon's record: the next event meets a record
            # that ours holds now.
            took.append(self.live(name, began))
            publisher.wait_holding()
            if event == "twin":
                # Ours is true while the newcomer still probes. Its probe must meet ours within this event: met by
                # the next event's restart of ours instead, both daemons may claim the host name at once, and the
                # peer then maps it to the twin for a moment.
                deadline = time.monotonic() + TRUE_WITHIN
                while not (self.twin.avahi_state() == lan.AVAHI_RUNNING and self.twin.avahi_host_name() != name):
                    self.assertLess(time.monotonic(), deadline, f"event {i}: the twin kept the name ours holds")
                    time.sleep(0.05)
            # The record ours publishes now never resolves to the twin in this event. An earlier one may: a killed
            # daemon sends no goodbye, so the peer keeps its service for the record's lifetime, and once the twin has
            # taken that host name the peer resolves it there. Which of the two daemons takes the name after a kill
            # is theirs to decide, and no publisher can withdraw what a dead daemon announced.
            self.assertEqual([r for r in self.false_records(self.twin.address, since=began) if r.name == name], [],
                             f"event {i} ({event}): the peer resolved the record ours publishes at the twin")
            print(f"  chaos event {i}: {event}, true and live after {took[-1]:.2f} s", file=sys.stderr)
            publisher.running()
        # Every event was followed in place, by the one process, silent, in one group each round, one left living.
        rounds = publisher.published()
        self.assertEqual(rounds[-1], (name, f"{name}.local"))
        self.assertEqual(publisher.live_groups(), harness.group_paths(publisher.settled(), publisher.bus_name)[-1:])
        publisher.end()
        print(f"\n  chaos (seed {seed}): {count} events {dict((e, events.count(e)) for e in sorted(set(events)))}, "
              f"true record after median {statistics.median(took):.2f} s, max {max(took):.2f} s; {len(rounds) - 1} "
              f"rounds, all in one process; earlier records resolved at the twin's address: "
              f"{len(self.false_records(self.twin.address))}", file=sys.stderr)


class SteadyPaceTest(FollowCase):
    """A long steady pace of renames beside avahi-publish: an entry of its own, as it runs longest."""

    def test_a_long_steady_pace_of_renames_keeps_the_record_true_beside_avahi_publish(self):
        self.their_service(REFERENCE)
        publisher = self.publish()
        self.true_record(PUBLISHER)
        publisher.wait_holding()
        began = time.monotonic()
        rows = []  # per rename: seconds to ours true at the peer, and to avahi-publish's; None when missing
        for i in range(PACED_RENAMES):
            time.sleep(max(0.0, began + i * PACE - time.monotonic()))
            ours, theirs = f"paced-{i}", f"ref-{i}"
            # Both must be true at the peer before the next rename; the browser stamps its lines with time.time().
            next_rename = time.monotonic() + PACE - 0.2
            told = time.time()
            self.pub.run(["avahi-set-host-name", ours], check=True)
            told_ref = time.time()
            self.twin.run(["avahi-set-host-name", theirs], check=True)
            found = []
            for at, want in ((told, (ours, f"{ours}.local", self.pub.address, 1234)),
                             (told_ref, (REFERENCE, f"{theirs}.local", self.twin.address, 4321))):
                try:
                    seen, _ = self.watcher.wait_for(lambda r, want=want: (r.name, r.host, r.address, r.port) == want,
                                                    timeout=max(0.0, next_rename - time.monotonic()))
                    found.append(seen - at)
                except TimeoutError:
                    found.append(None)
            rows.append(found)
            publisher.running()

        def shown(t):
            return "missing" if t is None else f"{t:.2f}"
        print("\n  rename: seconds to the true record at the peer, ours / avahi-publish, renamed together every "
              f"{PACE} s:\n  " + ", ".join(f"{i + 1}: {shown(o)} / {shown(t)}" for i, (o, t) in enumerate(rows)),
              file=sys.stderr)
        ours = [o for o, _ in rows]
        self.assertNotIn(None, ours, "the record went missing at a steady pace of renames")
        self.assertLess(max(ours), PACED_TRUE_WITHIN, "slow to the true record")
        rounds = publisher.published()
        self.assertEqual(rounds[-1], (f"paced-{PACED_RENAMES - 1}", f"paced-{PACED_RENAMES - 1}.local"))
        groups = harness.group_paths(publisher.settled(), publisher.bus_name)
        live = publisher.live_groups()
        self.assertEqual(live, groups[-1:], "the daemon holds other groups of ours than the last")
        # Each record of ours the peer resolved named its own host, at our address.
        wrong = [r for r in self.watcher.records() if r.port == 1234 and (r.host, r.address) !=
                 (f"{r.name}.local", self.pub.address)]
        self.assertEqual(wrong, [], "the peer resolved a record of ours that was not true")
        publisher.end()
        print(f"  {PACED_RENAMES} renames, {len(rounds) - 1} rounds, {len(groups)} groups made, {len(live)} living at "
              f"the end; ours true after median {statistics.median(ours):.2f} s, max {max(ours):.2f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
