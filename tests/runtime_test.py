"""The daemon's run-time libraries: libdbus and libc only, no C++ runtime (libstdc++, libgcc_s, libm).

Loading the C++ runtime costs a start-up about as much as all our own work and libdbus's together, so
a link that brings it back is a regression even when everything else still passes. What libdbus loads in
turn is its own: on Debian 12 that is libsystemd and its libraries, which the daemon must not need itself
(its notifications are a datagram it sends with libc).

A cross build's binaries are read the same way: readelf and nm read any ELF, and what the loader maps comes
from the target's own loader, run under the emulator that MDNSSERVER_WRAP names, as ldd asks the host's.
"""

import os
import re
import subprocess
import sys
import unittest

import harness

ALLOWED = re.compile(r"^(libdbus-1\.so\.\d+|libc\.so\.\d+|ld-linux[-\w.]*\.so\.\d+)$")
# Symbol versions that only the C++ runtime and libgcc_s define.
CXX_RUNTIME_VERSIONS = re.compile(r"@(GLIBCXX|CXXABI|GCC)_")


def needed(binary) -> list[str]:
    """The NEEDED entries of `binary`'s dynamic section."""
    out = subprocess.run(["readelf", "-d", str(binary)], check=True, capture_output=True, text=True, timeout=60).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def undefined(binary) -> list[str]:
    """The dynamic symbols `binary` takes from its libraries, with their versions."""
    out = subprocess.run(["nm", "-D", "--undefined-only", str(binary)], check=True, capture_output=True, text=True,
                         timeout=60)
    return [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]


def interpreter(binary) -> str:
    """The loader that `binary` names, for the architecture it was built for."""
    out = subprocess.run(["readelf", "-l", str(binary)], check=True, capture_output=True, text=True, timeout=60).stdout
    return re.search(r"\[Requesting program interpreter: ([^\]]+)\]", out)[1]


def loaded(binary, loader) -> dict[str, str]:
    """Every library the loader maps for `binary`, its libraries' own included: soname -> path. Asks `loader`
    (through MDNSSERVER_WRAP, so a foreign one runs under its emulator), as ldd does."""
    out = subprocess.run(harness.argv(loader, "--list", binary), check=True, capture_output=True, text=True,
                         timeout=60).stdout
    found = {}
    for line in out.splitlines():
        words = line.split()
        if not words or words[0].startswith("("):
            continue  # the vDSO, which a foreign loader under the emulator lists with no name
        path = words[2] if len(words) > 2 and words[1] == "=>" else words[0]
        found[os.path.basename(words[0])] = path
    return found


class RuntimeLibraries(unittest.TestCase):
    def test_daemon_needs_only_libdbus_and_libc(self):
        libraries = needed(harness.MDNSSERVER)
        self.assertIn("libdbus-1.so.3", libraries)
        self.assertEqual([lib for lib in libraries if not ALLOWED.match(lib)], [], libraries)
        self.assertEqual([sym for sym in undefined(harness.MDNSSERVER) if CXX_RUNTIME_VERSIONS.search(sym)], [])

    def test_daemon_loads_only_what_libdbus_loads(self):
        loader = interpreter(harness.MDNSSERVER)
        ours = loaded(harness.MDNSSERVER, loader)
        libdbus = loaded(ours["libdbus-1.so.3"], loader)
        print(f"  loaded: {' '.join(sorted(ours))}", file=sys.stderr)
        self.assertEqual(sorted(set(ours) - set(libdbus) - {"libdbus-1.so.3"}), [], ours)

    def test_the_check_sees_a_cxx_runtime_where_there_is_one(self):
        # The test tools keep the C++ runtime: if the check missed it there, it would miss it in the daemon.
        tool = harness.RUN_UNTIL_EOF
        self.assertTrue([lib for lib in needed(tool) if lib.startswith("libstdc++")], needed(tool))
        self.assertTrue([sym for sym in undefined(tool) if CXX_RUNTIME_VERSIONS.search(sym)])
        loader = interpreter(tool)
        libdbus = loaded(loaded(tool, loader)["libdbus-1.so.3"], loader)
        self.assertIn("libstdc++.so.6", set(loaded(tool, loader)) - set(libdbus))


if __name__ == "__main__":
    unittest.main()
