"""The daemon's run-time libraries: libdbus and libc only, no C++ runtime (libstdc++, libgcc_s, libm).

Loading the C++ runtime costs a start-up about as much as all our own work and libdbus's together, so
a link that brings it back is a regression even when everything else still passes. What libdbus loads in
turn is its own: on Debian 12 that is libsystemd and its libraries, which the daemon must not need itself
(its notifications are a datagram it sends with libc).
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


def loaded(binary) -> dict[str, str]:
    """Every library the loader maps for `binary`, its libraries' own included: soname -> path."""
    out = subprocess.run(["ldd", str(binary)], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        words = line.split()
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
        ours = loaded(harness.MDNSSERVER)
        libdbus = loaded(ours["libdbus-1.so.3"])
        print(f"  loaded: {' '.join(sorted(ours))}", file=sys.stderr)
        self.assertEqual(sorted(set(ours) - set(libdbus) - {"libdbus-1.so.3"}), [], ours)

    def test_the_check_sees_a_cxx_runtime_where_there_is_one(self):
        # The test tools keep the C++ runtime: if the check missed it there, it would miss it in the daemon.
        tool = harness.RUN_UNTIL_EOF
        self.assertTrue([lib for lib in needed(tool) if lib.startswith("libstdc++")], needed(tool))
        self.assertTrue([sym for sym in undefined(tool) if CXX_RUNTIME_VERSIONS.search(sym)])
        libdbus = loaded(loaded(tool)["libdbus-1.so.3"])
        self.assertIn("libstdc++.so.6", set(loaded(tool)) - set(libdbus))


if __name__ == "__main__":
    unittest.main()
