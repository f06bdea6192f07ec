"""The publisher against a real private dbus-daemon, with a stand-in for the Avahi daemon."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STRAY_ARGUMENTS = ["--help", "-v", "publish", "extra"]


class BusTest(unittest.TestCase):
    def setUp(self):
        ok, reason = harness.have("dbus-daemon", "dbus-send", "busctl")
        harness.require(self, ok, reason)
        for binary in (harness.MDNSSERVER, harness.STANDIN, harness.RUN_CANCELLED, harness.RUN_UNTIL_EOF,
                       harness.GROUP_STATE):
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

    def end_silently(self, publisher, why: str) -> None:
        """Fails with `why` if `publisher` no longer runs; else stops it with SIGTERM, and checks it wrote nothing."""
        self.assertIsNone(publisher.poll(), why)
        os.kill(publisher.pid, signal.SIGTERM)
        out, err = publisher.communicate(timeout=harness.scaled(5))
        self.assertEqual((publisher.returncode, out, err), (-signal.SIGTERM, "", ""))

    def groups(self, standin, lines) -> str:
        """What the stand-in counts of the groups it holds, as "groups LIVE max MOST"."""
        standin.stdin.write("count\n")
        standin.stdin.flush()
        lines.wait_for(lambda line: line == "did count")
        return [line for line in lines.snapshot() if line.startswith("groups ")][-1]


class Listener:
    """A socket of the test's at `path` that takes each connection on a thread of its own and hands it to `serve`."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(str(path))
        self.sock.listen()
        self.address = f"unix:path={path}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.serve(conn)

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


class ClosingListener(Listener):
    """A socket that accepts and then closes each connection: a bus that goes away during the handshake.
    With `read_first` it closes only after the client has sent its first bytes."""

    def __init__(self, path, read_first: bool):
        self.read_first = read_first
        super().__init__(path)

    def serve(self, conn):
        with conn:
            if self.read_first:
                conn.recv(64)


def error_reply(serial: int, name: str, text: str) -> bytes:
    """The bus's error reply to its client's call `serial`: error `name` with `text`, as dbus-daemon sends one."""
    def pad(data: bytes, n: int) -> bytes:
        return data + b"\0" * (-len(data) % n)

    def string(value: str) -> bytes:
        return struct.pack("<I", len(value.encode())) + value.encode() + b"\0"
    # The header's fields, each a (code, variant) struct on an 8-byte boundary: ERROR_NAME, REPLY_SERIAL, SENDER,
    # SIGNATURE. The array starts at offset 16, so offsets within it align as in the whole message.
    fields = b""
    for code, signature, value in [(4, b"s", string(name)), (5, b"u", struct.pack("<I", serial)),
                                   (7, b"s", string("org.freedesktop.DBus")), (8, b"g", b"\x01s\0")]:
        fields = pad(fields, 8) + bytes([code, 1]) + signature + b"\0"
        fields = (pad(fields, 4) if signature != b"g" else fields) + value
    body = string(text)
    # Little-endian, an error, no reply expected, protocol 1; its own serial 1.
    return pad(b"l\x03\x01\x01" + struct.pack("<III", len(body), 1, len(fields)) + fields, 8) + body


class ScriptedBus(Listener):
    """A socket that takes each connection and holds it open, speaking as little of a bus as `hello` asks: None,
    nothing at all; "never", the login (EXTERNAL, as a bus takes it) and then no answer to Hello; an (error name,
    text), the login and that error as Hello's reply."""

    def __init__(self, path, hello):
        self.hello = hello
        self.conns = []
        super().__init__(path)

    def serve(self, conn):
        self.conns.append(conn)
        if self.hello is not None:
            threading.Thread(target=self._login, args=(conn,), daemon=True).start()

    def _login(self, conn):
        try:
            data = b""
            # The client's nul byte, then its lines until BEGIN; the messages follow.
            while True:
                while b"\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                line, _, data = data.partition(b"\r\n")
                line = line.lstrip(b"\0")
                if line.startswith(b"AUTH EXTERNAL "):
                    conn.sendall(b"OK " + b"0" * 32 + b"\r\n")
                elif line == b"NEGOTIATE_UNIX_FD":
                    conn.sendall(b"AGREE_UNIX_FD\r\n")
                elif line == b"BEGIN":
                    break
                else:
                    conn.sendall(b"REJECTED EXTERNAL\r\n")
            # Hello, the first call: its serial is in the fixed header, in the byte order its first byte names.
            while len(data) < 16:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            if self.hello != "never":
                serial = struct.unpack_from("<I" if data[:1] == b"l" else ">I", data, 8)[0]
                conn.sendall(error_reply(serial, *self.hello))
        except OSError:
            pass  # closed under us

    def close(self):
        super().close()
        for conn in self.conns:
            conn.close()


# How long the publisher waits for the bus to log it in and answer Hello, as libdbus's own registration does.
LOGIN_DEADLINE = 25


