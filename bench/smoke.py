#!/usr/bin/env python3
"""Runs a Google Benchmark binary once over its smallest cases, as a CTest smoke test.

    smoke.py BINARY [ARG...]

Lists the binary's benchmarks, keeps the first registered instance of each family (the
smallest size: benchmarks register their sizes from small to large) and runs those with
the shortest measuring time, so that a benchmark that no longer builds, starts or ends
fails the test suite. Figures are printed, never judged: performance is `make bench`'s.
PELTO_BENCH_SMOKE is set for both runs: sizes fixed in a benchmark's code rather than by
its arguments take their small value then (bench/smoke.h).
"""

import os
import re
import subprocess
import sys

# Trailing parts of an instance name that are sizes or run settings, not the family.
SETTING = re.compile(r"^(-?\d+|[A-Za-z_]+:-?[\d.]+[a-z]*|real_time|manual_time)$")


def family(name):
    parts = name.split("/")
    while len(parts) > 1 and SETTING.match(parts[-1]):
        parts.pop()
    return "/".join(parts)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: smoke.py BINARY [ARG...]")
    binary, extra = sys.argv[1], sys.argv[2:]
    os.environ["PELTO_BENCH_SMOKE"] = "1"
    listed = subprocess.run([binary, "--benchmark_list_tests=true", *extra],
                            capture_output=True, text=True)
    if listed.returncode != 0:
        sys.stdout.write(listed.stdout)
        sys.stderr.write(listed.stderr)
        sys.exit(f"{binary}: listing the benchmarks failed ({listed.returncode})")
    chosen, seen = [], set()
    for name in listed.stdout.split():
        f = family(name)
        if f not in seen:
            seen.add(f)
            chosen.append(name)
    if not chosen:
        sys.exit(f"{binary}: no benchmarks")
    pattern = "^(" + "|".join(re.escape(n) for n in chosen) + ")$"
    print(f"smoke: {len(chosen)} of {len(listed.stdout.split())} benchmarks: {', '.join(chosen)}", flush=True)
    run = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_min_time=0.001",
                          "--benchmark_repetitions=1", *extra])
    if run.returncode != 0:
        sys.exit(f"{binary}: exited with {run.returncode}")


if __name__ == "__main__":
    main()
