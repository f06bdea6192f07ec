#!/usr/bin/env python3
"""Writes ctest's resource file for the entries that ctest lists on stdin (`ctest --show-only=json-v1`):
resources.py BUILD_DIR > FILE.

"cores": one slot per processor this run may use; an entry that keeps a processor busy takes one.
"disk": one slot per GiB that the disk can spare; an entry that makes Debian trees takes the GiB it writes at its
peak (its RESOURCE_GROUPS in tests/CMakeLists.txt), and gives them back when it ends. The trees an entry keeps in
the build directory for the next run (its MDNSSERVER_KEEPS) stay after it ends, so what the chosen entries will keep
and have not yet made is set aside from the start, with a margin for the base trees that many entries share and for
the builds. On a small disk the entries that make trees then queue rather than fail for want of space.

Exits with 1, saying why in one line, when the disk cannot hold what the chosen entries keep and the largest of
them at once: then no order of the entries would finish.
"""
import json
import os
import pathlib
import sys

GIB = 1 << 30
# The base trees that many entries share (each release's minbase and booted tree, 1.3 GiB in all) and the builds.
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
    largest, together = max(wanted, default=0), sum(wanted)
    # Trees are kept in the build directory; the rest is written under /tmp, where each entry's folder is.
    tmp = pathlib.Path(os.environ.get("TMPDIR", "/tmp"))
    free, kept = free_gib(build), sum(to_keep.values())
    if os.stat(tmp).st_dev == os.stat(build).st_dev:
        spare = free - kept - MARGIN_GIB
        where = f"{build} has {free} GiB free"
    else:
        spare = min(free - kept - MARGIN_GIB, free_gib(tmp) - MARGIN_GIB)
        where = f"{build} has {free} GiB free and {tmp} {free_gib(tmp)} GiB"
    if largest or kept:
        if spare < largest:
            print(f"scripts/test: {where}; the chosen entries need {kept + MARGIN_GIB + largest} GiB "
                  f"({kept} for the trees they keep, {largest} for the largest at its peak, {MARGIN_GIB} to spare) "
                  f"(docs/testing.md#disk)", file=sys.stderr)
            return 1
        side_by_side = kept + MARGIN_GIB + together
        print(f"scripts/test: {where}; the chosen entries need {side_by_side} GiB to run side by side "
              f"({kept} for the trees they keep, {together} for their peaks, {MARGIN_GIB} to spare)"
              + ("" if spare >= together else f", so those that write trees take turns within {spare} GiB"),
              file=sys.stderr)
    spec = {"version": {"major": 1, "minor": 0},
            "local": [{"cores": [{"id": "all", "slots": len(os.sched_getaffinity(0))}],
                       "disk": [{"id": "all", "slots": max(spare, 0)}]}]}
    print(json.dumps(spec))
    return 0


if __name__ == "__main__":
    sys.exit(main())
