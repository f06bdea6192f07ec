"""A run stopped at any moment: each kind of suite, signalled at a moment of its own, ends at once and leaves nothing.

Each row runs one entry as scripts/test runs its entries (confine.py around ctest, ctest around the entry's own
command as the build directory's CTestTestfile.cmake has it), in a ctest directory of the row's own that holds only
that entry, in a cgroup, a process group and a TMPDIR of the row's own. It waits for the row's moment, seen among the
processes in that cgroup, and ends the run the row's way. Then it asserts that the run ended within END_BOUND
(stretched), not with status 0, with the line that says why where a signal ended it; and that nothing is left: no
process or cgroup under the row's cgroup, nothing in its TMPDIR, and the network links, network namespaces and
mounts this test sees as they were. A run killed outright removes nothing itself: there the next confine.py started
in the same place must, naming what it removes.
"""
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import confine  # noqa: E402
import harness  # noqa: E402
import system_test  # noqa: E402
from sandbox import lan  # noqa: E402

# From the signal to the run's end: every process is killed, not asked to clean up.
END_BOUND = 15
POLL = 0.05


def processes(group: system_test.Cgroup) -> list[tuple[int, str, list[str]]]:
    """Each process in the row's cgroup, as its pid, command name and command line."""
    seen = []
    for pid in sorted(set(confine.cgroup_pids(group.dirs[0]))):
        try:
            comm = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue
        seen.append((pid, comm, argv))
    return seen


def named(name):
    return lambda procs: sum(comm == name for _, comm, _ in procs)


def first(procs, is_it) -> int:
    return next(pid for pid, comm, argv in procs if is_it(comm, argv))


def is_ctest(comm, _argv) -> bool:
    return comm == "ctest"


def is_suite(_comm, argv) -> bool:
    """The entry's own first process: its unittest run, not the confine.py around it."""
    return argv[1:3] == ["-m", "unittest"]


def lan_held(phase: str):
    """A LAN comes up or is taken down: each takes a mere moment, so the row asks the LAN to wait there (lan.HOLD)."""
    def moment(_procs, _seen, work) -> bool:
        return (work / phase).exists()
    moment.phase = phase
    return moment


def daemons_run(daemon: str):
    def moment(procs, seen, _work) -> bool:
        seen.append(named(daemon)(procs))
        return len(seen) > 1 / POLL and min(seen[-int(1 / POLL):]) >= 1  # for a second
    return moment


def box_boots(procs, _seen, _work) -> bool:
    """systemd-nspawn has started a box's init."""
    return any(comm == "systemd-nspawn" and "--boot" in argv for _, comm, argv in procs) and named("systemd")(procs)


def in_a_tree(procs, _seen, _work) -> bool:
    """A command runs in a Debian tree through systemd-nspawn."""
    return any(comm == "systemd-nspawn" and "--pipe" in argv for _, comm, argv in procs)


@dataclasses.dataclass
class Row:
    entry: str      # the entry of tests/CMakeLists.txt that the row runs
    moment: str
    reached: object  # (processes, what earlier polls saw, the row's folder) -> whether the moment has come
    how: str        # "INT" to the process group, as a terminal's Ctrl-C; "TERM" or "HUP" to the run; "KILL ctest";
                    # "KILL suite", the entry's own first process; "timeout", ctest's own; "KILL run", the run's own
                    # first process, which then removes nothing: the next run started there must
    within: float = 300  # how long the moment may take to come: a box's or tree's row waits for it to be made
    timeout: int | None = None  # the entry's TIMEOUT, for a row that ctest's timeout ends


ROWS = [
    Row("lan", "while a LAN comes up", lan_held("up"), "INT"),
    Row("lan", "while its daemons run", daemons_run("avahi-daemon"), "KILL suite"),
    Row("lan", "during a LAN's cleanup", lan_held("down"), "TERM"),
    Row("bus", "while its daemons run", daemons_run("dbus-daemon"), "HUP"),
    Row("alloc", "while its daemons run", daemons_run("dbus-daemon"), "timeout", timeout=5),
    Row("bus", "while its daemons run", daemons_run("dbus-daemon"), "KILL run"),
    Row("system_debian12", "during a box's boot", box_boots, "INT", within=1500),
    Row("fresh_debian12", "while a command runs in a Debian tree", in_a_tree, "KILL ctest", within=1500),
]


def held(row: Row, work: pathlib.Path) -> dict:
    """The environment that holds the row's LAN where its moment is, for a row that asks it."""
    phase = getattr(row.reached, "phase", None)
    return {lan.HOLD: f"{phase}:{work / phase}"} if phase else {}


def entry_lines(entry: str, timeout: int | None) -> str:
    """The entry's add_test and set_tests_properties, as the build directory has them."""
    text = (harness.BUILD / "tests" / "CTestTestfile.cmake").read_text()
    ours = re.compile(rf"(add_test|set_tests_properties)\(\[=\[{entry}\]=\] ")
    lines = [line for line in text.splitlines() if ours.match(line)]
    if len(lines) != 2:
        raise AssertionError(f"no entry {entry} in {harness.BUILD}/tests/CTestTestfile.cmake")
    if timeout is not None:
        lines[1] = re.sub(r'TIMEOUT "\d+"', f'TIMEOUT "{timeout}"', lines[1])
    return "\n".join(lines) + "\n"


