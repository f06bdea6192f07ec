"""Every allocation of a whole run failed in turn, one per run; every socket read followed by a failed allocation; and
every allocation from the Nth on failed, as when memory is gone for good. Each run either completes with every record
true or ends with exactly one fatal line, never a signal, a hang, a silent exit, a second line or a call with wrong
names. Against a private bus and the Avahi stand-in."""
import concurrent.futures
import dataclasses
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

FAIL_ALLOC = harness.BUILD / "tests" / "libfail_alloc.so"
STATUS = "STATUS={} {} on {}.local port 1234"
WAITING = "Withdrawn, waiting for the Avahi daemon:"
# The fatal line: a step, then why.
FATAL = re.compile(r"(?P<step>[A-Za-z][^\n]*?) failed: (?P<why>[^\n]+)")
# The rounds the scenario publishes, as harness.rounds_of gives them.
ROUNDS = [("standin", "standin.local"), ("box", "box.local"), ("box #2", "box.local", "box"),
          ("newbox", "newbox.local"), ("handed", "handed.local")]
PHASES = ["publish", "establish", "rename", "collision", "newcomer", "handover", "stop"]
# How many allocations after each socket read the read sweep fails in turn.
AFTER_READ = 6


@dataclasses.dataclass
class Outcome:
    how: str            # "completed", "fatal", or what went wrong
    phase: str          # the phase reached: the last that began
    detail: str = ""
    counts: tuple = ()  # allocations, reads, the allocation failed, the reads made by then
    marks: tuple = ()   # the allocations and reads made by the end of each phase, when it completed


class Worker:
    """One private bus with its monitor, on which runs follow one another."""

    def __init__(self, procs: harness.Processes, work: pathlib.Path, index: int):
        self.work = work / f"worker-{index}"
        self.work.mkdir()
        self.bus = harness.Bus(procs, self.work)
        self.monitor = harness.Monitor(procs, self.bus.address)
        self.runs = 0

    def run(self, **fail) -> Outcome:
        self.runs += 1
        state = self.work / f"counts-{self.runs}"
        state.write_bytes(bytes(32))
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.bus.address, "FAIL_ALLOC_STATE": str(state),
               "LD_PRELOAD": str(FAIL_ALLOC), **{f"FAIL_ALLOC_{k.upper()}": str(v) for k, v in fail.items()}}
        procs = harness.Processes()
        sock = harness.NotifySocket(self.work)
        try:
            return Run(self, procs, sock, env, state).outcome()
        finally:
            sock.close()
            procs.close()


class Driven(Exception):
    """The publisher left the scenario: it exited, or what it should have done never came."""


