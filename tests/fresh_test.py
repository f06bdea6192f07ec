"""A newcomer's first run on a fresh Debian 12 and a fresh Debian 13: debootstrap's minbase with nothing added,
given only the publish group of scripts/install-deps, builds the daemon and passes the unit label; the test and
bench groups resolve there.

Prints what each group of scripts/install-deps installs there: the publish group as installed, the test
and bench groups as apt would add them on top.

A contributor who wants one label on a bare Debian 12: what scripts/test installs for it alone is enough, leaves
the other labels' tools and foreign architectures out, and needs no root to run.

Then a contributor's run on Debian 13: a minbase tree given the publish and test groups builds with no warning,
passes the unit, bus and lan labels and lints clean, and its lintian accepts the .deb built here.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import resources  # noqa: E402
import system_test  # noqa: E402

SOURCE = pathlib.Path(HERE).parent


def copy_source(dest: pathlib.Path) -> None:
    """The source tree without build directories or version control, as a clone would have it."""
    def ignored(folder, names):
        top = pathlib.Path(folder) == SOURCE
        return [n for n in names if n == "__pycache__" or (top and (n.startswith("build") or n == ".git"))]
    shutil.copytree(SOURCE, dest, ignore=ignored, symlinks=True)


def minbase(suite: str) -> str:
    """The base_tree name of a release's bare minbase."""
    return "minbase-root" if suite == "bookworm" else f"minbase-root-{suite}"


def setUpModule():
    """Both releases' minbase trees are made at once: debootstrap waits mostly on the archive."""
    if fresh_possible()[0]:
        for suite in system_test.RELEASES:
            system_test.prepare_tree(minbase(suite), None, suite)


class Tree:
    """A Debian tree, commands run in it by systemd-nspawn, each in a cgroup of its own, on this host's network
    (apt reaches the archive as the host's apt does) with the source in /src: a copy of `base` unless told
    to use `root` itself."""

    def __init__(self, workdir: pathlib.Path | None, base: pathlib.Path | None = None, root=None):
        self.root = root or workdir / "fresh"
        if base is not None:
            subprocess.run(["cp", "-a", base, self.root], check=True, timeout=300)
        shutil.rmtree(self.root / "src", ignore_errors=True)
        copy_source(self.root / "src")
        system_test.apt_settings(self.root)

    def run(self, argv, timeout=900, options=(), env=None) -> subprocess.CompletedProcess:
        name = system_test.instance_name(self.root.name)
        cgroup = system_test.Cgroup(name)
        try:
            nspawn = ["systemd-nspawn", "--quiet", "--pipe", "--register=no", "--keep-unit", f"--directory={self.root}",
                      f"--machine={name}", "--resolv-conf=copy-host", "--chdir=/src",
                      "--setenv=DEBIAN_FRONTEND=noninteractive", *options]
            return subprocess.run(cgroup.wrap([*nspawn, *argv]), capture_output=True, text=True, timeout=timeout,
                                  env=env)
        finally:
            cgroup.close()

    def check(self, argv, timeout=900, **kw) -> str:
        r = self.run(argv, timeout, **kw)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, argv))} failed in {self.root.name}:\n"
                                 f"{r.stdout[-4000:]}{r.stderr[-4000:]}")
        return r.stdout

    def installed(self) -> tuple[int, int]:
        """Packages installed, and their installed size in KiB."""
        sizes = self.check(["dpkg-query", "-W", "-f", "${Installed-Size}\\n"]).split()
        return len(sizes), sum(int(s) for s in sizes if s.isdigit())

    def would_add(self, *groups) -> tuple[int, int]:
        """What installing the groups would add: packages, and their installed size in KiB."""
        wanted = self.check(["scripts/install-deps", "--list", *groups]).split()
        plan = self.check(["apt-get", "install", "--simulate", "--no-install-recommends", *wanted])
        names = [line.split()[1] for line in plan.splitlines() if line.startswith("Inst ")]
        if not names:
            return 0, 0
        shown = self.check(["apt-cache", "show", "--no-all-versions", *names])
        return len(names), sum(int(line.split()[1]) for line in shown.splitlines()
                               if line.startswith("Installed-Size:"))


def mb(kib: int) -> str:
    return f"{kib / 1024:.0f} MB"


