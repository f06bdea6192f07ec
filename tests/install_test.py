"""A plain install and build, as another distribution's packaging makes them, from trees configured here.

InstallTest: `cmake --install` with DESTDIR at /usr and at /usr/local, and with the prefix given only at install
time: the files below the prefix, the unit's ExecStart naming the installed daemon, systemd-analyze verify taking
the unit by its name within the DESTDIR, and systemd-sysusers reading the sysusers.d entry there.

ForeignFlagsTest: the whole build under MDNSSERVER_WERROR=ON with no flags of the caller's, and with Arch's,
Fedora's and Debian's defaults: no warning, and each hardening flag's kind on the daemon's compile and link lines
once, the caller's where it sets one, ours where it does not.

Each case configures a tree of its own in a work directory; nothing is installed on the machine.
"""
import collections.abc
import dataclasses
import json
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import unittest

import harness

TEMPLATE = harness.SOURCE / "service/mdnsserver.service.in"
UNIT = "mdnsserver.service"
HOST_UNITS = pathlib.Path("/usr/lib/systemd/system")
# The only unit ours names that systemd's own package lacks: a stand-in where the machine has no Avahi daemon.
AVAHI_STANDIN = "[Unit]\nDescription=stand-in for avahi-daemon\n\n[Service]\nExecStart=/bin/true\n"

# What an install lays down below its prefix -> executable.
FILES = {
    "bin/mdnsserver": True,
    "lib/systemd/system/mdnsserver.service": False,
    "lib/sysusers.d/mdnsserver.conf": False,
    "share/man/man8/mdnsserver.8.gz": False,
}


@dataclasses.dataclass(frozen=True)
class Install:
    what: str
    configure: tuple[str, ...]  # cmake's arguments
    install_prefix: str | None  # cmake --install --prefix; None: the configured one
    prefix: str  # where the files must land, below DESTDIR


INSTALLS = [
    Install("a distribution's packaging", ("-DCMAKE_INSTALL_PREFIX=/usr",), None, "/usr"),
    Install("CMake's default", (), None, "/usr/local"),
    # As system_test's install does.
    Install("the prefix given at install time", (), "/usr", "/usr"),
]

ARCH_CFLAGS = ("-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 -Wformat "
               "-Werror=format-security -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer "
               "-mno-omit-leaf-frame-pointer")
ARCH_LTO = " -flto=auto"
# Without the -specs= files of redhat-rpm-config, which Debian has not.
FEDORA_CFLAGS = ("-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall "
                 "-Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS "
                 "-fstack-protector-strong -m64 -march=x86-64 -mtune=generic -fasynchronous-unwind-tables "
                 "-fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer")
FEDORA_LDFLAGS = "-Wl,-z,relro -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,now -Wl,--build-id=sha1"


def debian_flags() -> dict[str, str]:
    """dpkg-buildflags' flags with hardening=+all, as debhelper's cmake build hands them over: CPPFLAGS joined to
    CXXFLAGS, which CMake does not read."""
    env = {**os.environ, "DEB_BUILD_MAINT_OPTIONS": "hardening=+all"}

    def get(name):
        return subprocess.run(["dpkg-buildflags", "--get", name], capture_output=True, text=True, check=True,
                              timeout=60, env=env, cwd=harness.SOURCE).stdout.strip()
    return {"CXXFLAGS": f"{get('CXXFLAGS')} {get('CPPFLAGS')}", "LDFLAGS": get("LDFLAGS")}


@dataclasses.dataclass(frozen=True)
class Flags:
    distribution: str
    flags: collections.abc.Callable[[], dict[str, str]]  # the caller's CXXFLAGS and LDFLAGS
    configure: tuple[str, ...]
    programs: tuple[str, ...] = ()
    x86_64: bool = False  # flags for x86-64 alone


