"""scripts/test's resource file on disks of several sizes: the entries that make Debian trees get the disk's free
GiB less what the chosen entries keep and have not yet made; a disk that cannot hold that and the largest of them
stops the run with one line that says what it needs; a tree already made is not set aside again. And a tree an
entry keeps is held to what the entry declares it keeps.

Each row runs tests/resources.py as scripts/test does, over what ctest lists of this build directory for the row's
entries, with a copy of the build directory's listing file and TMPDIR on tmpfs filesystems of the row's sizes, each
mounted in a mount namespace of its own.
"""
import dataclasses
import json
import os
import pathlib
import subprocess
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fresh_test  # noqa: E402
import harness  # noqa: E402

# The entries rows choose, by what tests/CMakeLists.txt declares of them.
KEEPS_TWO = "^fresh_suites$"                           # keeps dev-root-trixie:2, and builds only in it
WRITES_ONE = "^fresh_debian12$"                        # disk:1, keeps nothing
BOTH = "^(publish_script|fresh_suites)$"               # disk:1 and keeps publish-root-bookworm:1, and the above
NONE = "^(bus|runtime)$"                               # neither


@dataclasses.dataclass
class Row:
    what: str
    entries: str
    build_mib: int            # the build directory's filesystem
    tmp_mib: int | None       # TMPDIR's, or None: the same filesystem as the build directory
    made: tuple[str, ...]     # trees already complete in the build directory
    slots: int | None         # the "disk" slots the file gives, or None: the run is stopped
    said: str = ""            # what its line says


ROWS = [
    Row("a kept tree and the margin fit", KEEPS_TWO, 5 * 1024 + 100, None, (), 1,
        "the chosen entries need 4 GiB of the 5 free on {build} (2 for the trees they keep, 0 for their peaks, "
        "2 to spare) to run side by side\n"),
    Row("a kept tree that does not fit stops the run", KEEPS_TWO, 3 * 1024 + 100, None, (), None,
        "too little disk for the chosen entries: {build} has 3 GiB free and they need 4 GiB there (2 for the trees "
        "they keep, 0 for the largest at its peak, 2 to spare)"),
    Row("a tree already made is not set aside again", KEEPS_TWO, 3 * 1024 + 100, None, ("dev-root-trixie",), 1),
    Row("an entry's peak beside the margin", WRITES_ONE, 3 * 1024 + 100, None, (), 1,
        "need 3 GiB of the 3 free on {build} (0 for the trees they keep, 1 for their peaks, 2 to spare)"),
    Row("an entry's peak that does not fit stops the run", WRITES_ONE, 2 * 1024 + 100, None, (), None,
        "{build} has 2 GiB free and they need 3 GiB there (0 for the trees they keep, 1 for the largest at its "
        "peak, 2 to spare)"),
    Row("what several keep is summed", BOTH, 8 * 1024 + 100, None, (), 3, "need 6 GiB of the 8 free on {build} (3 for"),
    Row("entries that do not fit side by side take turns", "^(publish_script|fresh_debian1[23]|route_debian12)$",
        5 * 1024 + 100, None, (), 2, "need 7 GiB of the 5 free on {build} (1 for the trees they keep, 4 for their "
        "peaks, 2 to spare) to run side by side; those that write trees take turns within 2 GiB\n"),
    Row("a TMPDIR of its own must hold the peaks too", BOTH, 8 * 1024 + 100, 2 * 1024 + 100, (), None,
        "for the chosen entries: {tmp} has 2 GiB free and they need 3 GiB there (0 for the trees they keep, 1 for "
        "the largest at its peak, 2 to spare) (docs"),
    Row("entries that write no tree run on any disk, saying nothing", NONE, 100, None, (), 0),
]

RUN = r'''set -e
mount -t tmpfs -o size="$1"m tmpfs "$2"
if [ -n "$3" ]; then mount -t tmpfs -o size="$3"m tmpfs "$4"; else mkdir "$4"; fi
cp "$5" "$2/listing.json"
for tree in $6; do mkdir "$2/$tree" && touch "$2/$tree/.mdnsserver-tree-complete"; done
TMPDIR="$4" python3 "$7" "$2" < "$2/listing.json"'''


def listing(entries: str) -> dict:
    r = subprocess.run(["ctest", "--test-dir", harness.BUILD, "--show-only=json-v1", "-R", entries],
                       capture_output=True, text=True, check=True, timeout=60)
    return json.loads(r.stdout)


class ResourceFileTest(unittest.TestCase):

    def test_disk_slots_on_each_size_of_disk(self):
        harness.require(self, os.geteuid() == 0, "must run as root (mounts tmpfs in a mount namespace)")
        work = harness.Workdir()
        self.addCleanup(work.close)
        for n, row in enumerate(ROWS):
            with self.subTest(row.what):
                tests = listing(row.entries)
                self.assertTrue(tests["tests"], f"no entry matches {row.entries}")
                here = work.path / f"row-{n}"
                build, given = here / "build", here / "listing.json"
                build.mkdir(parents=True)
                given.write_text(json.dumps(tests))
                # TMPDIR on a filesystem of its own, or on the build's, made there once that is mounted.
                tmp = build / "tmp" if row.tmp_mib is None else here / "tmp"
                if row.tmp_mib is not None:
                    tmp.mkdir()
                r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", RUN, "sh",
                                    str(row.build_mib), build, str(row.tmp_mib or ""), tmp, given,
                                    " ".join(row.made), pathlib.Path(HERE) / "resources.py"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0 if row.slots is not None else 1, r.stderr)
                self.assertIn(row.said.format(build=build, tmp=tmp), r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1 if row.said else 0, r.stderr)
                if row.slots is None:
                    self.assertEqual(r.stdout, "")
                    self.assertRegex(r.stderr, r"^scripts/test: .*\(docs/testing\.md#disk\)$")
                else:
                    spec = json.loads(r.stdout)["local"][0]
                    self.assertEqual(spec["disk"][0]["slots"], row.slots)
                    self.assertEqual(spec["cores"][0]["slots"], len(os.sched_getaffinity(0)))

# A tree kept in the build directory, held to what its entry declares: (what, MDNSSERVER_KEEPS, what check_kept says,
# or None where it passes).
KEPT_CASES = [
    ("within what its entry declares", "other:0,tree:1", None),
    ("larger than its entry declares", "other:1,tree:0", "tree takes 0.00 GiB, more than the 0 GiB its entry sets "
     "aside in tests/CMakeLists.txt"),
    ("declared by no entry", "other:1", "tree is kept in the build directory, but its entry sets nothing aside for "
     "it: keeps:tree:GIB in tests/CMakeLists.txt"),
]


class KeptTreeTest(unittest.TestCase):

    def test_a_kept_tree_is_held_to_what_its_entry_declares(self):
        work = harness.Workdir()
        self.addCleanup(work.close)
        tree = work.path / "tree"
        tree.mkdir()
        (tree / "file").write_bytes(b"x" * (1 << 20))
        for what, keeps, said in KEPT_CASES:
            with self.subTest(what), mock.patch.dict(os.environ, MDNSSERVER_LABEL="system", MDNSSERVER_KEEPS=keeps):
                if said is None:
                    fresh_test.check_kept(tree)
                else:
                    with self.assertRaises(AssertionError) as caught:
                        fresh_test.check_kept(tree)
                    self.assertEqual(str(caught.exception), said)


if __name__ == "__main__":
    unittest.main()