def group_tree(name: str, suite: str, *installs: list[str], base: pathlib.Path | None = None) -> Tree:
    """The minbase tree of `suite` (or a copy of the tree at `base`) kept in the build directory as `name`, made once
    per build directory, the source copied in afresh, and each of `installs` (a command line of scripts/install-deps)
    run there in turn. Each run installs what the groups list now; a tree made by an earlier run already has the
    most, and what one adds is printed. Once the module's tests are done, with what they built in the tree, the tree
    must fit what its entry sets aside for it (check_kept)."""
    root = harness.BUILD / name
    done = root / ".mdnsserver-tree-complete"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        subprocess.run(["cp", "-a", base or system_test.base_tree(minbase(suite), None, suite), root], check=True,
                       timeout=300)
        done.unlink(missing_ok=True)  # the base's mark: this tree is complete once its own installs are done
    tree = Tree(None, root=root)
    before = tree.installed()
    for argv in installs:
        tree.check(argv, timeout=1500)
        after = tree.installed()
        if after != before:
            print(f"  {' '.join(argv)}: {after[0] - before[0]} packages, {mb(after[1] - before[1])}", file=sys.stderr)
        before = after
    # What apt downloaded is of no further use; a tree made before apt was told to keep nothing still has it.
    tree.check(["apt-get", "clean"])
    done.touch()
    unittest.addModuleCleanup(check_kept, root)
    return tree


def check_kept(tree: pathlib.Path) -> None:
    """Under ctest, a tree kept in the build directory takes no more than its entry declares it keeps, which is what
    scripts/test sets aside on the disk: keeps:TREE:GIB in tests/CMakeLists.txt."""
    if "MDNSSERVER_LABEL" not in os.environ:
        return  # run by hand, not as an entry: there is no declaration to hold it to
    gib = resources.parse_keeps(os.environ.get("MDNSSERVER_KEEPS", "")).get(tree.name)
    if gib is None:
        raise AssertionError(f"{tree.name} is kept in the build directory, but its entry sets nothing aside for it: "
                             f"keeps:{tree.name}:GIB in tests/CMakeLists.txt")
    used = int(subprocess.run(["du", "-sxB1", tree], capture_output=True, text=True, check=True).stdout.split()[0])
    if used > gib * resources.GIB:
        raise AssertionError(f"{tree.name} takes {used / resources.GIB:.2f} GiB, more than the {gib} GiB its entry "
                             f"sets aside in tests/CMakeLists.txt")


def fresh_possible() -> tuple[bool, str]:
    if os.geteuid() != 0:
        return False, "must run as root (debootstrap, systemd-nspawn)"
    return harness.have("debootstrap", "systemd-nspawn")


class FreshMachineTest(unittest.TestCase):
    """A fresh Debian 12; the subclass, a fresh Debian 13."""

    SUITE = "bookworm"

    def test_publish_group_alone_builds_and_passes_the_unit_label(self):
        ok, why = fresh_possible()
        harness.require(self, ok, why)
        work = harness.Workdir()
        self.addCleanup(work.close)
        base = system_test.base_tree(minbase(self.SUITE), None, self.SUITE)
        started = time.monotonic()
        tree = Tree(work.path, base)
        system_test.stamp(f"fresh {system_test.RELEASES[self.SUITE]} tree ready", started)

        before = tree.installed()
        started = time.monotonic()
        tree.check(["scripts/install-deps", "publish"])
        after = tree.installed()
        system_test.stamp(f"publish group: {after[0] - before[0]} packages, {mb(after[1] - before[1])} "
                          f"on minbase's {before[0]}, installed", started)
        for groups in (["test"], ["bench"], ["test", "bench"]):
            count, kib = tree.would_add(*groups)
            print(f"  {' and '.join(groups)} on top: {count} packages, {mb(kib)}", file=sys.stderr)

        started = time.monotonic()
        tree.check(["scripts/build"])
        # Without GoogleTest the unit tests are left out, and nothing else in the build asks for it.
        self.assertFalse((tree.root / "src/build/unit_tests").exists())
        out = tree.check(["ctest", "--test-dir", "build", "-L", "unit", "--output-on-failure"])
        system_test.stamp("built, unit label passed", started)
        self.assertIn("tests passed", out)
        self.assertRegex(out, r"runtime \.+\s+Passed")


class FreshDebian13Test(FreshMachineTest):
    SUITE = "trixie"


# What scripts/test installs for one label on a bare Debian 12, and what it must leave out: the tools of the other
# labels, which are most of the weight, and any foreign architecture.
LABEL_RUNS = [
    # (label, entries that must pass, packages it must not install)
    ("unit", ["Cancel.FreshSourceIsNotCancelled", "runtime", "hardening"],
     ["avahi-daemon", "dbus-daemon", "systemd", "valgrind", "lintian", "debootstrap", "gdb", "qemu-user", "cppcheck",
      "libbenchmark-dev"]),
    ("bus", ["bus"],
     ["avahi-daemon", "libgtest-dev", "devscripts", "valgrind", "lintian", "debootstrap", "gdb", "qemu-user",
      "cppcheck", "libbenchmark-dev"]),
]
CONTRIBUTOR = "contributor"


