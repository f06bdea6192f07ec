"""The daemon for ARM boards, built on this machine with Debian's cross toolchains and checked under qemu-user.

For arm64 and armhf each: scripts/package cross-builds it with warnings as errors into build-ARCH/ and makes the
.deb, whose Architecture is the target's and whose Depends dpkg-shlibdeps found among the target's libraries,
and beside it the -dbgsym package with the daemon's debug info under its build ID; lintian accepts both; and in
build-ARCH/ the unit label (the unit tests, the run-time libraries as the target's loader maps them, hardening)
and the bus and lan labels (follow included) pass with each of our programs run by the emulator.

Then armhf on Debian 13, where time_t is 64-bit on 32-bit ARM (the t64 transition): a minbase tree given the
publish and cross groups (for armhf alone) cross-builds the package there and passes the unit tests and the
run-time check under its qemu-user.

And riscv64, which Debian has from Debian 13 on, in a Debian 13 tree of its own: the package checked as the ARM
ones are, by that release's lintian and hardening-check, its unit, bus and lan labels under qemu-riscv64, the
packaged daemon resolved by a peer on the sandbox LAN, and two more builds to the same bytes, and two with a
changelog dated ahead of the clock; a Debian 12 machine refuses it at once with a line.
"""
import datetime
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
import fresh_test  # noqa: E402
import hardening_test  # noqa: E402
import harness  # noqa: E402
import package_test  # noqa: E402
import system_test  # noqa: E402

SOURCE = pathlib.Path(HERE).parent


def elf_machine(binary) -> tuple[str, str]:
    """The ELF class and machine of `binary`, as readelf names them."""
    out = subprocess.run(["readelf", "-h", str(binary)], check=True, capture_output=True, text=True, timeout=60).stdout
    fields = dict(re.findall(r"^\s*(Class|Machine):\s+(.*?)\s*$", out, re.M))
    return fields["Class"], fields["Machine"]


