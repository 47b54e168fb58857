#!/usr/bin/env python3
"""Checks that the folders under src/ include one another in one direction only.

Each folder may include its own headers and those of the folders listed before it. An include
that reaches a folder listed after its own (or a folder missing from the list) is reported with
its file and line, and the script exits 1. Run with --graph to print the folder-to-folder edges
with the number of includes behind each.
"""

import argparse
import collections
import pathlib
import re
import sys

# Lowest first. A folder builds on the folders before it and never on those after it.
ORDER = [
    "base",
    "protocol",
    "storage",
    "service",
    "notify",
    "batches",
    "push",
    "worker",
    "intake",
    "runtime",
    "replies",
    "desktop",
    "delivery",
    "website",
    "cli",
]

# The test-only headers under tests/, which unit tests may include from any folder.
TEST_SUPPORT = "support"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path: pathlib.Path, src: pathlib.Path) -> str:
    parts = path.relative_to(src).parts
    return parts[0] if len(parts) > 1 else ""  # "" is the top of src/ (main.cpp)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", default=str(pathlib.Path(__file__).resolve().parent.parent / "src"))
    parser.add_argument("--graph", action="store_true", help="print the folder include graph")
    args = parser.parse_args()
    src = pathlib.Path(args.src)
    rank = {name: i for i, name in enumerate(ORDER)}
    rank[""] = len(ORDER)  # main.cpp sits above everything

    edges = collections.Counter()
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        source = folder_of(path, src)
        if source not in rank:
            faults.append(f"{path.relative_to(src)}: folder '{source}' has no place in the order")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target_parts = pathlib.PurePosixPath(match.group(1)).parts
            if len(target_parts) < 2:
                faults.append(f"{path.relative_to(src)}:{number}: include without a folder: {match.group(1)}")
                continue
            target = target_parts[0]
            if target == source:
                continue
            if target == TEST_SUPPORT and path.name.endswith("_test.cpp"):
                continue
            edges[(source or "main", target)] += 1
            if target not in rank:
                faults.append(f"{path.relative_to(src)}:{number}: includes unknown folder '{target}'")
            elif rank[target] > rank[source]:
                faults.append(f"{path.relative_to(src)}:{number}: '{source}' includes '{target}', which sits above it")

    if args.graph:
        for (source, target), count in sorted(edges.items()):
            print(f"{source} -> {target} ({count})")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"include order: {len(faults)} include(s) run against the folder order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
