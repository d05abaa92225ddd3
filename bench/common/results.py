"""One row per measured figure, kept so that `make bench` can end with a
single table of every figure against its floor or peer.

A benchmark calls `record(...)` for each figure it prints. Rows go, one JSON
object a line, to the file named by TAVO_BENCH_RESULTS; without it (a
benchmark run on its own) nothing is kept and only the benchmark's own lines
are printed.
"""

import json
import os


def spread(values, fmt="{:.2f}"):
    """median [min–max] of a list of numbers, as text."""
    ordered = sorted(values)
    n = len(ordered)
    median = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
    return f"{fmt.format(median)} [{fmt.format(ordered[0])}–{fmt.format(ordered[-1])}]"


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def record(bench, figure, ours, against, ratios, goal, met):
    """Keeps one row.

    bench    the benchmark's folder name ("ipc")
    figure   what was measured, in words ("small call round trip")
    ours     the shell's figure as text, with its unit ("640 us")
    against  the floor's or peer's figure as text ("floor 610 us"), or ""
    ratios   the per-pair ratios (a list of numbers), or None where the
             figure has no peer
    goal     the goal in words ("≤ 1.00 on every run"), or "" for a figure
             that is only reported
    met      True, False, or None where there is no goal (or it was skipped)
    """
    path = os.environ.get("TAVO_BENCH_RESULTS")
    if not path:
        return
    row = {
        "bench": bench,
        "figure": figure,
        "ours": ours,
        "against": against,
        "ratio": spread(ratios) if ratios else "",
        "goal": goal,
        "met": met,
    }
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(row, ensure_ascii=False) + "\n")


def skipped(bench, figure, why):
    """Keeps a row for a figure that could not be measured on this machine."""
    record(bench, figure, "skipped: " + why, "", None, "", None)


if __name__ == "__main__":
    # For benchmarks written in shell:
    # results.py BENCH FIGURE OURS AGAINST RATIOS GOAL MET
    # RATIOS is a comma-separated list (or ""), MET is yes, no or -.
    import sys

    bench, figure, ours, against, ratios, goal, met = sys.argv[1:8]
    values = [float(v) for v in ratios.split(",") if v]
    record(bench, figure, ours, against, values or None, goal,
           {"yes": True, "no": False}.get(met))
