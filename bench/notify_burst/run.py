"""The notify burst benchmark's runner; see `run`.

Ours: the built shell with the test engine in place of the engine runtime,
on the private desktop of `run`, the notification daemon a python-dbusmock
stand-in. The test engine writes the burst to its standard output in one go
and says how long the write took; the shell's reading is what holds it up.

Floor: the same writer, the same bytes, into a pipe that `cat` reads to
the null device: what writing them costs when the reader does nothing else.
"""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
E2E = HERE.parent.parent / "tests" / "e2e"
sys.path.insert(0, str(E2E))
sys.path.insert(0, str(HERE.parent / "common"))
import harness  # noqa: E402
from results import record, spread  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
BENCH = "notify_burst"
SPACING = 0.25  # the shell's spacing of notifications

WRITER = ("import sys; sys.path.insert(0, sys.argv[1]); import test_engine; "
          "print(test_engine.do_notify_burst({'count': int(sys.argv[2])}), file=sys.stderr)")


def floor(count):
    reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    writer = subprocess.run([harness.PYTHON, "-c", WRITER, str(E2E), str(count)],
                            stdout=reader.stdin, stderr=subprocess.PIPE, check=True, text=True)
    reader.stdin.close()
    reader.wait()
    return float(writer.stderr.strip().splitlines()[-1])


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def focused(shell):
    return shell.eval("document.hasFocus()")


def main():
    sandbox = harness.Sandbox()
    daemon = harness.NotificationDaemon(sandbox)
    shell = harness.Shell(sandbox, sandbox.make_bundle("test", source=BUILD / "bundle"))
    other = None
    try:
        shell.start()
        harness.wait_for(lambda: daemon.notifications(), "the welcome notification", 20, shell)
        shell.window_id()

        def ours(count):
            seconds = shell.order("notify_burst", timeout=120, count=count)
            # The shell settles before the next write: a late notification
            # would come within two spacings.
            time.sleep(2 * SPACING + 0.2)
            return seconds

        def pairs(count):
            ratios, our, flo = [], [], []
            for _ in range(PAIRS):
                f = floor(count)
                o = ours(count)
                flo.append(f)
                our.append(o)
                ratios.append(o / f)
            return our, flo, ratios

        # In the background: another window has the keyboard.
        other = subprocess.Popen(["xmessage", "-geometry", "+0+0", "elsewhere"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(lambda: not focused(shell), "the office to lose the focus", 10, shell)
        ours(10000)  # the first burst, which the memory figure starts from
        first_rss = rss_kib(shell.process.pid)
        calls_before = len(daemon.notifications())
        back = pairs(10000)
        calls = (len(daemon.notifications()) - calls_before) / PAIRS
        newest_shown = daemon.notifications()[-1]["title"] == "step 9999"
        other.kill()
        other.wait()
        other = None

        shell.focus()
        harness.wait_for(lambda: focused(shell), "the office to take the focus", 10, shell)
        front = pairs(10000)
        big = pairs(100000)
        last_rss = rss_kib(shell.process.pid)
    finally:
        if other:
            other.kill()
            other.wait()
        shell.stop()
        daemon.stop()
        sandbox.cleanup()

    ms = "{:.1f}"
    for figure, (our, flo, ratios), goal in (
            ("write of 10,000 notify lines, office in the background", back, "≤ 0.2 s"),
            ("write of 10,000 notify lines, office in front", front, "≤ 0.2 s")):
        met = max(our) <= 0.2
        print(f"{BENCH}: {figure}: {spread([s * 1e3 for s in our], ms)} ms vs plain read "
              f"{spread([s * 1e3 for s in flo], ms)} ms, ratio {spread(ratios)} over {PAIRS} pairs "
              f"(goal {goal} on every run: {'met' if met else 'NOT met'})")
        record(BENCH, figure, f"{statistics.median(our) * 1e3:.1f} ms",
               f"plain read {statistics.median(flo) * 1e3:.1f} ms", ratios,
               f"{goal} on every run", met)
    our, flo, ratios = big
    met = statistics.median(ratios) <= 2.0
    figure = "write of 100,000 notify lines, office in front"
    print(f"{BENCH}: {figure}: {spread([s * 1e3 for s in our], ms)} ms vs plain read "
          f"{spread([s * 1e3 for s in flo], ms)} ms, ratio {spread(ratios)} over {PAIRS} pairs "
          f"(goal ≤ 2.00: {'met' if met else 'NOT met'})")
    record(BENCH, figure, f"{statistics.median(our) * 1e3:.1f} ms",
           f"plain read {statistics.median(flo) * 1e3:.1f} ms", ratios, "≤ 2.00", met)

    met = calls <= 4 and newest_shown
    figure = "notifications per background burst of 10,000 lines"
    print(f"{BENCH}: {figure}: {calls:.1f}, newest shown last: {newest_shown} "
          f"(goal ≤ 4, the newest last: {'met' if met else 'NOT met'})")
    record(BENCH, figure, f"{calls:.1f}", "10,000 lines", None, "≤ 4, the newest last", met)

    growth = last_rss / first_rss
    met = growth <= 1.10
    bursts = 2 * PAIRS * 10000 + PAIRS * 100000
    figure = "shell memory after the bursts"
    print(f"{BENCH}: {figure}: {last_rss / 1024:.1f} MiB after {bursts:,} more lines vs "
          f"{first_rss / 1024:.1f} MiB after the first 10,000, ratio {growth:.2f} "
          f"(goal ≤ 1.10, flat: {'met' if met else 'NOT met'})")
    record(BENCH, figure, f"{last_rss / 1024:.1f} MiB",
           f"after the first burst {first_rss / 1024:.1f} MiB", [growth], "≤ 1.10", met)


if __name__ == "__main__":
    main()
