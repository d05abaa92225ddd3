"""The quit benchmark's runner; see `run`.

Both sides get a fresh home and the same stand-in engine (bench/startup's
engine.py on the floor, the end-to-end tests' engine in the shell, which the
office page needs for its commands). The request is the window manager's
close, as the close button sends it; the clock runs from just before it
until the last process of the tree taken before it has ended (a zombie
counts as ended), until the window is unmapped, and until the application's
name has no owner on the session bus.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
import update_server as us  # noqa: E402
from results import record, spread  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
PAIRS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
FLOOR = BUILD / "bench" / "startup" / "tavo-bench-startup-floor"
FLOOR_ENGINE = HERE.parent / "startup" / "engine.py"
GOAL = 0.5


class Silent:
    """Accepts connections and never answers, not even the TLS handshake."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return

    def url(self):
        return f"https://127.0.0.1:{self.listener.getsockname()[1]}{us.ENDPOINT}"

    def close(self):
        self.listener.close()
        for c in self.held:
            c.close()


def bus_name_owned():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", harness.APP_ID],
                         capture_output=True, text=True).stdout
    return "true" in out


def close_and_time(pid, window, tree, frozen=None):
    """Seconds from the close to the window unmapped, the bus name free
    (shell only) and the whole tree ended."""
    times = {}
    start = time.monotonic()
    subprocess.run(["wmctrl", "-i", "-c", hex(window)], check=True, timeout=10)
    deadline = start + 20
    while time.monotonic() < deadline and len(times) < 3:
        now = time.monotonic() - start
        if "window" not in times and not harness.visible_windows(pid):
            times["window"] = now
        if "bus" not in times and not bus_name_owned():
            times["bus"] = time.monotonic() - start
        if "tree" not in times and not harness.living(tree):
            times["tree"] = time.monotonic() - start
        time.sleep(0.005)
    return times


def shell_side(hanging=False, frozen=False):
    sandbox = harness.Sandbox()
    server = Silent() if hanging else None
    try:
        if hanging:
            bundle = sandbox.make_bundle("test", source=us.UPDATE_BUNDLES / "a")
            env = {"TAVO_TEST_UPDATE_ENDPOINT": server.url()}
        else:
            bundle, env = sandbox.make_bundle("test"), {}
        shell = harness.Shell(sandbox, bundle, env)
        shell.start()
        try:
            if hanging:
                shell.call("update_check")
                harness.wait_for(lambda: server.held, "the check to reach the server", shell=shell)
            engine = shell.control.events("hello")[0]["pid"]
            if frozen:
                os.kill(engine, signal.SIGSTOP)
            window = shell.window_id()
            tree = harness.process_tree(shell.process.pid)
            return close_and_time(shell.process.pid, window, tree)
        finally:
            shell.stop()
    finally:
        if server:
            server.close()
        sandbox.cleanup()


def floor_side():
    sandbox = harness.Sandbox()
    try:
        env = dict(sandbox.env, TAVO_BENCH_LOG=str(sandbox.root / "steps.jsonl"))
        if not Path("/dev/dri").exists():
            env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        process = subprocess.Popen([str(FLOOR), "/usr/bin/python3", str(FLOOR_ENGINE), "dashboard",
                                    "--port", "0"], env=env, cwd=sandbox.home,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            log = sandbox.root / "steps.jsonl"
            harness.wait_for(lambda: log.exists() and "office loaded" in log.read_text(),
                             "the floor's office", timeout=60)
            window = harness.wait_for(lambda: harness.visible_windows(process.pid, "Floor"),
                                      "the floor's window", timeout=20)[0]
            time.sleep(0.5)
            tree = harness.process_tree(process.pid)
            times = close_and_time(process.pid, window, tree)
            times.pop("bus", None)
            return times
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
    finally:
        sandbox.cleanup()


def measure(name, shell_kwargs, figure_key):
    ours, floor = [], []
    extra = []
    for _ in range(PAIRS):
        s = shell_side(**shell_kwargs)
        f = floor_side()
        ours.append(s[figure_key])
        floor.append(f[figure_key])
        extra.append(s)
    return ours, floor, extra


def ms(values):
    return spread([v * 1000 for v in values], "{:.0f}") + " ms"


def main():
    load = os.getloadavg()[0]
    print(f"quit: {PAIRS} alternating pairs per figure; load average {load:.1f} on "
          f"{os.cpu_count()} processors")
    cases = [
        ("idle office: close → whole tree gone", {}, "tree"),
        ("hanging update check: close → whole tree gone", {"hanging": True}, "tree"),
        ("frozen engine: close → window gone", {"frozen": True}, "window"),
    ]
    for figure, kwargs, key in cases:
        ours, floor, extra = measure(figure, kwargs, key)
        ratios = [o / f for o, f in zip(ours, floor) if f > 0]
        met = sorted(ours)[len(ours) // 2] <= GOAL
        print(f"{figure}: {ms(ours)} against the floor's {ms(floor)}; ratio {spread(ratios)}")
        record("quit", figure, ms(ours), "floor " + ms(floor), ratios, f"≤ {GOAL} s", met)
        if kwargs.get("frozen"):
            bus = [e["bus"] for e in extra if "bus" in e]
            tree = [e["tree"] for e in extra if "tree" in e]
            bus_met = bool(bus) and sorted(bus)[len(bus) // 2] <= GOAL
            print(f"frozen engine: close → bus name free: {ms(bus)}; whole tree gone "
                  f"{ms(tree)} (the engine's 3 s, then the kill)")
            record("quit", "frozen engine: close → bus name free", ms(bus), "", None,
                   f"≤ {GOAL} s", bus_met)


if __name__ == "__main__":
    main()
