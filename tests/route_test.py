"""The build and install routes that docs/packaging.md gives, each run as the doc writes it: the test reads the
commands from the doc's own code blocks and runs them line by line, so that the doc and what is tested are one.

SourcePackageTest: the block of "As any source package" in a fresh minbase Debian 12 tree, and in a Debian 13 one
(its subclass): the package and its -dbgsym land in `..`, built with the unit label as dh_auto_test.

CrossSourcePackageTest: that section's cross build, for arm64 in a fresh minbase Debian 12 tree: the packages are
arm64's, their Depends found among its libraries.

SbuildTest: the section's sbuild route, in a fresh minbase Debian 13 tree, and Debian 12's in a Debian 12 one (its
subclass): the chroot made by mmdebstrap, the package built there by a user who is not root, dh_auto_test passing.

PlainInstallTest: "By hand, under /usr/local" in a booted Debian 12 box on the sandbox LAN, its tree given the
publish group (made once per build directory): the install, enabled and started, publishes to a peer; the removal
stops the unit, the peer sees the record withdrawn, and no file of the manifest nor link to the unit is left, while
the user stays.
"""
import os
import pathlib
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import cross_test  # noqa: E402
import fresh_test  # noqa: E402
import harness  # noqa: E402
import system_test  # noqa: E402
from sandbox import lan  # noqa: E402

PACKAGING = harness.SOURCE / "docs/packaging.md"


def doc_blocks(heading: str, doc: pathlib.Path = PACKAGING) -> list[list[str]]:
    """The ```sh blocks of the doc's section `heading` (up to the next heading of its level or above), each as its
    command lines: a line ending in a backslash joined to the next, as the shell reads them."""
    text = doc.read_text()
    found = re.search(rf"^(#+) {re.escape(heading)}\n", text, re.M)
    if not found:
        raise AssertionError(f"{doc.name} has no section {heading!r}")
    rest = text[found.end():]
    end = re.search(rf"^#{{1,{len(found[1])}}} ", rest, re.M)
    section = rest[:end.start()] if end else rest
    blocks = [body.replace("\\\n", "") for body in re.findall(r"^```sh\n(.*?)^```$", section, re.M | re.S)]
    return [[line for line in body.splitlines() if line.strip()] for body in blocks]


def fresh_tree(test: unittest.TestCase) -> fresh_test.Tree:
    """A fresh copy of the minbase tree of the test's release (its SUITE), removed with the test."""
    ok, why = fresh_test.fresh_possible()
    harness.require(test, ok, why)
    work = harness.Workdir()
    test.addCleanup(work.close)
    return fresh_test.Tree(work.path, system_test.base_tree(fresh_test.minbase(test.SUITE), None, test.SUITE))


def built_packages(test: unittest.TestCase, where: pathlib.Path, arch: str) -> tuple[pathlib.Path, pathlib.Path]:
    """The .deb and -dbgsym package that dpkg-buildpackage left in `where`, for `arch`, and nothing else of ours."""
    debs = sorted(p.name for p in where.glob("mdnsserver*.deb"))
    version = system_test.changelog_field("Version")
    deb, dbgsym = f"mdnsserver_{version}_{arch}.deb", f"mdnsserver-dbgsym_{version}_{arch}.deb"
    test.assertEqual(debs, sorted([deb, dbgsym]))
    return where / deb, where / dbgsym


