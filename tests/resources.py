#!/usr/bin/env python3
"""Writes ctest's resource file for the entries that ctest lists on stdin (`ctest --show-only=json-v1`):
resources.py BUILD_DIR > FILE.

"cores": one slot per processor this run may use; an entry that keeps a processor busy takes one.
"disk": one slot per GiB that the disk can spare; an entry that copies or makes Debian trees takes the GiB it writes
at its peak beyond the trees it keeps (its RESOURCE_GROUPS in tests/CMakeLists.txt), and gives them back when it
ends. The trees an entry keeps in the build directory for the next run (its MDNSSERVER_KEEPS) stay after it ends, so
what the chosen entries will keep and have not yet made is set aside from the start, with a margin for the base trees
that many entries share and for the builds. On a small disk the entries that write trees then take turns rather than
fail for want of space. A /tmp on a filesystem of its own must hold the peaks and the margin too.

Where the chosen entries write trees, says in one line what they need. Exits with 1, saying so in one line, when a
filesystem cannot hold what they keep, the margin and the largest of them at once: then no order of the entries
would finish.
"""
import json
import os
import pathlib
import sys

GIB = 1 << 30
# The base trees that many entries share (each release's minbase and booted tree) and the builds.
MARGIN_GIB = 2
TREE_COMPLETE = ".mdnsserver-tree-complete"


def properties(test: dict) -> dict:
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def disk_wanted(test: dict) -> int:
    """The GiB of disk the entry takes at its peak, from its RESOURCE_GROUPS."""
    return sum(req["slots"] for group in properties(test).get("RESOURCE_GROUPS", [])
               for req in group["requirements"] if req[".type"] == "disk")


def parse_keeps(value: str) -> dict[str, int]:
    """MDNSSERVER_KEEPS: TREE:GIB pairs split by commas, each a tree kept in the build directory and its GiB."""
    return {tree: int(gib) for tree, _, gib in (pair.rpartition(":") for pair in value.split(",") if pair)}


def kept_trees(test: dict) -> dict[str, int]:
    """The trees the entry keeps in the build directory, and the GiB each takes."""
    for variable in properties(test).get("ENVIRONMENT", []):
        name, _, value = variable.partition("=")
        if name == "MDNSSERVER_KEEPS":
            return parse_keeps(value)
    return {}


def free_gib(path: pathlib.Path) -> int:
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // GIB


def main() -> int:
    build = pathlib.Path(sys.argv[1])
    tests = json.load(sys.stdin)["tests"]
    to_keep = {}
    for test in tests:
        for tree, gib in kept_trees(test).items():
            if not (build / tree / TREE_COMPLETE).exists():
                to_keep[tree] = gib
    wanted = [disk_wanted(test) for test in tests]
    largest, together, kept = max(wanted, default=0), sum(wanted), sum(to_keep.values())
    # Trees are kept in the build directory; an entry writes the rest mostly under /tmp, where its folder is, but
    # also in the build directory. Each filesystem, its free GiB, and the GiB of kept trees it must hold.
    tmp = pathlib.Path(os.environ.get("TMPDIR", "/tmp"))
    disks = [(build, free_gib(build), kept)]
    if os.stat(tmp).st_dev != os.stat(build).st_dev:
        disks.append((tmp, free_gib(tmp), 0))
    spare = min(free - fixed - MARGIN_GIB for _, free, fixed in disks)
    if not (largest or kept):
        pass  # nothing chosen writes a tree: the disk is not theirs to stop
    elif spare < largest:
        short = [f"{path} has {free} GiB free and they need {fixed + MARGIN_GIB + largest} GiB there ({fixed} for "
                 f"the trees they keep, {largest} for the largest at its peak, {MARGIN_GIB} to spare)"
                 for path, free, fixed in disks if free - fixed - MARGIN_GIB < largest]
        print(f"scripts/test: too little disk for the chosen entries: {'; '.join(short)} (docs/testing.md#disk)",
              file=sys.stderr)
        return 1
    else:
        need = [f"{fixed + MARGIN_GIB + together} GiB of the {free} free on {path} ({fixed} for the trees they "
                f"keep, {together} for their peaks, {MARGIN_GIB} to spare)" for path, free, fixed in disks]
        print(f"scripts/test: the chosen entries need {' and '.join(need)} to run side by side"
              + ("" if spare >= together else f"; those that write trees take turns within {spare} GiB"),
              file=sys.stderr)
    spec = {"version": {"major": 1, "minor": 0},
            "local": [{"cores": [{"id": "all", "slots": len(os.sched_getaffinity(0))}],
                       "disk": [{"id": "all", "slots": max(spare, 0)}]}]}
    print(json.dumps(spec))
    return 0


if __name__ == "__main__":
    sys.exit(main())
