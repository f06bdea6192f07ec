"""The daemon's binary as Debian's hardening-check sees it.

PIE, the stack protector, read-only relocations and immediate binding must be there. The other lines
depend on more than our flags, so they are printed, not held: fortify finds only calls whose bounds
are settled at compile time or not knowable then, stack clash probes appear only in frames larger than
a page, and control flow marking needs the C start files to carry it too.
"""

import subprocess
import sys
import unittest

import harness

REQUIRED = ["Position Independent Executable", "Stack protected", "Read-only relocations", "Immediate binding"]


def here(argv) -> subprocess.CompletedProcess:
    """argv run on this machine, its text captured."""
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def report(binary, run=here) -> dict[str, str]:
    """hardening-check's verdict per line, as 'line name' -> 'yes' or its reason; `run` runs it as here() does,
    on this machine or in a Debian tree."""
    r = run(["hardening-check", str(binary)])
    print(r.stdout, file=sys.stderr, end="")
    return dict(line.strip().split(": ", 1) for line in r.stdout.splitlines()[1:] if ": " in line)


class Hardening(unittest.TestCase):
    def test_daemon_is_built_hardened(self):
        ok, why = harness.have("hardening-check")
        harness.require(self, ok, why)
        lines = report(harness.MDNSSERVER)
        self.assertEqual({name: lines.get(name) for name in REQUIRED}, {name: "yes" for name in REQUIRED}, lines)


if __name__ == "__main__":
    unittest.main()