def control(deb) -> dict[str, str]:
    """The .deb's control fields."""
    out = subprocess.run(["dpkg-deb", "--field", str(deb)], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    return dict(re.findall(r"^([\w-]+): (.*)$", out, re.M))


# libc's entry points for 64-bit time on a 32-bit target (__time64, __localtime64_r, __clock_gettime64): what
# a daemon built with 64-bit time_t calls there. A 64-bit target's time_t always was, under the plain names.
TIME64 = re.compile(r"^__\w*time64(_r)?$")


def time64_entry_points(binary) -> list[str]:
    """The 64-bit time entry points of libc that `binary` calls."""
    out = subprocess.run(["nm", "-D", "--undefined-only", str(binary)], check=True, capture_output=True, text=True,
                         timeout=60).stdout
    names = [line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()]
    return [name for name in names if TIME64.match(name)]


def depends_on(fields: dict[str, str]) -> set[str]:
    """The names of the packages that Depends lists with a version: those that dpkg-shlibdeps found."""
    return {m[1] for m in re.finditer(r"([\w.+-]+) \(>= [^)]+\)", fields.get("Depends", ""))}


def check_target_package(test: unittest.TestCase, deb: pathlib.Path, arch: str, elf: tuple[str, str]) -> pathlib.Path:
    """Checks that `deb` is for `arch`, that its Depends is what dpkg-shlibdeps found among the target's libraries,
    and that its daemon is of ELF class and machine `elf`; the folder it is extracted into, for the test's life."""
    fields = control(deb)
    print(f"  {deb.name}: {deb.stat().st_size} bytes, Installed-Size {fields['Installed-Size']} KiB, "
          f"Depends: {fields['Depends']}", file=sys.stderr)
    test.assertEqual(fields["Architecture"], arch)
    test.assertEqual(depends_on(fields), {"libc6", "libdbus-1-3"}, fields["Depends"])
    work = harness.Workdir()
    test.addCleanup(work.close)
    subprocess.run(["dpkg-deb", "--extract", deb, work.path], check=True, timeout=60)
    test.assertEqual(elf_machine(work.path / "usr/bin/mdnsserver"), elf)
    return work.path


class CrossChecks:
    """The checks of one architecture (ARCH, with its ELF class and machine), built once for the class; each
    subclass is a test case."""

    ARCH = ""
    ELF = ("", "")
    # Whether the daemon is built for 32-bit ARMv7 or later, and so refuses an ARMv6 CPU (debian/preinst-armv7).
    ARMV7 = False
    # What the unit, bus and lan labels take under the emulator, side by side.
    JOBS = 4

    @classmethod
    def setUpClass(cls):
        cls.ok, cls.reason = harness.have("cmake", "dpkg-buildpackage", "dpkg-deb", "readelf",
                                          f"{TRIPLETS[cls.ARCH]}-g++", QEMU[cls.ARCH])
        if not cls.ok:
            return
        cls.build = SOURCE / build_tree(cls.ARCH)
        if os.environ.get("MDNSSERVER_CROSS_BUILT") == "1":
            # ctest's cross_ARCH_build, this entry's fixture, has just run the same command: its packages are read.
            cls.dbgsym, cls.deb = made_packages(cls.ARCH)
            return
        started = time.monotonic()
        run = subprocess.run(["scripts/package", cls.ARCH, *WITH_TESTS], cwd=SOURCE,
                             capture_output=True, text=True, timeout=600, env={**os.environ, "WERROR": "ON"})
        if run.returncode != 0:
            raise AssertionError(f"scripts/package {cls.ARCH} failed:\n{run.stdout[-4000:]}{run.stderr[-4000:]}")
        cls.dbgsym, cls.deb = map(pathlib.Path, run.stdout.splitlines()[-2:])
        system_test.stamp(f"{cls.ARCH}: cross-built with warnings as errors, packaged", started)

    def setUp(self):
        harness.require(self, self.ok, self.reason)

    def test_package_is_for_the_target_and_depends_on_its_libraries(self):
        daemon = check_target_package(self, self.deb, self.ARCH, self.ELF) / "usr/bin/mdnsserver"
        # Debian 12's armhf keeps a 32-bit time_t (Debian 13's does not: Debian13ArmhfTest), and arm64's
        # time_t is 64-bit under the plain names: neither calls the 64-bit time entry points.
        if system_test.host_suite() == "bookworm":
            self.assertEqual(time64_entry_points(daemon), [])

    def test_dbgsym_package_holds_the_daemons_debug_info_by_its_build_id(self):
        package_test.check_dbgsym(self, self.deb, self.dbgsym)

    def test_package_refuses_an_armv6_cpu_at_install_if_built_for_armv7(self):
        work = harness.Workdir()
        self.addCleanup(work.close)
        subprocess.run(["dpkg-deb", "--control", self.deb, work.path / "control"], check=True, timeout=60)
        preinst = work.path / "control/preinst"
        self.assertEqual(preinst.exists(), self.ARMV7)
        if self.ARMV7:
            self.assertEqual(preinst.read_bytes(), (SOURCE / "debian/preinst-armv7").read_bytes())
            system_test.check_preinst(self, preinst, work.path)

    def test_lintian_accepts_the_package(self):
        ok, why = harness.have("lintian")
        harness.require(self, ok, why)
        system_test.check_lintian(self, [self.deb, self.dbgsym],
                                  lambda argv: subprocess.run(argv, capture_output=True, text=True, timeout=300),
                                  f" on the {self.ARCH} package")

    def test_unit_bus_and_lan_labels_pass_under_the_emulator(self):
        started = time.monotonic()
        run = subprocess.run(["ctest", "--test-dir", self.build, "-L", "^(unit|bus|lan)$", "--output-on-failure",
                              "--parallel", str(self.JOBS)],
                             capture_output=True, text=True, timeout=800)
        system_test.stamp(f"{self.ARCH}: unit, bus and lan labels under {QEMU[self.ARCH]}", started)
        print(run.stdout[run.stdout.find("Label Time Summary"):], file=sys.stderr)
        self.assertEqual(run.returncode, 0, run.stdout[-8000:] + run.stderr[-2000:])
        for suite in ("bus", "lan", "follow", "runtime", "hardening"):
            self.assertRegex(run.stdout, rf"{suite} \.+\s+Passed")


TRIPLETS = {"arm64": "aarch64-linux-gnu", "armhf": "arm-linux-gnueabihf", "riscv64": "riscv64-linux-gnu"}
# A cross build leaves its tests out (the nocheck profile): these build them, each run under the emulator.
WITH_TESTS = ["-DBUILD_TESTING=ON", "-DMDNSSERVER_REQUIRE_GTEST=ON", "-DMDNSSERVER_MACHINE_TESTS=ON"]


def build_tree(arch: str) -> str:
    """Where scripts/package ARCH leaves the CMake build, relative to the tree: dpkg-buildpackage's in the copy of
    the tree that it builds."""
    return f"build-{arch}/source/obj-{TRIPLETS[arch]}"
QEMU = {"arm64": "qemu-aarch64", "armhf": "qemu-arm"}


def made_packages(arch: str) -> tuple[pathlib.Path, pathlib.Path]:
    """The -dbgsym package and the .deb that scripts/package ARCH left in build-ARCH/, named by the version of the
    copy of the tree it built; both must be there."""
    build = SOURCE / f"build-{arch}"
    version = system_test.changelog_field("Version", changelog=build / "source/debian/changelog")
    made = (build / f"mdnsserver-dbgsym_{version}_{arch}.deb", build / f"mdnsserver_{version}_{arch}.deb")
    for package in made:
        if not package.exists():
            raise AssertionError(f"cross_{arch}_build made no {package}")
    return made


class Arm64Test(CrossChecks, unittest.TestCase):
    ARCH = "arm64"
    ELF = ("ELF64", "AArch64")


class ArmhfTest(CrossChecks, unittest.TestCase):
    ARCH = "armhf"
    ELF = ("ELF32", "ARM")
    ARMV7 = True




class Debian13ArmhfTest(unittest.TestCase):
    """armhf cross-built on Debian 13, in a minbase tree given the publish and cross groups (made once per build
    directory): its g++ builds with 64-bit time_t, the package says armhf, and the unit tests and the run-time
    check pass under the tree's qemu-user. hardening-check and lintian are the test group's, which this tree is
    not given: the Debian 12 entries run them on the armhf package."""

    SUITE = "trixie"

    @classmethod
    def setUpClass(cls):
        cls.ok, cls.reason = fresh_test.fresh_possible()
        if not cls.ok:
            return
        started = time.monotonic()
        cls.tree = fresh_test.group_tree(f"cross-root-{cls.SUITE}", cls.SUITE, ["scripts/install-deps", "publish"],
                                         ["env", "CROSS_ARCHES=armhf", "scripts/install-deps", "cross"])
        system_test.stamp(f"{system_test.RELEASES[cls.SUITE]} tree with the publish and cross groups", started)

    def setUp(self):
        harness.require(self, self.ok, self.reason)

    def test_armhf_builds_with_64_bit_time_and_passes_the_unit_tests_under_the_emulator(self):
        started = time.monotonic()
        out = self.tree.check(["env", "WERROR=ON", "scripts/package", "armhf", *WITH_TESTS])
        deb = self.tree.root / out.splitlines()[-1].lstrip("/")
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: armhf cross-built with warnings as errors, packaged",
                          started)
        fields = control(deb)
        print(f"  {deb.name} on {system_test.RELEASES[self.SUITE]}: {deb.stat().st_size} bytes, Installed-Size "
              f"{fields['Installed-Size']} KiB, Depends: {fields['Depends']}", file=sys.stderr)
        self.assertEqual(fields["Architecture"], "armhf")
        self.assertEqual(depends_on(fields), {"libc6", "libdbus-1-3"}, fields["Depends"])
        daemon = self.tree.root / "src" / build_tree("armhf") / "mdnsserver"
        self.assertEqual(elf_machine(daemon), ("ELF32", "ARM"))
        # The fatal line's clock and local time go through libc's 64-bit time entry points.
        time64 = time64_entry_points(daemon)
        print(f"  64-bit time entry points the daemon calls: {' '.join(time64)}", file=sys.stderr)
        self.assertTrue(time64)

        started = time.monotonic()
        # hardening-check is in the test group, which this tree is not given; the Debian 12 entries check it.
        run = self.tree.run(["ctest", "--test-dir", build_tree("armhf"), "-L", "^unit$", "-E", "^hardening$",
                             "--output-on-failure"], timeout=600, options=["--setenv=CI=true"])
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: armhf unit label under qemu-arm", started)
        self.assertEqual(run.returncode, 0, run.stdout[-8000:] + run.stderr[-2000:])
        self.assertIn("100% tests passed", run.stdout)
        self.assertRegex(run.stdout, r"runtime \.+\s+Passed")


