"""The idle benchmark's runner; see `run`.

Each round launches, in turn, the shell with the renderer it picks itself,
Chromium in app mode, the shell with GTK's GL renderer and the floor (the
start-up benchmark's bare GTK 4 + WebKitGTK window, with the renderers the
shell would pick on this machine), each on the reference office page
served by the shipped engine behind the start-up benchmark's proxy
(bench/startup/engine.py), which tells when the page has loaded. Once the page has settled, nothing is touched for IDLE seconds while
this program reads, for every process of a side except the engine's:

  CPU        utime + stime from /proc/PID/stat, as a share of one core
  wake-ups   voluntary context switches of every thread (a thread that slept
             and was woken), per second
  frames     what the program put on its window, from the X server's damage
             reports (one frame is the reports of one server millisecond),
             and the share of the window that each frame covered

The per-frame cost of a renderer is the UI process's CPU over the window
divided by its frames. The shell's runs are preloaded with the trim probe
(trim_probe.cpp), which times every malloc_trim of the UI process's main
thread and the resident memory before and after it.

With TAVO_BENCH_PROBE=1 in its environment the program instead runs the
shell once with the engine's probe script in the page and prints, beside
the frames, every change the page made to its document while idle and the
animations that ran on it.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from Xlib import X, display
from Xlib.ext import damage

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "common"))
import harness  # noqa: E402
from results import record, skipped, spread  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
IDLE = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
# How long after the page's load the idle window begins: the first seconds
# still hold the load's own after-work on every side (the page's collections,
# the heap trim that gives the load's memory back).
SETTLE = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
ENGINE = HERE.parent / "startup" / "engine.py"
PROBE = BUILD / "bench" / "idle" / "libtavo-bench-idle-trim.so"
FLOOR = BUILD / "bench" / "startup" / "tavo-bench-startup-floor"
TICK = os.sysconf("SC_CLK_TCK")
CHROMIUM_FLAGS = ["--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1360,860"]


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


# --- Processes -------------------------------------------------------------------

def children_map():
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    return children


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def tree(pid, leave_out=lambda p: False):
    """The process and its descendants, without the subtrees of those that
    leave_out names (the engine)."""
    children = children_map()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        if leave_out(p):
            continue
        found.append(p)
        todo += children.get(p, [])
    return found


def end_tree(process):
    """Ends `process` politely, then whatever of its tree is left (the web
    engine's helpers, which a terminated parent leaves running)."""
    everything = tree(process.pid)
    process.terminate()
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for p in everything:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def is_engine(pid):
    return str(ENGINE) in cmdline(pid)


def counters(pids):
    """{pid: (CPU ticks, voluntary switches of all its threads)}."""
    out = {}
    for p in pids:
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            cpu = int(fields[11]) + int(fields[12])
            switches = 0
            for task in Path(f"/proc/{p}/task").iterdir():
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches += int(line.split()[1])
            out[p] = (cpu, switches)
        except (OSError, ValueError, IndexError):
            continue
    return out


# --- Frames ----------------------------------------------------------------------

class Frames:
    """Counts what a program draws on its top-level window and its children."""

    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.clients = self.d.intern_atom("_NET_CLIENT_LIST")
        self.wm_pid = self.d.intern_atom("_NET_WM_PID")
        if not self.d.has_extension("DAMAGE"):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.d.damage_query_version()

    def window(self, pids):
        prop = self.root.get_full_property(self.clients, X.AnyPropertyType)
        for wid in (prop.value if prop else []):
            w = self.d.create_resource_object("window", wid)
            try:
                owner = w.get_full_property(self.wm_pid, X.AnyPropertyType)
            except Exception:
                continue
            if owner and owner.value[0] in pids:
                return w
        return None

    def count(self, window, seconds):
        """(frames, mean share of the window's area per frame) over seconds."""
        g = window.get_geometry()
        area = g.width * g.height
        watched = [window]
        todo = [window]
        while todo:
            for child in todo.pop().query_tree().children:
                # A window for input alone is never drawn (nor watched).
                if child.get_attributes().win_class == X.InputOutput:
                    watched.append(child)
                todo.append(child)
        handles = [w.damage_create(damage.DamageReportRawRectangles) for w in watched]
        self.d.sync()
        frames = {}
        end = now() + seconds
        while now() < end:
            while self.d.pending_events():
                e = self.d.next_event()
                if e.type == self.d.extension_event.DamageNotify:
                    r = e.area
                    frames[e.timestamp] = frames.get(e.timestamp, 0) + r.width * r.height
            time.sleep(0.002)
        for h in handles:
            self.d.damage_destroy(h)
        self.d.sync()
        shares = [min(1.0, a / area) for a in frames.values()]
        return len(frames), (sum(shares) / len(shares) if shares else 0.0)


# --- One side --------------------------------------------------------------------

def wait_loaded(log, process, what, timeout=60):
    end = now() + timeout
    while now() < end:
        if log.exists() and '"office loaded"' in log.read_text():
            return
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended before the office loaded")
        time.sleep(0.05)
    raise RuntimeError(f"{what} never loaded the office")


def measure(frames, main_pid, pids_of, what):
    time.sleep(SETTLE)
    pids = pids_of()
    window = frames.window(set(pids))
    if window is None:
        raise RuntimeError(f"{what} has no window")
    start, t0 = counters(pids), now()
    n, share = frames.count(window, IDLE)
    end, t1 = counters(pids), now()
    span = t1 - t0
    both = [p for p in start if p in end]
    cpu = sum(end[p][0] - start[p][0] for p in both) / TICK
    wakes = sum(end[p][1] - start[p][1] for p in both)
    ui = (end[main_pid][0] - start[main_pid][0]) / TICK if main_pid in both else 0.0
    return {"cpu": 100 * cpu / span, "wakes": wakes / span, "frames": n / span, "share": share,
            "t0": t0,
            "ui": ui, "per frame": 1000 * ui / n if n else None,
            "per process": per_process(both, start, end, span)}


def per_process(pids, start, end, span):
    """Each program's share of a core, its processes summed."""
    out = {}
    for p in pids:
        name = cmdline(p).split(" ")[0].rsplit("/", 1)[-1]
        out[name] = out.get(name, 0.0) + 100 * (end[p][0] - start[p][0]) / TICK / span
    return out


def shell_side(frames, renderer, extra_env=None, on_log=None):
    sandbox = harness.Sandbox()
    try:
        log = sandbox.root / "steps.jsonl"
        trims = sandbox.root / "trims.log"
        bundle = sandbox.make_bundle("reference")
        node = os.path.realpath(bundle / "tavo-node")
        (bundle / "tavo-node").unlink()
        (bundle / "tavo-node").write_text(f'#!/bin/sh\nexec /usr/bin/python3 "{ENGINE}" "$@"\n')
        (bundle / "tavo-node").chmod(0o755)
        env = dict(sandbox.env, TAVO_BENCH_LOG=str(log), TAVO_BENCH_NODE=node,
                   TAVO_BENCH_TRIM_LOG=str(trims), LD_PRELOAD=str(PROBE))
        for k in ("GSK_RENDERER", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_DEBUG"):
            env.pop(k, None)
        if renderer:
            env["GSK_RENDERER"] = renderer
        env.update(extra_env or {})
        process = subprocess.Popen([str(bundle / "tavo-office")], env=env, cwd=sandbox.home,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            wait_loaded(log, process, "the shell")
            trims.write_text("")  # the launch's own trims are not idle ones
            result = measure(frames, process.pid, lambda: tree(process.pid, is_engine), "the shell")
            result["trims"] = read_trims(trims, process.pid)
            if on_log:
                # The page's clock starts at its navigation; the idle span
                # began SETTLE seconds after the page had loaded.
                steps = [json.loads(line) for line in log.read_text().splitlines()]
                nav = next(e["at"] for e in steps if e["step"] == "navigation")
                result["began"] = 1000 * (result["t0"] - nav)
                on_log(log.read_text())
            return result
        finally:
            end_tree(process)
    finally:
        sandbox.cleanup()


def read_trims(path, pid):
    """[(main-thread µs, resident KiB before, after)] of the UI process."""
    out = []
    for line in path.read_text().splitlines():
        fields = line.split()
        if len(fields) == 4 and int(fields[0]) == pid:
            out.append((int(fields[1]), int(fields[2]), int(fields[3])))
    return out


def chromium_side(frames, chromium):
    sandbox = harness.Sandbox()
    profile = tempfile.mkdtemp(prefix="tavo-bench-chromium-")
    engine = browser = None
    try:
        log = sandbox.root / "steps.jsonl"
        cli = BUILD / "bundle" / "resources" / "engine" / "dist" / "cli.js"
        node = os.path.realpath(BUILD / "bundle" / "tavo-node")
        env = dict(sandbox.env, TAVO_BENCH_LOG=str(log), TAVO_BENCH_NODE=node)
        engine = subprocess.Popen(["/usr/bin/python3", str(ENGINE), str(cli), "dashboard", "--port", "0"],
                                  env=env, cwd=sandbox.home, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url = None
        for line in engine.stdout:
            if "TAVO office → " in line:
                url = line.split("TAVO office → ", 1)[1].strip()
                break
        if not url:
            raise RuntimeError("the engine announced no office")
        flags = [*CHROMIUM_FLAGS, f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        browser = subprocess.Popen([chromium, *flags, f"--app={url}"], env=sandbox.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_loaded(log, browser, "Chromium")
        return measure(frames, browser.pid, lambda: tree(browser.pid), "Chromium")
    finally:
        for p in (browser, engine):
            if p is not None:
                end_tree(p)
        shutil.rmtree(profile, ignore_errors=True)
        sandbox.cleanup()


def own_renderers():
    """The renderer settings that the shell picks for itself on this machine
    (see choose_renderers in the framework), so that the floor draws the page
    as the shell does and the ratio is the shell's own cost."""
    dri = Path("/dev/dri")
    nodes = [n for n in dri.iterdir() if n.name.startswith("renderD")] if dri.exists() else []
    if any(os.access(n, os.R_OK | os.W_OK) for n in nodes):
        return {}
    return {"WEBKIT_DISABLE_DMABUF_RENDERER": "1", "GSK_RENDERER": "cairo", "GDK_DEBUG": "gl-disable"}


def floor_side(frames):
    sandbox = harness.Sandbox()
    process = None
    try:
        log = sandbox.root / "steps.jsonl"
        cli = BUILD / "bundle" / "resources" / "engine" / "dist" / "cli.js"
        node = os.path.realpath(BUILD / "bundle" / "tavo-node")
        env = dict(sandbox.env, TAVO_BENCH_LOG=str(log), TAVO_BENCH_NODE=node)
        for k in ("GSK_RENDERER", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_DEBUG"):
            env.pop(k, None)
        env.update(own_renderers())
        process = subprocess.Popen([str(FLOOR), "/usr/bin/python3", str(ENGINE), str(cli), "dashboard",
                                    "--port", "0"], env=env, cwd=sandbox.home,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        wait_loaded(log, process, "the floor")
        # The floor's own command line names the engine it starts.
        return measure(frames, process.pid,
                       lambda: tree(process.pid, lambda p: p != process.pid and is_engine(p)), "the floor")
    finally:
        if process is not None:
            end_tree(process)
        sandbox.cleanup()


def probe(frames):
    """One idle shell with the page's probe: what changed, and the frames."""
    os.environ["TAVO_BENCH_PROBE"] = "1"
    seen = []
    result = shell_side(frames, None, on_log=lambda text: seen.extend(
        e["detail"] for e in map(json.loads, text.splitlines()) if e["step"] == "probe"))
    print(f"{IDLE:.0f} s idle: frames {result['frames']:.2f}/s "
          f"(each {100 * result['share']:.0f} % of the window)")
    idle = [e for e in seen if e["kind"] == "animation" or e["t"] >= result["began"]]
    changes = {}
    for e in idle:
        key = (e["kind"], e["node"], e.get("attribute") or "")
        changes.setdefault(key, []).append(e)
    print(f"changes of the page's document while idle: {len(idle)}")
    for (kind, node, attribute), es in sorted(changes.items()):
        pairs = "; ".join(f"{(e.get('was') or '')[:40]!r} → {(e.get('now') or '')[:40]!r}" for e in es[:4])
        print(f"  {len(es) / IDLE:5.2f}/s  {kind} {node} {attribute}  {pairs}")


# --- Figures ---------------------------------------------------------------------

def show(name, runs, per_frame=True):
    print(f"{name}:")
    for r in runs:
        cost = f"{r['per frame']:.1f} ms" if r["per frame"] is not None else "no frames"
        cost = f"UI per frame {cost}  " if per_frame else ""
        print(f"  CPU {r['cpu']:.2f} %  wake-ups {r['wakes']:.1f}/s  frames {r['frames']:.2f}/s "
              f"(each {100 * r['share']:.0f} % of the window)  {cost}"
              + " ".join(f"{k} {v:.2f}%" for k, v in sorted(r["per process"].items()) if v > 0.005))


def main():
    os.environ["TAVO_BUNDLE"] = str(BUILD / "bundle")
    if not PROBE.exists():
        raise SystemExit(f"no trim probe at {PROBE} (build the benchmarks first)")
    if not FLOOR.exists():
        raise SystemExit(f"no floor program at {FLOOR} (build the benchmarks first)")
    frames = Frames()
    if os.environ.get("TAVO_BENCH_PROBE"):
        return probe(frames)
    chromium = shutil.which("chromium")
    load = os.getloadavg()[0]
    shell, gl, peer, floor = [], [], [], []
    for n in range(ROUNDS):
        # Each round starts with another side, so that a drift of the
        # machine's load falls on all of them alike.
        order = ["shell", "chromium", "gl", "floor"]
        order = order[n % 4:] + order[:n % 4]
        for side in order:
            if side == "chromium":
                if chromium:
                    peer.append(chromium_side(frames, chromium))
            elif side == "floor":
                floor.append(floor_side(frames))
            else:
                (shell if side == "shell" else gl).append(shell_side(frames, "gl" if side == "gl" else None))
    print(f"{ROUNDS} rounds of {IDLE:.0f} s idle each, after {SETTLE:.0f} s to settle; "
          f"load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end on "
          f"{os.cpu_count()} cores")
    show("shell (its own renderer choice)", shell)
    show("shell with GSK_RENDERER=gl", gl)
    show("floor: bare GTK 4 + WebKitGTK window, the shell's renderers", floor)
    if peer:
        # Chromium draws in a process of its own, so it has no UI process
        # whose CPU a frame could be set against.
        show("Chromium --app", peer, per_frame=False)

    def figure(runs, key, fmt):
        return spread([r[key] for r in runs], fmt)

    if peer:
        ratios = [s["cpu"] / c["cpu"] for s, c in zip(shell, peer)]
        met = sorted(ratios)[len(ratios) // 2] <= 1.0
        print(f"idle CPU, shell / Chromium: {spread(ratios)} (goal ≤ 1.00)")
        record("idle", "idle CPU of a core, engine excluded", figure(shell, "cpu", "{:.2f}") + " %",
               "Chromium --app " + figure(peer, "cpu", "{:.2f}") + " %", ratios, "≤ 1.00", met)
        wake_ratios = [s["wakes"] / c["wakes"] for s, c in zip(shell, peer)]
        record("idle", "idle wake-ups", figure(shell, "wakes", "{:.1f}") + " /s",
               "Chromium --app " + figure(peer, "wakes", "{:.1f}") + " /s", wake_ratios, "", None)
        print(f"idle wake-ups, shell / Chromium: {spread(wake_ratios)}")
    else:
        skipped("idle", "idle CPU of a core, engine excluded", "chromium is not installed")
        skipped("idle", "idle wake-ups", "chromium is not installed")
        record("idle", "idle CPU of a core, engine excluded", figure(shell, "cpu", "{:.2f}") + " %",
               "", None, "", None)
    floor_ratios = [s["cpu"] / f["cpu"] for s, f in zip(shell, floor)]
    print(f"idle CPU, shell / floor: {spread(floor_ratios)}")
    record("idle", "idle CPU against the bare GTK + WebKit window", figure(shell, "cpu", "{:.2f}") + " %",
           "floor " + figure(floor, "cpu", "{:.2f}") + " %", floor_ratios, "", None)
    floor_wakes = [s["wakes"] / f["wakes"] for s, f in zip(shell, floor)]
    print(f"idle wake-ups, shell / floor: {spread(floor_wakes)}")
    record("idle", "idle wake-ups against the bare window", figure(shell, "wakes", "{:.1f}") + " /s",
           "floor " + figure(floor, "wakes", "{:.1f}") + " /s", floor_wakes, "", None)
    if peer:
        stack = [f["cpu"] / c["cpu"] for f, c in zip(floor, peer)]
        print(f"idle CPU, floor / Chromium: {spread(stack)}")
        record("idle", "idle CPU of the bare window against Chromium", figure(floor, "cpu", "{:.2f}") + " %",
               "Chromium --app " + figure(peer, "cpu", "{:.2f}") + " %", stack, "", None)
    gl_ratios = [g["cpu"] / s["cpu"] for s, g in zip(shell, gl)]
    print(f"idle CPU, GL renderer / own choice: {spread(gl_ratios)}")
    record("idle", "idle CPU with the GL renderer", figure(gl, "cpu", "{:.2f}") + " %",
           "own choice " + figure(shell, "cpu", "{:.2f}") + " %", gl_ratios, "", None)
    for name, runs in (("own choice", shell), ("GL", gl), ("floor", floor)):
        costs = [r["per frame"] for r in runs if r["per frame"] is not None]
        if costs:
            record("idle", f"UI process CPU per frame, {name}", spread(costs, "{:.1f}") + " ms",
                   "frames " + figure(runs, "frames", "{:.2f}") + " /s", None, "", None)
    trims = [t for r in shell for t in r["trims"]]
    per_minute = [60 * len(r["trims"]) / IDLE for r in shell]
    if trims:
        us = [t[0] / 1000 for t in trims]
        saved = [(t[1] - t[2]) / 1024 for t in trims]
        line = (f"{spread(us, '{:.2f}')} ms main thread, {spread(per_minute, '{:.1f}')} a minute, "
                f"{spread(saved, '{:.1f}')} MiB returned each")
    else:
        line = f"none in {IDLE:.0f} s idle ({spread(per_minute, '{:.1f}')} a minute)"
    print(f"heap trims at idle: {line}")
    record("idle", "heap trim at idle", line, "", None, "", None)


if __name__ == "__main__":
    main()
