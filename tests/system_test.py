"""The publisher as an installed system service: the files `cmake --install` lays down and the .deb
carries, then the .deb installed into Debian trees booted under systemd-nspawn, on a sandbox LAN with a
peer host that resolves what the booted system publishes. The boxes, a class each, which ctest runs side by side:
Debian 12 with dbus-daemon, Debian 13 with dbus-daemon, Debian 13 with dbus-broker as the system bus.

Each release's tree is made once per build directory with debootstrap and copied for each boot. Each
systemd-nspawn runs in a cgroup of its own (see Cgroup), so boxes booted at once, here or by another
checkout's suite, keep out of each other's way.
"""
import concurrent.futures
import email.utils
import fcntl
import gzip
import hashlib
import os
import pathlib
import re
import shutil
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
import confine  # noqa: E402
import harness  # noqa: E402
from sandbox import lan  # noqa: E402

RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
# autopkgtest, dpkg-dev (its dpkg-source, for the source tree it is given) and man-db (systemd-analyze verify's
# look-up of the unit's man page), for the package's own tests in debian/tests: a box has no archive to install a
# test's dependencies from.
TREE_PACKAGES = "systemd,dbus,avahi-daemon,avahi-utils,libdbus-1-3,autopkgtest,dpkg-dev,man-db"
# Debian 13's tree carries both buses; each box enables one (Box.use_bus).
TREE_EXTRA = {"trixie": ",dbus-broker"}
SOURCE = pathlib.Path(HERE).parent
BOX, PEER, TWIN = "nifty-box", "peer", "twin"
BOX_ADDRESS = f"{lan.SUBNET}.200"
BOX_IFACE = "host0"
UNIT = "mdnsserver.service"
# What the unit measures: anything above it is a lost protection.
MAX_EXPOSURE = 0.2
EXPOSURE = re.compile(r"Overall exposure level for \S+: (\d+\.\d+)")
WAIT = 30  # seconds for any one state change inside the box
# Seconds one browse in the box may take: one held back by a resolver of some stale entry is cut short there, and
# what it resolved by then counts.
BROWSE_PATIENCE = 5

RENAME_BURSTS = [
    # (what, renames before the final one, seconds between them, bound in seconds from the last to the true record
    #  at the peer's running browse). A rename reaches the peer in about 1.6 s: Avahi probes the new host name,
    #  then our service under it.
    ("2.5 s apart", 8, 2.5, 5.0),
    # Avahi holds a group's commit back until 1 s after its last, its own host records too, and probes a new
    # name for up to a second: about as fast as it runs under each name, with a margin.
    ("1.2 s apart", 8, 1.2, 5.0),
    # Faster, each new name adds a second to Avahi's hold on its own host records: it runs again about 1 s per
    # rename after the last, and only then is there anything to publish.
    ("0.2 s apart", 8, 0.2, 14.0),
]
# Avahi holds an entry group's next commit back 20 s from its 15th in a row, and counts anew only once the group
# has stood established for 5 s: the daemon's own host records are such a group (ours is fresh for each rename).
AVAHI_SETTLE = 5.5
# What the publisher asks of the daemon to follow one rename: the old group freed, a fresh one published.
REPUBLISH = ["Free", "EntryGroupNew", "GetHostName", "GetHostNameFqdn", "AddService", "Commit"]

INSTALLED = {  # path under the install root -> executable
    "usr/bin/mdnsserver": True,
    "usr/lib/systemd/system/mdnsserver.service": False,
    "usr/lib/sysusers.d/mdnsserver.conf": False,
    "usr/share/man/man8/mdnsserver.8.gz": False,
}
# What the Debian package carries beside them: Debian's own files, from debian/.
PACKAGED = {*INSTALLED, "usr/share/doc/mdnsserver/changelog.gz", "usr/share/doc/mdnsserver/copyright",
            "usr/share/lintian/overrides/mdnsserver"}
# What the built maintainer scripts must do with the unit and the user, as (script, what, a line that does it):
# debhelper's code, and the start and stop of our own. Debian 12's own debhelper (13.11.4) builds a package with
# none of its code for a unit under /usr/lib, and nothing else would tell.
MAINTAINER_CODE = [
    ("postinst", "creates the user", "systemd-sysusers ${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} mdnsserver.conf"),
    ("postinst", "enables the unit", "deb-systemd-helper enable 'mdnsserver.service' >/dev/null || true"),
    ("postinst", "reloads the units", "systemctl --system daemon-reload >/dev/null || true"),
    ("postinst", "restarts a running publisher on an upgrade",
     "deb-systemd-invoke try-restart 'mdnsserver.service' >/dev/null || true"),
    ("postinst", "starts it where avahi-daemon is active",
     "if [ -z \"${DPKG_ROOT:-}\" ] && [ -d /run/systemd/system ] && systemctl --quiet is-active avahi-daemon.service; "
     "then\n\t\tdeb-systemd-invoke start mdnsserver.service >/dev/null || true"),
    ("prerm", "stops it on removal", "deb-systemd-invoke stop mdnsserver.service >/dev/null || true"),
    ("postrm", "forgets the removed unit", "systemctl --system daemon-reload >/dev/null || true"),
    ("postrm", "forgets its enablement on purge", "deb-systemd-helper purge 'mdnsserver.service' >/dev/null || true"),
]

# The preinst of a package whose daemon is built for 32-bit ARMv7 or later (armhf), as dpkg runs it on each kind of
# board, which a stand-in uname ahead on PATH plays: (what `uname -m` says, the board, dpkg's argument, the exit
# status, standard error). An ARMv6 CPU is refused at install and upgrade; later ones install.
REFUSAL = ("mdnsserver: not installed: its daemon is built for ARMv7 and later, and this CPU is {}, where it would die "
           "at every start; build the package on this board instead (scripts/package in a clone of the source) and "
           "install that one\n")
PREINST_CASES = [
    ("armv6l", "a Raspberry Pi 1, Zero or Zero W", "install", 1, REFUSAL.format("armv6l")),
    ("armv6l", "an ARMv6 board with a natively built package installed", "upgrade", 1, REFUSAL.format("armv6l")),
    ("armv6l", "an ARMv6 board, an upgrade rolled back", "abort-upgrade", 0, ""),
    ("armv7l", "a Raspberry Pi 2, or a 3, 4 or Zero 2 with a 32-bit kernel", "install", 0, ""),
    ("armv7l", "an ARMv7 board", "upgrade", 0, ""),
    ("armv8l", "an ARMv8 CPU whose 64-bit kernel runs 32-bit programs", "install", 0, ""),
    ("aarch64", "an ARMv8 board whose 32-bit system has a 64-bit kernel (a Pi 4's default)", "install", 0, ""),
]