class SourcePackageTest(unittest.TestCase):
    """The doc's build as any source package, in a fresh minbase tree of SUITE; the subclasses, the other release
    and the cross build."""

    SUITE = "bookworm"
    BLOCK = 0  # which of the section's blocks
    ARCH = "amd64"

    def run_block(self) -> tuple[fresh_test.Tree, str]:
        """The block run line by line in a fresh copy of the minbase tree; the tree, and the last line's output."""
        tree = fresh_tree(self)
        release = system_test.RELEASES[self.SUITE]
        whole = time.monotonic()
        out = ""
        for line in doc_blocks("As any source package")[self.BLOCK]:
            started = time.monotonic()
            r = tree.run(["sh", "-c", line], timeout=1500)
            system_test.stamp(f"{release}: {line}", started)
            self.assertEqual(r.returncode, 0, f"{line!r} failed in a fresh {release}:\n{r.stdout[-4000:]}"
                                              f"{r.stderr[-4000:]}")
            out = r.stdout + r.stderr
        system_test.stamp(f"{release}: the whole block, from a bare minbase", whole)
        return tree, out

    def test_the_documented_commands_build_the_package(self):
        tree, out = self.run_block()
        deb, _ = built_packages(self, tree.root, self.ARCH)
        # dh_auto_test ran the unit label.
        passed = re.search(r"^100% tests passed, 0 tests failed out of \d+$", out, re.M)
        self.assertTrue(passed, "dh_auto_test passed no tests")
        print(f"  {system_test.RELEASES[self.SUITE]}, dh_auto_test: {passed[0]}", file=sys.stderr)
        self.assertEqual(cross_test.control(deb)["Architecture"], self.ARCH)


class SourcePackageDebian13Test(SourcePackageTest):
    SUITE = "trixie"


class CrossSourcePackageTest(SourcePackageTest):
    BLOCK = 1
    ARCH = "arm64"

    def test_the_documented_commands_build_the_package(self):
        tree, _ = self.run_block()
        deb, _ = built_packages(self, tree.root, self.ARCH)
        cross_test.check_target_package(self, deb, self.ARCH, ("ELF64", "AArch64"))


BUILDER = "builder"
# mmdebstrap's and sbuild's user namespaces and mounts, below a writable /proc/sys.
SBUILD_OPTIONS = ["--capability=all"]


class SbuildTest(unittest.TestCase):
    """The doc's sbuild route on Debian 13 (BLOCK 0 of the builds), in a fresh minbase tree of that release: its tools
    installed as root, then the chroot made and the package built there by a user who is not root, in a clone of
    their own. The subclass, Debian 12's."""

    SUITE = "trixie"
    BLOCK = 0

    def test_the_documented_commands_build_the_package_in_a_clean_chroot(self):
        tree = fresh_tree(self)
        release = system_test.RELEASES[self.SUITE]
        setup, *builds = doc_blocks("In a clean chroot, with sbuild")
        whole = time.monotonic()
        for line in setup:
            started = time.monotonic()
            tree.check(["sh", "-c", line], timeout=900)
            system_test.stamp(f"{release}: {line}", started)
        home = pathlib.Path("/home") / BUILDER
        tree.check(["useradd", "--create-home", BUILDER])
        tree.check(["sh", "-c", f"cp -a /src {home}/mdnsserver && chown -R {BUILDER}: {home}/mdnsserver"])
        for line in builds[self.BLOCK]:
            started = time.monotonic()
            command = line.replace("MIRROR", system_test.debian_mirror())
            r = tree.run(["runuser", "-u", BUILDER, "--", "sh", "-c", f"cd ~/mdnsserver && {command}"], timeout=1500,
                         options=SBUILD_OPTIONS, env=fresh_test.SUITES_ENV)
            system_test.stamp(f"{release}, as {BUILDER}: {line}", started)
            if r.returncode != 0:
                logs = sorted((tree.root / home.relative_to("/")).glob("*.build"))
                self.fail(f"{line!r} failed in a fresh {release}:\n{r.stdout[-4000:]}{r.stderr[-4000:]}"
                          + (f"\nsbuild's log:\n{logs[-1].read_text()[-6000:]}" if logs else ""))
        system_test.stamp(f"{release}: the whole sbuild route, from a bare minbase", whole)
        deb, _ = built_packages(self, tree.root / home.relative_to("/"), "amd64")
        log = deb.with_suffix(".build").read_text()  # sbuild's log of the build, beside the packages
        self.assertIn("\nStatus: successful\n", log)
        passed = re.search(r"^100% tests passed, 0 tests failed out of \d+$", log, re.M)
        self.assertTrue(passed, "dh_auto_test passed no tests in the chroot")
        print(f"  {release}, dh_auto_test in the chroot: {passed[0]}", file=sys.stderr)


class SbuildDebian12Test(SbuildTest):
    SUITE = "bookworm"
    BLOCK = 1