FLAGS = [
    Flags("none of the caller's", lambda: {}, ()),
    # makepkg.conf's, its lto option on, and the build type Arch's CMake packages take.
    Flags("Arch", lambda: {"CXXFLAGS": f"{ARCH_CFLAGS} -Wp,-D_GLIBCXX_ASSERTIONS{ARCH_LTO}",
                           "LDFLAGS": "-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now "
                                      f"-Wl,-z,pack-relative-relocs{ARCH_LTO}"},
          ("-DCMAKE_BUILD_TYPE=None", "-DCMAKE_INSTALL_PREFIX=/usr"), x86_64=True),
    # The %build_cxxflags and %build_ldflags of redhat-rpm-config, as %cmake passes them.
    Flags("Fedora", lambda: {"CXXFLAGS": FEDORA_CFLAGS, "LDFLAGS": FEDORA_LDFLAGS},
          ("-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_SHARED_LIBS=ON"), x86_64=True),
    Flags("Debian", debian_flags, ("-DCMAKE_BUILD_TYPE=None", "-DCMAKE_INSTALL_PREFIX=/usr"), ("dpkg-buildflags",)),
]

# Each hardening flag's kind, on the daemon's compile line and on its link line: once each, whoever set it.
COMPILE_KINDS = {
    "_FORTIFY_SOURCE": r"-D_FORTIFY_SOURCE=",
    "stack protector": r"(?<!\S)-f(no-)?stack-protector",
    "format security": r"(?<!\S)-W(no-)?(error=)?format-security",
    "stack clash": r"(?<!\S)-f(no-)?stack-clash-protection",
    "control flow": r"(?<!\S)-fcf-protection",
}
LINK_KINDS = {"relro": r"-z,(no)?relro\b", "immediate binding": r"-z,(now|lazy)\b"}


def jobs() -> str:
    return str(len(os.sched_getaffinity(0)))


