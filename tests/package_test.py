"""The packages as a release ships them: the same commit gives the same bytes, and the -dbgsym package gives a
backtrace.

ReproducibleTest: for amd64, arm64 and armhf, scripts/package builds the daemon twice, in two fresh clones of this
commit at different depths, side by side, the second build varying all that a machine may: the tree and the build
directory and their depth, the time, umask, time zone, locale, host name, user and number of processors; and the same
again from clones whose debian/changelog is dated ahead of both builders' clocks. The .deb and the -dbgsym package
of each pair must be the same bytes; where they are not, the test names each ar member and each file in it that
differs, and how. Every file and member carries one time: SOURCE_DATE_EPOCH when set, else the newest changelog
entry's.

DebugSymbolsTest: the -dbgsym package beside the .deb built here holds the daemon's debug info under its build ID,
and gdb on a core of the packaged daemon, killed by SIGABRT while it holds, names main and the publisher's wait
with it, and none of them without it.
"""
import concurrent.futures
import dataclasses
import datetime
import email.utils
import glob
import hashlib
import io
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fresh_test  # noqa: E402
import harness  # noqa: E402
import system_test  # noqa: E402

SOURCE = pathlib.Path(HERE).parent


def ar_members(deb: pathlib.Path) -> list[tuple[str, str, bytes]]:
    """The members of a .deb's ar archive, in order: name, header (time, owner, group, mode), contents."""
    data = deb.read_bytes()
    if data[:8] != b"!<arch>\n":
        raise AssertionError(f"{deb} is not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), " ".join(header[16:48].decode().split()),
                        data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def tar_entries(blob: bytes) -> dict[str, str]:
    """Each entry of a (compressed) tar archive, in order: its name -> its metadata and the hash of its contents."""
    entries = {}
    with tarfile.open(fileobj=io.BytesIO(blob)) as tar:
        for m in tar:
            body = tar.extractfile(m).read() if m.isfile() else b""
            entries[m.name] = (f"mode {m.mode:o} owner {m.uid}/{m.gid} ({m.uname}/{m.gname}) time {m.mtime} size "
                               f"{m.size}{' -> ' + m.linkname if m.linkname else ''} sha256 "
                               f"{hashlib.sha256(body).hexdigest()[:16]}")
    return entries


def differences(one: pathlib.Path, two: pathlib.Path) -> list[str]:
    """What differs between two .debs: each ar member's header and, for the tar members, each entry, as lines."""
    a, b = ar_members(one), ar_members(two)
    if [m[0] for m in a] != [m[0] for m in b]:
        return [f"ar members: {[m[0] for m in a]} against {[m[0] for m in b]}"]
    found = []
    for (name, head_a, body_a), (_, head_b, body_b) in zip(a, b):
        if head_a != head_b:
            found.append(f"{name}: ar header {head_a} against {head_b}")
        if body_a == body_b:
            continue
        if ".tar" not in name:
            found.append(f"{name}: contents differ")
            continue
        entries_a, entries_b = tar_entries(body_a), tar_entries(body_b)
        named = [f"{name}: {entry}: {entries_a.get(entry, 'missing')} against {entries_b.get(entry, 'missing')}"
                 for entry in sorted(set(entries_a) | set(entries_b)) if entries_a.get(entry) != entries_b.get(entry)]
        if not named and list(entries_a) != list(entries_b):
            named = [f"{name}: the entries come in another order"]
        found += named or [f"{name}: the same entries, compressed to other bytes"]
    return found


def fields(deb) -> dict[str, str]:
    """A package's control fields."""
    out = subprocess.run(["dpkg-deb", "--field", str(deb)], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    return dict(re.findall(r"^([\w-]+): (.*)$", out, re.M))


def build_id(binary) -> str:
    out = subprocess.run(["readelf", "--notes", str(binary)], check=True, capture_output=True, text=True,
                         timeout=60, env={**os.environ, "LC_ALL": "C"}).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out)[1]


def sections(binary) -> set[str]:
    out = subprocess.run(["readelf", "--wide", "--section-headers", str(binary)], check=True, capture_output=True,
                         text=True, timeout=60).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def check_dbgsym(test: unittest.TestCase, deb: pathlib.Path, dbgsym: pathlib.Path) -> None:
    """dbgsym is the -dbgsym package of deb, as Debian makes them: for the same version and architecture, depending
    on exactly that, holding the debug info of deb's stripped daemon under its build ID and nothing else."""
    work = harness.Workdir()
    test.addCleanup(work.close)
    main, debug = fields(deb), fields(dbgsym)
    daemon = work.path / "usr/bin/mdnsserver"
    subprocess.run(["dpkg-deb", "--extract", deb, work.path], check=True, timeout=60)
    subprocess.run(["dpkg-deb", "--extract", dbgsym, work.path], check=True, timeout=60)
    ident = build_id(daemon)
    test.assertEqual({k: debug.get(k) for k in ("Package", "Version", "Architecture", "Depends", "Section",
                                                "Auto-Built-Package", "Build-Ids")},
                     {"Package": "mdnsserver-dbgsym", "Version": main["Version"],
                      "Architecture": main["Architecture"], "Depends": f"mdnsserver (= {main['Version']})",
                      "Section": "debug", "Auto-Built-Package": "debug-symbols", "Build-Ids": ident})
    listing = subprocess.run(["dpkg-deb", "--contents", dbgsym], check=True, capture_output=True, text=True,
                             timeout=60).stdout
    debug_file = f"usr/lib/debug/.build-id/{ident[:2]}/{ident[2:]}.debug"
    test.assertEqual({line.split(maxsplit=5)[5].removeprefix("./") for line in listing.splitlines()
                      if not line.startswith("d")},
                     {debug_file, "usr/share/doc/mdnsserver-dbgsym -> mdnsserver"})
    test.assertEqual(build_id(work.path / debug_file), ident)
    test.assertIn(".debug_info", sections(work.path / debug_file))
    # What the .deb ships is stripped, and names its debug file as gdb looks for it beside /usr/lib/debug.
    test.assertEqual(sections(daemon) & {".symtab", ".debug_info", ".comment"}, set())
    # The section is the name, then its checksum's bytes.
    link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", daemon], check=True, capture_output=True,
                          timeout=60).stdout
    test.assertIn(f"{ident[2:]}.debug".encode(), link)
    print(f"  {dbgsym.name}: {dbgsym.stat().st_size} bytes, Installed-Size {debug['Installed-Size']} KiB, build ID "
          f"{ident}", file=sys.stderr)


