#!/usr/bin/env python3
"""Lists names in src/ that break docs/naming.md.

Two rules are checked, the ones a reader meets first:
  - functions and methods are UpperCamel: a declaration or definition whose name starts
    with a lower-case letter and holds an upper-case one ("listTables", "getFileInfo") is
    reported (snake_case names are left alone: accessors are spelt like their member);
  - fields of records are snake_case (class data members snake_case_): a field whose name
    holds an upper-case letter is reported, unless its record is bound with PELTO_JSON or
    given a PeltoToJson by hand (records the page reads keep their wire names) or comes
    from the query generator.

  scripts/check_naming.py [--skip src/eth --skip src/generate] [paths...]

Prints one "file:line: kind name" per finding and exits 1 when there is any. The parse is
by lines and braces, not a compiler's: it knows declarations by their shape (a type, a
name, an opening parenthesis) and records by "struct X {" / "class X {".
"""

import argparse
import os
import re
import sys

KEYWORDS = {"return", "else", "case", "throw", "co_return", "using", "typedef", "delete", "new", "goto",
            "sizeof", "if", "while", "for", "switch", "operator", "decltype", "static_assert", "struct", "class",
            "enum", "union", "friend", "namespace", "public", "private", "protected"}

# type-ish words, then a name starting lower-case with an upper-case letter in it, then "("
FUNC = re.compile(r"^\s*(?:(?:static|inline|constexpr|virtual|explicit|friend|extern)\s+)*"
                  r"(?P<type>[A-Za-z_][\w:<>,\s]*?[\w>][*&]*)\s+[*&]*(?P<name>[a-z][a-z0-9]*[A-Z]\w*)\s*\(")
RECORD = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:struct|class)\s+(?:PELTO_\w+\s+)?(?P<name>\w+)"
                    r"(?:\s+final)?(?:\s*:[^{;]*)?\s*\{")
FIELD = re.compile(r"^\s*(?:(?:mutable|const|static|inline|constexpr)\s+)*"
                   r"(?P<type>[A-Za-z_][\w:<>,\s*&]*?[\w>*&])\s+(?P<name>[A-Za-z_]\w*)\s*(?:\[[^\]]*\])?"
                   r"\s*(?:=[^;]*|\{[^;]*\})?;\s*(?://.*)?$")
# A binding by the macro, or a JSON form written by hand beside the record.
JSON = re.compile(r"PELTO_JSON\w*\(\s*(?P<name>[\w:]+)|PeltoToJson\(\s*const\s+(?P<hand>[\w:]+)\s*&")


def strip_comments(line, in_block):
    out = ""
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return out, True
            i = end + 2
            in_block = False
            continue
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_block = True
            i += 2
            continue
        if line[i] == '"':
            j = i + 1
            while j < len(line) and line[j] != '"':
                j += 2 if line[j] == "\\" else 1
            out += '""'
            i = j + 1
            continue
        out += line[i]
        i += 1
    return out, in_block


def bound_records(paths):
    names = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for m in JSON.finditer(f.read()):
                names.add((m.group("name") or m.group("hand")).split("::")[-1])
    return names


def check(path, bound, findings):
    generated = "/generated/" in path or path.endswith("queries.h")
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    in_block = False
    depth = 0
    records = []  # (name, depth inside its body)
    for number, raw in enumerate(lines, 1):
        line, in_block = strip_comments(raw, in_block)
        if line.lstrip().startswith("#"):
            continue
        m = FUNC.match(line)
        # "static const Needle kKelvin(...)" is a constant built by its constructor.
        if (m and m.group("type").split()[-1] not in KEYWORDS and m.group("name") not in KEYWORDS
                and not re.match(r"k[A-Z]", m.group("name"))):
            findings.append(f"{path}:{number}: function {m.group('name')}")
        in_record = records and records[-1][1] == depth
        if in_record and "(" not in line:
            f = FIELD.match(line)
            if f and re.search(r"[A-Z]", f.group("name")) and not f.group("name").startswith("k"):
                record = records[-1][0]
                if record not in bound and not generated and f.group("type").split()[0] not in KEYWORDS:
                    findings.append(f"{path}:{number}: field {record}::{f.group('name')}")
        r = RECORD.match(line)
        opened = line.count("{")
        closed = line.count("}")
        if r:
            records.append((r.group("name"), depth + 1))
        depth += opened - closed
        while records and depth < records[-1][1]:
            records.pop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("paths", nargs="*", default=["src"])
    parser.add_argument("--skip", action="append", default=[])
    args = parser.parse_args()
    files = []
    for root in args.paths:
        if os.path.isfile(root):
            files.append(root)
            continue
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if d not in ("testdata", "build")]
            if any(folder == s or folder.startswith(s.rstrip("/") + "/") for s in args.skip):
                continue
            files += [os.path.join(folder, n) for n in names if n.endswith((".h", ".cpp"))]
    bound = bound_records(files)
    findings = []
    for path in sorted(files):
        check(path, bound, findings)
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
