#!/usr/bin/env python3
"""Fails when a target is compiled against a header of a library it does not link.

    check_faces.py --targets BUILD/faces/targets.txt --ninja NINJA --build BUILD
    check_faces.py --targets FILE --deps FILE        (a recorded dependency log)

The headers an object file was compiled with come from ninja's dependency log (`ninja -t
deps`, the compiler's own list, every header it opened, not just the ones named in the
file). A header of the tree belongs to the targets that compile the source of the same
name beside it (net/http.h to the target with net/http.cpp); one without such a source
belongs to the targets of the nearest folder above it that defines any. A target may see
a header when one of its owners is the target itself or in its link closure (what it
links, and what those link, all the way down).

Test support (headers under a `testing/` folder and testkit's) is seen only by test
support: test binaries, benchmarks, and libraries whose name says testing or testkit.
A header under `<module>/internal/` is seen only by objects compiled from sources below
`<module>/` (and by benchmarks and fuzz targets, which measure and attack a module's insides
as its tests do): a public header that includes an internal one would hand it to every user.
Headers under a `testdata/` folder are fixtures (the face of a fake library that tests load
at run time), no library's face, and are not checked.
docs/build.md, "Modules and their faces".
"""

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

OBJECT_TARGET = re.compile(r"CMakeFiles/([^/]+)\.dir/")
TEST_SUPPORT_HEADER = re.compile(r"(^|/)testing/|^testkit/")
TEST_SUPPORT_TARGET = re.compile(r"_test$|^bench_|testing|testkit")
FIXTURE_HEADER = re.compile(r"(^|/)testdata/")
INTERNAL_HEADER = re.compile(r"^(.*)/internal/")
INSIDE_ANY_MODULE_TARGET = re.compile(r"^(bench|fuzz)_")


def read_targets(path):
    roots = []
    types, dirs = {}, {}
    sources, links = defaultdict(list), defaultdict(list)
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            kind = fields[0]
            if kind == "root":
                roots = fields[1:]
            elif kind == "target":
                types[fields[1]] = fields[2]
                dirs[fields[1]] = fields[3]
            elif kind == "source":
                sources[fields[1]].append(fields[2])
            elif kind == "link":
                links[fields[1]].append(fields[2])
    return roots, types, dirs, sources, links


def read_deps(text):
    """Object file -> the files it was compiled with, from `ninja -t deps` output."""
    deps = {}
    current = None
    for line in text.splitlines():
        if not line.strip():
            continue
        if line[0].isspace():
            if current is not None:
                deps[current].append(line.strip())
        else:
            current = line.split(":", 1)[0]
            deps[current] = []
    return deps


class Tree:
    """Maps paths of the source tree and of the build's generated sources onto one
    logical path below src/."""

    def __init__(self, source_root, build_root):
        self.prefixes = [os.path.join(os.path.normpath(source_root), "src") + os.sep,
                         os.path.join(os.path.normpath(build_root), "src") + os.sep]
        self.build_root = build_root

    def logical(self, path):
        if not os.path.isabs(path):
            path = os.path.join(self.build_root, path)
        path = os.path.normpath(path)
        if "/CMakeFiles/" in path:
            return None
        for prefix in self.prefixes:
            if path.startswith(prefix):
                return path[len(prefix):]
        return None


def check(roots, types, dirs, sources, links, deps):
    tree = Tree(*roots)
    by_stem = defaultdict(set)
    for target, files in sources.items():
        for s in files:
            rel = tree.logical(s)
            if rel is not None:
                by_stem[os.path.splitext(rel)[0]].add(target)
    by_dir = defaultdict(set)
    for target, d in dirs.items():
        rel = tree.logical(d + "/x")
        if rel is not None:
            by_dir[os.path.dirname(rel)].add(target)

    def owners(header):
        found = by_stem.get(os.path.splitext(header)[0])
        if found:
            return found
        d = os.path.dirname(header)
        while True:
            if d in by_dir:
                return by_dir[d]
            if not d:
                return set()
            d = os.path.dirname(d)

    closures = {}

    def closure(target):
        if target not in closures:
            seen, stack = set(), [target]
            while stack:
                t = stack.pop()
                if t in seen:
                    continue
                seen.add(t)
                stack.extend(links.get(t, []))
            closures[target] = seen
        return closures[target]

    violations = {}
    checked = 0
    for obj, files in sorted(deps.items()):
        m = OBJECT_TARGET.search(obj)
        if not m or m.group(1) not in types:
            continue
        target = m.group(1)
        checked += 1
        reach = closure(target)
        # The source the object was compiled from is the log's first entry.
        source = tree.logical(files[0]) if files else None
        if source is None:
            source = tree.logical(dirs[target] + "/x")
        for f in files:
            rel = tree.logical(f)
            if rel is None or not rel.endswith((".h", ".hpp")) or FIXTURE_HEADER.search(rel):
                continue
            own = owners(rel)
            internal = INTERNAL_HEADER.match(rel)
            if (internal and not INSIDE_ANY_MODULE_TARGET.match(target)
                    and not (source or "").startswith(internal.group(1) + "/")):
                violations.setdefault((target, rel), (obj, f"internal to {internal.group(1)}"))
            elif own and not (own & reach):
                violations.setdefault((target, rel), (obj, f"of {', '.join(sorted(own))}"))
            elif TEST_SUPPORT_HEADER.search(rel) and not TEST_SUPPORT_TARGET.search(target):
                violations.setdefault((target, rel), (obj, "test support"))
    return checked, violations


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--targets", required=True)
    p.add_argument("--deps", help="a recorded `ninja -t deps` output instead of the build's")
    p.add_argument("--ninja")
    p.add_argument("--build")
    a = p.parse_args()
    roots, types, dirs, sources, links = read_targets(a.targets)
    if len(roots) != 2:
        sys.exit(f"{a.targets}: no root line")
    if a.deps:
        with open(a.deps, encoding="utf-8") as f:
            text = f.read()
    else:
        text = subprocess.run([a.ninja, "-C", a.build, "-t", "deps"], check=True,
                              capture_output=True, text=True).stdout
    checked, violations = check(roots, types, dirs, sources, links, read_deps(text))
    if checked == 0:
        sys.exit("face check: no compiled object of a known target in the dependency log")
    if violations:
        print("headers of libraries a target does not link:")
        for (target, header), (obj, why) in sorted(violations.items()):
            print(f"  {target} sees {header} ({why}), compiling {obj}")
        sys.exit(1)
    print(f"face check: {checked} object files, every header from the target's link closure")


if __name__ == "__main__":
    main()