@dataclasses.dataclass
class Build:
    """How one of the two builds of each architecture is made."""
    tree: str  # where its clone is, under the work directory
    build_dir: str | None  # its build directory under the work directory; None: scripts/package's own in the tree
    umask: int
    tz: str
    locale: str
    hostname: str | None  # in a UTS namespace of its own; None: this machine's
    user: str | None  # None: this process's
    one_processor: bool
    clock: str | None  # faketime's offset from now


BUILDS = [
    Build("one/src", None, 0o022, "UTC", "C.UTF-8", None, None, False, None),
    Build("two/deeper/and/deeper/mdnsserver", "elsewhere/out/{arch}", 0o077, "Pacific/Kiritimati", "POSIX",
          "another-host", "nobody", True, "+400d"),
]
ARCHES = ["amd64", "arm64", "armhf"]
# The changelogs each pair of builds is dated by: as committed, and with its newest entry ahead of every builder's
# clock (the second build's runs 400 days ahead), which dpkg-deb alone leaves files short of.
CHANGELOGS = ["committed", "ahead"]
AHEAD = datetime.timedelta(days=800)
# The time the extra amd64 build is given outright.
EPOCH = 1700000000


def date_changelog(tree: pathlib.Path, when: datetime.datetime) -> None:
    """Dates the newest entry of the tree's debian/changelog at `when`."""
    path = tree / "debian/changelog"
    path.write_text(re.sub(r"^( -- .*>  ).*$", lambda m: m[1] + email.utils.format_datetime(when), path.read_text(),
                           count=1, flags=re.M))


