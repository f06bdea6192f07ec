"""The publisher on a sandbox LAN: two hosts in namespaces, each with its own bus and a real avahi-daemon.
The peer host must find what the publishing host announces."""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import harness  # noqa: E402

PUBLISHER, PEER = "nifty-pub", "peer"


class LanTest(harness.LanTestCase):
    HOSTS = [PUBLISHER, PEER]

    def setUp(self):
        super().setUp()
        for binary in (harness.MDNSSERVER, harness.RUN_CANCELLED, harness.SIGNAL_FLOOD):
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
                record = self.peer.wait_resolved(harness.SERVICE_TYPE, self.ours, timeout=harness.scaled(20))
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
                self.peer.wait_gone(harness.SERVICE_TYPE, self.ours, timeout=harness.scaled(20))

    def test_the_service_manager_is_told_what_the_peer_resolves(self):
        work = harness.Workdir()  # under /tmp, which the hosts share with the test
        self.addCleanup(work.close)
        sock = harness.NotifySocket(work.path)
        self.addCleanup(sock.close)
        publisher = self.pub.spawn(harness.argv(harness.MDNSSERVER), env={"NOTIFY_SOCKET": sock.address},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        told = lambda name: [f"STATUS=Publishing {name} on {name}.local port 1234",  # noqa: E731
                             f"STATUS=Established {name} on {name}.local port 1234"]
        for round_, name in enumerate((self.pub.name, "renamed", self.pub.name)):
            with self.subTest(name=name):
                # The first round's datagrams may come before or after this settles: it counts from none.
                since = len(sock.settle()) if round_ else 0
                if round_:
                    self.pub.run(["avahi-set-host-name", name], check=True)
                record = self.peer.wait_resolved(harness.SERVICE_TYPE, lambda r, name=name: r.name == name,
                                                 timeout=harness.scaled(20))
                self.assertEqual((record.host, record.address, record.port), (f"{name}.local", self.pub.address, 1234))
                # The daemon established the group before any peer could resolve it.
                sock.wait_for(lambda d, last=told(name)[-1]: d == last, told(name)[-1], since=since)
                got = sock.settle()[since:]
                if round_:  # first the old record's withdrawal
                    withdrawn = f"STATUS=Withdrawn for a rename: {previous} on {previous}.local port 1234"
                    self.assertEqual(got, [withdrawn, *told(name)])
                else:  # ready once, in the first status's datagram
                    self.assertEqual(got, ["READY=1\n" + told(name)[0], told(name)[1]])
                previous = name
        self.end(publisher)

    def hold(self):
        """Starts the publisher and waits until the daemon has told it the group is established and it has
        gone back to sleep; returns the process, its unique name, its entry group's path, and the serial of the
        daemon's GetHostName reply, which gave the names it published."""
        seen = len(self.monitor.snapshot())
        publisher = self.spawn(harness.argv(harness.MDNSSERVER))
        name = harness.wait_committed(self.monitor, since=seen)
        messages = self.monitor.snapshot()[seen:]
        group = harness.group_path(messages, name)
        asked = next(m for m in messages if m.get("member") == "GetHostName" and m.get("sender") == name)
        names_serial = next(m for m in messages if m.get("reply_cookie") == asked["cookie"]
                            and m.get("destination") == name)["cookie"]
        self.monitor.wait_for(lambda m: harness.is_established(m, group), timeout=20, since=seen,
                              what="the group established")
        # It answers only after taking in the state change; then it settles back into its wait.
        harness.ping(self.pub.bus_address, name, self.pub.command([]))
        harness.wait_idle(publisher.pid)
        return publisher, name, group, names_serial

    def end(self, publisher):
        """Stops a holding publisher and checks it wrote nothing all along."""
        self.assertIsNone(publisher.poll(), "stopped while holding")
        os.kill(publisher.pid, signal.SIGTERM)
        out, err = publisher.communicate(timeout=harness.scaled(5))
        self.assertEqual((publisher.returncode, out, err), (-signal.SIGTERM, "", ""))

    def test_holding_is_never_woken(self):
        publisher, _, _, _ = self.hold()
        # No timer, no polling: a settled holder is not scheduled at all.
        before = harness.context_switches(publisher.pid)
        time.sleep(10)
        self.assertEqual(harness.context_switches(publisher.pid), before, "woke while holding")
        self.end(publisher)

    def test_the_docs_browse_lists_the_record_on_its_own_host_and_on_the_peer(self):
        # The check README.md and mdnsserver(8) give, word for word, on the publishing host and on another: each
        # browse asked again until it lists the record resolved, one that overruns its bound being "not yet".
        publisher, _, _, _ = self.hold()
        command = ["avahi-browse", "-rt", harness.SERVICE_TYPE]
        name = re.escape(self.pub.name)
        resolved = re.compile(rf"^=\s+\S+\s+IPv4\s+{name}\s+{re.escape(harness.SERVICE_TYPE)}\s+local\n"
                              rf"\s+hostname = \[{name}\.local\]\n\s+address = \[{re.escape(self.pub.address)}\]\n"
                              r"\s+port = \[1234\]\n\s+txt = \[\]$", re.M)
        for host in (self.pub, self.peer):
            with self.subTest(host=host.name):
                def browsed(bound, host=host):
                    r = host.run(command, timeout=bound)
                    return r.returncode == 0 and resolved.search(r.stdout), lambda r=r: harness.told(r, bound)
                harness.wait_until(browsed, 20, f"{' '.join(command)} on {host.name} to list the record")
        self.end(publisher)

    def test_signal_flood_from_a_local_peer_is_drained_at_no_cost(self):
        # Instrumented, it drains many times slower and its allocator holds freed memory back (ASan's
        # quarantine, valgrind's own): then the flood looks for faults in the draining, not at its cost.
        count = 5_000 if harness.INSTRUMENTED else 100_000
        publisher, name, group, names_serial = self.hold()
        # The publisher drops a daemon's signal sent before the names it published, by its serial, whoever sent it;
        # forged states only past that serial reach the check of who sent them, as a real attacker's would.
        self.assertLess(names_serial, count // 2, "the flood's serials never pass the daemon's")
        host = self.pub.command([])
        # From its first Commit until the flood, it answered the ping that hold() sent, and called nothing.
        self.monitor.wait_for(lambda m: m["type"] == "method_return" and m.get("sender") == name,
                              what="the publisher's answer to the ping")
        said = harness.sent_by(self.monitor.snapshot(), name)
        committed = max(i for i, m in enumerate(said) if m.get("member") == "Commit")
        self.assertEqual([m["type"] for m in said[committed + 1:]], ["method_return"])
        harness.stop(self.monitor.proc)  # it would take in the whole flood as well
        ours = harness.Monitor(self.procs, self.pub.bus_address, host, matches=[f"sender='{name}'"])

        avahi = harness.name_owner(self.pub.bus_address, "org.freedesktop.Avahi", host)

        def flood(n):
            run = self.pub.run(harness.argv(harness.SIGNAL_FLOOD, self.pub.bus_address, name, group, avahi, n),
                               timeout=harness.scaled(120))
            self.assertEqual(run.returncode, 0, run.stderr)
            return float(run.stdout.split()[-2])

        # A short first flood brings the buffers to their working size; a sanitizer's allocator takes over
        # a MiB of its own then, once.
        cold = harness.rss_kib(publisher.pid)
        flood(1000)
        rss = harness.rss_kib(publisher.pid)
        warm_up = rss - cold
        cpu = harness.cpu_seconds(publisher.pid)
        seconds = flood(count)
        rss_growth, cpu_used = harness.rss_kib(publisher.pid) - rss, harness.cpu_seconds(publisher.pid) - cpu
        print(f"\nflood: {count} signals drained in {seconds:.3f} s ({count / seconds:,.0f}/s), "
              f"{cpu_used / count * 1e6:.2f} us CPU each ({cpu_used:.2f} s), "
              f"RSS +{rss_growth} KiB (+{warm_up} KiB in the warm-up)", file=sys.stderr)

        stats = harness.connection_stats(self.pub.bus_address, name, host)
        self.assertEqual((stats["OutgoingMessages"], stats["OutgoingBytes"]), (0, 0), "left queued at the bus")
        if not harness.INSTRUMENTED:
            self.assertLess(rss_growth, 1024, "memory grew under the flood")
        # Its only messages meanwhile are its answers to the two floods' closing pings: the forged server states
        # (failure, registering, collision), group states and owner changes made it call the daemon for nothing.
        ours.wait_for(lambda m: m["type"] == "method_return", since=1, what="the answer to the second flood's ping")
        self.assertEqual([m.get("member") for m in ours.snapshot() if m["type"] == "method_call"], [],
                         "a forged signal made the publisher call the daemon")
        self.assertEqual([m["type"] for m in ours.snapshot()], ["method_return"] * 2)
        self.peer.wait_resolved(harness.SERVICE_TYPE, self.ours, timeout=harness.scaled(20))
        self.end(publisher)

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
        self.peer.wait_gone(harness.SERVICE_TYPE, self.ours, timeout=harness.scaled(20))

    def test_cancelled_run_withdraws_from_the_real_daemon(self):
        seen = len(self.monitor.snapshot())
        run = self.pub.run(harness.argv(harness.RUN_CANCELLED), timeout=harness.scaled(20))
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        harness.wait_closed(self.monitor, since=seen)
        harness.check_conversation(self, self.monitor.snapshot()[seen:], self.pub.name,
                                   f"{self.pub.name}.local", with_reset=True)
        self.assertEqual(self.peer.resolve(harness.SERVICE_TYPE, timeout=5), [])

    def test_wait_gone_cuts_short_a_browse_hung_by_a_withdrawal(self):
        # The record's host has no address, so the peer's resolve of it lasts until Avahi's 5 s timeout. It is
        # withdrawn as soon as the resolve starts, which hangs wait_gone's browse (see there). A withdrawal whose
        # news comes after the timeout hangs nothing, and another name is tried.
        service = "_stalled-test._tcp"
        resolves = harness.Monitor(self.procs, self.peer.bus_address, self.peer.command([]), matches=[
            f"type='method_call',interface='org.freedesktop.Avahi.Server',member='{member}'"
            for member in ("ServiceResolverPrepare", "ServiceResolverNew")])

        def withdraw_once_resolving(since, publisher, name, told):
            try:  # the name is the call's third argument
                resolves.wait_for(lambda call: call["payload"]["data"][2] == name, timeout=60, since=since,
                                  what=f"a resolve of {name} on the peer")
                told.append("withdrawn as the resolve started")
            except AssertionError as e:
                told.append(str(e))
            finally:
                publisher.terminate()

        tries = []
        for attempt in range(3):
            name = f"stalled-{attempt}"
            publisher = self.pub.spawn(["avahi-publish", "-s", "-H", "nowhere.local", name, service, "1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.addCleanup(harness.stop, publisher)
            harness.Lines(publisher.stdout).wait_for(lambda line: line.startswith("Established under name"), 20)

            def listed(bound):
                r = self.peer.run(["avahi-browse", "-t", "-p", "-k", service], timeout=bound)
                return f";{name};" in r.stdout, r.stdout
            harness.wait_until(listed, 20, f"the peer to list {name}")

            told = []
            withdrawal = threading.Thread(target=withdraw_once_resolving, daemon=True,
                                          args=(len(resolves.snapshot()), publisher, name, told))
            started = time.monotonic()
            withdrawal.start()
            cut = self.peer.wait_gone(service, timeout=harness.scaled(60))
            withdrawal.join(harness.scaled(60))
            if cut:
                print(f"\n  {name}: gone after {time.monotonic() - started:.1f} s, {cut} cut short", file=sys.stderr)
                return
            tries.append(f"{name}: {told or ['no word from the withdrawal']}, no browse cut short")
        self.fail(f"no withdrawal hung a browse in 3 tries: {tries}")


if __name__ == "__main__":
    unittest.main()
