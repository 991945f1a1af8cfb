#!/usr/bin/env python3
"""Holds a bench run's figures against a recorded baseline and prints the ratio of each.

    compare.py BASELINE RESULT.json...            the table: baseline, now, now / baseline
    compare.py --record BASELINE RESULT.json...   writes the results as the new baseline

RESULT files are Google Benchmark's JSON output (--benchmark_out_format=json), one per
binary; BASELINE is one JSON object, {"<binary>/<benchmark>": {"real_time_ns": ...}}, kept
in the repository as bench/baseline.json. A ratio above 1 is slower than the baseline.
Aggregates of repetitions count by their median where there is one. The table is for
reading, not a verdict: the exit status is 0 unless a file cannot be read.
"""

import json
import os
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def figures(paths):
    out = {}
    for path in paths:
        binary = os.path.splitext(os.path.basename(path))[0]
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        rows = data.get("benchmarks", [])
        medians = {r["run_name"] for r in rows if r.get("aggregate_name") == "median"}
        for r in rows:
            if r.get("error_occurred"):
                continue
            name = r.get("run_name", r["name"])
            if r.get("run_type") == "aggregate":
                if r.get("aggregate_name") != "median":
                    continue
            elif name in medians:
                continue
            ns = float(r["real_time"]) * UNIT_NS.get(r.get("time_unit", "ns"), 1.0)
            out[f"{binary}/{name}"] = {"real_time_ns": ns}
    return out


def show(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    args = sys.argv[1:]
    record = bool(args) and args[0] == "--record"
    if record:
        args = args[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    baseline_path, results = args[0], args[1:]
    now = figures(results)
    if record:
        with open(baseline_path, "w", encoding="utf-8") as f:
            json.dump(now, f, indent=1, sort_keys=True)
            f.write("\n")
        print(f"baseline: {len(now)} benchmarks written to {baseline_path}")
        return
    try:
        with open(baseline_path, encoding="utf-8") as f:
            base = json.load(f)
    except FileNotFoundError:
        base = {}
    width = max((len(k) for k in now), default=10)
    print(f"{'benchmark':<{width}}  {'baseline':>10}  {'now':>10}  ratio")
    for key in sorted(now):
        ns = now[key]["real_time_ns"]
        old = base.get(key, {}).get("real_time_ns")
        if old:
            print(f"{key:<{width}}  {show(old):>10}  {show(ns):>10}  {ns / old:.2f}")
        else:
            print(f"{key:<{width}}  {'-':>10}  {show(ns):>10}  new")
    gone = sorted(set(base) - set(now))
    for key in gone:
        print(f"{key:<{width}}  {show(base[key]['real_time_ns']):>10}  {'-':>10}  not run")


if __name__ == "__main__":
    main()