class Run:
    """One pass through the scenario: publish, an establishment, a rename, a collision taking the next name, the
    daemon leaving and a newcomer, a handover with the old group freed, a stop with Reset."""

    def __init__(self, worker: Worker, procs, sock, env, state: pathlib.Path):
        self.worker, self.procs, self.sock, self.env, self.state = worker, procs, sock, env, state
        self.phase = "start"
        self.marks = []

    def counts(self) -> tuple:
        data = self.state.read_bytes()
        return tuple(int.from_bytes(data[i:i + 8], sys.byteorder) for i in range(0, 32, 8))

    def until(self, what: str, done, timeout=10) -> None:
        """Waits until `done()` holds; raises Driven once the publisher has exited, or after `timeout` (scaled)."""
        deadline = time.monotonic() + harness.scaled(timeout)
        while not done():
            if self.publisher.poll() is not None:
                raise Driven("exited")
            if time.monotonic() > deadline:
                raise Driven(f"hang: waited {harness.scaled(timeout):g} s for {what}")
            time.sleep(0.005)

    def told(self, datagram: str) -> None:
        self.until(datagram, lambda: datagram in self.sock.snapshot()
                   or any(d.endswith("\n" + datagram) for d in self.sock.snapshot()))

    def said(self, lines, line: str) -> None:
        self.until(line, lambda: line in lines.snapshot())

    def tell(self, standin, lines, *commands) -> None:
        for command in commands:
            standin.stdin.write(command + "\n")
            standin.stdin.flush()
            self.said(lines, f"did {command}")

    def begin(self, phase: str) -> None:
        if self.phase != "start":
            self.marks.append(self.counts()[:2])
        self.phase = phase

    def outcome(self) -> Outcome:
        bus = self.worker.bus.address
        since = len(self.worker.monitor.snapshot())
        first, first_lines = harness.start_standin(self.procs, bus)
        self.publisher = self.procs.spawn(harness.argv(harness.RUN_UNTIL_EOF), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                          env={**self.env, "NOTIFY_SOCKET": self.sock.address})
        try:
            self.begin("publish")
            self.told(STATUS.format("Publishing", "standin", "standin"))
            self.begin("establish")
            self.tell(first, first_lines, "group 2")
            self.told(STATUS.format("Established", "standin", "standin"))
            self.begin("rename")
            self.tell(first, first_lines, "rename box", "server 1", "server 2")
            self.told(STATUS.format("Established", "box", "box"))
            self.begin("collision")
            self.tell(first, first_lines, "group 3")
            self.told(STATUS.format("Established", "box #2", "box"))
            self.begin("newcomer")
            harness.stop(first)
            self.told(f"STATUS={WAITING} box #2 on box.local port 1234")
            second, second_lines = harness.start_standin(self.procs, bus, "--host-name=newbox")
            self.told(STATUS.format("Established", "newbox", "newbox"))
            self.begin("handover")
            third, third_lines = harness.start_standin(self.procs, bus, "--replace", "--host-name=handed")
            self.told(STATUS.format("Established", "handed", "handed"))
            self.said(second_lines, "answered Free")
            self.begin("stop")
            self.publisher.stdin.close()
            self.said(third_lines, "answered Reset")
            self.until("the publisher's exit", lambda: False)
        except Driven as driven:
            if str(driven) != "exited":
                return Outcome(str(driven), self.phase, counts=self.counts())
        except (AssertionError, RuntimeError) as failed:  # a stand-in that could not come up, say
            return Outcome(f"harness: {failed}", self.phase, counts=self.counts())
        try:
            self.publisher.wait(harness.scaled(10))
        except subprocess.TimeoutExpired:
            return Outcome("hang: never exited", self.phase, counts=self.counts())
        out, err = self.publisher.stdout.read(), self.publisher.stderr.read()
        counts = self.counts()
        if self.publisher.returncode < 0:
            return Outcome(f"signal {signal.Signals(-self.publisher.returncode).name}", self.phase, err, counts)
        if out:
            return Outcome("wrote to stdout", self.phase, out, counts)
        # Past its first publication, it had subscribed: the monitor shows that, however far it lags behind.
        messages = self.settled(since, subscribed=self.phase not in ("start", "publish"))
        if self.publisher.returncode == 0:
            if err or self.phase != "stop":
                return Outcome("silent exit" if not err else "status 0 with output", self.phase, err, counts)
            return self.check_completed(messages, counts)
        if self.publisher.returncode != 1:
            return Outcome(f"status {self.publisher.returncode}", self.phase, err, counts)
        return self.check_fatal(messages, err, counts)

    def ours(self, messages):
        name = next((m["sender"] for m in messages if harness.is_our_add_match(m)), None)
        return name, [m for m in harness.sent_by(messages, name) if m["type"] == "method_call"] if name else []

    def settled(self, since: int, subscribed: bool) -> list:
        """What the monitor saw of the run, once it saw the publisher leave the bus, where it had joined it. The
        monitor may lag behind a publisher that has exited: one that `subscribed` is waited for until its AddMatch
        shows, and so known by its name. Another may have sent nothing of ours: the bus forwards what a connection
        sent before it drops it, so once the publisher's is gone from the bus, all of it shows before a signal sent
        then."""
        monitor = self.worker.monitor
        if subscribed:
            name = monitor.wait_for(harness.is_our_add_match, since=since, what="the publisher's AddMatch")["sender"]
        else:
            address, pid = self.worker.bus.address, self.publisher.pid
            def dropped(bound):
                return not any(n.get("pid") == pid for n in harness.busctl_json(address, "list")), \
                    f"a connection of pid {pid} still on the bus"
            harness.wait_until(dropped, 10, "the bus to drop the publisher's connection", pause=0.005)
            name, _ = self.ours(monitor.settle()[since:])
        if name:
            monitor.wait_for(lambda m: harness.left_bus(m, name), since=since, what=f"{name} leaving")
        return monitor.snapshot()[since:]

    def check_completed(self, messages, counts) -> Outcome:
        self.marks.append(counts[:2])
        name, calls = self.ours(messages)
        # The stop's Reset goes untried when it can't be made, as its outcome is ignored: the daemon withdraws the
        # group all the same once the connection closes, a moment later.
        failed_in_stop = counts[2] > self.marks[PHASES.index("handover")][0]
        with_reset = not failed_in_stop or any(m.get("member") == "Reset" for m in calls)
        test = unittest.TestCase()
        try:
            rounds = harness.rounds_of(messages, name)
            test.assertEqual(rounds, ROUNDS)
            harness.check_conversation(test, messages, "standin", "standin.local", with_reset, rounds[1:])
        except AssertionError as wrong:
            return Outcome("completed with wrong calls", self.phase, str(wrong)[:2000], counts)
        return Outcome("completed", self.phase, counts=counts, marks=tuple(self.marks))

    def check_fatal(self, messages, err: str, counts) -> Outcome:
        stamp = harness.STAMP.match(err)
        line = err[stamp.end():] if stamp else ""
        if err.count("\n") != 1 or not stamp or not FATAL.fullmatch(line.removesuffix("\n")):
            return Outcome("not one fatal line", self.phase, err, counts)
        # What was published before the end carries the names the daemon gave, round by round.
        _, calls = self.ours(messages)
        added = [tuple(m["payload"]["data"][i] for i in (3, 6)) for m in calls if m.get("member") == "AddService"]
        want = [r[:2] for r in ROUNDS]
        if added != want[:len(added)]:
            return Outcome("a call with wrong names", self.phase, f"{added} against {want}", counts)
        return Outcome("fatal", self.phase, line.removesuffix("\n"), counts)


