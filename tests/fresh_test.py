"""A newcomer's first run on a fresh Debian 12: debootstrap's minbase with nothing added, given only the
publish group of scripts/install-deps, builds the daemon and passes the unit label.

Prints what each group of scripts/install-deps installs there: the publish group as installed, the test
and bench groups as apt would add them on top.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import system_test  # noqa: E402

SOURCE = pathlib.Path(HERE).parent


def copy_source(dest: pathlib.Path) -> None:
    """The source tree without build directories or version control, as a clone would have it."""
    def ignored(folder, names):
        top = pathlib.Path(folder) == SOURCE
        return [n for n in names if n == "__pycache__" or (top and (n.startswith("build") or n == ".git"))]
    shutil.copytree(SOURCE, dest, ignore=ignored, symlinks=True)


class Tree:
    """A copy of the minbase tree, commands run in it by systemd-nspawn on this host's network (apt
    reaches the archive as the host's apt does) with the source in /src."""

    def __init__(self, workdir: pathlib.Path):
        self.root = workdir / "fresh"
        subprocess.run(["cp", "-a", system_test.base_tree("minbase-root", None), self.root], check=True,
                       timeout=300)
        copy_source(self.root / "src")

    def run(self, argv, timeout=900) -> subprocess.CompletedProcess:
        nspawn = ["systemd-nspawn", "--quiet", "--pipe", "--register=no", "--keep-unit", f"--directory={self.root}",
                  "--resolv-conf=copy-host", "--chdir=/src", "--setenv=DEBIAN_FRONTEND=noninteractive"]
        return subprocess.run([*nspawn, *map(str, argv)], capture_output=True, text=True, timeout=timeout)

    def check(self, argv, timeout=900) -> str:
        r = self.run(argv, timeout)
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, argv))} failed in the fresh tree:\n"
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


def fresh_possible() -> tuple[bool, str]:
    if os.geteuid() != 0:
        return False, "must run as root (debootstrap, systemd-nspawn)"
    return harness.have("debootstrap", "systemd-nspawn")


class FreshMachineTest(unittest.TestCase):
    def test_publish_group_alone_builds_and_passes_the_unit_label(self):
        ok, why = fresh_possible()
        harness.require(self, ok, why)
        work = harness.Workdir()
        self.addCleanup(work.close)
        started = time.monotonic()
        tree = Tree(work.path)
        system_test.stamp("fresh tree ready", started)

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


if __name__ == "__main__":
    unittest.main()