def configure(test: unittest.TestCase, build: pathlib.Path, args, flags=None) -> str:
    """Configures the source into build with args and the caller's flags (none but those given); its output."""
    env = {k: v for k, v in os.environ.items() if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")}
    r = subprocess.run(["cmake", "-S", harness.SOURCE, "-B", build, *args], capture_output=True, text=True,
                       timeout=300, env={**env, **(flags or {})})
    test.assertEqual(r.returncode, 0, f"configure failed:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
    return r.stdout + r.stderr


def build_tree(test: unittest.TestCase, build: pathlib.Path) -> str:
    """Builds everything configured in build; its output."""
    r = subprocess.run(["cmake", "--build", build, "--parallel", jobs()], capture_output=True, text=True,
                       timeout=1200)
    test.assertEqual(r.returncode, 0, f"build failed:\n{r.stdout[-6000:]}{r.stderr[-6000:]}")
    return r.stdout + r.stderr


def verify_root(destdir: pathlib.Path, work: pathlib.Path) -> pathlib.Path:
    """A copy of destdir with the machine's own units beside it, which ours binds to and its default
    dependencies name; systemd-analyze --root looks up every unit there."""
    root = work / "verify-root"
    shutil.copytree(HOST_UNITS, root / HOST_UNITS.relative_to("/"), symlinks=True,
                    ignore=shutil.ignore_patterns(UNIT))
    shutil.copytree(destdir, root, symlinks=True, dirs_exist_ok=True)
    avahi = root / HOST_UNITS.relative_to("/") / "avahi-daemon.service"
    if not avahi.exists():
        avahi.write_text(AVAHI_STANDIN)
    return root


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.Workdir()
        cls.builds = {}

    @classmethod
    def tearDownClass(cls):
        cls.work.close()

    def setUp(self):
        ok, why = harness.have("cmake", "systemd-analyze", "systemd-sysusers")
        harness.require(self, ok, why)

    def built(self, args) -> pathlib.Path:
        """The daemon built for cmake's args, once for each."""
        if args not in self.builds:
            build = self.work.path / f"build-{len(self.builds)}"
            configure(self, build, [*args, "-DBUILD_TESTING=OFF"])
            build_tree(self, build)
            self.builds[args] = build
        return self.builds[args]

    def test_installs(self):
        for case in INSTALLS:
            with self.subTest(case.what, prefix=case.prefix):
                self.check_install(case)

    def check_install(self, case: Install):
        build = self.built(case.configure)
        work = self.work.path / re.sub(r"\W+", "-", case.what)
        destdir = work / "destdir"
        argv = ["cmake", "--install", build]
        if case.install_prefix:
            argv += ["--prefix", case.install_prefix]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                           env={**os.environ, "DESTDIR": str(destdir)})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        prefix = destdir / case.prefix.lstrip("/")

        found = {str(p.relative_to(destdir)): os.access(p, os.X_OK) for p in destdir.rglob("*") if not p.is_dir()}
        print(f"  {case.what}, at {case.prefix}:", *sorted(f"/{p}" for p in found), sep="\n    ", file=sys.stderr)
        self.assertEqual(found, {f"{case.prefix.lstrip('/')}/{path}": x for path, x in FILES.items()})

        # The template's text but for the daemon's path.
        unit = (prefix / "lib/systemd/system" / UNIT).read_text()
        self.assertEqual(unit, TEMPLATE.read_text().replace("@bindir@", f"{case.prefix}/bin"))
        self.assertIn(f"\nExecStart={case.prefix}/bin/mdnsserver\n", unit)

        # By its name, as systemd finds it below the root; its ExecStart and its man page are looked up there too.
        root = verify_root(destdir, work)
        r = subprocess.run(["systemd-analyze", "verify", f"--root={root}", UNIT], capture_output=True, text=True,
                           timeout=120, env={**os.environ, "MANPATH": str(root / case.prefix.lstrip("/") /
                                                                           "share/man")})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

        r = subprocess.run(["systemd-sysusers", f"--root={destdir}", "--cat-config"], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        entry = prefix / "lib/sysusers.d/mdnsserver.conf"
        self.assertIn(f"# {entry}\n{entry.read_text()}", r.stdout)


class ForeignFlagsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.Workdir()

    @classmethod
    def tearDownClass(cls):
        cls.work.close()

    def test_builds_with_no_warning_and_each_flag_once(self):
        for case in FLAGS:
            with self.subTest(case.distribution):
                ok, why = harness.have("cmake", *case.programs)
                harness.require(self, ok, why)
                harness.require(self, platform.machine() == "x86_64" or not case.x86_64,
                                f"{case.distribution}'s flags here are for x86-64, not {platform.machine()}")
                self.check_flags(case)

    def check_flags(self, case: Flags):
        build = self.work.path / re.sub(r"\W+", "-", case.distribution)
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        flags = case.flags()
        out = configure(self, build, [*case.configure, "-DMDNSSERVER_WERROR=ON"], flags)
        print(f"  {case.distribution}: {flags}", *re.findall(r"^-- Hardening: .*$", out, re.M), sep="\n    ",
              file=sys.stderr)
        self.assertEqual(re.findall(r"^.*warning.*$", out, re.M | re.I), [])
        out = build_tree(self, build)
        self.assertEqual(re.findall(r"^.*warning.*$", out, re.M | re.I), [])

        commands = json.loads((build / "compile_commands.json").read_text())
        compile_line = next(c["command"] for c in commands if c["file"] == str(harness.SOURCE / "main.cpp"))
        link_line = (build / "CMakeFiles/mdnsserver.dir/link.txt").read_text()
        counts = {kind: len(re.findall(pattern, compile_line)) for kind, pattern in COMPILE_KINDS.items()}
        counts |= {kind: len(re.findall(pattern, link_line)) for kind, pattern in LINK_KINDS.items()}
        self.assertEqual(counts, dict.fromkeys(counts, 1), f"{compile_line}\n{link_line}")


if __name__ == "__main__":
    unittest.main()