class PlainInstallTest(unittest.TestCase):
    """The doc's install by hand under /usr/local, and its removal, in a booted Debian 12 box."""

    SUITE = "bookworm"
    net = box = None

    @classmethod
    def setUpClass(cls):
        ok, cls.reason = system_test.booting_possible()
        if not ok:
            return
        cls.work = harness.Workdir()
        try:
            started = time.monotonic()
            tree = fresh_test.group_tree(f"install-root-{cls.SUITE}", cls.SUITE, ["scripts/install-deps", "publish"],
                                         base=system_test.base_tree(*system_test.tree_of(cls.SUITE), suite=cls.SUITE))
            system_test.stamp(f"{system_test.RELEASES[cls.SUITE]} box tree with the publish group", started)
            cls.net = lan.Lan([system_test.PEER], cls.work.path / "lan").__enter__()
            cls.box = system_test.Box(cls.net, tree.root, cls.work.path, "dbus-daemon", f"{cls.SUITE}-install")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        system_test.close_box(cls)

    def setUp(self):
        harness.require(self, self.box is not None, getattr(self, "reason", ""))
        self.peer = self.net.hosts[system_test.PEER]

    check_published = system_test.BootedServiceTest.check_published

    def run_block(self, block: list[str]) -> None:
        for line in block:
            started = time.monotonic()
            r = self.box.run(["sh", "-c", f"cd /src && {line}"], timeout=900)
            system_test.stamp(f"in the box: {line}", started)
            self.assertEqual(r.returncode, 0, f"{line!r} failed in the box:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")

    def wants_links(self) -> list[str]:
        """Every link below /etc/systemd that names our unit, dangling or not."""
        r = self.box.run(["find", "/etc/systemd", "-name", system_test.UNIT], check=True)
        return r.stdout.split()

    def test_install_publishes_and_its_removal_leaves_only_the_user(self):
        install, removal = doc_blocks("By hand, under /usr/local")
        self.run_block(install)
        shown = self.box.run(["systemctl", "show", "--property=FragmentPath,ExecStart,User", system_test.UNIT],
                             check=True).stdout
        self.assertIn("FragmentPath=/usr/local/lib/systemd/system/mdnsserver.service\n", shown)
        self.assertIn("path=/usr/local/bin/mdnsserver ;", shown)
        self.box.wait_unit(system_test.UNIT, lambda s: s["ActiveState"] == "active", "became active")
        self.check_published("installed under /usr/local")
        manifest = (self.box.root / "src/build/install_manifest.txt").read_text().split("\n")
        files = [path for path in manifest if path]
        print("  the manifest:", *files, sep="\n    ", file=sys.stderr)
        self.assertTrue(files and all(path.startswith("/usr/local/") for path in files), files)
        self.assertEqual(self.wants_links(), [f"/etc/systemd/system/avahi-daemon.service.wants/{system_test.UNIT}"])

        started = time.monotonic()
        self.run_block(removal)
        state = self.box.run(["systemctl", "show", "--property=LoadState,ActiveState", system_test.UNIT],
                             check=True).stdout
        self.assertEqual(system_test.unit_state(state), {"LoadState": "not-found", "ActiveState": "inactive"})
        self.assertEqual(self.box.show("avahi-daemon.service")["ActiveState"], "active")
        uid, _ = system_test.BootedServiceTest.service_user(self)
        self.assertEqual([pid for pid, u in self.box.uids() if u == uid], [])
        self.peer.wait_gone(harness.SERVICE_TYPE, lambda rec: rec.name == system_test.BOX,
                            timeout=harness.scaled(system_test.WAIT))
        system_test.stamp("removed: the peer saw the record withdrawn", started)
        self.assertEqual([path for path in files if os.path.lexists(self.box.root / path.lstrip("/"))], [])
        self.assertEqual(self.wants_links(), [])
        # The user stays, as the package leaves it: files it owned keep their owner.
        self.assertEqual(self.box.run(["getent", "passwd", "mdnsserver"]).returncode, 0, "the user went too")


def setUpModule():
    """The trees are made at once: debootstrap waits mostly on the archive."""
    if fresh_test.fresh_possible()[0]:
        for suite in system_test.RELEASES:
            system_test.prepare_tree(fresh_test.minbase(suite), None, suite)


if __name__ == "__main__":
    unittest.main()