class SilentBuses:
    """Publishers started on buses that take the connection and never answer it, each watched by a thread that
    notes how it ended and when: they run out the login's deadline together, beside the other cases, for
    SilentBusTest to check."""

    def __init__(self):
        self.work = harness.Workdir()
        self.procs = harness.Processes()
        self.frozen = None
        self.listeners = []
        self.runs = []
        try:
            ok, _ = harness.have("dbus-daemon", "dbus-send")
            if not ok or not harness.MDNSSERVER.exists():
                return  # BusTest's setUp says what is missing
            # In our process group, the kernel would continue it (SIGHUP, then SIGCONT) were the group orphaned,
            # as when whatever started the run exits while it is stopped.
            self.frozen = harness.Bus(self.procs, self.work.path, own_session=True)
            os.kill(self.frozen.proc.pid, signal.SIGSTOP)
            self.listeners = [ScriptedBus(self.work.path / "silent", None),
                              ScriptedBus(self.work.path / "unanswered", "never")]
            buses = [("accepts and never speaks", self.listeners[0].address),
                     ("logs in and never answers Hello", self.listeners[1].address),
                     ("dbus-daemon stopped by SIGSTOP", self.frozen.address)]
            for what, address in buses:
                env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": address}
                started = time.monotonic()
                proc = self.procs.spawn(harness.argv(harness.MDNSSERVER), env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                ended = {}
                watcher = threading.Thread(target=self._watch, args=(proc, ended), daemon=True)
                watcher.start()
                self.runs.append((what, started, watcher, ended))
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _watch(proc, ended):
        out, err = proc.communicate()
        ended.update(at=time.monotonic(), status=proc.returncode, out=out, err=err)

    def close(self):
        if self.frozen is not None and self.frozen.proc.poll() is None:
            os.kill(self.frozen.proc.pid, signal.SIGCONT)  # so that it can take the SIGTERM that ends it
        self.procs.close()
        for listener in self.listeners:
            listener.close()
        self.work.close()


SILENT = None


def setUpModule():
    global SILENT
    SILENT = SilentBuses()


def tearDownModule():
    SILENT.close()


def load_tests(loader, tests, pattern):
    """The module's cases with SilentBusTest last: its publishers, started with the module, run out the login's
    deadline while the others run, and it waits on them only once they are done."""
    last = loader.loadTestsFromTestCase(SilentBusTest)
    rest = [suite for suite in tests if not any(isinstance(test, SilentBusTest) for test in suite)]
    return unittest.TestSuite([*rest, last])


class NoBusTest(BusTest):
    def test_unreachable_bus_ends_silently_with_status_zero(self):
        listening_nowhere = self.work.path / "bound-not-listening"
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(str(listening_nowhere))
        refusing = harness.Bus(self.procs, self.work.path, policy=harness.REFUSE_ALL, ping=False)
        closing = [ClosingListener(self.work.path / f"closing-{n}", read_first=n) for n in (False, True)]
        for listener in closing:
            self.addCleanup(listener.close)
        cases = [
            ("socket absent", f"unix:path={self.work.path}/absent"),
            ("nothing listening", f"unix:path={listening_nowhere}"),
            ("closed on accepting", closing[0].address),
            ("closed amid authentication", closing[1].address),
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


class SilentBusTest(BusTest):
    def test_a_bus_that_never_answers_the_login_is_no_bus(self):
        # Given the login's whole deadline, as a slow bus may need it, and no more: then it ends, silently.
        self.assertTrue(SILENT.runs, "the silent buses' publishers were not started")
        for what, started, watcher, ended in SILENT.runs:
            with self.subTest(what):
                watcher.join(max(0.0, started + LOGIN_DEADLINE + harness.scaled(5) - time.monotonic()))
                self.assertTrue(ended, f"still running {time.monotonic() - started:.1f} s after it started")
                self.assertEqual((ended["status"], ended["out"], ended["err"]), (0, "", ""))
                self.assertGreaterEqual(ended["at"] - started, LOGIN_DEADLINE, "gave up before the login's deadline")


class HelloTest(BusTest):
    def test_an_error_answering_hello_is_a_failure_only_when_the_bus_ran_short(self):
        cases = [
            # (the error the bus answers Hello with, its text; the publisher's status; its fatal message, if any)
            ("org.freedesktop.DBus.Error.NoMemory", "Not enough memory", 1,
             "Connecting to the system bus failed: out of memory"),
            ("org.freedesktop.DBus.Error.LimitsExceeded", "The maximum number of active connections has been reached",
             1, "Connecting to the system bus failed: The maximum number of active connections has been reached"),
            # Any other refusal of the login is no bus to be reached.
            ("org.freedesktop.DBus.Error.AccessDenied", "Not allowed to connect", 0, None),
        ]
        for n, (error, text, status, message) in enumerate(cases):
            with self.subTest(error):
                bus = ScriptedBus(self.work.path / f"hello-{n}", (error, text))
                self.addCleanup(bus.close)
                started = time.time()
                run = self.run_publisher(bus.address)
                self.assertEqual((run.returncode, run.stdout), (status, ""), run.stderr)
                if message is None:
                    self.assertEqual(run.stderr, "")
                else:
                    harness.check_fatal_line(self, run.stderr, message, started)


STEPS = ["EntryGroupNew", "GetHostName", "GetHostNameFqdn", "AddService", "Commit"]
REFUSED = "org.example.Standin.Refused"
RECIPIENT_GONE = "Message recipient disconnected from message bus without replying"
DISCONNECTED = "disconnected from the system bus"
NOT_PROVIDED = "The name org.freedesktop.Avahi was not provided by any .service files"


class FailureTest(BusTest):
    def test_each_failed_step_is_one_fatal_line(self):
        shared_bus = harness.Bus(self.procs, self.work.path)
        cases = [
            # (faults given to the stand-in, or None for no daemon at all; whether the test kills the bus when
            # the stand-in holds a reply back or, with no hang, once the publisher holds; the fatal message)
            (None, False, f"EntryGroupNew() failed: {NOT_PROVIDED}"),
            *[([f"{m}=error-text"], False, f"{m}() failed: {m} refused by the stand-in") for m in STEPS],
            *[([f"{m}=error-bare"], False, f"{m}() failed: {REFUSED}") for m in STEPS],
            *[([f"{m}=vanish"], False, f"{m}() failed: {RECIPIENT_GONE}") for m in STEPS],
            *[([f"{m}=hang"], True, f"{m}() failed: {DISCONNECTED}") for m in STEPS],
            ([], True, f"Holding the service failed: {DISCONNECTED}"),
            (["EntryGroupNew=wrong-type"], False, 'EntryGroupNew() failed: reply has signature "s", expected "o"'),
            (["EntryGroupNew=extra-value"], False, 'EntryGroupNew() failed: reply has signature "os", expected "o"'),
            (["GetHostName=wrong-type"], False, 'GetHostName() failed: reply has signature "i", expected "s"'),
            (["GetHostName=no-value"], False, 'GetHostName() failed: reply has signature "", expected "s"'),
            (["GetHostNameFqdn=extra-value"], False,
             'GetHostNameFqdn() failed: reply has signature "ss", expected "s"'),
            (["GetHostNameFqdn=error-int"], False, f"GetHostNameFqdn() failed: {REFUSED}"),
            (["Commit=error-failed"], False, "Commit() failed: org.freedesktop.DBus.Error.Failed"),
        ]
        for faults, kill_bus, message in cases:
            with self.subTest(faults=faults, kill_bus=kill_bus):
                bus = harness.Bus(self.procs, self.work.path) if kill_bus else shared_bus
                standin, said = harness.start_standin(self.procs, bus.address, *faults) if faults is not None \
                    else (None, None)
                try:
                    started = time.time()
                    publisher = self.spawn_publisher(bus.address)
                    if kill_bus:
                        hung = [f.split("=")[0] for f in faults if f.endswith("=hang")]
                        if hung:
                            said.wait_for(lambda line: line == f"reached {hung[0]}")
                        else:
                            said.wait_for(lambda line: line == "answered Commit")
                            harness.ping(bus.address, harness.unique_name(bus.address, publisher.pid))
                        bus.kill()
                    out, err = publisher.communicate(timeout=harness.scaled(5))
                    self.assertEqual((publisher.returncode, out), (1, ""), err)
                    harness.check_fatal_line(self, err, message, started)
                finally:
                    # The next row's stand-in needs the name on the shared bus.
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
                harness.ping(bus.address, name)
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


class StopTest(BusTest):
    def test_stop_withdraws_and_returns_silently_whatever_reset_meets(self):
        cases = [
            # (the tool; faults for the stand-in, a hang killing the bus while Reset waits for its reply; what the
            # stand-in says once it holds, each line once the publisher answered the one before: a rename, and the
            # daemon running again)
            # run_cancelled publishes with its stop already requested; run_until_eof holds until another
            # thread stops it when stdin closes.
            (harness.RUN_CANCELLED, [], []),
            (harness.RUN_CANCELLED, ["Reset=error-text"], []),
            (harness.RUN_CANCELLED, ["Reset=error-bare"], []),
            (harness.RUN_CANCELLED, ["Reset=vanish"], []),
            (harness.RUN_CANCELLED, ["Reset=hang"], []),
            (harness.RUN_UNTIL_EOF, [], []),
            (harness.RUN_UNTIL_EOF, ["Reset=hang"], []),
            # Stopped between a rename's Free and the next group: no group exists, nothing to withdraw.
            (harness.RUN_UNTIL_EOF, [], ["rename box", "server 3"]),
            # Stopped once it published again: the fresh group is withdrawn.
            (harness.RUN_UNTIL_EOF, [], ["rename box", "server 3", "server 2"]),
        ]
        for tool, faults, said in cases:
            with self.subTest(tool=tool.name, faults=faults, said=said):
                bus = harness.Bus(self.procs, self.work.path)
                monitor = harness.Monitor(self.procs, bus.address)
                standin, lines = harness.start_standin(self.procs, bus.address, *faults)
                stdin, stdin_end = os.pipe()
                writer = os.fdopen(stdin_end, "wb")
                self.addCleanup(writer.close)
                run = self.procs.spawn(harness.argv(tool), env=self.env(bus.address), stdin=stdin, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
                os.close(stdin)
                name = harness.wait_committed(monitor)
                if tool == harness.RUN_UNTIL_EOF:
                    harness.ping(bus.address, name)
                for command in said:
                    standin.stdin.write(command + "\n")
                    standin.stdin.flush()
                    lines.wait_for(lambda line, command=command: line == f"did {command}")
                    harness.ping(bus.address, harness.unique_name(bus.address, standin.pid))
                    harness.ping(bus.address, name)  # it has taken that in, and waits again
                stopped = time.monotonic()
                writer.close()  # the tool's stdin reaches EOF
                if "Reset=hang" in faults:
                    lines.wait_for(lambda line: line == "reached Reset")
                    bus.kill()
                out, err = run.communicate(timeout=harness.scaled(5))
                took = time.monotonic() - stopped
                self.assertEqual((run.returncode, out, err), (0, "", ""))
                if tool == harness.RUN_UNTIL_EOF:
                    self.assertLess(took, harness.scaled(1), "slow to return after the stop")
                if "Reset=hang" in faults:
                    continue  # the monitor went with the bus; the stand-in saw Reset
                harness.wait_closed(monitor)
                messages = monitor.snapshot()
                if "server 2" in said:
                    harness.check_conversation(self, messages, "standin", "standin.local", with_reset=True,
                                               republished=[("box", "box.local")])
                elif said:
                    ours = [harness.as_call(m) for m in harness.sent_by(messages, name) if m["type"] == "method_call"]
                    group = harness.group_path(messages, name)
                    self.assertEqual(ours[1:], harness.expected_calls([group], "standin", "standin.local", False) +
                                     [("org.freedesktop.Avahi", group, "org.freedesktop.Avahi.EntryGroup", "Free", "",
                                       [])])
                    harness.stop(standin)
                    continue
                else:
                    harness.check_conversation(self, messages, "standin", "standin.local", with_reset=True)
                reset = next(i for i, m in enumerate(messages) if m.get("member") == "Reset")
                gone = next(i for i, m in enumerate(messages) if harness.left_bus(m, name))
                self.assertLess(reset, gone, "the connection closed before Reset")
                harness.stop(standin)


SERVER_FAILED = "Holding the service failed: the daemon's server failed"
GROUP_FAILED = "Holding the service failed: the daemon failed to publish the service"
SERVER_STATE = ("/", "org.freedesktop.Avahi.Server.StateChanged")
GROUP_STATE = (harness.STANDIN_GROUP, "org.freedesktop.Avahi.EntryGroup.StateChanged")
# What following a rename costs the daemon: the record withdrawn with its group, then once the daemon runs again a
# fresh group, the names read again, the service added again.
REPUBLISH = ["Free", "EntryGroupNew", "GetHostName", "GetHostNameFqdn", "AddService", "Commit"]
# What following a collision of the service's name costs: the group freed, the daemon's alternative name asked for,
# the service added under it in a fresh group.
ALTERNATIVE = ["Free", "GetAlternativeServiceName", "EntryGroupNew", "AddService", "Commit"]


class HoldingFollowsTheDaemonTest(BusTest):
    def answered(self, lines, since):
        """The calls the stand-in answered from line `since` of its output on."""
        return [line.removeprefix("answered ") for line in lines.snapshot()[since:] if line.startswith("answered ")]

    def test_what_the_daemon_reports_while_holding(self):
        cases = [
            # (faults for the stand-in; who speaks: the stand-in owning the name, a foreign peer numbering its signals
            #  past the daemon's, dbus-send as a foreign peer, the bus as the owner changes; what is said, where
            #  "await M" waits until the stand-in answered M; the calls the daemon then answers; the fatal message, or
            #  None while the record stays true)
            *[([], "owner", [f"server {n}"], calls, None) for n, calls in
              [(0, []), (1, ["Free"]), (2, []), (3, ["Free"])]],
            ([], "owner", ["server 4"], [], SERVER_FAILED),
            *[([], "owner", [f"group {n}"], [], None) for n in (0, 1, 2)],
            # The service's name collided: followed under the next name in a fresh group, at once.
            ([], "owner", ["group 3"], ALTERNATIVE, None),
            ([], "owner", ["group 3", "await Commit", "group 3"], ALTERNATIVE * 2, None),
            (["GetAlternativeServiceName=error-text"], "owner", ["group 3"], ALTERNATIVE[:2],
             "GetAlternativeServiceName() failed: GetAlternativeServiceName refused by the stand-in"),
            (["GetAlternativeServiceName=wrong-type"], "owner", ["group 3"], ALTERNATIVE[:2],
             'GetAlternativeServiceName() failed: reply has signature "i", expected "s"'),
            *[([f"{m}@{2 if m != 'Free' else 1}=error-text"], "owner", ["group 3"], ALTERNATIVE[:i + 1],
               f"{m}() failed: {m} refused by the stand-in") for i, m in enumerate(ALTERNATIVE)
              if m != "GetAlternativeServiceName"],
            # The fresh group's failure is still fatal; a rename after a collision starts from the host's name.
            ([], "owner", ["group 3", "await Commit", "group 4"], ALTERNATIVE, GROUP_FAILED),
            ([], "owner", ["group 3", "await Commit", "server 3", "server 2"], ALTERNATIVE + REPUBLISH, None),
            # A collision of the freed group, or of a group about to be freed for a rename, changes nothing.
            ([], "owner", ["server 3", "await Free", "freed-group 3", "server 2", "await Commit", "freed-group 3"],
             REPUBLISH, None),
            ([], "owner", ["server 3", "group 3", "server 2"], REPUBLISH, None),
            ([], "owner", ["group 4"], [], GROUP_FAILED),
            # A rename is followed in place: withdrawn at once, published again once the daemon runs.
            *[([], "owner", [f"server {n}", "server 2"], REPUBLISH, None) for n in (1, 3)],
            # Failing while it follows: one line that names the call.
            (["Free@1=error-text"], "owner", ["server 3"], ["Free"], "Free() failed: Free refused by the stand-in"),
            *[([f"{m}@2=error-text"], "owner", ["server 3", "server 2"], REPUBLISH[:i + 1],
               f"{m}() failed: {m} refused by the stand-in") for i, m in enumerate(REPUBLISH) if i > 0],
            ([], "owner", ["server 3", "await Free", "server 4"], ["Free"], SERVER_FAILED),
            # The daemon gives up its name while the publisher waits for it: it waits on, for a daemon to come back.
            ([], "owner", ["server 3", "await Free", "release"], ["Free"], None),
            # While renamed, the group about to be freed no longer speaks for the record; once freed, its path names
            # no group of ours, while none exists and after the fresh one does.
            ([], "owner", ["server 3", "group 3", "server 2"], REPUBLISH, None),
            ([], "owner", ["server 3", "await Free", "freed-group 3", "freed-group 4", "server 2"], REPUBLISH, None),
            ([], "owner", ["server 3", "server 2", "await Commit", "freed-group 3", "freed-group 4"], REPUBLISH, None),
            # The fresh group speaks for the record as the first did.
            ([], "owner", ["server 3", "server 2", "await Commit", "group 4"], REPUBLISH, GROUP_FAILED),
            # The daemon runs again, then registers once more before it answers for the names: that name is not yet
            # the daemon's own, so the round is withdrawn again to wait for it.
            (["GetHostName@2=collision-first"], "owner", ["server 3", "server 2"], REPUBLISH + ["Free"], None),
            # A collision, and the new name, from before the daemon told us its name are in that name already.
            (["GetHostName=collision-first"], "owner", ["server 1"], ["Free"], None),
            (["GetHostName=collision-first"], "owner", ["server 2"], [], None),
            # Only the daemon that made the group speaks for it and for the server, however late a peer numbers
            # its signals.
            ([], "forger", ["server 3", "server 1", "server 2", "server 4", "group 3", "group 4"], [], None),
            *[([], "foreign", (*what, f"int32:{n}", "string:forged"), [], None) for what in (SERVER_STATE, GROUP_STATE)
              for n in (1, 3, 4)],
            ([], "foreign", ("/org/freedesktop/DBus", "org.freedesktop.DBus.NameOwnerChanged",
                             "string:org.freedesktop.Avahi", "string:{owner}", "string:"), [], None),
            # The daemon's comings and goings are followed in place (DaemonRestartTest): gone with the name, the group
            # is forgotten and nothing is called; handed over at once, it is freed at the old owner.
            ([], "owner", ["release"], [], None),
            ([], "bus", "exit", [], None),
            ([], "bus", "replace", ["Free"], None),
        ]
        bus = harness.Bus(self.procs, self.work.path)
        for faults, speaker, said, calls, message in cases:
            with self.subTest(faults=faults, speaker=speaker, said=said):
                standin, lines = harness.start_standin(self.procs, bus.address, *faults)
                try:
                    owner = harness.unique_name(bus.address, standin.pid)
                    started = time.time()
                    publisher = self.spawn_publisher(bus.address)
                    lines.wait_for(lambda line: line == "answered Commit")
                    published = len(lines.snapshot())
                    name = harness.unique_name(bus.address, publisher.pid)
                    harness.ping(bus.address, name)  # it holds, and has taken in all that came before
                    if speaker in ("owner", "forger"):
                        speaking, spoken = standin, lines
                        if speaker == "forger":
                            speaking, spoken = harness.start_standin(self.procs, bus.address, f"--forge-to={name}")
                        for command in said:
                            if command.startswith("await "):
                                lines.wait_for(lambda _, m=command.removeprefix("await "):
                                               m in self.answered(lines, published))
                                continue
                            speaking.stdin.write(command + "\n")
                            speaking.stdin.flush()
                            spoken.wait_for(lambda line, command=command: line == f"did {command}")
                        # The bus has passed on what the speaker sent before its answer to this.
                        harness.ping(bus.address, harness.unique_name(bus.address, speaking.pid))
                    elif speaker == "foreign":
                        path, member, *args = said
                        subprocess.run(["dbus-send", f"--bus={bus.address}", "--type=signal", f"--dest={name}", path,
                                        member, *[a.format(owner=owner) for a in args]], check=True,
                                       timeout=harness.scaled(harness.CALL))
                    elif said == "exit":
                        # SIGTERM, not SIGKILL: under valgrind a killed stand-in would leave no summary to check.
                        harness.stop(standin)
                    else:
                        harness.start_standin(self.procs, bus.address, "--replace")
                    if message is None:
                        lines.wait_for(lambda _: len(self.answered(lines, published)) >= len(calls))
                        harness.ping(bus.address, name)
                        self.end_silently(publisher, "stopped while the record stays true")
                    else:
                        out, err = publisher.communicate(timeout=harness.scaled(5))
                        self.assertEqual((publisher.returncode, out), (1, ""), err)
                        harness.check_fatal_line(self, err, message, started)
                    if standin.poll() is None and said != "exit":
                        # Whatever the publisher asked before it ended has been answered by now.
                        harness.ping(bus.address, owner)
                        standin.stdin.write("mark\n")
                        standin.stdin.flush()
                        lines.wait_for(lambda line: line == "did mark")
                        self.assertEqual(self.answered(lines, published), calls)
                finally:
                    # The next row's stand-in needs the name; a replacing stand-in is ended with the test.
                    harness.stop(standin)
                    subprocess.run(["busctl", f"--address={bus.address}", "call", "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"],
                                   check=True, stdout=subprocess.DEVNULL, timeout=harness.scaled(harness.CALL))

    def test_a_rename_publishes_the_new_names_in_a_fresh_group(self):
        cases = [
            # (what the stand-in says while the publisher holds; the names of each round that follows, or None where
            #  a burst may be taken in one round or two; the names published last)
            ("collision", ["rename twin-2", "server 3", "server 2"], ["twin-2"], "twin-2"),
            ("new name", ["rename box", "server 1", "server 2"], ["box"], "box"),
            ("a second change before it runs again",
             ["server 3", "rename box-2", "server 1", "server 3", "rename box-3", "server 1", "server 2"], ["box-3"],
             "box-3"),
            ("a burst while it publishes again",
             ["rename a", "server 3", "server 2", "rename b", "server 3", "server 2"], None, "b"),
            # However many renames come, the daemon holds one group of ours at a time (Avahi limits a client's
            # objects): the stand-in counts the groups living at once.
            ("a long run of renames", [c for i in range(60) for c in (f"rename run-{i}", "server 3", "server 2")],
             None, "run-59"),
        ]
        for what, said, rounds, last in cases:
            with self.subTest(what):
                bus = harness.Bus(self.procs, self.work.path)
                monitor = harness.Monitor(self.procs, bus.address)
                standin, lines = harness.start_standin(self.procs, bus.address)
                publisher = self.spawn_publisher(bus.address)
                name = harness.wait_committed(monitor)
                harness.ping(bus.address, name)
                for command in said:
                    standin.stdin.write(command + "\n")
                standin.stdin.flush()
                lines.wait_for(lambda line: line == f"did {said[-1]}")
                published = lambda m: m.get("member") == "AddService" and m["payload"]["data"][3] == last  # noqa: E731
                added = monitor.wait_for(published)
                since = monitor.snapshot().index(added)
                harness.wait_committed(monitor, since=since)
                # A report queued behind the burst may start one more round after that: stopped only once the
                # publisher rests on a whole round, as a round cut short by the signal is no round to judge.
                deadline = time.monotonic() + harness.scaled(10)
                while True:
                    harness.wait_idle(publisher.pid)
                    calls = [m for m in harness.sent_by(monitor.snapshot(), name) if m["type"] == "method_call"]
                    if calls[-1].get("member") == "Commit":
                        break
                    self.assertLess(time.monotonic(), deadline, f"never rested on a whole round: {calls[-1]}")
                    time.sleep(0.05)
                harness.ping(bus.address, name)
                self.end_silently(publisher, "a rename ended the publication")
                harness.wait_closed(monitor)
                messages = monitor.snapshot()
                if rounds is None:
                    # Whole rounds, whichever names the burst showed in the middle; a round may read the name and
                    # the fqdn across a rename, and is then withdrawn for it.
                    published = [tuple(m["payload"]["data"][i] for i in (3, 6)) for m in harness.sent_by(messages, name)
                                 if m.get("member") == "AddService"][1:]
                    self.assertEqual(published[-1], (last, f"{last}.local"))
                    renamed = {c.removeprefix("rename ") for c in said if c.startswith("rename ")}
                    self.assertLessEqual({n for n, _ in published} | {f.removesuffix(".local") for _, f in published},
                                         renamed)
                    rounds = published
                else:
                    rounds = [(r, f"{r}.local") for r in rounds]
                self.assertEqual(self.groups(standin, lines), "groups 1 max 1", "more than one group of ours")
                harness.check_conversation(self, messages, "standin", "standin.local", with_reset=False,
                                           republished=rounds)
                harness.stop(standin)

    def test_a_collision_takes_the_next_name_in_a_fresh_group(self):
        bus = harness.Bus(self.procs, self.work.path)
        monitor = harness.Monitor(self.procs, bus.address)
        standin, lines = harness.start_standin(self.procs, bus.address)
        sock = harness.NotifySocket(self.work.path)
        self.addCleanup(sock.close)
        publisher = self.spawn_publisher(bus.address, NOTIFY_SOCKET=sock.address)
        name = harness.wait_committed(monitor)
        sock.wait_for(lambda d: d == "STATUS=Established standin on standin.local port 1234", "the first establishment")
        steps = [
            # (what the stand-in says, the round that follows as harness.rounds_of gives it)
            (["group 3"], ("standin #2", "standin.local", "standin")),
            (["group 3"], ("standin #3", "standin.local", "standin #2")),
            # A rename starts from the host's name again.
            (["rename box", "server 3", "server 2"], ("box", "box.local")),
            (["group 3"], ("box #2", "box.local", "box")),
        ]
        for said, round_ in steps:
            with self.subTest(said=said):
                since = len(monitor.snapshot())
                told = len(sock.settle())
                for command in said:
                    standin.stdin.write(command + "\n")
                standin.stdin.flush()
                added = monitor.wait_for(lambda m, n=round_[0]: m.get("member") == "AddService"
                                         and m["payload"]["data"][3] == n, since=since)
                harness.wait_committed(monitor, since=monitor.snapshot().index(added))
                # The status names what is published; nothing is withdrawn for a collision, the next name follows.
                status_of = f"{round_[0]} on {round_[1]} port 1234"
                sock.wait_for(lambda d, s=status_of: d == f"STATUS=Established {s}", status_of, since=told)
                if len(round_) == 3:
                    self.assertEqual(sock.settle()[told:], [f"STATUS=Publishing {status_of}",
                                                            f"STATUS=Established {status_of}"])
        harness.ping(bus.address, name)
        self.assertEqual(self.groups(standin, lines), "groups 1 max 1", "more than one group of ours on the daemon")
        self.end_silently(publisher, "a collision ended the publication")
        harness.wait_closed(monitor)
        messages = monitor.snapshot()
        rounds = harness.rounds_of(messages, name)
        self.assertEqual(rounds, [("standin", "standin.local"), *[r for _, r in steps]])
        harness.check_conversation(self, messages, "standin", "standin.local", with_reset=False,
                                   republished=rounds[1:])

    def test_a_storm_of_collisions_is_followed_one_report_at_a_time(self):
        # Each collision the daemon reports for the current group costs one round of five calls, and nothing comes
        # between reports: the stand-in reports the next only once the round before was committed.
        bus = harness.Bus(self.procs, self.work.path)
        standin, lines = harness.start_standin(self.procs, bus.address)
        publisher = self.spawn_publisher(bus.address)
        lines.wait_for(lambda line: line == "answered Commit")
        name = harness.unique_name(bus.address, publisher.pid)
        harness.ping(bus.address, name)
        storm = 100
        began, cpu = time.monotonic(), harness.cpu_seconds(publisher.pid)
        for n in range(storm):
            standin.stdin.write("group 3\n")
            standin.stdin.flush()
            lines.wait_for(lambda _, n=n: self.answered(lines, 0).count("Commit") == n + 2)
        took, cpu = time.monotonic() - began, harness.cpu_seconds(publisher.pid) - cpu
        harness.ping(bus.address, name)
        self.assertEqual(self.groups(standin, lines), "groups 1 max 1")
        answered = self.answered(lines, 0)
        self.assertEqual(answered, STEPS + ALTERNATIVE * storm)
        # Idle between reports: nothing more than the rounds' own calls.
        harness.wait_idle(publisher.pid)
        self.assertEqual(self.answered(lines, 0), answered, "calls with no report to follow")
        self.end_silently(publisher, "a storm of collisions ended the publication")
        print(f"\n  storm: {storm} collisions followed in {took:.2f} s, {took / storm * 1000:.2f} ms each, "
              f"{cpu / storm * 1000:.3f} ms of the publisher's CPU each", file=sys.stderr)

    def test_a_refused_subscription_is_fatal(self):
        # The broad rule is refused as invalid and counts for nothing; the limit then refuses one of holding's.
        for allowed in (0, 1):
            with self.subTest(match_rules_allowed=allowed):
                bus = harness.Bus(self.procs, self.work.path, limits={"max_match_rules_per_connection": allowed})
                harness.start_standin(self.procs, bus.address)
                started = time.time()
                run = self.run_publisher(bus.address)
                self.assertEqual((run.returncode, run.stdout), (1, ""), run.stderr)
                harness.check_fatal_line(self, run.stderr, re.compile(
                    r'Avahi new failed: Connection ":1\.\d+" is not allowed to add more match rules .*'
                    rf"max_match_rules_per_connection={allowed}\)"), started)

# What following a daemon that took the name costs: its state asked of it by its unique name, then a fresh group
# published under the names it gives.
RESTART = ["GetState", "EntryGroupNew", "GetHostName", "GetHostNameFqdn", "AddService", "Commit"]
WAITING = "Withdrawn, waiting for the Avahi daemon:"
# How long a publisher that waits for a daemon must not be scheduled at all.
IDLE_WAIT = 1


class DaemonRestartTest(BusTest):
    """The daemon gives up its bus name while the record is held, and one takes it again: the stand-in leaves, or
    hands the name to another at once, and another comes."""

    def setUp(self):
        super().setUp()
        self.bus = harness.Bus(self.procs, self.work.path)
        self.monitor = harness.Monitor(self.procs, self.bus.address)

    def holding(self, *faults, **extra):
        """A stand-in, and a publisher that holds the record it published there, having taken in all before."""
        seen = len(self.monitor.snapshot())
        standin, lines = harness.start_standin(self.procs, self.bus.address, *faults)
        publisher = self.spawn_publisher(self.bus.address, **extra)
        name = harness.wait_committed(self.monitor, since=seen)
        harness.ping(self.bus.address, name)
        return standin, lines, publisher, name

    def say(self, standin, lines, *commands):
        for command in commands:
            standin.stdin.write(command + "\n")
            standin.stdin.flush()
            lines.wait_for(lambda line, command=command: line == f"did {command}")

    def leave(self, standin) -> None:
        """Ends the stand-in, and waits until the bus has told that its name has no owner."""
        seen = len(self.monitor.snapshot())
        harness.stop(standin)
        self.monitor.wait_for(lambda m: (harness.owner_changes(m) or ("", "x"))[1] == "", since=seen,
                              what="the daemon's name without an owner")

    def answered(self, lines):
        return [line.removeprefix("answered ") for line in lines.snapshot() if line.startswith("answered ")]

    def test_a_daemon_that_comes_back_is_followed_in_place(self):
        cases = [
            # (what; how the old daemon goes: it leaves the bus, or a newcomer takes the name over from it at once; a
            #  forged newcomer first, from a peer; the newcomer's arguments, and what it says once up)
            ("stopped, then started", "exit", False, [], []),
            ("stopped, a forged newcomer, then started", "exit", True, [], []),
            ("stopped, then started still probing its name", "exit", False, ["--state=1"], ["server 2"]),
            ("stopped, then started to a collision of its name", "exit", False, ["--state=1"],
             ["server 3", "server 1", "server 2"]),
            ("handed over without a gap", "replace", False, ["--replace"], []),
            ("handed over to one still probing", "replace", False, ["--replace", "--state=1"], ["server 2"]),
        ]
        for what, going, forged, args, said in cases:
            with self.subTest(what):
                seen = len(self.monitor.snapshot())
                sock = harness.NotifySocket(self.work.path)
                self.addCleanup(sock.close)
                old, old_lines, publisher, name = self.holding(NOTIFY_SOCKET=sock.address)
                old_owner = harness.unique_name(self.bus.address, old.pid)
                sock.wait_for(lambda d: d == status("Established", "standin"), "the first establishment")
                if going == "exit":
                    left = len(self.monitor.snapshot())
                    self.leave(old)
                    harness.ping(self.bus.address, name)  # it has taken the departure in, and waits
                    sock.wait_for(lambda d: d == f"STATUS={WAITING} standin on standin.local port 1234", "waiting")
                    if forged:
                        # A peer that claims the name is owned again, and that a daemon runs.
                        for signal_args in (("/org/freedesktop/DBus", "org.freedesktop.DBus.NameOwnerChanged",
                                             "string:org.freedesktop.Avahi", "string:", "string:" + name),
                                            ("/", "org.freedesktop.Avahi.Server.StateChanged", "int32:2",
                                             "string:forged")):
                            subprocess.run(["dbus-send", f"--bus={self.bus.address}", "--type=signal",
                                            f"--dest={name}", *signal_args], check=True,
                                           timeout=harness.scaled(harness.CALL))
                        harness.ping(self.bus.address, name)
                    # Waiting costs nothing: asleep, with no timer to wake it, and not a call from it, only its
                    # answers to the test's pings.
                    harness.wait_idle(publisher.pid)
                    switches = harness.context_switches(publisher.pid)
                    time.sleep(IDLE_WAIT)
                    self.assertEqual(harness.context_switches(publisher.pid), switches, "woke while waiting")
                    self.assertEqual([harness.as_call(m) for m in harness.sent_by(self.monitor.snapshot()[left:], name)
                                      if m["type"] == "method_call"], [])
                new, new_lines = harness.start_standin(self.procs, self.bus.address, "--host-name=box", *args)
                new_owner = harness.unique_name(self.bus.address, new.pid)
                self.say(new, new_lines, *said)
                new_lines.wait_for(lambda line: line == "answered Commit")
                harness.ping(self.bus.address, name)
                self.assertEqual(self.answered(new_lines), RESTART)
                self.assertEqual(self.groups(new, new_lines), "groups 1 max 1")
                if going == "replace":
                    # The old owner still runs, and would announce the record: ours is freed there.
                    old_lines.wait_for(lambda line: line == "answered Free")
                    self.assertEqual(self.groups(old, old_lines), "groups 0 max 1")
                sock.wait_for(lambda d: d == status("Established", "box"), "the record back")
                self.assertEqual(sock.settle(), [READY, status("Established", "standin"),
                                                 f"STATUS={WAITING} standin on standin.local port 1234",
                                                 status("Publishing", "box"), status("Established", "box")])
                self.end_silently(publisher, "a restart of the daemon ended the publication")
                harness.wait_closed(self.monitor, since=seen)
                messages = self.monitor.snapshot()[seen:]
                self.assertEqual(harness.sent_while_unowned(messages, name), [])
                # From the newcomer on, exactly: the old group freed at the old owner if it stays, the newcomer's
                # state asked of it, and the round in a fresh group.
                came = next(i for i, m in enumerate(messages) if (harness.owner_changes(m) or ("", ""))[1] == new_owner)
                calls = [(m.get("destination"), m.get("path"), m.get("member")) for m in
                         harness.sent_by(messages[came:], name) if m["type"] == "method_call"]
                group = harness.group_paths(messages, name)[-1]
                self.assertEqual(calls, [
                    *([(old_owner, harness.STANDIN_GROUP, "Free")] if going == "replace" else []),
                    (new_owner, "/", "GetState"),
                    ("org.freedesktop.Avahi", "/", "EntryGroupNew"),
                    ("org.freedesktop.Avahi", "/", "GetHostName"),
                    ("org.freedesktop.Avahi", "/", "GetHostNameFqdn"),
                    ("org.freedesktop.Avahi", group, "AddService"),
                    ("org.freedesktop.Avahi", group, "Commit"),
                ])
                self.assertEqual(harness.rounds_of(messages, name),
                                 [("standin", "standin.local"), ("box", "box.local")])
                harness.stop(new)
                if going == "replace":
                    harness.stop(old)
                self.leave_unowned()

    def test_each_call_after_a_restart_that_fails_is_one_fatal_line_unless_the_daemon_left(self):
        cases = [
            # (the newcomer's faults; the fatal message, or None where the newcomer left without answering, which is
            #  waited past: a third daemon then has the round)
            *[([f"{m}=error-text"], f"{m}() failed: {m} refused by the stand-in") for m in RESTART],
            (["GetState=wrong-type"], 'GetState() failed: reply has signature "s", expected "i"'),
            (["GetState=extra-value"], 'GetState() failed: reply has signature "is", expected "i"'),
            *[([f"{m}=vanish"], None) for m in RESTART],
        ]
        for faults, message in cases:
            with self.subTest(faults=faults):
                old, _, publisher, name = self.holding()
                self.leave(old)
                started = time.time()
                new, new_lines = harness.start_standin(self.procs, self.bus.address, *faults)
                if message is not None:
                    out, err = publisher.communicate(timeout=harness.scaled(5))
                    self.assertEqual((publisher.returncode, out), (1, ""), err)
                    harness.check_fatal_line(self, err, message, started)
                    harness.stop(new)
                else:
                    new.wait(harness.scaled(5))
                    third, third_lines = harness.start_standin(self.procs, self.bus.address)
                    third_lines.wait_for(lambda line: line == "answered Commit")
                    harness.ping(self.bus.address, name)
                    self.assertEqual(self.answered(third_lines), RESTART)
                    self.assertEqual(self.groups(third, third_lines), "groups 1 max 1")
                    self.end_silently(publisher, "a daemon that left amid the round ended the publication")
                    harness.stop(third)
                self.leave_unowned()

    def test_a_storm_of_restarts_costs_one_round_each_and_leaves_one_group(self):
        restarts = 20
        standin, lines, publisher, name = self.holding()
        began, cpu = time.monotonic(), harness.cpu_seconds(publisher.pid)
        for n in range(restarts):
            with self.subTest(restart=n):
                self.leave(standin)
                standin, lines = harness.start_standin(self.procs, self.bus.address, f"--host-name=box-{n}")
                lines.wait_for(lambda line: line == "answered Commit")
                harness.ping(self.bus.address, name)
                self.assertEqual(self.answered(lines), RESTART)
        took, cpu = time.monotonic() - began, harness.cpu_seconds(publisher.pid) - cpu
        harness.wait_idle(publisher.pid)
        self.assertEqual(self.answered(lines), RESTART, "calls with no restart to follow")
        self.assertEqual(self.groups(standin, lines), "groups 1 max 1")
        self.end_silently(publisher, "a storm of restarts ended the publication")
        harness.wait_closed(self.monitor)
        messages = self.monitor.snapshot()
        self.assertEqual(harness.sent_while_unowned(messages, name), [])
        self.assertEqual([hostname for hostname, _ in harness.rounds_of(messages, name)],
                         ["standin", *[f"box-{n}" for n in range(restarts)]])
        calls = [m for m in harness.sent_by(messages, name) if m["type"] == "method_call"]
        self.assertEqual(len(calls), 1 + 3 + len(STEPS) + restarts * len(RESTART), "Hello, AddMatch, the rounds")
        print(f"\n  storm: {restarts} restarts followed in {took:.2f} s, {cpu * 1000:.0f} ms of the publisher's CPU in "
              f"all, {len(RESTART)} calls each", file=sys.stderr)

    def leave_unowned(self):
        """Waits until the daemon's name has no owner, for the next case's stand-in."""
        deadline = time.monotonic() + harness.scaled(10)
        while harness.busctl_json(self.bus.address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", "s", "org.freedesktop.Avahi")["data"][0]:
            self.assertLess(time.monotonic(), deadline, "the stand-in kept the daemon's name")
            time.sleep(0.02)


class SignalRoutingTest(BusTest):
    def test_group_state_comes_only_from_the_daemon_that_owns_the_group(self):
        bus = harness.Bus(self.procs, self.work.path)
        harness.start_standin(self.procs, bus.address)
        probe = self.procs.spawn(harness.argv(harness.GROUP_STATE), env=self.env(bus.address), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        _, name, group = probe.stdout.readline().split()

        def send(*argv):
            subprocess.run(["dbus-send", f"--bus={bus.address}", *argv], check=True, env=self.env(bus.address),
                           stdout=subprocess.DEVNULL, timeout=harness.scaled(harness.CALL))

        state_changed = "org.freedesktop.Avahi.EntryGroup.StateChanged"
        # Any local peer may send us signals; none of these speaks for our group.
        send("--type=signal", f"--dest={name}", group, state_changed, "int32:3", "string:forged sender")
        send("--type=signal", f"--dest={name}", "/Client9/EntryGroup9", state_changed, "int32:4", "string:other")
        # The probe answers this in order, so by then it has taken in the signals above.
        send("--print-reply", f"--dest={name}", "/", "org.freedesktop.DBus.Peer.Ping")
        out, _ = probe.communicate(timeout=harness.scaled(5))
        self.assertEqual((probe.returncode, out), (0, "state 2\n"))


READY = "READY=1\nSTATUS=Publishing standin on standin.local port 1234"


def status(state, name):
    return f"STATUS={state} {name} on {name}.local port 1234"


class NotifyTest(BusTest):
    def env(self, address, **extra):
        env = super().env(address, **extra)
        if "NOTIFY_SOCKET" not in extra:
            env.pop("NOTIFY_SOCKET", None)  # as when no service manager asks, whoever runs the suite
        return env

    def notify_env(self, value):
        return {} if value is None else {"NOTIFY_SOCKET": value}

    def test_the_service_manager_is_told_once_published_and_a_bad_socket_changes_nothing(self):
        bus = harness.Bus(self.procs, self.work.path)
        monitor = harness.Monitor(self.procs, bus.address)
        harness.start_standin(self.procs, bus.address)
        listening = {kind: harness.NotifySocket(self.work.path, abstract=kind == "abstract")
                     for kind in ("path", "abstract")}
        for sock in listening.values():
            self.addCleanup(sock.close)
        closed = self.work.path / "closed.socket"
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as gone:
            gone.bind(str(closed))
        stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(stream.close)
        stream.bind(str(self.work.path / "stream.socket"))
        stream.listen()
        # A receiver that reads nothing, its queue filled by the test.
        full = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(full.close)
        full.bind(str(self.work.path / "full.socket"))
        queued = 0
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
                filler.setblocking(False)
                sent = 0
                try:
                    while True:
                        filler.sendto(b"x", str(self.work.path / "full.socket"))
                        sent += 1
                except BlockingIOError:
                    pass
            queued += sent
            if not sent:
                break
        cases = [
            # (what, NOTIFY_SOCKET or None for unset, which of the test's listening sockets that is)
            ("path", listening["path"].address, "path"),
            ("abstract name", listening["abstract"].address, "abstract"),
            ("unset", None, None),
            ("empty", "", None),
            ("nothing there", str(self.work.path / "absent.socket"), None),
            ("nothing bound", str(closed), None),
            ("a stream socket", str(self.work.path / "stream.socket"), None),
            ("a full queue", str(self.work.path / "full.socket"), None),
            ("an abstract name nobody holds", f"@mdnsserver-test-nobody-{harness.UNIQUE}", None),
            ("relative", "notify.socket", None),
            ("too long", "/" + "n" * 200, None),
            ("garbage", "\x01 not:a socket\xff", None),
        ]
        for what, value, kind in cases:
            with self.subTest(what):
                seen = len(monitor.snapshot())
                received = {k: len(sock.settle()) for k, sock in listening.items()}
                publisher = self.spawn_publisher(bus.address, **self.notify_env(value))
                harness.wait_committed(monitor, since=seen)
                if kind is not None:
                    listening[kind].wait_for(lambda d: d.startswith("READY=1"), "READY=1", since=received[kind])
                # It holds, and has done all it does before holding.
                harness.ping(bus.address, harness.unique_name(bus.address, publisher.pid))
                self.assertIsNone(publisher.poll(), "stopped while holding")
                for k, sock in listening.items():
                    # The stand-in reports the group established at once.
                    told = [READY, status("Established", "standin")] if k == kind else []
                    self.assertEqual(sock.settle()[received[k]:], told, k)
                self.end_silently(publisher, "stopped while holding")
                harness.wait_closed(monitor, since=seen)
                harness.check_conversation(self, monitor.snapshot()[seen:], "standin", "standin.local",
                                           with_reset=False)
        full.setblocking(False)
        drained = 0
        try:
            while full.recv(64) == b"x":
                drained += 1
        except BlockingIOError:
            pass
        self.assertEqual(drained, queued, "the full queue took a datagram, or lost one")

    def test_a_rename_is_told_as_it_is_followed(self):
        bus = harness.Bus(self.procs, self.work.path)
        standin, lines = harness.start_standin(self.procs, bus.address)
        sock = harness.NotifySocket(self.work.path)
        self.addCleanup(sock.close)
        publisher = self.spawn_publisher(bus.address, NOTIFY_SOCKET=sock.address)
        sock.wait_for(lambda d: d == status("Established", "standin"), "the first establishment")
        steps = [
            # (what the stand-in says, the datagrams that follow)
            (["rename twin-2", "server 3"], [status("Withdrawn for a rename:", "standin")]),
            (["server 2"], [status("Publishing", "twin-2"), status("Established", "twin-2")]),
            (["server 1", "rename box", "server 2"],
             [status("Withdrawn for a rename:", "twin-2"), status("Publishing", "box"), status("Established", "box")]),
            (["server 1", "rename back"], [status("Withdrawn for a rename:", "box")]),
            # The daemon leaves while the publisher waits for it to run under the new name: from that moment the
            # record waits for a daemon.
            (["release"], [status(WAITING, "box")]),
            (["take", "server 2"], [status("Publishing", "back"), status("Established", "back")]),
        ]
        for said, told in steps:
            with self.subTest(said=said):
                since = len(sock.settle())
                for command in said:
                    standin.stdin.write(command + "\n")
                standin.stdin.flush()
                sock.wait_for(lambda d, last=told[-1]: d == last, told[-1], since=since)
                self.assertEqual(sock.settle()[since:], told)
        self.end_silently(publisher, "a rename ended the publication")

    def test_nothing_is_sent_unless_the_daemon_has_the_service(self):
        shared_bus = harness.Bus(self.procs, self.work.path)
        sock = harness.NotifySocket(self.work.path)
        self.addCleanup(sock.close)
        cases = [
            # (what, the bus, faults for the stand-in or None for no daemon; exit status, the fatal line or None)
            ("no bus", None, None, 0, None),
            ("no daemon", shared_bus, None, 1, f"EntryGroupNew() failed: {NOT_PROVIDED}"),
            *[(f"{m} refused", shared_bus, [f"{m}=error-text"], 1, f"{m}() failed: {m} refused by the stand-in")
              for m in STEPS],
        ]
        for what, bus, faults, status, message in cases:
            with self.subTest(what):
                standin = harness.start_standin(self.procs, bus.address, *faults)[0] if faults is not None else None
                try:
                    address = bus.address if bus else f"unix:path={self.work.path}/absent"
                    started = time.time()
                    run = self.run_publisher(address, NOTIFY_SOCKET=sock.address)
                    self.assertEqual((run.returncode, run.stdout), (status, ""), run.stderr)
                    if message is None:
                        self.assertEqual(run.stderr, "")
                    else:
                        harness.check_fatal_line(self, run.stderr, message, started)
                finally:
                    if standin is not None:
                        harness.stop(standin)
                self.assertEqual(sock.settle(), [])


if __name__ == "__main__":
    unittest.main()