class LabelInstallTest(unittest.TestCase):
    """A contributor who wants one label: in a bare Debian 12, scripts/install-deps --labels LABEL installs only
    what that label's entries need, and then scripts/test -L LABEL, run by a user who is not root (and with no
    sudo in the tree), finds nothing missing and passes under CI=true: the label's packages are enough, and
    neither the install nor ctest asked for root."""

    SUITE = "bookworm"

    def test_each_label_installs_only_what_its_entries_need(self):
        ok, why = fresh_possible()
        harness.require(self, ok, why)
        base = system_test.base_tree(minbase(self.SUITE), None, self.SUITE)
        for label, entries, left_out in LABEL_RUNS:
            with self.subTest(label=label):
                work = harness.Workdir()
                self.addCleanup(work.close)
                tree = Tree(work.path, base)
                before = tree.installed()
                started = time.monotonic()
                tree.check(["scripts/install-deps", "--labels", label])
                after = tree.installed()
                system_test.stamp(f"{system_test.RELEASES[self.SUITE]}, scripts/test -L {label} installs "
                                  f"{after[0] - before[0]} packages, {mb(after[1] - before[1])}", started)
                self.assertEqual(tree.check(["dpkg", "--print-foreign-architectures"]).split(), [])
                status = tree.check(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\\n"]).splitlines()
                installed = {line.split()[1] for line in status if line.startswith("ii ")}
                self.assertEqual(installed & set(left_out), set())

                started = time.monotonic()
                tree.check(["useradd", "--create-home", CONTRIBUTOR])
                tree.check(["chown", "-R", CONTRIBUTOR, "/src"])
                out = tree.check(["runuser", "-u", CONTRIBUTOR, "--", "env", f"HOME=/home/{CONTRIBUTOR}", "CI=true",
                                  "scripts/test", "-L", label], timeout=1200)
                system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: scripts/test -L {label} passed, not as root",
                                  started)
                self.assertIn("100% tests passed", out)
                for entry in entries:
                    self.assertRegex(out, rf"{re.escape(entry)} \.+\s+Passed")


# What the sandbox LAN and the bus suite need of a tree's container: every capability (namespaces, bridges,
# mounts), a writable /proc/sys (the hosts turn IPv6 off in their namespaces) and a network of its own, so
# that nothing they start reaches this machine's links.
SUITES_OPTIONS = ["--capability=all", "--private-network", "--setenv=CI=true"]
SUITES_ENV = {**os.environ, "SYSTEMD_NSPAWN_API_VFS_WRITABLE": "yes"}


class Debian13SuitesTest(unittest.TestCase):
    """A contributor on Debian 13: a minbase tree given the publish and test groups (made once per build
    directory), where the daemon builds with no warning and the unit, bus and lan labels pass under CI=true, as
    here; lint is clean with the release's clang-tidy and cppcheck; and its lintian accepts the .deb built on this
    machine."""

    SUITE = "trixie"
    tree = None

    @classmethod
    def setUpClass(cls):
        cls.ok, cls.reason = fresh_possible()
        if not cls.ok:
            return
        started = time.monotonic()
        cls.tree = group_tree(f"dev-root-{cls.SUITE}", cls.SUITE, ["scripts/install-deps", "publish", "test"])
        system_test.stamp(f"{system_test.RELEASES[cls.SUITE]} tree with the publish and test groups", started)

    def setUp(self):
        harness.require(self, self.ok, self.reason)

    def test_unit_bus_and_lan_labels_pass(self):
        started = time.monotonic()
        self.tree.check(["env", "WERROR=ON", "scripts/build", "-DMDNSSERVER_REQUIRE_GTEST=ON",
                         "-DMDNSSERVER_MACHINE_TESTS=ON"])
        # Side by side, as here: the suites share nothing.
        out = self.tree.check(["ctest", "--test-dir", "build", "-L", "^(unit|bus|lan)$", "--output-on-failure",
                               "--parallel", "4"],
                              timeout=1500, options=SUITES_OPTIONS, env=SUITES_ENV)
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: built, unit, bus and lan labels passed", started)
        print(out[out.find("Label Time Summary"):], file=sys.stderr)
        self.assertIn("100% tests passed", out)
        for suite in ("bus", "lan", "follow", "runtime", "hardening"):
            self.assertRegex(out, rf"{suite} \.+\s+Passed")

    def test_lint_is_clean_with_the_release_clang(self):
        started = time.monotonic()
        self.tree.check(["scripts/lint"], timeout=900)
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: lint clean", started)

    def test_lintian_accepts_the_package(self):
        deb = system_test.build_deb()
        for package in (deb, system_test.dbgsym_of(deb)):
            shutil.copy(package, self.tree.root / "root" / package.name)
            self.addCleanup((self.tree.root / "root" / package.name).unlink)
        system_test.check_lintian(self, [f"/root/{deb.name}", f"/root/{system_test.dbgsym_of(deb).name}"],
                                  lambda argv: self.tree.run(argv, 300), f" in {self.tree.root.name}")


if __name__ == "__main__":
    unittest.main()