def changelog_time(tree: pathlib.Path) -> int:
    """The time of the newest entry of the tree's debian/changelog."""
    return int(subprocess.run(["dpkg-parsechangelog", "-l", tree / "debian/changelog", "-STimestamp"], check=True,
                              capture_output=True, text=True, timeout=60).stdout)


def clone(dest: pathlib.Path) -> None:
    """A fresh clone of this tree's commit, sharing no file with it; a copy where the tree has no git."""
    if not (SOURCE / ".git").exists():
        fresh_test.copy_source(dest)
        return
    commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], check=True, capture_output=True, text=True,
                            timeout=60).stdout.strip()
    subprocess.run(["git", "clone", "--quiet", "--no-local", "--no-checkout", SOURCE, dest], check=True, timeout=300)
    subprocess.run(["git", "-C", dest, "checkout", "--quiet", "--detach", commit], check=True, timeout=300)


def owner(path: pathlib.Path, user: str, recursive=False) -> None:
    """Makes `user` the owner of path, and of all in it when recursive."""
    subprocess.run(["chown", *(["-R"] if recursive else []), f"{user}:{pwd.getpwnam(user).pw_gid}", path], check=True,
                   timeout=120)


def package_command(build: Build, arch: str, work: pathlib.Path, seen: pathlib.Path | None = None
                    ) -> tuple[list[str], dict[str, str]]:
    """The command line that runs scripts/package for arch in build.tree under `work` as `build` says, and the
    variables it sets in an environment that has no LC_, LANG or SOURCE_DATE_EPOCH; made here, the build directory
    and home it needs. `seen` is `work` as the build sees it, where that is another machine's tree."""
    seen = seen or work
    env = {"TZ": build.tz, "LC_ALL": build.locale}
    argv = ["scripts/package", arch, "-DBUILD_TESTING=OFF"]
    if build.build_dir:
        out = work / build.build_dir.format(arch=arch)
        out.mkdir(parents=True)
        if build.user:
            owner(out, build.user)
        env["BUILD_DIR"] = str(seen / build.build_dir.format(arch=arch))
    if build.clock:
        argv = ["faketime", "-f", build.clock, *argv]
    if build.one_processor:
        argv = ["taskset", "--cpu-list", str(max(os.sched_getaffinity(0))), *argv]
    if build.user:
        # The tree is the user's, as a clone of its own would be: git refuses to read another user's.
        home = f"home-{build.user}-{arch}"
        (work / home).mkdir()
        owner(work / home, build.user)
        env.update(HOME=str(seen / home), USER=build.user, LOGNAME=build.user)
        user = pwd.getpwnam(build.user)
        argv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", *argv]
    if build.hostname:
        argv = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', build.hostname, *argv]
    # Nothing here is timed: the entries beside it whose waits are, and the longest, come first.
    return ["nice", "-n", "10", *argv], env


def check_same_bytes(test: unittest.TestCase, one: tuple[pathlib.Path, ...], two: tuple[pathlib.Path, ...]) -> None:
    """Each package of one build (the -dbgsym package, the .deb) is the same bytes as the other build's."""
    for a, b in zip(one, two):
        with test.subTest(package=a.name):
            sums = {hashlib.sha256(p.read_bytes()).hexdigest() for p in (a, b)}
            print(f"  {a.name}: {' '.join(sorted(sums))}, {a.stat().st_size} bytes", file=sys.stderr)
            if len(sums) != 1:
                test.fail(f"{a} and {b} differ:\n" + "\n".join(differences(a, b)[:40]))


class ReproducibleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.Workdir()
        cls.addClassCleanup(cls.work.close)
        cls.ok, cls.reason = harness.have("git", "unshare", "setpriv", "taskset", "faketime", "dpkg-buildpackage",
                                          "dpkg-deb",
                                          *[f"{t}-g++" for t in ("aarch64-linux-gnu", "arm-linux-gnueabihf")])
        if cls.ok and os.geteuid() != 0:
            cls.ok, cls.reason = False, "must run as root (a host name and a user of the build's own)"
        if not cls.ok:
            return
        if subprocess.run(["git", "-C", SOURCE, "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                          text=True, timeout=60).stdout.strip():
            print("  the tree has uncommitted changes, which the clones leave out", file=sys.stderr)
        started = time.monotonic()
        cls.work.path.chmod(0o755)  # for the build of another user
        cls.ahead = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + AHEAD
        for changelog in CHANGELOGS:
            (cls.work.path / changelog).mkdir(mode=0o755)
            for build in BUILDS:
                tree = cls.work.path / changelog / build.tree
                clone(tree)
                if changelog == "ahead":
                    date_changelog(tree, cls.ahead)
                if build.user:
                    owner(tree, build.user, recursive=True)
        jobs = {(changelog, arch, i): (build, arch, cls.work.path / changelog, {})
                for changelog in CHANGELOGS for arch in ARCHES for i, build in enumerate(BUILDS)}
        # The first amd64 build's tree once more, into a directory of its own, given a time outright.
        jobs["epoch"] = (dataclasses.replace(BUILDS[0], build_dir="epoch/{arch}"), "amd64", cls.work.path / "committed",
                         {"SOURCE_DATE_EPOCH": str(EPOCH)})
        # As many builds at once as there are processors: on a small machine the entry must not crowd out the entries
        # beside it whose waits are timed.
        at_once = min(len(jobs), len(os.sched_getaffinity(0)))
        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            made = {key: pool.submit(cls.package, *job) for key, job in jobs.items()}
            cls.packages = {key: future.result() for key, future in made.items()}
        system_test.stamp(f"{len(cls.packages)} builds, {len(BUILDS)} of each architecture for each changelog, "
                          f"{at_once} at once", started)

    @classmethod
    def package(cls, build: Build, arch: str, work: pathlib.Path, extra: dict[str, str]
                ) -> tuple[pathlib.Path, pathlib.Path]:
        """scripts/package for arch, as `build` says, under `work` with `extra` in its environment; its -dbgsym
        package and its .deb."""
        tree = work / build.tree
        argv, changes = package_command(build, arch, work)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG", "SOURCE_DATE_EPOCH"))}
        run = subprocess.run(argv, cwd=tree, env={**env, **changes, **extra}, umask=build.umask, capture_output=True,
                             text=True, timeout=900)
        if run.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed in {tree}:\n{run.stdout[-3000:]}{run.stderr[-3000:]}")
        dbgsym, deb = map(pathlib.Path, run.stdout.splitlines()[-2:])
        return dbgsym, deb

    def setUp(self):
        harness.require(self, self.ok, self.reason)

    def test_each_architecture_packages_to_the_same_bytes(self):
        for changelog in CHANGELOGS:
            for arch in ARCHES:
                with self.subTest(changelog=changelog, arch=arch):
                    check_same_bytes(self, self.packages[(changelog, arch, 0)], self.packages[(changelog, arch, 1)])

    def test_every_file_carries_the_time_its_changelog_or_source_date_epoch_gives(self):
        committed = changelog_time(self.work.path / "committed" / BUILDS[0].tree)
        for what, keys, expected in [
            ("the changelog's newest entry", [("committed", arch, i) for arch in ARCHES for i in (0, 1)], committed),
            ("a changelog entry ahead of the clock", [("ahead", arch, i) for arch in ARCHES for i in (0, 1)],
             int(self.ahead.timestamp())),
            ("SOURCE_DATE_EPOCH", ["epoch"], EPOCH),
        ]:
            for key in keys:
                for package in self.packages[key]:
                    with self.subTest(time=what, package=str(package.relative_to(self.work.path))):
                        self.assertEqual(times(package), {expected})

    def test_the_comparison_names_what_another_time_changes(self):
        # The first amd64 build and the one given another time: the check must see it in each member it reaches.
        for one, two in zip(self.packages[("committed", "amd64", 0)], self.packages["epoch"]):
            with self.subTest(package=one.name):
                found = differences(one, two)
                self.assertTrue([line for line in found if line.startswith("data.tar") and "usr/lib" in line and
                                 f"time {EPOCH} " in line], found)
                self.assertTrue([line for line in found if re.match(rf"debian-binary: ar header .* against {EPOCH} ",
                                                                    line)], found)


def times(deb: pathlib.Path) -> set[int]:
    """Every time a package carries: its ar members' and each file's in them."""
    found = set()
    for name, header, body in ar_members(deb):
        found.add(int(header.split()[0]))
        if ".tar" in name:
            with tarfile.open(fileobj=io.BytesIO(body)) as tar:
                found |= {m.mtime for m in tar}
    return found


class DebugSymbolsTest(unittest.TestCase):
    """The -dbgsym package of the build here, and a backtrace through it."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.Workdir()
        cls.addClassCleanup(cls.work.close)
        cls.deb = system_test.build_deb()
        cls.dbgsym = system_test.dbgsym_of(cls.deb)

    def test_dbgsym_package_holds_the_daemons_debug_info_by_its_build_id(self):
        check_dbgsym(self, self.deb, self.dbgsym)

    def test_backtrace_of_a_core_names_main_and_the_wait(self):
        ok, why = harness.have("gdb", "dbus-daemon", "prlimit")
        harness.require(self, ok, why)
        root = self.work.path / "root"
        for package in (self.deb, self.dbgsym):
            subprocess.run(["dpkg-deb", "--extract", package, root], check=True, timeout=60)
        daemon = root / "usr/bin/mdnsserver"
        nothing = self.work.path / "no-debug-info"
        nothing.mkdir()
        for route in CORE_ROUTES:
            with self.subTest(core=route.__name__):
                core = route(self, daemon)
                if core is None:
                    continue
                for debug_dir, names in ((root / "usr/lib/debug", WAIT), (nothing, set())):
                    trace = backtrace(daemon, core, debug_dir)
                    print(f"  {route.__name__}, debug info from {debug_dir.relative_to(self.work.path)}:\n{trace}",
                          file=sys.stderr)
                    self.assertEqual(set(frames(trace)) & WAIT, names, trace)


# What a backtrace of the holding daemon names, innermost last: the publisher's wait, and what waits in it.
WAIT = {"dbus::HoldUntil", "avahi::Hold", "mdnsserver::Run", "main"}


def frames(trace: str) -> list[str]:
    """The function of each frame of gdb's backtrace."""
    return re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(", trace, re.M)


def backtrace(daemon: pathlib.Path, core: pathlib.Path, debug_dir: pathlib.Path) -> str:
    """gdb's backtrace of the core, with the debug info it finds by build ID under debug_dir alone."""
    run = subprocess.run(["gdb", "--batch", "--nx", "-iex", "set debuginfod enabled off",
                          "-iex", f"set debug-file-directory {debug_dir}", "-ex", "backtrace", daemon, core],
                         capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if run.returncode != 0 or "terminated with signal SIGABRT" not in run.stdout:
        raise AssertionError(f"gdb failed, or found no SIGABRT in the core:\n{run.stdout}{run.stderr}")
    # The backtrace, after the innermost frame gdb shows as it loads the core.
    lines = run.stdout.splitlines()
    last = max(i for i, line in enumerate(lines) if line.startswith("#0 "))
    return "\n".join(line for line in lines[last:] if line.startswith("#"))


class Holding:
    """The packaged daemon against a private bus and the Avahi stand-in, started by `launch` (its Popen, and the
    daemon's pid in it), held: it has told the service manager it is ready, and sleeps in its wait."""

    def __init__(self, test: unittest.TestCase, launch):
        procs = harness.Processes()
        test.addCleanup(procs.close)
        work = harness.Workdir()
        test.addCleanup(work.close)
        self.path = work.path
        bus = harness.Bus(procs, work.path)
        harness.start_standin(procs, bus.address)
        notify = harness.NotifySocket(work.path)
        test.addCleanup(notify.close)
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": bus.address, "NOTIFY_SOCKET": notify.address}
        self.proc, pid = launch(procs, env, work.path)
        notify.wait_for(lambda d: d.startswith("READY=1"), "READY=1")
        self.pid = pid()
        harness.wait_idle(self.pid)


def kernel_core(test: unittest.TestCase, daemon: pathlib.Path) -> pathlib.Path | None:
    """The kernel's core of the daemon killed by SIGABRT, where core_pattern names a file: the default "core" in
    the daemon's directory, or any pattern with its specifiers. None where it pipes the core to a program (systemd-
    coredump, apport, or one that is missing), or names a directory that is not there: no core reaches us then."""
    pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
    if pattern.startswith("|"):
        print(f"  no core from the kernel here: core_pattern pipes it to {pattern[1:].split()[0]}", file=sys.stderr)
        return None
    if pattern.startswith("/") and not pathlib.Path(pattern).parent.is_dir():
        print(f"  no core from the kernel here: core_pattern {pattern} names no directory", file=sys.stderr)
        return None
    # The daemon's own limit on core size lifted as far as this process may; nothing else's.
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    limit = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)

    def launch(procs, env, cwd):
        proc = procs.spawn(["prlimit", f"--core={limit}", daemon], env=env, cwd=cwd)  # which execs the daemon
        return proc, lambda: proc.pid
    held = Holding(test, launch)
    os.kill(held.pid, signal.SIGABRT)
    held.proc.wait(harness.scaled(30))
    test.assertEqual(held.proc.returncode, -signal.SIGABRT)
    # The kernel has written the whole core before the daemon's end is reported.
    found = glob.glob(os.path.join(held.path, core_glob(pattern, held.pid)))
    test.assertEqual(len(found), 1, f"not one core for {pattern!r} with pid {held.pid}: {found}")
    core = held.path / "kernel.core"
    shutil.move(found[0], core)
    return core


def core_glob(pattern: str, pid: int) -> str:
    """The file name core_pattern gives the daemon's core, with what is not known here (the time, the host) as *."""
    # The daemon runs one thread, so its thread's id (%i, %I) is its pid.
    known = {"p": str(pid), "P": str(pid), "i": str(pid), "I": str(pid), "e": "mdnsserver",
             "s": str(int(signal.SIGABRT)), "u": str(os.getuid()), "g": str(os.getgid()), "%": "%"}
    name = re.sub(r"%(.)", lambda m: known.get(m[1], "*"), pattern)
    if "%p" not in pattern and pathlib.Path("/proc/sys/kernel/core_uses_pid").read_text().strip() == "1":
        name += f".{pid}"
    return name


def gdb_core(test: unittest.TestCase, daemon: pathlib.Path) -> pathlib.Path:
    """The core that gdb writes as SIGABRT reaches the daemon it runs: the same process image, wherever the
    machine's core_pattern sends the kernel's."""
    def launch(procs, env, cwd):
        gdb = procs.spawn(["gdb", "--batch", "--nx", "-iex", "set debuginfod enabled off",
                           "-ex", "handle SIGABRT stop nopass", "-ex", "run",
                           "-ex", f"generate-core-file {cwd}/gdb.core", "-ex", "kill", "--args", daemon],
                          env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return gdb, lambda: only_child(gdb.pid)
    held = Holding(test, launch)
    os.kill(held.pid, signal.SIGABRT)
    out, _ = held.proc.communicate(timeout=harness.scaled(60))
    core = held.path / "gdb.core"
    test.assertTrue(core.exists(), out)
    return core


def only_child(pid: int) -> int:
    """The one process whose parent is `pid`."""
    children = [int(p.name) for p in pathlib.Path("/proc").iterdir() if p.name.isdigit()
                and (p / "stat").exists() and parent(p) == pid]
    if len(children) != 1:
        raise AssertionError(f"process {pid} has not one child but {children}")
    return children[0]


def parent(proc: pathlib.Path) -> int | None:
    try:
        return int((proc / "stat").read_text().rpartition(")")[2].split()[1])
    except (OSError, IndexError, ValueError):
        return None  # gone meanwhile


CORE_ROUTES = [kernel_core, gdb_core]


if __name__ == "__main__":
    unittest.main()
