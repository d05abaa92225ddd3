"""The start-up benchmark's runner; see `run`.

Every launch gets a fresh home with its own XDG directories, so both sides
start with a cold cache (GTK's shader cache lives under XDG_CACHE_HOME). The
shell and the floor run in turn, and each ratio is taken pair by pair.

What is seen from outside the shell, all on CLOCK_BOOTTIME:
  process start       just before the program is started
  GTK ready           the program's first connection to the display
  window mapped       the window manager lists the program's window
  first splash paint  the splash's heading is on the screen
  login PATH known    the stand-in login shell prints its answer
  engine spawned,     the engine (bench/startup/engine.py, on both sides)
  URL announced,
  navigation          the office's top document is asked for
  office loaded       the office page's load event has fired
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy
from Xlib import X, display
from Xlib.ext import res

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
import harness  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
FLOOR = BUILD / "bench" / "startup" / "tavo-bench-startup-floor"
ENGINE = HERE / "engine.py"
SLOW_LOGIN = 1.5
SETTLE = 3.0
STEPS = ("GTK ready", "window mapped", "first splash paint", "login PATH known",
         "engine spawned", "URL announced", "navigation", "office loaded")


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


# --- Memory ----------------------------------------------------------------------

def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def memory(pid):
    """(Σ Pss in MiB, unique resident pages in MiB) of the process and every
    descendant. Pss moves when other programs on the machine map the same
    libraries; the number of distinct physical pages the tree maps does not."""
    pss = 0
    frames = []
    for p in descendants(pid):
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    pss += int(line.split()[1])
            ranges, start = [], None
            for line in Path(f"/proc/{p}/smaps").read_text().splitlines():
                head = line.split()[0]
                if "-" in head and not head.endswith(":"):
                    lo, hi = head.split("-")
                    start = (int(lo, 16), int(hi, 16))
                elif head == "Rss:" and start and int(line.split()[1]) > 0:
                    ranges.append(start)
            with open(f"/proc/{p}/pagemap", "rb") as f:
                for lo, hi in ranges:
                    f.seek(lo // 4096 * 8)
                    entries = numpy.frombuffer(f.read((hi - lo) // 4096 * 8), dtype=numpy.uint64)
                    present = entries[(entries >> numpy.uint64(63)) & numpy.uint64(1) == 1]
                    frames.append(present & numpy.uint64((1 << 55) - 1))
        except (OSError, ValueError):
            continue
    unique = len(numpy.unique(numpy.concatenate(frames))) if frames else 0
    return pss / 1024, unique * 4096 / 2**20


# --- The screen ------------------------------------------------------------------

class Screen:
    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.clients = self.d.intern_atom("_NET_CLIENT_LIST")
        self.wm_pid = self.d.intern_atom("_NET_WM_PID")
        # A black desktop: a window not yet drawn shows what lies under it,
        # and the server's default pattern is half white.
        self.root.change_attributes(background_pixel=self.d.screen().black_pixel)
        self.root.clear_area()
        self.d.sync()

    def connected(self, pid):
        reply = res.query_client_ids(self.d, [{"client": 0, "mask": res.LocalClientPIDMask}])
        return any(pid in list(c.value) for c in reply.ids)

    def window(self, pid):
        prop = self.root.get_full_property(self.clients, X.AnyPropertyType)
        for wid in (prop.value if prop else []):
            w = self.d.create_resource_object("window", wid)
            try:
                owner = w.get_full_property(self.wm_pid, X.AnyPropertyType)
            except Exception:
                continue
            if owner and owner.value[0] == pid:
                return w
        return None

    def pixels(self, window, x, y, width, height):
        image = window.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        return numpy.frombuffer(image.data, dtype=numpy.uint8).reshape(-1, 4)[:, :3].astype(int)  # BGR

    def splash_painted(self, window):
        """Whether the splash's first paint is on the screen: the cyan of the
        heading's first word in the window's lower part (the poster may come
        later). A window not yet drawn shows whatever lies under it, light
        parts of other windows among them, but not that colour."""
        try:
            g = window.get_geometry()
            y = int(g.height * 0.75)
            px = self.pixels(window, g.width // 2 - 200, y, 400, g.height - y)
        except Exception:
            return False
        cyan = (px[:, 0] > 200) & (px[:, 1] > 170) & (px[:, 2] < 120)
        return int(cyan.sum()) > 30


# --- One launch ------------------------------------------------------------------

def read_log(path):
    steps = {}
    if path.exists():
        for line in path.read_text().splitlines():
            e = json.loads(line)
            steps.setdefault(e["step"], e["at"])
    return steps


def launch(screen, side, engine, login_delay, tries=3):
    """One launch's figures. A launch that never shows the office is tried
    again (at most `tries` times in all) and said on standard error: on a
    machine shared with other desktops one can fail for reasons of its own."""
    for attempt in range(tries):
        try:
            return launch_once(screen, side, engine, login_delay)
        except RuntimeError as e:
            if attempt == tries - 1:
                raise
            print(f"(a {side} launch failed and is tried again: {str(e)[:400]})", file=sys.stderr)


def launch_once(screen, side, engine, login_delay):
    sandbox = harness.Sandbox()
    try:
        log = sandbox.root / "steps.jsonl"
        bundle = sandbox.make_bundle("reference")
        node = os.path.realpath(bundle / "tavo-node")
        (bundle / "tavo-node").unlink()
        (bundle / "tavo-node").write_text(f'#!/bin/sh\nexec /usr/bin/python3 "{ENGINE}" "$@"\n')
        (bundle / "tavo-node").chmod(0o755)
        answer = (f'printf \'{{"step": "login PATH known", "at": %s}}\\n\' '
                  f'"$(cut -d" " -f1 /proc/uptime)" >> "{log}"\n'
                  f"printf '__TAVO_PATH__%s__END__' '/usr/local/bin:/usr/bin:/bin'\n")
        sandbox.login_shell(script=(f"sleep {login_delay}\n" if login_delay else "") + answer)
        env = dict(sandbox.env, TAVO_BENCH_LOG=str(log))
        for k in ("GSK_RENDERER", "WEBKIT_DISABLE_DMABUF_RENDERER", "TAVO_BUNDLE"):
            env.pop(k, None)
        if engine == "node":
            env["TAVO_BENCH_NODE"] = node
        cli = bundle / "resources" / "engine" / "dist" / "cli.js"
        if side == "shell":
            argv = [str(bundle / "tavo-office")]
        else:
            # A bare program needs this switch to draw anything without a GPU
            # render node; GTK's own renderer is left as GTK chooses it.
            if not Path("/dev/dri").exists():
                env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
            argv = [str(FLOOR), str(bundle / "tavo-node"), str(cli), "dashboard", "--port", "0"]
        seen = {}
        start = now()
        output = open(sandbox.root / "output.log", "wb")
        process = subprocess.Popen(argv, env=env, cwd=sandbox.home, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT)
        output.close()
        window = None
        loaded = None
        deadline = start + 60
        while now() < deadline:
            if "GTK ready" not in seen and screen.connected(process.pid):
                seen["GTK ready"] = now()
            if window is None:
                window = screen.window(process.pid)
                if window is not None:
                    seen["window mapped"] = now()
            if window is not None and side == "shell" and "first splash paint" not in seen \
                    and screen.splash_painted(window):
                seen["first splash paint"] = now()
            if "office loaded" in read_log(log):
                # The office may have come before the splash painted; its
                # view replaces the splash's soon after it loads.
                loaded = loaded or now()
                if side == "floor" or "first splash paint" in seen or now() > loaded + 1.0:
                    break
            time.sleep(0.004)
        steps = {**read_log(log), **seen}
        if "office loaded" not in steps:
            process.kill()
            raise RuntimeError(f"{side} with the {engine} engine never loaded the office; "
                               f"seen {steps}; its output:\n" +
                               (sandbox.root / "output.log").read_text(errors="replace")[-3000:])
        time.sleep(max(0.0, steps["office loaded"] + SETTLE - now()))
        pss, unique = memory(process.pid)
        tree = descendants(process.pid)
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        for p in tree:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        return {"steps": {k: (v - start) * 1000 for k, v in steps.items()}, "pss": pss,
                "unique": unique, "office": (steps["office loaded"] - start) * 1000}
    finally:
        sandbox.cleanup()


# --- Figures ---------------------------------------------------------------------

def spread(values, fmt="{:.0f}"):
    return (fmt.format(statistics.median(values)) + " [" + fmt.format(min(values)) + "–" +
            fmt.format(max(values)) + "]")


def main():
    os.environ["TAVO_BUNDLE"] = str(BUILD / "bundle")
    screen = Screen()
    launch(screen, "floor", "stand-in", 0)  # warms the page cache, not counted
    results = {}
    for engine in ("stand-in", "node"):
        runs = {"fast": [], "slow": [], "floor fast": [], "floor slow": []}
        for _ in range(RUNS):
            runs["fast"].append(launch(screen, "shell", engine, 0))
            runs["floor fast"].append(launch(screen, "floor", engine, 0))
            runs["slow"].append(launch(screen, "shell", engine, SLOW_LOGIN))
            runs["floor slow"].append(launch(screen, "floor", engine, 0))
        results[engine] = runs

    for engine, runs in results.items():
        print(f"--- {engine} engine, {RUNS} runs of each; median [min–max] ---")
        for name, key in (("shell, fast login shell", "fast"),
                          (f"shell, {SLOW_LOGIN} s login shell", "slow"),
                          ("bare GTK 4 + WebKitGTK program", "floor fast")):
            print(f"timeline, {name} (ms after process start):")
            for step in STEPS:
                values = [r["steps"][step] for r in runs[key] if step in r["steps"]]
                if values:
                    print(f"  {step:<20} {spread(values)}")
        # What the user sees first is the splash, or, where the office came
        # before the splash painted (a fast login shell and engine), the
        # office itself: the first of the two is the launch's first content.
        def first_content(run):
            return min(run["steps"].get("first splash paint", run["office"]), run["office"])
        delay = [first_content(s) - first_content(f) for f, s in zip(runs["fast"], runs["slow"])]
        office_first = sum("first splash paint" not in r["steps"] for r in runs["fast"])
        print(f"first content (splash paint, or the office where it came first), {SLOW_LOGIN} s "
              f"login shell minus fast: {spread(delay)} ms (goal ≤ 150); with the fast login "
              f"shell the office came before any splash paint in {office_first} of {RUNS}")
        for key in ("fast", "slow"):
            floor = runs["floor " + key]
            office = [a["office"] / b["office"] for a, b in zip(runs[key], floor)]
            pss = [a["pss"] / b["pss"] for a, b in zip(runs[key], floor)]
            unique = [a["unique"] / b["unique"] for a, b in zip(runs[key], floor)]
            login = "fast" if key == "fast" else f"{SLOW_LOGIN} s"
            print(f"launch → office load, {login} login shell: shell "
                  f"{spread([r['office'] for r in runs[key]])} ms, floor "
                  f"{spread([r['office'] for r in floor])} ms; ratio {spread(office, '{:.2f}')}"
                  + (" (goal ≤ 0.95)" if key == "fast" else ""))
            print(f"memory 3 s later, {login} login shell: Σ Pss shell "
                  f"{spread([r['pss'] for r in runs[key]])} MiB, floor "
                  f"{spread([r['pss'] for r in floor])} MiB; ratio {spread(pss, '{:.2f}')}; "
                  f"unique pages shell {spread([r['unique'] for r in runs[key]])} MiB, floor "
                  f"{spread([r['unique'] for r in floor])} MiB; ratio {spread(unique, '{:.2f}')}"
                  + (" (goal ≤ 0.70)" if key == "fast" else ""))


if __name__ == "__main__":
    main()