def workers() -> int:
    """The runs mostly wait on the bus and the stand-in: two at a time for each processor, at most 16."""
    return min(16, 2 * len(os.sched_getaffinity(0)))


class AllocationSweepTest(unittest.TestCase):
    def setUp(self):
        ok, reason = harness.have("dbus-daemon", "dbus-send", "busctl")
        harness.require(self, ok, reason)
        harness.require(self, not harness.INSTRUMENTED, "the sweep replaces the allocator, as a sanitizer or "
                        "valgrind does: run it on a plain build")
        for binary in (harness.RUN_UNTIL_EOF, harness.STANDIN, FAIL_ALLOC):
            self.assertTrue(binary.exists(), f"{binary} is not built")
        self.work = harness.Workdir()
        self.addCleanup(self.work.close)
        self.procs = harness.Processes()
        self.addCleanup(self.procs.close)

    def sweep(self, pool, cases):
        """Runs each of `cases` (the FAIL_ALLOC settings of a run) on a free worker; their outcomes, in order."""
        free = list(pool)

        def one(fail):
            worker = free.pop()
            try:
                return worker.run(**fail)
            finally:
                free.append(worker)

        with concurrent.futures.ThreadPoolExecutor(len(pool)) as executor:
            return list(executor.map(one, cases))

    def test_every_allocation_and_every_read_failed_in_turn(self):
        started = time.monotonic()
        pool = [Worker(self.procs, self.work.path, i) for i in range(workers())]
        counted = pool[0].run()
        self.assertEqual(counted.how, "completed", f"the run without a failure: {counted}")
        total, reads = counted.counts[0], counted.counts[1]
        bounds = {phase: allocations for phase, (allocations, _) in zip(PHASES, counted.marks)}

        def phase_of(n: int) -> str:
            return next((p for p in PHASES if n <= bounds[p]), PHASES[-1])

        # Each allocation fails in turn; a run makes a few more than the counted one when its timing differs.
        by_number = self.sweep(pool, [{"at": n} for n in range(1, total + 1 + 20)])
        read_cases = [(r, k) for r in range(1, reads + 1) for k in range(1, AFTER_READ + 1)]
        by_read = self.sweep(pool, [{"after_read": f"{r}:{k}"} for r, k in read_cases])
        from_number = self.sweep(pool, [{"from": n} for n in range(1, total + 1 + 20)])
        took = time.monotonic() - started

        table, wrong = {}, []
        for kind, outcomes in (("N", by_number), ("read", by_read), ("from", from_number)):
            for outcome in outcomes:
                failed = outcome.counts[2] if outcome.counts else 0
                if outcome.how not in ("completed", "fatal"):
                    wrong.append(f"{kind}: {outcome.how.split(':')[0]} in {outcome.phase}, {outcome}")
                if not failed:
                    continue  # past the run's last allocation: nothing failed
                row = table.setdefault((kind, phase_of(failed)), {"completed": 0, "fatal": 0, "wrong": 0})
                row[outcome.how if outcome.how in row else "wrong"] += 1
        # Each read of the first publication (the login, Hello, the subscriptions' replies, each call's reply) is
        # followed by a failure in the taking in of what it brought. Where that failure lands is the kernel's timing,
        # which varies from run to run: a read that brings only part of a message allocates nothing until a later
        # read completes it, and a run whose replies came in fewer reads than the counted run's has published by
        # the last of them. So each read is asked to be met, not to be met inside the publication.
        inside = {o.counts[3] for o in by_read if o.counts and o.counts[2]}
        met = {r for (r, _), o in zip(read_cases, by_read) if o.counts and o.counts[2]}
        first_reads = counted.marks[0][1]
        steps = {}
        for o in by_number + by_read + from_number:
            if o.how == "fatal":
                line = FATAL.fullmatch(o.detail)
                said = f"{line['step']}: {line['why']}"
                steps[said] = steps.get(said, 0) + 1
        report = [f"\n  allocation sweep: {total} allocations and {reads} socket reads in the run ({first_reads} in "
                  f"the first publication, {len(inside)} of all followed by a failure before the next), "
                  f"{len(by_number) + len(by_read) + len(from_number)} runs on {len(pool)} workers in {took:.0f} s "
                  f"({len(os.sched_getaffinity(0))} processors)",
                  "  phase      | allocs | the Nth: completed fatal wrong | after a read: completed fatal wrong "
                  "| from the Nth on: completed fatal wrong"]
        for p in PHASES:
            cells = [table.get((kind, p), {"completed": 0, "fatal": 0, "wrong": 0}) for kind in ("N", "read", "from")]
            report.append(f"  {p:<10} | {bounds[p]:>6} | " + " | ".join(
                f"{c['completed']:>9} {c['fatal']:>5} {c['wrong']:>5}" for c in cells))
        report += [f"  {count:>4}  {line}" for line, count in sorted(steps.items(), key=lambda kv: -kv[1])]
        print("\n".join(report), file=sys.stderr)
        self.assertEqual(len(wrong), 0, "\n".join([f"{len(wrong)} runs ended wrong; the first of each kind:",
                                                    *{w.split(",")[0]: w for w in wrong}.values()]))
        unmet = sorted(set(range(1, first_reads + 1)) - met)
        self.assertEqual(unmet, [], "reads of the first publication met by no failure; their runs (k, phase, "
                         "allocations, reads, the allocation failed, the reads by then): " + "; ".join(
                             f"{r}:{k} {o.phase} {o.counts}" for (r, k), o in zip(read_cases, by_read) if r in unmet))


