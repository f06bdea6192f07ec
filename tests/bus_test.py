"""The publisher against a real private dbus-daemon, with a stand-in for the Avahi daemon."""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STRAY_ARGUMENTS = ["--help", "-v", "publish", "extra"]


class BusTest(unittest.TestCase):
    def setUp(self):
        ok, reason = harness.have("dbus-daemon", "dbus-send", "busctl")
        harness.require(self, ok, reason)
        for binary in (harness.MDNSSERVER, harness.STANDIN, harness.RUN_CANCELLED, harness.GROUP_STATE):
            self.assertTrue(binary.exists(), f"{binary} is not built")
        self.work = harness.Workdir()
        self.addCleanup(self.work.close)
        self.procs = harness.Processes()
        self.addCleanup(self.procs.close)

    def env(self, address, **extra):
        env = os.environ.copy()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        env.update(extra)
        return env

    def run_publisher(self, address, args=(), timeout=10, **extra):
        return subprocess.run(harness.argv(harness.MDNSSERVER, *args), env=self.env(address, **extra),
                              capture_output=True, text=True, timeout=harness.scaled(timeout),
                              stdin=subprocess.DEVNULL)

    def spawn_publisher(self, address, **extra):
        return self.procs.spawn(harness.argv(harness.MDNSSERVER), env=self.env(address, **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class NoBusTest(BusTest):
    def test_unreachable_bus_ends_silently_with_status_zero(self):
        listening_nowhere = self.work.path / "bound-not-listening"
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(str(listening_nowhere))
        refusing = harness.Bus(self.procs, self.work.path, policy=harness.REFUSE_ALL, ping=False)
        cases = [
            ("socket absent", f"unix:path={self.work.path}/absent"),
            ("nothing listening", f"unix:path={listening_nowhere}"),
            ("authentication refused", refusing.address),
            ("unparseable address", "not an address"),
            ("unknown transport", "carrier-pigeon:coop=/roof"),
        ]
        for name, address in cases:
            for args in ([], STRAY_ARGUMENTS):
                with self.subTest(name, args=args):
                    started = time.monotonic()
                    run = self.run_publisher(address, args)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                    self.assertLess(time.monotonic() - started, harness.scaled(2), "not immediate")


class FailureTest(BusTest):
    def test_each_bad_reply_is_one_fatal_line(self):
        bus = harness.Bus(self.procs, self.work.path)
        recipient_gone = "Message recipient disconnected from message bus without replying"
        cases = [
            # (faults given to the stand-in, or None for no daemon at all; the fatal message)
            (None, "EntryGroupNew() failed: The name org.freedesktop.Avahi was not provided by any .service files"),
            (["EntryGroupNew=error-text"], "EntryGroupNew() failed: EntryGroupNew refused by the stand-in"),
            (["EntryGroupNew=wrong-type"], 'EntryGroupNew() failed: reply has signature "s", expected "o"'),
            (["EntryGroupNew=extra-value"], 'EntryGroupNew() failed: reply has signature "os", expected "o"'),
            (["EntryGroupNew=vanish"], f"EntryGroupNew() failed: {recipient_gone}"),
            (["GetHostName=wrong-type"], 'GetHostName() failed: reply has signature "i", expected "s"'),
            (["GetHostName=no-value"], 'GetHostName() failed: reply has signature "", expected "s"'),
            (["GetHostName=error-bare"], "GetHostName() failed: org.example.Standin.Refused"),
            (["GetHostNameFqdn=extra-value"], 'GetHostNameFqdn() failed: reply has signature "ss", expected "s"'),
            (["GetHostNameFqdn=error-int"], "GetHostNameFqdn() failed: org.example.Standin.Refused"),
            (["AddService=error-text"], "AddService() failed: AddService refused by the stand-in"),
            (["AddService=vanish"], f"AddService() failed: {recipient_gone}"),
            (["Commit=error-failed"], "Commit() failed: org.freedesktop.DBus.Error.Failed"),
            (["Commit=vanish"], f"Commit() failed: {recipient_gone}"),
        ]
        for faults, message in cases:
            with self.subTest(faults=faults):
                standin = None
                if faults is not None:
                    standin, _ = harness.start_standin(self.procs, bus.address, *faults)
                started = time.time()
                run = self.run_publisher(bus.address)
                self.assertEqual((run.returncode, run.stdout), (1, ""), run.stderr)
                harness.check_fatal_line(self, run.stderr, message, started)
                if standin is not None:
                    harness.stop(standin)


class HoldingTest(BusTest):
    def test_terminating_signal_ends_it_silently_without_withdrawing(self):
        bus = harness.Bus(self.procs, self.work.path)
        monitor = harness.Monitor(self.procs, bus.address)
        harness.start_standin(self.procs, bus.address)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                seen = len(monitor.snapshot())
                publisher = self.spawn_publisher(bus.address)
                name = harness.wait_committed(monitor, since=seen)
                harness.wait_idle(publisher.pid)
                # Holding costs nothing: the process sleeps in poll and no timer wakes it.
                before = harness.context_switches(publisher.pid)
                time.sleep(1)
                self.assertEqual(harness.context_switches(publisher.pid), before, "woke while idle")
                self.assertIsNone(publisher.poll(), "stopped while holding")
                os.kill(publisher.pid, sig)
                out, err = publisher.communicate(timeout=harness.scaled(5))
                self.assertEqual((publisher.returncode, out, err), (-sig, "", ""))
                monitor.wait_for(lambda m: harness.left_bus(m, name), since=seen)
                self.assertNotIn("Reset", [m.get("member") for m in harness.sent_by(monitor.snapshot(), name)])

    def test_cookie_only_bus_publishes(self):
        home = self.work.path / "home"
        home.mkdir(mode=0o700)
        env = self.env("", HOME=str(home))
        bus = harness.Bus(self.procs, self.work.path, auth="DBUS_COOKIE_SHA1", env=env)
        _, answered = harness.start_standin(self.procs, bus.address, env=env)
        publisher = self.spawn_publisher(bus.address, HOME=str(home))
        answered.wait_for(lambda line: line == "answered Commit")
        self.assertIsNone(publisher.poll(), "stopped while holding")

    def test_lost_bus_is_fatal_at_once(self):
        bus = harness.Bus(self.procs, self.work.path)
        _, answered = harness.start_standin(self.procs, bus.address)
        publisher = self.spawn_publisher(bus.address)
        answered.wait_for(lambda line: line == "answered Commit")
        harness.wait_idle(publisher.pid)
        started = time.time()
        bus.kill()
        out, err = publisher.communicate(timeout=harness.scaled(2))
        self.assertEqual((publisher.returncode, out), (1, ""), err)
        harness.check_fatal_line(self, err, "Holding the service failed: disconnected from the system bus", started)


class CancelledRunTest(BusTest):
    def test_cancelled_run_publishes_withdraws_and_returns(self):
        bus = harness.Bus(self.procs, self.work.path)
        monitor = harness.Monitor(self.procs, bus.address)
        for faults in ([], ["Reset=error-text"]):
            with self.subTest(faults=faults):
                standin, _ = harness.start_standin(self.procs, bus.address, *faults)
                seen = len(monitor.snapshot())
                run = subprocess.run(harness.argv(harness.RUN_CANCELLED), env=self.env(bus.address),
                                     capture_output=True, text=True, timeout=harness.scaled(10),
                                     stdin=subprocess.DEVNULL)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                name = harness.wait_closed(monitor, since=seen)
                messages = monitor.snapshot()[seen:]
                harness.check_conversation(self, messages, "standin", "standin.local", with_reset=True)
                reset = next(i for i, m in enumerate(messages) if m.get("member") == "Reset")
                gone = next(i for i, m in enumerate(messages) if harness.left_bus(m, name))
                self.assertLess(reset, gone, "the connection closed before Reset")
                harness.stop(standin)


class SignalRoutingTest(BusTest):
    def test_group_state_comes_only_from_the_daemon_that_owns_the_group(self):
        bus = harness.Bus(self.procs, self.work.path)
        harness.start_standin(self.procs, bus.address)
        probe = self.procs.spawn(harness.argv(harness.GROUP_STATE), env=self.env(bus.address), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        _, name, group = probe.stdout.readline().split()

        def send(*argv):
            subprocess.run(["dbus-send", f"--bus={bus.address}", *argv], check=True, env=self.env(bus.address),
                           stdout=subprocess.DEVNULL, timeout=10)

        state_changed = "org.freedesktop.Avahi.EntryGroup.StateChanged"
        # Any local peer may send us signals; none of these speaks for our group.
        send("--type=signal", f"--dest={name}", group, state_changed, "int32:3", "string:forged sender")
        send("--type=signal", f"--dest={name}", "/Client9/EntryGroup9", state_changed, "int32:4", "string:other")
        # The probe answers this in order, so by then it has taken in the signals above.
        send("--print-reply", f"--dest={name}", "/", "org.freedesktop.DBus.Peer.Ping")
        out, _ = probe.communicate(timeout=harness.scaled(5))
        self.assertEqual((probe.returncode, out), (0, "state 2\n"))


if __name__ == "__main__":
    unittest.main()