class Debian13Riscv64Test(unittest.TestCase):
    """riscv64, which Debian has from Debian 13 on, cross-built in a Debian 13 minbase tree given what the cross
    label needs (its cross lines for riscv64 alone): the build, the bus and the LAN, busctl, lintian,
    hardening-check, faketime and git, but not the checks' clang and valgrind. Its package and -dbgsym are checked
    as the ARM ones are, and lintian and hardening-check of Debian 13 accept them; the unit, bus and lan labels pass
    under qemu-riscv64, and the daemon the package ships (stripped) publishes to a peer on the sandbox LAN there
    too; two more builds, varied as package_test.BUILDS vary them, make the same bytes, and so do two from a
    changelog dated ahead of the clock. On a Debian 12 tree, scripts/package riscv64 ends at once with the line that
    says it needs Debian 13."""

    SUITE = "trixie"
    ARCH = "riscv64"

    @classmethod
    def setUpClass(cls):
        cls.ok, cls.reason = fresh_test.fresh_possible()
        if not cls.ok:
            return
        # Debian 12's bare tree, for the refusal, is made meanwhile.
        system_test.prepare_tree(fresh_test.minbase("bookworm"), None, "bookworm")
        started = time.monotonic()
        cls.tree = fresh_test.group_tree(f"cross-root-{cls.SUITE}-{cls.ARCH}", cls.SUITE,
                                         ["env", f"CROSS_ARCHES={cls.ARCH}", "scripts/install-deps", "--labels",
                                          "cross"])
        system_test.stamp(f"{system_test.RELEASES[cls.SUITE]} tree with the cross label's packages for {cls.ARCH}",
                          started)
        started = time.monotonic()
        out = cls.tree.check(["env", "WERROR=ON", "scripts/package", cls.ARCH, *WITH_TESTS])
        cls.dbgsym, cls.deb = (cls.tree.root / line.lstrip("/") for line in out.splitlines()[-2:])
        system_test.stamp(f"{system_test.RELEASES[cls.SUITE]}: {cls.ARCH} cross-built with warnings as errors, "
                          f"packaged", started)
        # What the package installs, unpacked in the tree.
        cls.unpacked = cls.tree.root / "packaged"
        shutil.rmtree(cls.unpacked, ignore_errors=True)
        cls.addClassCleanup(shutil.rmtree, cls.unpacked, ignore_errors=True)
        subprocess.run(["dpkg-deb", "--extract", cls.deb, cls.unpacked], check=True, timeout=60)

    def setUp(self):
        harness.require(self, self.ok, self.reason)

    def inside(self, path: pathlib.Path) -> str:
        """A path under the tree as its commands see it."""
        return "/" + str(path.relative_to(self.tree.root))

    def test_package_is_for_riscv64_and_depends_on_its_libraries(self):
        extracted = check_target_package(self, self.deb, self.ARCH, ("ELF64", "RISC-V"))
        # The ARMv6 refusal is armhf's alone.
        subprocess.run(["dpkg-deb", "--control", self.deb, extracted / "control"], check=True, timeout=60)
        self.assertFalse((extracted / "control/preinst").exists())

    def test_dbgsym_package_holds_the_daemons_debug_info_by_its_build_id(self):
        package_test.check_dbgsym(self, self.deb, self.dbgsym)

    def test_lintian_accepts_the_package(self):
        system_test.check_lintian(self, [self.inside(self.deb), self.inside(self.dbgsym)],
                                  lambda argv: self.tree.run(argv, 300), f" in {self.tree.root.name}")

    def test_packaged_daemon_is_hardened(self):
        # The build's daemon is checked by the unit label's hardening entry; this is the one the package ships.
        lines = hardening_test.report(self.inside(self.unpacked / "usr/bin/mdnsserver"),
                                      lambda argv: self.tree.run(argv, 60))
        self.assertEqual({name: lines.get(name) for name in hardening_test.REQUIRED},
                         {name: "yes" for name in hardening_test.REQUIRED}, lines)

    def test_unit_bus_and_lan_labels_pass_under_the_emulator(self):
        started = time.monotonic()
        out = self.tree.check(["ctest", "--test-dir", build_tree(self.ARCH), "-L", "^(unit|bus|lan)$",
                               "--output-on-failure", "--parallel", str(CrossChecks.JOBS)],
                              timeout=1200, options=fresh_test.SUITES_OPTIONS, env=fresh_test.SUITES_ENV)
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: {self.ARCH} unit, bus and lan labels under "
                          f"qemu-{self.ARCH}", started)
        print(out[out.find("Label Time Summary"):], file=sys.stderr)
        self.assertIn("100% tests passed", out)
        for suite in ("bus", "lan", "follow", "runtime", "hardening"):
            self.assertRegex(out, rf"{suite} \.+\s+Passed")

    def test_packaged_daemon_publishes_to_a_peer_on_the_sandbox_lan(self):
        # The lan label runs the build's daemon; this is the stripped one the package ships, beside the build's
        # tools, under the emulator as ctest would run it there.
        build = self.unpacked / "build"
        build.mkdir()
        shutil.copy2(self.unpacked / "usr/bin/mdnsserver", build / "mdnsserver")
        (build / "tests").symlink_to(f"/src/{build_tree(self.ARCH)}/tests")
        case = "lan_test.LanTest.test_peer_resolves_the_service_and_loses_it_on_sigterm"
        started = time.monotonic()
        out = self.tree.run(["python3", "-m", "unittest", "-v", case], timeout=600, env=fresh_test.SUITES_ENV,
                            options=[*fresh_test.SUITES_OPTIONS, "--chdir=/src/tests",
                                     f"--setenv=MDNSSERVER_BUILD={self.inside(build)}",
                                     f"--setenv=MDNSSERVER_WRAP=qemu-{self.ARCH}", "--setenv=MDNSSERVER_TIME_SCALE=2"])
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: the packaged {self.ARCH} daemon resolved by a peer "
                          f"under qemu-{self.ARCH}", started)
        self.assertEqual(out.returncode, 0, out.stdout[-4000:] + out.stderr[-4000:])
        self.assertRegex(out.stderr, r"Ran 1 test .*\n\nOK")

    def test_two_builds_varied_as_a_machine_may_are_the_same_bytes(self):
        # Clones of this commit, as the reproducible entry makes, each pair dated by each of its changelogs.
        top = self.tree.root / "reproducible"
        shutil.rmtree(top, ignore_errors=True)
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        ahead = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + package_test.AHEAD
        started = time.monotonic()
        for changelog in package_test.CHANGELOGS:
            work = top / changelog
            work.mkdir(parents=True)
            top.chmod(0o755)
            work.chmod(0o755)  # for the build of another user
            made = []
            for build in package_test.BUILDS:
                package_test.clone(work / build.tree)
                if changelog == "ahead":
                    package_test.date_changelog(work / build.tree, ahead)
                if build.user:
                    package_test.owner(work / build.tree, build.user, recursive=True)
                argv, env = package_test.package_command(build, self.ARCH, work, pathlib.Path(self.inside(work)))
                umask = ["sh", "-c", 'umask "$0" && exec "$@"', f"{build.umask:04o}"]
                # Every capability, for its host name's namespace.
                options = ["--capability=all", f"--chdir={self.inside(work / build.tree)}",
                           *(f"--setenv={k}={v}" for k, v in env.items())]
                out = self.tree.check([*umask, *argv], options=options)
                made.append(tuple(self.tree.root / line.lstrip("/") for line in out.splitlines()[-2:]))
            with self.subTest(changelog=changelog):
                package_test.check_same_bytes(self, *made)
        system_test.stamp(f"{system_test.RELEASES[self.SUITE]}: {self.ARCH} built twice more for each changelog",
                          started)

    def test_debian_12_refuses_at_once_with_a_line(self):
        work = harness.Workdir()
        self.addCleanup(work.close)
        tree = fresh_test.Tree(work.path, system_test.base_tree(fresh_test.minbase("bookworm"), None, "bookworm"))
        started = time.monotonic()
        # Its own output alone, without what systemd-nspawn may say on the way out.
        run = tree.run(["sh", "-c", 'exec scripts/package "$0" 2>&1', self.ARCH], timeout=60)
        print(f"  scripts/package {self.ARCH} on Debian 12: exit {run.returncode} after "
              f"{time.monotonic() - started:.1f} s: {run.stdout!r}", file=sys.stderr)
        self.assertEqual((run.returncode, run.stdout), (
            2, f"package: {self.ARCH} needs Debian 13 or later, the first with {self.ARCH}; this machine runs "
               f"Debian 12\n"))
        # Nothing was asked of apt or dpkg: the tree knows no other architecture.
        self.assertEqual(tree.check(["dpkg", "--print-foreign-architectures"]), "")


if __name__ == "__main__":
    unittest.main()
