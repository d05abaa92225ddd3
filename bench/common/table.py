"""Prints the rows the benchmarks kept as one table.
Usage: table.py RESULTS_FILE"""

import json
import sys

rows = []
with open(sys.argv[1], encoding="utf-8") as source:
    rows = [json.loads(line) for line in source if line.strip()]

columns = ["bench", "figure", "ours", "against", "ratio", "goal", "met"]
marks = {True: "yes", False: "NO", None: "–"}
cells = [[str(r[c]) if c != "met" else marks[r["met"]] for c in columns] for r in rows]
widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]

print()
print("Every figure, median [min–max] of alternating pairs:")
print("  ".join(c.ljust(w) for c, w in zip(columns, widths)))
print("  ".join("-" * w for w in widths))
for line in cells:
    print("  ".join(v.ljust(w) for v, w in zip(line, widths)))
missed = sum(1 for r in rows if r["met"] is False)
print(f"{len(rows)} figures, {missed} goal{'s' if missed != 1 else ''} not met")