def check_preinst(test: unittest.TestCase, script: pathlib.Path, workdir: pathlib.Path) -> None:
    """Runs the preinst at `script` as dpkg would, for each of PREINST_CASES: a stand-in uname, which answers only
    -m, comes first on PATH."""
    for machine, board, argument, status, stderr in PREINST_CASES:
        with test.subTest(machine=machine, board=board, argument=argument):
            bin_dir = workdir / f"uname-{machine}"
            bin_dir.mkdir(exist_ok=True)
            uname = bin_dir / "uname"
            uname.write_text(f"#!/bin/sh\n[ \"$*\" = -m ] || {{ echo \"uname stand-in asked: $*\" >&2; exit 2; }}\n"
                             f"echo {machine}\n")
            uname.chmod(0o755)
            r = subprocess.run([script, argument], capture_output=True, text=True, timeout=30,
                               env={**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}"})
            print(f"  preinst {argument} on {machine} ({board}): exit {r.returncode}, stderr {r.stderr!r}",
                  file=sys.stderr)
            test.assertEqual((r.returncode, r.stdout, r.stderr), (status, "", stderr))


def arm32_v7(daemon: pathlib.Path) -> bool:
    """Whether `daemon` is built for 32-bit ARMv7 or later, whose package carries the preinst."""
    out = subprocess.run(["readelf", "-A", daemon], capture_output=True, text=True, timeout=60).stdout
    found = re.search(r"Tag_CPU_arch: v(\d+)", out)
    return bool(found) and int(found[1]) >= 7


# What an admin adds to have avahi-daemon come back by itself after a crash; Debian's unit has no Restart=.
AVAHI_RESTART_DROPIN = "[Service]\nRestart=on-failure\n"
DROPIN_PATH = "/etc/systemd/system/avahi-daemon.service.d/restart.conf"
# A transient unit that runs the publisher by hand, bound to nothing.
BY_HAND = "by-hand.service"


def stamp(what: str, since: float) -> None:
    """Says how long a step took, for whoever reads the suite's output."""
    print(f"  {what}: {time.monotonic() - since:.1f} s", file=sys.stderr, flush=True)


def source_digest() -> str:
    """A digest of the tree's files as scripts/package copies them: less version control and build directories."""
    digest = hashlib.sha256()
    # Not walked into at all: the build directories hold the Debian trees, which other entries are making and
    # mounting meanwhile.
    tops = [p for p in SOURCE.iterdir() if p.name != ".git" and not p.name.startswith("build")]
    paths = [*tops, *(q for p in tops if p.is_dir() and not p.is_symlink() for q in p.rglob("*"))]
    for path in sorted(paths):
        relative = path.relative_to(SOURCE)
        if "__pycache__" in relative.parts:
            continue
        digest.update(f"{relative}\0{path.stat().st_mode:o}\0".encode())
        if path.is_file() and not path.is_symlink():
            digest.update(path.read_bytes())
    return digest.hexdigest()[:16]


def build_deb() -> pathlib.Path:
    """The .deb that scripts/package makes of this tree (its -dbgsym package beside it: dbgsym_of), made once per
    build directory for the tree as it is: the entries that need it wait for the first."""
    made = harness.BUILD / f"package-{source_digest()}"
    with open(harness.BUILD / "package.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (made / ".complete").exists():
            started = time.monotonic()
            # nocheck: the unit label is an entry of its own, and the package's bytes are the same without it.
            options = f"{os.environ.get('DEB_BUILD_OPTIONS', '')} nocheck".strip()
            r = subprocess.run(["scripts/package"], cwd=SOURCE, capture_output=True, text=True, timeout=900,
                               env={**os.environ, "BUILD_DIR": str(made), "DEB_BUILD_OPTIONS": options})
            if r.returncode != 0:
                raise AssertionError(f"scripts/package failed:\n{r.stdout[-3000:]}{r.stderr[-6000:]}")
            stamp(f"scripts/package into {made.name}", started)
            shutil.rmtree(made / "source")  # the copy it built, tree and all
            (made / ".complete").touch()
    debs = list(made.glob("mdnsserver_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"scripts/package made {debs}")
    return debs[0]


def dbgsym_of(deb: pathlib.Path) -> pathlib.Path:
    """The -dbgsym package that dpkg-buildpackage makes beside the .deb."""
    return deb.with_name(deb.name.replace("mdnsserver_", "mdnsserver-dbgsym_", 1))


def changelog_field(field: str, offset: int = 0, changelog: pathlib.Path = SOURCE / "debian/changelog") -> str:
    """A field of an entry of debian/changelog, the newest (offset 0) or an earlier one, as dpkg reads it."""
    return subprocess.run(["dpkg-parsechangelog", "-l", changelog, f"--offset={offset}", "--count=1", f"-S{field}"],
                          capture_output=True, text=True, check=True, timeout=60).stdout.strip()


def man_title() -> str:
    """The manual page's title line as the build must fill it in: the version and the month of debian/changelog's
    newest entry, as dpkg reads them."""
    dated = email.utils.parsedate_to_datetime(changelog_field("Date"))
    months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
              "November", "December"]
    return (f'.TH MDNSSERVER 8 "{months[dated.month - 1]} {dated.year}" "mdnsserver {changelog_field("Version")}" '
            '"System Administration"')


def git(*argv, timeout=120) -> subprocess.CompletedProcess:
    """git in this tree, whoever owns it: ctest runs the root entries under sudo in a user's clone."""
    return subprocess.run(["git", "-c", f"safe.directory={SOURCE}", "-C", SOURCE, *argv], capture_output=True,
                          text=True, timeout=timeout)


def previous_release() -> tuple[str, str]:
    """The previous release, debian/changelog's second entry: its version, and the last commit it was the newest
    entry of, the parent of the commit that added the newest (HEAD while that entry is not yet committed)."""
    current, previous = changelog_field("Version"), changelog_field("Version", offset=1)
    if not previous:
        raise AssertionError("debian/changelog has no entry before the newest: no release to upgrade from")
    added = git("log", "--reverse", "--format=%H", f"-Smdnsserver ({current}) ", "--", "debian/changelog")
    if added.returncode != 0:
        raise AssertionError(f"git log: {added.stderr}")
    commit = f"{added.stdout.split()[0]}^" if added.stdout.split() else "HEAD"
    found = git("rev-parse", "--verify", f"{commit}^{{commit}}")
    if found.returncode != 0:
        raise AssertionError(f"no commit {commit} in this clone's history: {found.stderr.strip()}")
    commit = found.stdout.strip()
    shown = git("show", f"{commit}:debian/changelog")
    top = re.match(r"mdnsserver \(([^)]+)\)", shown.stdout)
    if not top or top[1] != previous:
        raise AssertionError(f"commit {commit}'s debian/changelog is not at {previous}: {shown.stdout[:200]!r}")
    return previous, commit


def dpkg_architecture() -> str:
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True,
                          timeout=30).stdout.strip()


def previous_deb() -> pathlib.Path:
    """The previous release's .deb, made by scripts/package as that release's commit has it (previous_release),
    from a tree that git archive writes: once per build directory, the entries that need it waiting for the
    first."""
    version, commit = previous_release()
    made = harness.BUILD / f"previous-{version}-{commit[:12]}"
    with open(harness.BUILD / "previous.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (made / ".complete").exists():
            started = time.monotonic()
            shutil.rmtree(made, ignore_errors=True)
            tree = made / "tree"
            tree.mkdir(parents=True)
            archived = git("archive", "--output", made / "tree.tar", commit)
            if archived.returncode != 0:
                raise AssertionError(f"git archive {commit} failed: {archived.stderr}")
            subprocess.run(["tar", "-x", "-f", made / "tree.tar", "-C", tree], check=True, timeout=120)
            (made / "tree.tar").unlink()
            options = f"{os.environ.get('DEB_BUILD_OPTIONS', '')} nocheck".strip()
            r = subprocess.run([tree / "scripts/package"], cwd=tree, capture_output=True, text=True, timeout=900,
                               env={**os.environ, "BUILD_DIR": str(made / "out"), "DEB_BUILD_OPTIONS": options})
            if r.returncode != 0:
                raise AssertionError(f"scripts/package of {commit} failed:\n{r.stdout[-3000:]}{r.stderr[-6000:]}")
            stamp(f"scripts/package of {version}, at {commit[:12]}", started)
            shutil.rmtree(tree)
            shutil.rmtree(made / "out/source")
            (made / ".complete").touch()
    return made / "out" / f"mdnsserver_{version}_{dpkg_architecture()}.deb"


def install_tree(root: pathlib.Path) -> None:
    """`cmake --install` of the build, with prefix /usr, into root."""
    subprocess.run(["cmake", "--install", harness.BUILD, "--prefix", "/usr"], check=True, timeout=120,
                   env={**os.environ, "DESTDIR": str(root)}, stdout=subprocess.DEVNULL)


def exposure(output: str) -> float:
    m = EXPOSURE.search(output)
    if not m:
        raise AssertionError(f"no exposure level in:\n{output}")
    return float(m.group(1))


class InstalledFilesTest(unittest.TestCase):
    """What `cmake --install` and scripts/package produce, checked without booting anything."""

    @classmethod
    def setUpClass(cls):
        cls.work = harness.Workdir()
        cls.root = cls.work.path / "root"
        install_tree(cls.root)
        cls.deb = None
        if harness.have("dpkg-buildpackage", "dpkg-deb")[0]:
            cls.deb = build_deb()

    @classmethod
    def tearDownClass(cls):
        cls.work.close()

    def setUp(self):
        ok, why = harness.have("systemd-analyze", "groff", "dpkg-buildpackage", "dpkg-deb")
        harness.require(self, ok, why)

    def test_install_lays_down_the_service_files(self):
        found = {str(p.relative_to(self.root)): os.access(p, os.X_OK)
                 for p in self.root.rglob("*") if not p.is_dir()}
        self.assertEqual(found, INSTALLED)

    def test_unit_verifies(self):
        # verify insists that ExecStart exists, so it is pointed at the installed copy; the man page it
        # checks for Documentation= is looked up in the install root too.
        unit = (self.root / "usr/lib/systemd/system" / UNIT).read_text()
        self.assertIn("\nExecStart=/usr/bin/mdnsserver\n", unit)
        probe = self.work.path / "verify" / UNIT
        probe.parent.mkdir(exist_ok=True)
        probe.write_text(unit.replace("ExecStart=/usr/bin/", f"ExecStart={self.root}/usr/bin/"))
        r = subprocess.run(["systemd-analyze", "verify", probe], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "MANPATH": str(self.root / "usr/share/man")})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_offline_exposure(self):
        r = subprocess.run(["systemd-analyze", "security", "--offline=true", f"--root={self.root}", UNIT],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        level = exposure(r.stdout)
        print(f"  offline exposure: {level}", file=sys.stderr)
        self.assertLessEqual(level, MAX_EXPOSURE, r.stdout)

    def test_man_page_renders_without_a_warning(self):
        page = gzip.decompress((self.root / "usr/share/man/man8/mdnsserver.8.gz").read_bytes()).decode()
        # Plain, as asked of every page, and with tbl, as man runs it for the '\" t line.
        for argv in (["groff", "-man", "-ww", "-z"], ["groff", "-t", "-man", "-ww", "-z"]):
            with self.subTest(argv=" ".join(argv)):
                r = subprocess.run(argv, input=page, capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_man_page_and_package_carry_the_changelogs_version_and_date(self):
        # debian/changelog's newest entry is the version's one home: CMake reads it for a plain install, dpkg for
        # the package, and the manual page is dated by the entry.
        title = man_title()
        unpacked = self.work.path / "unpacked-man"
        subprocess.run(["dpkg-deb", "--raw-extract", self.deb, unpacked], check=True, timeout=60)
        for root in (self.root, unpacked):
            with self.subTest(root=root.name):
                page = gzip.decompress((root / "usr/share/man/man8/mdnsserver.8.gz").read_bytes()).decode()
                self.assertIn(f"\n{title}\n", page)
        version = subprocess.run(["dpkg-deb", "--field", self.deb, "Version"], capture_output=True, text=True,
                                 check=True, timeout=60).stdout.strip()
        self.assertEqual(version, changelog_field("Version"))
        print(f"  the version's title line: {title}", file=sys.stderr)

    def test_package_carries_the_installed_files_and_its_dependencies(self):
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        files = {line.split()[-1].removeprefix("./") for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, PACKAGED)
        depends = subprocess.run(["dpkg-deb", "--field", self.deb, "Depends"], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        names = {alt.split()[0] for dep in depends.split(",") for alt in dep.split("|")}
        # systemd, or another systemd-sysusers, makes the user.
        self.assertLessEqual({"libdbus-1-3", "avahi-daemon", "systemd", "libc6"}, names, depends)
        unpacked = self.work.path / "unpacked"
        subprocess.run(["dpkg-deb", "--raw-extract", self.deb, unpacked], check=True, timeout=60)
        # Only a daemon built for ARMv7 and later has a CPU to refuse at install.
        armv7 = arm32_v7(unpacked / "usr/bin/mdnsserver")
        self.assertEqual((unpacked / "DEBIAN/preinst").exists(), armv7)
        for script in ("preinst",) * armv7 + ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = unpacked / "DEBIAN" / script
                self.assertTrue(os.access(path, os.X_OK), f"{script} is not executable")
                r = subprocess.run(["sh", "-n", path], capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_maintainer_scripts_create_the_user_enable_start_stop_and_purge_the_unit(self):
        control = self.work.path / "control"
        subprocess.run(["dpkg-deb", "--control", self.deb, control], check=True, timeout=60)
        for script, what, line in MAINTAINER_CODE:
            with self.subTest(script=script, does=what):
                self.assertIn(line, (control / script).read_text())

    def test_copyright_carries_the_licence(self):
        # debian/copyright's Expat paragraph is LICENSE's terms, each blank line a "." as the format has it.
        licence = (SOURCE / "LICENSE").read_text()
        terms = licence[licence.index("Permission is hereby granted"):].strip()
        field = "\n".join(f" {line or '.'}" for line in terms.splitlines())
        self.assertTrue((SOURCE / "debian/copyright").read_text().endswith(f"\nLicense: Expat\n{field}\n"))

    def test_preinst_refuses_an_armv6_cpu_and_only_that(self):
        check_preinst(self, SOURCE / "debian/preinst-armv7", self.work.path)

    def test_lintian_accepts_the_package(self):
        ok, why = harness.have("lintian")
        harness.require(self, ok, why)
        check_lintian(self, [self.deb, dbgsym_of(self.deb)],
                      lambda argv: subprocess.run(argv, capture_output=True, text=True, timeout=300), "")


# Tags that a release's lintian has and a later one dropped, so that no override can name them: the later
# lintian refuses an override of a tag it does not know (alien-tag, an error). Each stands, by itself and as
# an info tag, where the lintian that runs knows it.
#   Debian 12's lintian asks for an init.d script beside a systemd unit; Debian 13's no longer does. The
#   package has none: the unit's binding to avahi-daemon and its sandbox have no init.d counterpart.
DROPPED_TAGS = {"I: mdnsserver: package-supports-alternative-init-but-no-init.d-script "
                "[usr/lib/systemd/system/mdnsserver.service]"}


def check_lintian(test: unittest.TestCase, debs, run, where: str) -> None:
    """lintian, as `run` runs a command (capturing its text), has no error, warning or info tag for the packages
    at `debs` (paths as `run` sees them: the .deb and its -dbgsym package) but those of DROPPED_TAGS; the
    overridden ones say why in debian/mdnsserver.lintian-overrides, and an override that no longer matches is a
    tag itself.
    Pedantic ones are shown, not held."""
    r = run(["lintian", "--display-info", "--pedantic", *map(str, debs)])
    version = run(["lintian", "--version"]).stdout.strip()
    print(f"  {version}{where}:\n{r.stdout}", file=sys.stderr, end="")
    held = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
    known = [line for line in held if line in DROPPED_TAGS
             and run(["lintian-explain-tags", line.split()[2]]).returncode == 0]
    test.assertEqual((r.returncode, [line for line in held if line not in known]), (0, []), r.stdout + r.stderr)


# The package's own tests (debian/tests) as autopkgtest's summary gives them, each by name with its result: every
# one ran and passed, as a skipped test or none at all tests nothing.
AUTOPKGTESTS = {"installed": "PASS", "publish": "PASS"}
# On a chroot testbed, the one that needs no service manager; autopkgtest names the other as skipped, for what the
# testbed lacks, even when told to run only the first.
CHROOT_AUTOPKGTESTS = {"installed": "PASS", "publish": 'SKIP Test restriction "isolation-machine" requires testbed '
                                                      'capability "isolation-machine"'}
AUTOPKGTEST_SUMMARY = "@@@@@@@@@@@@@@@@@@@@ summary\n"
# The longest autopkgtest may take over one test, once the box's daemons wait on a loaded machine.
AUTOPKGTEST_TIMEOUT = 300


def autopkgtest_source(dest: pathlib.Path) -> pathlib.Path:
    """A source tree for autopkgtest to read the tests from: debian/'s control, changelog and tests, all that they
    use of it; not what a build may have left there."""
    (dest / "debian").mkdir(parents=True)
    for name in ("control", "changelog"):
        if (SOURCE / "debian" / name).exists():
            shutil.copy(SOURCE / "debian" / name, dest / "debian" / name)
    shutil.copytree(SOURCE / "debian/tests", dest / "debian/tests", symlinks=True)
    return dest


def autopkgtest_argv(deb: str, source: str, *options: str) -> list[str]:
    """autopkgtest over the tests in `source` against the .deb at `deb` (paths on the testbed's side), bounded in
    time; the testbed's arguments follow."""
    return ["autopkgtest", "--no-built-binaries", f"--timeout-test={round(harness.scaled(AUTOPKGTEST_TIMEOUT))}",
            f"--env=MDNSSERVER_TEST_WAIT={round(harness.scaled(WAIT))}", *options, deb, source]


def check_autopkgtest(test: unittest.TestCase, r: subprocess.CompletedProcess, want: dict[str, str],
                      where: str) -> None:
    """autopkgtest's run (its output in r.stdout, stderr folded in) ran exactly the tests of `want`, each with its
    result there, and its exit status says so. The summary is a line per test: its name, then its result."""
    _, found, summary = r.stdout.rpartition(AUTOPKGTEST_SUMMARY)
    # The summary's lines, up to autopkgtest's next line of its own.
    lines = [line for line in summary.split("\nautopkgtest [")[0].splitlines() if line.strip()] if found else []
    results = dict(line.split(maxsplit=1) if " " in line else (line, "") for line in lines)
    # What each test itself printed, between autopkgtest's brackets, and how long its testbed took to prepare (the
    # package and the test's dependencies installed) and the test to run, by autopkgtest's clock.
    said = re.findall(r"^autopkgtest \[[^]]*\]: test (\S+): \[-+\n(.*?)^autopkgtest \[", r.stdout, re.M | re.S)
    at = {}  # test -> its steps' first character ("p"reparing, "[" started, "-" ended) -> seconds of the day
    for hours, minutes, seconds, name, step in re.findall(
            r"^autopkgtest \[(\d+):(\d+):(\d+)\]: test (\S+): (preparing testbed|\[-+|-+\])$", r.stdout, re.M):
        at.setdefault(name, {})[step[0]] = int(hours) * 3600 + int(minutes) * 60 + int(seconds)
    times = [f"{name} prepared in {t['['] - t['p']} s, ran in {t['-'] - t['[']} s" for name, t in at.items()
             if len(t) == 3]
    print(f"  autopkgtest {where}: exit {r.returncode}; {'; '.join(times)}; summary:\n"
          + "".join(f"    {line}\n" for line in lines)
          + "".join(f"    {name}: {line}\n" for name, text in said for line in text.splitlines()),
          file=sys.stderr, end="")
    test.assertEqual((r.returncode, results), (0, want), r.stdout[-8000:])


def host_suite() -> str:
    """This machine's own Debian release, whose apt source the trees come from."""
    try:
        fields = dict(re.findall(r"^(\w+)=\"?([^\"\n]*)", pathlib.Path("/etc/os-release").read_text(), re.M))
    except OSError:
        fields = {}
    return fields.get("VERSION_CODENAME") or "bookworm"


def debian_mirror() -> str:
    """The Debian archive this machine's apt uses for its own release's main component; it serves the other
    releases too."""
    SUITE = host_suite()
    sources = sorted(pathlib.Path("/etc/apt/sources.list.d").glob("*.sources"))
    for path in sources:
        for stanza in re.split(r"\n\s*\n", path.read_text()):
            fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
            if "deb" in fields.get("Types", "").split() and SUITE in fields.get("Suites", "").split() \
                    and "main" in fields.get("Components", "").split() and fields.get("Enabled", "yes") != "no":
                return fields["URIs"].split()[0]
    for path in [pathlib.Path("/etc/apt/sources.list"), *pathlib.Path("/etc/apt/sources.list.d").glob("*.list")]:
        if path.exists():
            for line in path.read_text().splitlines():
                m = re.match(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line.strip())
                if m and m.group(2) == SUITE and "main" in m.group(3).split():
                    return m.group(1)
    raise AssertionError(f"apt has no {SUITE} main source to bootstrap from")


_trees: dict[str, concurrent.futures.Future] = {}
_trees_lock = threading.Lock()


def prepare_tree(name: str = "system-root", packages: str | None = TREE_PACKAGES,
                 suite="bookworm") -> concurrent.futures.Future:
    """Starts making base_tree(name, ...) in the background, if it is not there or on its way yet: a debootstrap
    waits mostly on the archive, so trees are best made side by side."""
    with _trees_lock:
        if name not in _trees:
            _trees[name] = concurrent.futures.ThreadPoolExecutor(1).submit(_make_tree, name, packages, suite)
        return _trees[name]


def base_tree(name: str = "system-root", packages: str | None = TREE_PACKAGES, suite="bookworm") -> pathlib.Path:
    """A minimal Debian tree of `suite`, with systemd, dbus and Avahi unless told other packages (None: only
    debootstrap's minbase), made once per build directory."""
    return prepare_tree(name, packages, suite).result(timeout=1800)


def _make_tree(name: str, packages: str | None, suite: str) -> pathlib.Path:
    tree = harness.BUILD / name
    done = tree / ".mdnsserver-tree-complete"
    # The mark names what the tree was made of, so that a tree made by an earlier list is made anew.
    made_of = f"{suite} {packages or ''}\n"
    if done.exists() and done.read_text() == made_of:
        return tree
    # Suites run side by side may want the same tree: one makes it, the others wait and take it.
    with open(harness.BUILD / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if done.exists() and done.read_text() == made_of:
            return tree
        return _debootstrap(tree, name, packages, suite, made_of)


DEBOOTSTRAP_ATTEMPTS = 3


def _debootstrap(tree: pathlib.Path, name: str, packages: str | None, suite: str, made_of: str) -> pathlib.Path:
    partial = harness.BUILD / f"{name}.partial"
    shutil.rmtree(tree, ignore_errors=True)
    started = time.monotonic()
    include = [f"--include={packages}"] if packages else []
    # A package the mirror fails to serve once ("Couldn't download packages") is the network's, not ours: tried
    # again, from scratch, a few times.
    for attempt in range(1, DEBOOTSTRAP_ATTEMPTS + 1):
        shutil.rmtree(partial, ignore_errors=True)
        r = subprocess.run(["debootstrap", "--variant=minbase", *include, suite, partial, debian_mirror()],
                           capture_output=True, text=True, timeout=1500)
        if r.returncode == 0:
            break
        print(f"  debootstrap of {suite}, attempt {attempt} of {DEBOOTSTRAP_ATTEMPTS}, failed:\n{r.stderr[-600:]}",
              file=sys.stderr)
    else:
        raise AssertionError(f"debootstrap of {suite} failed:\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    stamp(f"debootstrap {suite} ({name})", started)
    # debootstrap's own downloads are of no further use, and every copy of the tree would carry them.
    for deb in (partial / "var/cache/apt/archives").glob("*.deb"):
        deb.unlink()
    apt_settings(partial)
    (partial / ".mdnsserver-tree-complete").write_text(made_of)
    partial.rename(tree)
    return tree


def apt_settings(root: pathlib.Path) -> None:
    """apt in the tree at `root`: a download the archive fails once is the network's, not what a tree's commands
    test, so it tries again; and it keeps no package it has installed, which would only fill the disk, once for
    every tree and box."""
    settings = root / "etc/apt/apt.conf.d"
    (settings / "80mdnsserver-test").write_text('Acquire::Retries "3";\nAPT::Keep-Downloaded-Packages "false";\n')
    (settings / "80mdnsserver-test-retries").unlink(missing_ok=True)  # the same retries, as trees made before had them


def instance_name(what: str) -> str:
    """A machine and cgroup name no other run here uses at the same time: this checkout's, `what`, our own."""
    name = re.sub(r"[^A-Za-z0-9-]+", "-", f"mdnsserver-{SOURCE.name}-{what}-{harness.UNIQUE}")
    return name[-64:].strip("-")


class Cgroup:
    """A cgroup of its own, in each hierarchy, for one systemd-nspawn and its container.

    Where systemd is not this machine's init, nspawn --keep-unit puts its container's payload in the group it
    was started in, beside any other box started from there: the boxes' systemd instances then share one
    cgroup tree, and `systemctl kill` in one fails with EIO on the processes of another, which it cannot see.
    Here nspawn makes its payload and supervisor groups inside this one."""

    def __init__(self, name: str):
        self.dirs = [root / name for root in confine.own_cgroups()]
        for path in self.dirs:
            path.mkdir()

    def wrap(self, argv) -> list[str]:
        """argv, run in this cgroup (it joins before it starts, and keeps its pid)."""
        join = 'n=$1; shift; while [ "$n" -gt 0 ]; do echo $$ > "$1/cgroup.procs"; shift; n=$((n-1)); done; exec "$@"'
        return ["sh", "-c", join, "sh", str(len(self.dirs)), *map(str, self.dirs), *map(str, argv)]

    def processes(self) -> list[str]:
        """Each process in the groups (each hierarchy holds the same ones), as its pid, state and command line."""
        found, seen = [], set()
        for folder, pids in (member for path in self.dirs for member in confine.cgroup_members(path)):
            for pid in pids:
                if pid in seen:
                    continue
                seen.add(pid)
                try:
                    state = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
                    argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                    command = " ".join(a.decode(errors="replace") for a in argv if a) or "(no command line)"
                except OSError:
                    state, command = "gone", ""
                found.append(f"pid {pid} {state} {command} (in {folder})")
        return found

    def close(self):
        """Removes the groups once the processes in them have gone. What ran in them has returned by now, so what
        is still there a few seconds later is left over: each one is named on stderr and killed, so that none
        outlives its tree; only one that outlasts SIGKILL fails the run."""
        if all(confine.remove_cgroup(path, kill=False, within=5) for path in self.dirs):
            return
        left = self.processes()
        print(f"  cgroup {self.dirs[0].name}: {len(left)} processes left after what ran in it returned, killed:\n"
              + "\n".join(f"    {p}" for p in left), file=sys.stderr)
        if not all(confine.remove_cgroup(path, within=harness.REAP) for path in self.dirs):
            raise AssertionError(f"cgroup {self.dirs[0]} still holds processes after SIGKILL:\n"
                                 + "\n".join(self.processes()))


def close_box(cls, stamped: str | None = None) -> None:
    """Ends what a class of booted-box cases got to make: its box (stamping `stamped` since cls.started, if given),
    then its LAN, then its work folder."""
    if cls.box is not None:
        cls.box.close()
        if stamped:
            stamp(stamped, cls.started)
    if cls.net is not None:
        cls.net.__exit__(None, None, None)
    if getattr(cls, "work", None):
        cls.work.close()


def unit_state(shown: str) -> dict[str, str]:
    """What `systemctl show --property=...` printed, as a dict."""
    return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)


class Box:
    """A copy of a Debian tree booted with systemd-nspawn, in a network namespace of its own whose one
    link plugs into the sandbox LAN's bridge, with `bus` (dbus-daemon or dbus-broker) as its system bus."""

    def __init__(self, net: lan.Lan, tree: pathlib.Path, workdir: pathlib.Path, bus="dbus-daemon", name="box",
                 env=None):
        self.procs = harness.Processes()
        self.env = env  # systemd-nspawn's environment, if not ours
        self.root = workdir / "box"
        self.leader = 0
        self.machine = instance_name(name)
        self.cgroup = None
        try:
            self._up(net, tree, workdir, bus)
        except BaseException:
            self.close()
            raise

    def use_bus(self, bus: str) -> None:
        """Enables `bus` as the tree's system bus, as installing dbus-broker does and removing it undoes."""
        alias = self.root / "etc/systemd/system/dbus.service"
        alias.unlink(missing_ok=True)
        if bus == "dbus-broker":
            alias.symlink_to("/usr/lib/systemd/system/dbus-broker.service")
        elif bus != "dbus-daemon":
            raise ValueError(f"no such bus: {bus}")

    def bus_program(self) -> str:
        """The program the box's system bus runs as."""
        pid = self.show("dbus.service")["MainPID"]
        return self.run(["readlink", f"/proc/{pid}/exe"], check=True).stdout.strip()

    def _up(self, net, tree, workdir, bus):
        started = time.monotonic()
        subprocess.run(["cp", "-a", tree, self.root], check=True, timeout=300)
        (self.root / "etc/hostname").write_text(BOX + "\n")
        self.use_bus(bus)
        stamp("tree copied", started)

        # The namespace the box boots in, held open by a process of ours; IPv4 only, as on the LAN.
        self.holder = self.procs.spawn(["unshare", "--net", "sh", "-c",
                                        "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                                        "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && "
                                        "echo ready && exec sleep infinity"], stdout=subprocess.PIPE, text=True)
        if harness.read_line(self.holder.stdout, 10, "the box's network namespace").strip() != "ready":
            raise AssertionError("the box's network namespace did not come up")
        netns = f"/proc/{self.holder.pid}/ns/net"
        if os.readlink(netns) == os.readlink("/proc/self/ns/net"):
            raise AssertionError("the box's namespace is ours")
        subprocess.run(["nsenter", f"--target={net.switch_pid}", "--net", "ip", "-b", "-"], check=True, text=True,
                       input=f"link add pbox type veth peer name {BOX_IFACE} netns {self.holder.pid}\n"
                             "link set pbox master br0 up\n", timeout=30)
        subprocess.run(["nsenter", f"--net={netns}", "ip", "-b", "-"], check=True, text=True,
                       input=f"link set lo up\naddr add {BOX_ADDRESS}/24 dev {BOX_IFACE}\nlink set {BOX_IFACE} up\n",
                       timeout=30)

        started = time.monotonic()
        # CAP_NET_ADMIN, which nspawn grants only to networks it makes itself, lets systemd bring up the
        # loopback link of the unit's private network, as it does on a real machine.
        self.log = open(workdir / "box-console.log", "wb")
        self.cgroup = Cgroup(self.machine)
        self.nspawn = self.procs.spawn(self.cgroup.wrap(
            ["systemd-nspawn", "--quiet", f"--directory={self.root}", f"--machine={self.machine}", "--boot",
             "--register=no", "--keep-unit", f"--network-namespace-path={netns}",
             "--capability=CAP_NET_ADMIN", "--console=read-only"]),
            stdout=self.log, stderr=subprocess.STDOUT, env=self.env)
        self.leader = self._find_leader()

        # Until the box's systemd has made its socket, systemctl says "offline" without waiting.
        def booted(bound):
            if self.nspawn.poll() is not None:
                raise AssertionError(f"systemd-nspawn exited with status {self.nspawn.returncode} while the box booted")
            r = self.probe(["systemctl", "is-system-running", "--wait"], bound)
            return r.stdout.strip() in ("running", "degraded"), harness.told(r, bound)
        harness.wait_until(booted, 120, "the box to boot")
        stamp("box booted", started)
        program = os.path.basename(self.bus_program())
        want = {"dbus-daemon": "dbus-daemon", "dbus-broker": "dbus-broker-launch"}[bus]
        if program != want:
            raise AssertionError(f"the box's system bus is {program}, not {want}")

    def _find_leader(self) -> int:
        """The box's init: the nspawn child that is pid 1 in its own pid namespace."""
        def leader(bound):
            if self.nspawn.poll() is not None:
                raise AssertionError(f"systemd-nspawn exited with status {self.nspawn.returncode}")
            children = []
            for task in pathlib.Path(f"/proc/{self.nspawn.pid}/task").iterdir():
                for child in (task / "children").read_text().split():
                    try:
                        nspid = re.search(r"^NSpid:\s+(.*)$", pathlib.Path(f"/proc/{child}/status").read_text(),
                                          re.M).group(1).split()
                    except OSError:
                        continue
                    if nspid[-1] == "1" and len(nspid) > 1:
                        return int(child), ""
                    children.append((child, nspid))
            return None, f"systemd-nspawn's children and their pids in each namespace: {children}"
        return harness.wait_until(leader, 30, "the box's init to appear", pause=0.05)

    def command(self, argv) -> list[str]:
        return ["nsenter", f"--target={self.leader}", "--all", "env", "-i",
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "SYSTEMD_PAGER=", *map(str, argv)]

    def run(self, argv, timeout=60, check=False) -> subprocess.CompletedProcess:
        return subprocess.run(self.command(argv), capture_output=True, text=True, timeout=timeout, check=check)

    def probe(self, argv, bound: float) -> subprocess.CompletedProcess:
        """argv run in the box for at most `bound` seconds, as harness.probe_run: one that overruns them has returncode
        None and what it wrote by then. The box's own timeout(1) ends it there, so that it leaves nothing behind; the
        bound on nsenter outside only catches a box that does not answer at all."""
        r = harness.probe_run(self.command(["timeout", "--kill-after=2", f"{bound:.1f}", *map(str, argv)]),
                              bound + 10)
        if r.returncode in (124, 137):  # timeout(1)'s own, when it ended the program
            r.returncode = None
        return r

    SHOWN = ["systemctl", "show", "--property=ActiveState,SubState,MainPID,NRestarts,Result,StatusText"]

    def show(self, unit: str) -> dict[str, str]:
        return unit_state(self.run([*self.SHOWN, unit], check=True).stdout)

    def told_state(self, unit: str) -> str:
        """The unit's state for a failure message, or why it could not be read."""
        r = self.probe([*self.SHOWN, unit], harness.scaled(10))
        return f"{unit} is {unit_state(r.stdout)}" if r.returncode == 0 else f"{unit}'s state: {harness.told(r)}"

    def wait_unit(self, unit: str, predicate, what: str, timeout=WAIT) -> dict[str, str]:
        """Waits until the unit's state satisfies predicate, `timeout` seconds stretched for a loaded machine; returns
        that state. A systemctl that does not answer in time is "not yet"."""
        def shown(bound):
            r = self.probe([*self.SHOWN, unit], bound)
            state = unit_state(r.stdout) if r.returncode == 0 else None
            return (state if state is not None and predicate(state) else None), \
                (f"it is {state}" if state is not None else harness.told(r, bound))
        return harness.wait_until(shown, timeout, f"{unit}, which never {what}", pause=0.05)

    def published(self, bound: float) -> tuple[list[lan.Record], subprocess.CompletedProcess]:
        """The service as the box's own Avahi daemon resolves it on the LAN link, in one browse given `bound` seconds
        at most (BROWSE_PATIENCE, scaled): what it resolved by then, and the browse itself."""
        r = self.probe(["avahi-browse", "--resolve", "--terminate", "--parsable", "--no-db-lookup",
                        harness.SERVICE_TYPE], min(bound, harness.scaled(BROWSE_PATIENCE)))
        return [rec for rec in lan._parse_browse(r.stdout) if rec.iface == BOX_IFACE], r

    def wait_published(self, predicate, what="our service", timeout=WAIT) -> lan.Record:
        """The first record the box's own Avahi daemon resolves that satisfies predicate, browsed again until
        `timeout` seconds (scaled) have passed; a browse that overruns its patience is "not yet". Gives up naming what
        the last browse saw, and the unit's state."""
        def browsed(bound):
            records, r = self.published(bound)
            seen = [rec for rec in records if predicate(rec)]
            return (seen[0] if seen else None), lambda: f"{harness.told(r)}; {self.told_state(UNIT)}"
        return harness.wait_until(browsed, timeout, f"the box's Avahi to resolve {what}")

    def apt_without_shutdown_lock(self) -> None:
        """Debian 13's apt asks logind for a lock against shutdown while it installs. Once test_2 has killed and
        restarted the box's bus, logind's activation by the bus times out, 25 s for each install; nothing shuts a box
        down amid one."""
        (self.root / "etc/apt/apt.conf.d/90no-shutdown-lock").write_text('DPkg::Inhibit-Shutdown "false";\n')

    def bus_address(self) -> str:
        """The box's system bus, as reached from outside the box (as root, who may monitor it)."""
        return f"unix:path=/proc/{self.leader}/root/run/dbus/system_bus_socket"

    def uids(self) -> list[tuple[int, int]]:
        """(pid on the host, real uid) of every process in the box."""
        pidns = os.readlink(f"/proc/{self.leader}/ns/pid")
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/ns/pid") == pidns:
                        status = pathlib.Path(f"/proc/{entry}/status").read_text()
                        found.append((int(entry), int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))))
                except (OSError, AttributeError):
                    pass
        return found

    def close(self):
        # nspawn shuts the box down on SIGTERM; whatever is left of it goes with its init.
        if getattr(self, "nspawn", None) is not None:
            harness.stop(self.nspawn, signal.SIGTERM, grace=60)
        if self.leader and os.path.exists(f"/proc/{self.leader}"):
            try:
                os.kill(self.leader, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.procs.close()
        if getattr(self, "log", None):
            self.log.close()
        if self.cgroup is not None:
            self.cgroup.close()
        shutil.rmtree(self.root, ignore_errors=True)


def booting_possible() -> tuple[bool, str]:
    if os.geteuid() != 0:
        return False, "must run as root (debootstrap, systemd-nspawn, namespaces)"
    ok, why = harness.have("debootstrap", "systemd-nspawn", "nsenter", "unshare", "dpkg-buildpackage")
    if not ok:
        return ok, why
    return lan.available()


class BootedServiceTest(unittest.TestCase):
    """The .deb installed into a booted Debian 12 by its own maintainer scripts, and the unit's life next to
    the real avahi-daemon there. One boot for the whole class: each step starts from where the last left.
    Subclasses boot the other boxes of the matrix."""

    SUITE, BUS = "bookworm", "dbus-daemon"
    RENAME_BURSTS = RENAME_BURSTS  # what test_6 renames
    net = box = None

    @classmethod
    def setUpClass(cls):
        ok, cls.reason = booting_possible()
        if not ok:
            return
        cls.work = harness.Workdir()
        try:
            cls.deb = build_deb()
            cls.tree = base_tree(*tree_of(cls.SUITE), suite=cls.SUITE)
            cls.started = time.monotonic()
            cls.net = lan.Lan([PEER, TWIN], cls.work.path / "lan").__enter__()
            cls.box = Box(cls.net, cls.tree, cls.work.path, cls.BUS, f"{cls.SUITE}-{cls.BUS}")
            shutil.copy(cls.deb, cls.box.root / "root" / cls.deb.name)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        close_box(cls, f"{RELEASES[cls.SUITE]} with {cls.BUS}: the box, from copying the tree to its shutdown")

    def setUp(self):
        harness.require(self, self.box is not None, getattr(self, "reason", ""))
        self.peer = self.net.hosts[PEER]

    def install(self):
        r = self.box.run(["dpkg", "--install", f"/root/{self.deb.name}"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def service_user(self) -> tuple[int, str]:
        r = self.box.run(["getent", "passwd", "mdnsserver"], check=True)
        fields = r.stdout.strip().split(":")
        return int(fields[2]), fields[6]

    def publishers(self) -> list[int]:
        uid, _ = self.service_user()
        return [pid for pid, u in self.box.uids() if u == uid]

    def check_published(self, what: str):
        """The box's own daemon holds our record and the peer resolves it over the LAN."""
        started = time.monotonic()
        # Ours, not a record of the same name that the daemon may still be letting go of.
        ours = lambda rec: rec.name == BOX and rec.port == 1234  # noqa: E731
        mine = self.box.wait_published(ours)
        self.assertEqual((mine.name, mine.type, mine.domain, mine.host, mine.address, mine.port, mine.txt),
                         (BOX, harness.SERVICE_TYPE, "local", f"{BOX}.local", BOX_ADDRESS, 1234, []))
        theirs = self.peer.wait_resolved(harness.SERVICE_TYPE, ours, timeout=harness.scaled(WAIT))
        self.assertEqual((theirs.host, theirs.address, theirs.port, theirs.txt),
                         (f"{BOX}.local", BOX_ADDRESS, 1234, []))
        stamp(f"{what}: resolved", started)

    def test_0_autopkgtest_of_the_installed_files_on_a_chroot(self):
        # debian/tests' test of the installed files, with autopkgtest's chroot testbed in a copy of the box's tree
        # that nothing boots, and no network: autopkgtest installs the .deb there itself. In a pid namespace of its
        # own, whose processes all end with it.
        ok, why = harness.have("autopkgtest")
        harness.require(self, ok, why)
        root = self.work.path / "chroot"
        subprocess.run(["cp", "-a", self.tree, root], check=True, timeout=300)
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        source = autopkgtest_source(self.work.path / "chroot-source")
        started = time.monotonic()
        argv = ["unshare", "--net", "--pid", "--fork", "--kill-child",
                *autopkgtest_argv(str(self.deb), f"{source}/", "--test-name=installed"), "--", "chroot", root]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=harness.scaled(2 * AUTOPKGTEST_TIMEOUT))
        stamp("autopkgtest on a chroot", started)
        check_autopkgtest(self, r, CHROOT_AUTOPKGTESTS, f"on a chroot of {RELEASES[self.SUITE]}")

    def test_1_installed_package_runs_sandboxed_as_its_own_user(self):
        started = time.monotonic()
        self.install()
        stamp("dpkg --install", started)
        uid, shell = self.service_user()
        self.assertTrue(0 < uid < 1000, f"uid {uid} is not a system user's")
        self.assertEqual(shell, "/usr/sbin/nologin")
        self.assertEqual(self.box.run(["systemctl", "is-enabled", UNIT]).stdout.strip(), "enabled")
        state = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active", "became active")
        self.check_published("after install")
        # The daemon established the group before the peer could resolve it; systemd may take the word a moment later.
        self.box.wait_unit(UNIT, lambda s: s["StatusText"] == f"Established {BOX} on {BOX}.local port 1234",
                           "said it was established", timeout=5)

        status = self.box.run(["cat", f"/proc/{state['MainPID']}/status"], check=True).stdout
        fields = dict(re.findall(r"^(\w+):\s+(.*)$", status, re.M))
        self.assertEqual(fields["Uid"].split(), [str(uid)] * 4)
        self.assertEqual(fields["Gid"].split()[0], fields["Gid"].split()[3])
        for name, want in [("CapEff", "0" * 16), ("CapPrm", "0" * 16), ("CapBnd", "0" * 16), ("NoNewPrivs", "1"),
                           ("Seccomp", "2")]:
            self.assertEqual(fields[name], want, name)
        self.assertEqual(len(self.publishers()), 1)

        r = self.box.run(["systemd-analyze", "security", UNIT])
        level = exposure(r.stdout)
        print(f"  live exposure: {level}", file=sys.stderr)
        self.assertLessEqual(level, MAX_EXPOSURE, r.stdout)

    def box_clock(self) -> str:
        """Now on the box's clock, as journalctl takes it."""
        return "@" + self.box.run(["date", "+%s.%N"], check=True).stdout.strip()

    def fatal_lines(self, since: str) -> list[str]:
        """What the publisher itself wrote to the journal since then, stamps dropped."""
        r = self.box.run(["journalctl", "--identifier=mdnsserver", "--output=cat", f"--since={since}"], check=True)
        return [harness.STAMP.sub("", line, count=1) for line in r.stdout.splitlines()]

    def unit_failures(self, since: str) -> list[str]:
        """The unit's journal lines since then that tell of a failure: the publisher's own, and systemd's of a
        process that failed or a start that was refused."""
        r = self.box.run(["journalctl", "--unit=mdnsserver", "--output=cat", f"--since={since}"], check=True)
        return [line for line in r.stdout.splitlines() if "fail" in line.lower()]

    def wait_fatal_lines(self, since: str, want) -> None:
        """Waits until the publisher's lines in the journal are `want`, or one of the lists `want` holds."""
        choices = want if isinstance(want, tuple) else (want,)

        def lines(bound):
            r = self.box.probe(["journalctl", "--identifier=mdnsserver", "--output=cat", f"--since={since}"], bound)
            seen = [harness.STAMP.sub("", line, count=1) for line in r.stdout.splitlines()] if r.returncode == 0 \
                else None

            def told():
                unit_log = self.box.probe(["journalctl", "--unit=mdnsserver", f"--since={since}"], harness.scaled(10))
                return f"{seen if seen is not None else harness.told(r, bound)}; its unit's journal:\n{unit_log.stdout}"
            return seen in choices, told
        harness.wait_until(lines, WAIT, f"the publisher's lines in the journal to be one of {choices}")

    def test_2_publisher_follows_avahi_daemon(self):
        lost_bus = "Holding the service failed: disconnected from the system bus"
        kill = ["systemctl", "kill", "--signal=KILL"]
        # A daemon that leaves the bus is waited for, silently, by the same publisher; but the unit is bound to the
        # daemon's, so systemd stops the publisher with the daemon whenever the daemon's unit goes down.
        cases = [
            # (what, command, drop-in for avahi-daemon, the daemon's state when nothing brings it back by
            #  itself (None: it comes back), the publisher's Results then, the publisher's possible lines, whether
            #  the same publisher may hold the record again: followed in place rather than started anew)
            # A restart stops the publisher before the daemon, which is ordered after it, and starts it after.
            ("avahi-daemon restarted", ["systemctl", "restart", "avahi-daemon.service"], None, None, None, ([],),
             False),
            ("avahi-daemon killed, Debian's unit", [*kill, "avahi-daemon.service"], None, "failed", {"success"}, ([],),
             False),
            # Whether systemd stops the publisher while the daemon's unit waits to restart is its own to decide:
            # either way the record is back, from a publisher that no one restarted for a failure.
            ("avahi-daemon killed, restarted by its drop-in", [*kill, "avahi-daemon.service"],
             AVAHI_RESTART_DROPIN, None, None, ([],), True),
            # The daemon leaves with the bus, and the publisher goes down with the daemon rather than retrying on a
            # bus that has nothing to publish to: having said why, when it saw the bus go before systemd stopped it
            # with the daemon; silently, when systemd was first, which a loaded machine makes likelier.
            ("dbus-daemon killed", [*kill, "dbus.service"], None, "inactive", {"exit-code", "success"},
             ([lost_bus], []), False),
        ]
        for what, command, dropin, avahi_down, result, lines, in_place in cases:
            with self.subTest(what):
                if dropin:
                    self.box.run(["mkdir", "-p", os.path.dirname(DROPIN_PATH)], check=True)
                    self.box.run(["sh", "-c", f"printf '%s' '{dropin}' > {DROPIN_PATH}"], check=True)
                    self.box.run(["systemctl", "daemon-reload"], check=True)
                    self.addCleanup(self.box.run, ["systemctl", "daemon-reload"])
                    self.addCleanup(self.box.run, ["rm", "-f", DROPIN_PATH])
                before = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active", "became active")
                daemon = self.box.show("avahi-daemon.service")
                since = self.box_clock()
                started = time.monotonic()
                r = self.box.run(command)
                self.assertEqual(r.returncode, 0, r.stderr)
                if avahi_down:
                    # Nothing restarts the daemon, and the publisher must not stay behind holding nothing.
                    self.box.wait_unit("avahi-daemon.service", lambda s: s["ActiveState"] == avahi_down,
                                       avahi_down)
                    # Stopped with the daemon, or, if it saw the bus go first, failed without a retry.
                    down = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] in ("inactive", "failed"),
                                              "stopped")
                    stamp(f"{what}: publisher stopped", started)
                    self.assertIn(down["Result"], result)
                    self.assertEqual((down["MainPID"], down["NRestarts"]), ("0", "0"))
                    self.assertEqual(self.publishers(), [])
                    # Whoever next asks for Avahi on the bus activates it, and the publisher with it.
                    started = time.monotonic()
                    # Its end proves nothing: the units' waits below tell what it started.
                    self.box.probe(["avahi-browse", "--terminate", "--no-db-lookup", harness.SERVICE_TYPE],
                                   harness.scaled(WAIT))
                if in_place:
                    # Followed in place or started anew: either is settled once a new daemon runs.
                    self.box.wait_unit("avahi-daemon.service", lambda s: s["ActiveState"] == "active"
                                       and s["MainPID"] not in ("0", daemon["MainPID"]), "ran again")
                back = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active" and s["MainPID"] != "0"
                                          and (in_place or s["MainPID"] != before["MainPID"]), "came back")
                path = "followed in place" if back["MainPID"] == before["MainPID"] else "started anew"
                stamp(f"{what}: publisher back, {path}", started)
                self.assertEqual(back["NRestarts"], "0", "came back by its own restart, not with the daemon")
                self.assertEqual(len(self.publishers()), 1)
                self.check_published(what)
                self.wait_fatal_lines(since, lines)

    def test_3_failing_publisher_is_retried_then_left_failed(self):
        # A service of our name with other data makes every AddService fail while the daemon stays up.
        collider = ["systemd-run", "--unit=collider", "--service-type=exec", "avahi-publish", "--service", BOX,
                    harness.SERVICE_TYPE, "4321"]
        self.box.run(["systemctl", "stop", UNIT], check=True)
        self.box.run(collider, check=True)
        self.addCleanup(self.box.run, ["systemctl", "stop", "collider.service"])
        self.box.wait_published(lambda rec: rec.port == 4321, "the colliding service")
        since = self.box_clock()
        started = time.monotonic()
        # Every start counts against the limit, the ones before this test's too.
        self.box.run(["systemctl", "reset-failed", UNIT], check=True)
        # The first publisher is never ready, so the start job fails with it; the restarts go on.
        r = self.box.run(["systemctl", "start", UNIT])
        self.assertNotEqual(r.returncode, 0, "started as if the publisher were ready")
        state = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "failed", "gave up", timeout=60)
        stamp("colliding publisher left failed", started)
        # Five starts, 5 s apart; a sixth within the minute is refused.
        self.assertEqual((state["Result"], state["NRestarts"]), ("exit-code", "5"))
        self.wait_fatal_lines(since, ["AddService() failed: Local name collision"] * 5)
        self.assertEqual(self.publishers(), [])

        self.box.run(["systemctl", "stop", "collider.service"], check=True)
        self.box.run(["systemctl", "reset-failed", UNIT], check=True)
        # It returns once the publisher is ready, with the unit active.
        self.box.run(["systemctl", "start", UNIT], check=True)
        self.assertEqual(self.box.show(UNIT)["ActiveState"], "active")
        self.check_published("after the collision was cleared")

    def test_3b_no_descriptor_left_fails_the_start_at_once_with_a_line(self):
        # One descriptor short, for the bus's socket or for the service manager's: systemd learns of the failure from
        # the publisher's exit, at once, with the line in the journal, rather than from its start timeout with no
        # word. A transient unit of the notify type, as the package's unit is, whose prlimit sets the publisher's
        # limit alone: systemd's own set-up of a unit (more so the package's sandbox) needs more descriptors than the
        # publisher does, and LimitNOFILE= would bind that too.
        cases = [
            # (the descriptor limit: stdin, stdout, stderr and the eventfd take four; the publisher's line)
            (4, "Connecting to the system bus failed: Failed to open socket: Too many open files"),
            (5, "Opening NOTIFY_SOCKET failed: Too many open files"),
        ]
        for limit, line in cases:
            with self.subTest(limit=limit):
                unit = f"mdnsserver-nofile-{limit}.service"
                self.addCleanup(self.box.run, ["systemctl", "reset-failed", unit])
                since = self.box_clock()
                started = time.monotonic()
                r = self.box.run(["systemd-run", f"--unit={unit}", "--service-type=notify",
                                  "--property=NotifyAccess=main", "--property=SyslogIdentifier=mdnsserver",
                                  "prlimit", f"--nofile={limit}", "--", "/usr/bin/mdnsserver"], timeout=120)
                took = time.monotonic() - started
                stamp(f"{limit} descriptors: the start failed", started)
                self.assertNotEqual(r.returncode, 0, "started as if the publisher were ready")
                self.assertLess(took, harness.scaled(10), "the start waited for its timeout")
                self.assertEqual(self.box.show(unit)["Result"], "exit-code")
                self.wait_fatal_lines(since, [line])

    def test_4_package_lifecycle(self):
        # Removed, it stops and leaves Avahi alone; installed while Avahi is down, it waits for the daemon;
        # upgraded, it restarts.
        r = self.box.run(["dpkg", "--purge", "mdnsserver"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.publishers(), [])
        self.assertEqual(self.box.show(UNIT)["ActiveState"], "inactive")
        self.assertEqual(self.box.show("avahi-daemon.service")["ActiveState"], "active")
        gone = self.box.run(["ls", "/etc/systemd/system/avahi-daemon.service.wants"])
        self.assertNotIn("mdnsserver", gone.stdout)
        # The system user stays, as Debian leaves them: files it owned elsewhere keep their owner.
        self.assertEqual(self.box.run(["getent", "passwd", "mdnsserver"]).returncode, 0, "the user went too")

        self.box.run(["systemctl", "stop", "avahi-daemon.socket", "avahi-daemon.service"], check=True)
        self.install()
        self.assertEqual([self.box.show(u)["ActiveState"] for u in (UNIT, "avahi-daemon.service")],
                         ["inactive", "inactive"])
        self.assertEqual(self.box.run(["systemctl", "is-enabled", UNIT]).stdout.strip(), "enabled")
        self.box.run(["systemctl", "start", "avahi-daemon.service"], check=True)
        first = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active", "came up with the daemon")
        self.check_published("installed while Avahi was down, then Avahi started")

        # Installed again over itself, as an upgrade is, it restarts the running publisher.
        self.install()
        again = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active", "became active")
        self.assertNotEqual(again["MainPID"], first["MainPID"])
        self.assertEqual(len(self.publishers()), 1)
        self.check_published("upgraded")

    def installed_version(self) -> str:
        r = self.box.run(["dpkg-query", "--show", "--showformat=${Version}", "mdnsserver"], check=True)
        return r.stdout.strip()

    def test_4b_upgrade_over_the_previous_release(self):
        # The previous release's package, built from the last commit it was the newest entry of debian/changelog,
        # installed and publishing; then the tree's over it, as apt installs a newer version. The unit runs the new
        # files in a new process, the peer still resolves the record, and the user stays.
        ok, why = harness.have("git")
        harness.require(self, ok and (SOURCE / ".git").exists(), why or "the tree is no git clone: no history to "
                        "build the previous release from")
        started = time.monotonic()
        old = previous_deb()
        stamp(f"the previous release's package, {old.name}", started)
        was, now = changelog_field("Version", offset=1), changelog_field("Version")
        shutil.copy(old, self.box.root / "root" / old.name)
        r = self.box.run(["dpkg", "--purge", "mdnsserver"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.box.run(["dpkg", "--install", f"/root/{old.name}"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.installed_version(), was)
        before = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active" and s["MainPID"] != "0",
                                    f"became active on {was}")
        self.check_published(f"the previous release, {was}")
        user = self.box.run(["getent", "passwd", "mdnsserver"], check=True).stdout

        self.box.apt_without_shutdown_lock()
        started = time.monotonic()
        r = self.box.run(["sh", "-c", f"cd /root && apt install --yes ./{self.deb.name}"], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"Unpacking mdnsserver ({now}) over ({was})", r.stdout, "apt did not take it for an upgrade")
        after = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active"
                                   and s["MainPID"] not in ("0", before["MainPID"]), "was restarted by the upgrade")
        # Started from the new files: a process of the old ones would run a daemon dpkg has replaced (deleted).
        exe = self.box.run(["readlink", f"/proc/{after['MainPID']}/exe"], check=True).stdout.strip()
        self.assertEqual((exe, after["NRestarts"], len(self.publishers())), ("/usr/bin/mdnsserver", "0", 1))
        self.check_published(f"upgraded from {was} to {now}")
        stamp(f"apt install over {was}: restarted and resolved", started)
        self.assertEqual(self.installed_version(), now)
        page = self.box.run(["sh", "-c", "zcat /usr/share/man/man8/mdnsserver.8.gz | sed -n /^.TH/p"], check=True)
        self.assertEqual(page.stdout.strip(), man_title())
        self.assertEqual(self.box.run(["getent", "passwd", "mdnsserver"], check=True).stdout, user)
        print(f"  upgrade: {was} (pid {before['MainPID']}) to {now} (pid {after['MainPID']}), user "
              f"{user.split(':')[2]} kept", file=sys.stderr)

    def test_5_twin_at_boot_ends_with_the_true_record(self):
        # Another host holds the box's name when the box's daemon starts, as at boot; the unit starts the
        # publisher as soon as the daemon holds its bus name, while it still probes. The daemon renames the box,
        # and the publisher that read the old name follows in place: the same process, silent, no restart.
        twin, renamed = self.net.hosts[TWIN], f"{BOX}-2"
        avahi_units = ["avahi-daemon.socket", "avahi-daemon.service"]
        self.box.run(["systemctl", "stop", *avahi_units], check=True)
        # Else the peer could still hold the box's last record and resolve it through the twin's address.
        self.peer.wait_gone(harness.SERVICE_TYPE, lambda rec: rec.name == BOX, timeout=harness.scaled(WAIT))
        self.net.stop_avahi(twin)
        twin.set_hostname(BOX)
        self.net.start_avahi(twin)
        self.net.wait_avahi_running([twin])
        self.addCleanup(self.restore_twin, twin)
        browser = lan.Browser(self.peer, harness.SERVICE_TYPE)
        self.addCleanup(browser.close)
        took = []
        first = self.box_clock()
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                self.box.run(["systemctl", "stop", *avahi_units], check=True)
                # The test boots more often than the start limit allows a minute; this also starts each boot's
                # count of restarts from 0.
                self.box.run(["systemctl", "reset-failed", UNIT], check=True)
                self.peer.wait_gone(harness.SERVICE_TYPE, lambda rec: rec.name == renamed, timeout=harness.scaled(WAIT))
                since = self.box_clock()
                started = time.monotonic()
                self.box.run(["systemctl", "start", "avahi-daemon.service"], check=True)
                first_pid = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active" and s["MainPID"] != "0",
                                               "started with the daemon")["MainPID"]
                self.peer.wait_resolved(harness.SERVICE_TYPE, lambda rec: (rec.name, rec.host, rec.address, rec.port)
                                        == (renamed, f"{renamed}.local", BOX_ADDRESS, 1234),
                                        timeout=harness.scaled(WAIT))
                took.append(time.monotonic() - started)
                # Whether the daemon found the conflict before or after the publisher read its name, the one
                # publisher it started with holds the true record, and a rename is no failure.
                state = self.box.show(UNIT)
                self.assertEqual((state["ActiveState"], state["MainPID"], state["NRestarts"]),
                                 ("active", first_pid, "0"))
                self.assertEqual((self.fatal_lines(since), self.unit_failures(since)), ([], []))
        wrong = [rec for rec in browser.records() if rec.address == twin.address]
        daemon_log = self.box.run(["journalctl", "--unit=avahi-daemon", "--unit=mdnsserver", f"--since={first}"]).stdout
        self.assertEqual(wrong, [], f"the peer resolved our service to the twin's address:\n{browser.log()}"
                                    f"the box's log:\n{daemon_log}")
        print(f"  twin at boot: the true record after median {statistics.median(took):.2f} s, "
              f"max {max(took):.2f} s ({', '.join(f'{t:.2f}' for t in took)})", file=sys.stderr)

    def restore_twin(self, twin: lan.Host):
        """The twin under its own name again, and the box's daemon with its own name back."""
        self.box.run(["systemctl", "stop", "avahi-daemon.socket", "avahi-daemon.service"], check=True)
        self.net.stop_avahi(twin)
        twin.set_hostname(TWIN)
        self.net.start_avahi(twin)
        self.net.wait_avahi_running([twin])
        self.box.run(["systemctl", "start", "avahi-daemon.service"], check=True)
        self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active", "became active")
        self.check_published("after the twin left")

    def test_6_burst_of_renames_is_followed_in_place(self):
        # The box is renamed through Avahi again and again, then once more, and left alone: the one publisher
        # the unit started follows each name in place, and the peer ends with the true record of the last.
        publisher = self.box.wait_unit(UNIT, lambda s: s["ActiveState"] == "active", "became active")
        self.assertEqual(publisher["NRestarts"], "0")
        procs = harness.Processes()
        self.addCleanup(procs.close)
        address = self.box.bus_address()
        name = harness.unique_name(address, int(publisher["MainPID"]))
        calls = harness.Monitor(procs, address, matches=[f"type='method_call',sender='{name}'"])
        self.addCleanup(self.restore_name)
        figures = []
        for what, renames, pace, bound in self.RENAME_BURSTS:
            with self.subTest(what):
                # Each burst on its own, not the tail of the one before.
                time.sleep(AVAHI_SETTLE)
                tag = f"r{renames}x{pace:g}".replace(".", "p")
                final = f"{tag}-final"
                browser = lan.Browser(self.peer, harness.SERVICE_TYPE)
                self.addCleanup(browser.close)
                since, mark = self.box_clock(), len(calls.snapshot())
                for i in range(renames):
                    asked = time.monotonic()
                    self.box.run(["avahi-set-host-name", f"{tag}-{i}"], check=True)
                    time.sleep(max(0.0, pace - (time.monotonic() - asked)))
                self.box.run(["avahi-set-host-name", final], check=True)
                last = time.time()
                true = (final, f"{final}.local", BOX_ADDRESS, 1234, [])
                seen = self.wait_browsed(browser, lambda rec: (rec.name, rec.host, rec.address, rec.port, rec.txt)
                                         == true, bound + harness.scaled(WAIT))
                took = seen - last
                state = self.box.wait_unit(UNIT, lambda s: s["StatusText"].startswith("Established"),
                                           "said the record was established", timeout=5)
                established = f"Established {final} on {final}.local port 1234"
                self.assertEqual((state["ActiveState"], state["MainPID"], state["NRestarts"], state["StatusText"]),
                                 ("active", publisher["MainPID"], "0", established))
                self.assertEqual((self.fatal_lines(since), self.unit_failures(since)), ([], []))
                # The one connection follows in whole rounds, a fresh group each: the old one freed, names read,
                # published again in the new one, under the last names.
                ours = calls.snapshot()[mark:]
                rounds = len(ours) // len(REPUBLISH)
                self.assertGreaterEqual(rounds, 1)
                self.assertEqual([m["member"] for m in ours], REPUBLISH * rounds)
                freed = [m["path"] for m in ours if m["member"] == "Free"]
                published = [m["path"] for m in ours if m["member"] == "AddService"]
                self.assertEqual(freed[1:], published[:-1], "a round freed another group than the one before's")
                self.assertNotIn(freed[0], published, "a round published in a freed group")
                self.assertEqual(len(set(published)), rounds, "a round published in an earlier round's group")
                self.assertEqual([m["path"] for m in ours if m["member"] == "Commit"], published)
                self.assertEqual(ours[-2]["payload"]["data"][3:7], [final, harness.SERVICE_TYPE, "local",
                                                                    f"{final}.local"])
                # Nothing of an earlier name is left for the peer to resolve.
                self.peer.wait_gone(harness.SERVICE_TYPE, lambda rec: rec.name != final, timeout=harness.scaled(WAIT))
                browser.close()
                figures.append(f"{what}: {renames + 1} renames, {rounds} rounds, true record {took:.2f} s after the "
                               "last")
                self.assertLessEqual(took, harness.scaled(bound), f"the peer's browse:\n{browser.log()}")
        print("  rename bursts: " + "; ".join(figures), file=sys.stderr)

    def test_7_a_name_taken_on_the_network_is_followed_under_the_next(self):
        # The peer holds a service of our type under the box's name when the unit starts: the publisher collides,
        # takes the next name in place, and the unit stays active, never restarted, its status naming the record.
        self.box.run(["systemctl", "stop", UNIT], check=True)
        self.peer.wait_gone(harness.SERVICE_TYPE, lambda rec: rec.name == BOX, timeout=harness.scaled(WAIT))
        theirs = self.peer.spawn(["avahi-publish", "-s", BOX, harness.SERVICE_TYPE, "4321"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.restore_taken_name, theirs)
        harness.Lines(theirs.stdout).wait_for(lambda line: line.startswith("Established under name"), timeout=20,
                                              what="avahi-publish established on the peer")
        since = self.box_clock()
        started = time.monotonic()
        self.box.run(["systemctl", "reset-failed", UNIT], check=True)
        self.box.run(["systemctl", "start", UNIT], check=True)
        renamed = f"{BOX} #2"
        state = self.box.wait_unit(UNIT, lambda s: s["StatusText"] == f"Established {renamed} on {BOX}.local port 1234",
                                   f"said {renamed!r} was established")
        self.assertEqual((state["ActiveState"], state["NRestarts"]), ("active", "0"))
        self.peer.wait_resolved(harness.SERVICE_TYPE, lambda rec: (rec.name, rec.host, rec.address, rec.port) ==
                                (renamed, f"{BOX}.local", BOX_ADDRESS, 1234), timeout=harness.scaled(WAIT))
        took = time.monotonic() - started
        self.assertEqual(self.box.show(UNIT)["MainPID"], state["MainPID"])
        self.assertEqual((self.fatal_lines(since), self.unit_failures(since)), ([], []))
        print(f"  name taken: the peer resolved {renamed!r} {took:.2f} s after the start", file=sys.stderr)

    def test_8_a_publisher_run_by_hand_follows_avahi_daemon_in_place(self):
        # Outside the unit, with nothing to bind it to the daemon, the publisher follows the daemon's restarts by
        # itself: the same process, silent, the record back. The unit is masked meanwhile, as the daemon's start
        # would pull it in beside this one.
        self.box.run(["systemctl", "stop", UNIT], check=True)
        self.box.run(["systemctl", "mask", "--runtime", UNIT], check=True)
        self.addCleanup(self.restore_unit)
        since = self.box_clock()
        self.box.run(["systemd-run", f"--unit={BY_HAND}", "--property=Type=exec", "--uid=mdnsserver",
                      "/usr/bin/mdnsserver"], check=True)
        self.addCleanup(self.box.run, ["systemctl", "stop", BY_HAND])
        self.check_published("run by hand")
        cases = [
            # (what, the command that ends the daemon, whether it must then be started: nothing restarts it)
            ("avahi-daemon restarted", ["systemctl", "restart", "avahi-daemon.service"], False),
            ("avahi-daemon killed and started", ["systemctl", "kill", "--signal=KILL", "avahi-daemon.service"], True),
        ]
        for what, command, start in cases:
            with self.subTest(what):
                before = self.box.wait_unit(BY_HAND, lambda s: s["ActiveState"] == "active", "ran")
                daemon = self.box.show("avahi-daemon.service")
                started = time.monotonic()
                r = self.box.run(command)
                self.assertEqual(r.returncode, 0, r.stderr)
                if start:
                    self.box.wait_unit("avahi-daemon.service", lambda s: s["ActiveState"] in ("failed", "inactive"),
                                       "stopped")
                    self.box.run(["systemctl", "start", "avahi-daemon.service"], check=True)
                self.box.wait_unit("avahi-daemon.service", lambda s: s["ActiveState"] == "active"
                                   and s["MainPID"] not in ("0", daemon["MainPID"]), "ran again")
                self.check_published(what)
                stamp(f"{what}: the publisher run by hand holds the record again", started)
                after = self.box.show(BY_HAND)
                self.assertEqual((after["ActiveState"], after["MainPID"]), ("active", before["MainPID"]))
        self.assertEqual(self.fatal_lines(since), [])

    def test_9_autopkgtest_in_the_box(self):
        # debian/tests run by autopkgtest with the booted box as its null testbed: the tests run where autopkgtest
        # does, beside the box's systemd and Avahi daemon, on the box's own network. Purged first, the package is
        # installed from the .deb by autopkgtest, as on any testbed.
        r = self.box.run(["dpkg", "--purge", "mdnsserver"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        autopkgtest_source(self.box.root / "root/source")
        self.box.apt_without_shutdown_lock()
        # `publish` asks for a machine of its own: the box is one to it, with its own systemd as init and its own
        # network, which the null testbed cannot know. Debian 12's autopkgtest (5.28) has null claim that for any
        # host; Debian 13's (5.49) claims it no more, and fails at once when null is told to
        # (--fake-capability=isolation-machine), so autopkgtest is told to run the test all the same.
        started = time.monotonic()
        r = subprocess.run(self.box.command([*autopkgtest_argv(f"/root/{self.deb.name}", "/root/source/",
                                                               "--ignore-restrictions=isolation-machine"), "--",
                                             "null"]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=harness.scaled(3 * AUTOPKGTEST_TIMEOUT))
        stamp("autopkgtest in the box", started)
        check_autopkgtest(self, r, AUTOPKGTESTS, f"in the booted {RELEASES[self.SUITE]}")
        self.check_published("as autopkgtest left it")

    def restore_unit(self):
        """The unit as the package left it, started and publishing."""
        self.box.run(["systemctl", "unmask", "--runtime", UNIT], check=True)
        self.box.run(["systemctl", "start", UNIT], check=True)
        self.check_published("the unit back")

    def restore_taken_name(self, theirs: subprocess.Popen):
        """The peer's service gone, and the unit started anew: it publishes under the box's name again."""
        harness.stop(theirs)
        self.box.run(["systemctl", "restart", UNIT], check=True)
        self.check_published("after the name was free again")

    def wait_browsed(self, browser: lan.Browser, predicate, timeout: float) -> float:
        """When (time.time()) the browser first resolved a record satisfying predicate, waiting up to timeout."""
        try:
            return browser.wait_for(predicate, timeout)[0]
        except TimeoutError:
            self.fail(f"the peer never resolved the record; its browse:\n{browser.log()}")

    def restore_name(self):
        """The box's daemon under the box's own name again, published."""
        time.sleep(AVAHI_SETTLE)
        self.box.run(["avahi-set-host-name", BOX], check=True)
        self.check_published("named back")



class Debian13Test(BootedServiceTest):
    """The same .deb in a booted Debian 13 with dbus-daemon: every case, since its systemd and dpkg are newer; of
    the rename bursts, the one at Avahi's own pace, as the others only measure Avahi's hold-offs again."""

    SUITE, BUS = "trixie", "dbus-daemon"
    RENAME_BURSTS = [burst for burst in RENAME_BURSTS if burst[0] == "1.2 s apart"]


class Debian13BrokerTest(Debian13Test):
    """The same .deb in a booted Debian 13 with dbus-broker as the system bus: every case but those set to None
    below. The retry limit and the package's life cycle are systemd's and dpkg's, and autopkgtest's are the package's
    own, as with dbus-daemon."""

    BUS = "dbus-broker"
    test_0_autopkgtest_of_the_installed_files_on_a_chroot = None
    test_3_failing_publisher_is_retried_then_left_failed = None
    test_4_package_lifecycle = None
    test_4b_upgrade_over_the_previous_release = None
    test_9_autopkgtest_in_the_box = None


def tree_of(suite: str) -> tuple[str, str]:
    """The base_tree name and packages of a release's booted tree."""
    return ("system-root" if suite == "bookworm" else f"system-root-{suite}",
            TREE_PACKAGES + TREE_EXTRA.get(suite, ""))


def setUpModule():
    """Every release's tree is made at once, the later boxes' while the first box runs its course."""
    if booting_possible()[0]:
        for suite in RELEASES:
            prepare_tree(*tree_of(suite), suite=suite)


if __name__ == "__main__":
    unittest.main()
