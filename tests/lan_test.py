"""The publisher on a sandbox LAN: two hosts in namespaces, each with its own bus and a real avahi-daemon.
The peer host must find what the publishing host announces."""
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import harness  # noqa: E402
from sandbox import lan  # noqa: E402

PUBLISHER, PEER = "nifty-pub", "peer"


class LanTest(unittest.TestCase):
    net = None

    @classmethod
    def setUpClass(cls):
        ok, cls.reason = lan.available()
        if ok:
            cls.net = lan.Lan([PUBLISHER, PEER]).__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.net is not None:
            cls.net.__exit__(None, None, None)

    def setUp(self):
        harness.require(self, self.net is not None, self.reason)
        for binary in (harness.MDNSSERVER, harness.RUN_CANCELLED):
            self.assertTrue(binary.exists(), f"{binary} is not built")
        self.pub, self.peer = self.net.hosts[PUBLISHER], self.net.hosts[PEER]
        self.procs = harness.Processes()
        self.addCleanup(self.procs.close)
        self.monitor = harness.Monitor(self.procs, self.pub.bus_address, self.pub.command([]))

    def spawn(self, argv):
        return self.pub.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def ours(self, record):
        return record.name == self.pub.name

    def test_peer_resolves_the_service_and_loses_it_on_sigterm(self):
        # Unset or empty, the address falls back to the well-known socket, where this host's bus listens.
        cases = [
            ("unset", ["env", "-u", "DBUS_SYSTEM_BUS_ADDRESS", *harness.argv(harness.MDNSSERVER)]),
            ("empty", ["env", "DBUS_SYSTEM_BUS_ADDRESS=", *harness.argv(harness.MDNSSERVER)]),
        ]
        for name, argv in cases:
            with self.subTest(bus_address=name):
                seen = len(self.monitor.snapshot())
                publisher = self.spawn(argv)
                harness.wait_committed(self.monitor, since=seen)
                record = self.peer.wait_resolved(harness.SERVICE_TYPE, self.ours, timeout=20)
                self.assertEqual((record.name, record.type, record.domain, record.host, record.address,
                                  record.port, record.txt),
                                 (self.pub.name, harness.SERVICE_TYPE, "local", f"{self.pub.name}.local",
                                  self.pub.address, 1234, []))
                harness.check_conversation(self, self.monitor.snapshot()[seen:], self.pub.name,
                                           f"{self.pub.name}.local", with_reset=False)
                self.assertIsNone(publisher.poll(), "stopped while holding")

                os.kill(publisher.pid, signal.SIGTERM)
                out, err = publisher.communicate(timeout=harness.scaled(5))
                self.assertEqual((publisher.returncode, out, err), (-signal.SIGTERM, "", ""))
                self.peer.wait_gone(harness.SERVICE_TYPE, self.ours, timeout=20)

    def test_name_taken_on_the_daemon_fails_add_service(self):
        # Avahi lets identical records stand side by side; a service of that name with other data collides.
        other = self.pub.spawn(["avahi-publish", "-s", self.pub.name, harness.SERVICE_TYPE, "4321"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(harness.stop, other)
        harness.Lines(other.stdout).wait_for(lambda line: line.startswith("Established under name"), timeout=20)
        started = time.time()
        run = self.pub.run(harness.argv(harness.MDNSSERVER), timeout=harness.scaled(30))
        self.assertEqual((run.returncode, run.stdout), (1, ""), run.stderr)
        harness.check_fatal_line(self, run.stderr, "AddService() failed: Local name collision", started)
        harness.stop(other)
        self.peer.wait_gone(harness.SERVICE_TYPE, self.ours, timeout=20)

    def test_cancelled_run_withdraws_from_the_real_daemon(self):
        seen = len(self.monitor.snapshot())
        run = self.pub.run(harness.argv(harness.RUN_CANCELLED), timeout=harness.scaled(20))
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        harness.wait_closed(self.monitor, since=seen)
        harness.check_conversation(self, self.monitor.snapshot()[seen:], self.pub.name,
                                   f"{self.pub.name}.local", with_reset=True)
        self.assertEqual(self.peer.resolve(harness.SERVICE_TYPE, timeout=5), [])


if __name__ == "__main__":
    unittest.main()