class InterruptTest(unittest.TestCase):
    def setUp(self):
        harness.require(self, os.geteuid() == 0, "must run as root (namespaces, cgroups)")
        ok, why = harness.have("ctest", "ip")
        harness.require(self, ok, why)

    def test_each_kind_of_suite_ends_at_once_and_leaves_nothing(self):
        for row in ROWS:
            with self.subTest(entry=row.entry, moment=row.moment, how=row.how):
                self.interrupt(row)

    def test_entries_side_by_side_each_have_a_dev_shm_of_their_own(self):
        # Each makes the same name there, as two entries whose pids are the same in their own namespaces do with
        # names built from them (faketime's semaphores): neither trips on the other's, and none is left.
        name = f"mdnsserver-confine-{harness.UNIQUE}"
        make = f"set -C; echo made > /dev/shm/{name} && sleep 1"  # -C: the file must not be there yet
        runs = [subprocess.Popen([sys.executable, f"{HERE}/confine.py", f"shm-{n}", "--", "sh", "-c", make],
                                 stderr=subprocess.PIPE, text=True) for n in range(2)]
        said = [run.communicate(timeout=harness.scaled(30))[1] for run in runs]
        self.assertEqual([run.returncode for run in runs], [0, 0], said)
        self.assertFalse(pathlib.Path("/dev/shm", name).exists())

    def interrupt(self, row: Row):
        # Not under /tmp, which the run sees as a folder of its own.
        work = pathlib.Path(tempfile.mkdtemp(prefix="interrupt-", dir=harness.BUILD))
        (work / "ctest").mkdir()
        (work / "ctest" / "CTestTestfile.cmake").write_text(entry_lines(row.entry, row.timeout))
        tmp = work / "tmp"
        tmp.mkdir()
        group = system_test.Cgroup(system_test.instance_name(f"interrupt-{row.entry}"))
        before = lan.outside(30)
        log = open(work / "run.log", "w+")
        run = subprocess.Popen(group.wrap([sys.executable, f"{HERE}/confine.py", "scripts/test", "--", "ctest",
                                           "--test-dir", str(work / "ctest"), "--output-on-failure"]),
                               cwd=harness.SOURCE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                               env={**os.environ, "TMPDIR": str(tmp),
                                    **held(row, work)})
        try:
            seen = []
            deadline = time.monotonic() + harness.scaled(row.within)
            while not row.reached(procs := processes(group), seen, work):
                if run.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"{row.entry} never reached the moment {row.moment!r} (status {run.poll()}); "
                              f"its processes: {procs}; its output:\n{log_text(log)[-3000:]}")
                time.sleep(POLL)
            signalled = time.monotonic()
            if row.how == "INT":
                os.killpg(run.pid, signal.SIGINT)
            elif row.how in ("TERM", "HUP"):
                os.kill(run.pid, getattr(signal, f"SIG{row.how}"))
            elif row.how == "KILL ctest":
                os.kill(first(procs, is_ctest), signal.SIGKILL)
            elif row.how == "KILL suite":
                os.kill(first(procs, is_suite), signal.SIGKILL)
            elif row.how == "KILL run":
                os.kill(run.pid, signal.SIGKILL)
            bound = harness.scaled(END_BOUND) + (row.timeout or 0)
            try:
                status = run.wait(bound)
            except subprocess.TimeoutExpired:
                self.fail(f"the run had not ended {bound:.0f} s after {row.how}; left: {group.processes()}; "
                          f"its output:\n{log_text(log)[-3000:]}")
            took = time.monotonic() - signalled
            if row.how == "KILL run":
                # Its init was killed with it, by the kernel, which then ends the rest of its namespace: a moment.
                harness.wait_until(lambda _bound: (not (gone := group.processes()), gone), END_BOUND,
                                   "the killed run's processes to end")
            left = group.processes()
            subgroups = [folder for folder, _, _ in os.walk(group.dirs[0])][1:]
            files = sorted(str(p.relative_to(tmp)) for p in tmp.rglob("*"))
            output = log_text(log)
            print(f"  {row.entry}, {row.moment}, {row.how}: ended {took:.2f} s after it, status {status}",
                  file=sys.stderr)
            self.assertNotEqual(status, 0, output)
            if row.how in ("INT", "TERM", "HUP"):
                self.assertIn(f"scripts/test: interrupted by SIG{row.how}; every process it started has ended",
                              output)
            if row.how == "timeout":
                self.assertRegex(output, rf"{row.entry} \.+\*\*\*Timeout")
            if row.how == "KILL run":
                self.assertNotEqual(files, [], "the run killed outright left nothing to remove: the row shows nothing")
                after = subprocess.run(group.wrap([sys.executable, f"{HERE}/confine.py", "next", "--", "true"]),
                                       capture_output=True, text=True, timeout=harness.scaled(END_BOUND),
                                       env={**os.environ, "TMPDIR": str(tmp)})
                self.assertRegex(after.stderr, r"confine: removing \S+, left by scripts/test, which was killed\n")
                subgroups = [folder for folder, _, _ in os.walk(group.dirs[0])][1:]
                files = sorted(str(p.relative_to(tmp)) for p in tmp.rglob("*"))
            self.assertEqual(left, [], f"processes left after the run ended; its output:\n{output[-3000:]}")
            self.assertEqual(subgroups, [], "cgroups left after the run ended")
            self.assertEqual(files, [], "files left in the run's TMPDIR")
            self.assertEqual(lan.outside(30), before, "links, network namespaces or mounts changed")
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
            group.close()
            log.close()
            shutil.rmtree(work, ignore_errors=True)


def log_text(log) -> str:
    log.flush()
    return pathlib.Path(log.name).read_text(errors="replace")


if __name__ == "__main__":
    unittest.main()