class DescriptorLimitTest(unittest.TestCase):
    def setUp(self):
        ok, reason = harness.have("dbus-daemon", "dbus-send", "busctl", "prlimit")
        harness.require(self, ok, reason)
        self.work = harness.Workdir()
        self.addCleanup(self.work.close)
        self.procs = harness.Processes()
        self.addCleanup(self.procs.close)

    def test_each_limit_ends_in_a_line_or_publishes(self):
        bus = harness.Bus(self.procs, self.work.path)
        standin, lines = harness.start_standin(self.procs, bus.address)
        results = {}
        for notify in (False, True):
            sock = harness.NotifySocket(self.work.path) if notify else None
            if sock:
                self.addCleanup(sock.close)
            loads = published = None
            for limit in range(3, 12):
                with self.subTest(limit=limit, notify=notify):
                    env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus.address}
                    env.pop("NOTIFY_SOCKET", None)
                    if sock:
                        env["NOTIFY_SOCKET"] = sock.address
                    commits = lines.snapshot().count("answered Commit")
                    started = time.time()
                    publisher = self.procs.spawn(["prlimit", f"--nofile={limit}", "--", *harness.argv(
                        harness.MDNSSERVER)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    deadline = time.monotonic() + harness.scaled(10)
                    while publisher.poll() is None and lines.snapshot().count("answered Commit") == commits:
                        self.assertLess(time.monotonic(), deadline, "neither a line nor a publication")
                        time.sleep(0.01)
                    if publisher.poll() is None:
                        if sock:
                            sock.wait_for(lambda d: d.startswith("READY=1"), "READY=1")
                        harness.stop(publisher)
                        results[(notify, limit)] = "published"
                        loads = loads or limit
                        published = published or limit
                        continue
                    out, err = publisher.communicate(timeout=harness.scaled(5))
                    results[(notify, limit)] = f"status {publisher.returncode}: {err.strip()}"
                    if loads is None and publisher.returncode == 127 and "error while loading shared libraries" in err:
                        continue  # the loader's own line: the program never started
                    loads = loads or limit
                    self.assertEqual((publisher.returncode, out), (1, ""), err)
                    self.assertIsNone(published, f"publishes at {published} descriptors, fails at {limit}: {err}")
                    harness.check_fatal_line(self, err, FATAL, started)
            self.assertIsNotNone(published, "never published")
        print("\n" + "\n".join(f"  nofile {limit:>2}{' NOTIFY_SOCKET' if notify else '              '}: {what}"
                               for (notify, limit), what in sorted(results.items())), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
