"""Serves the benchmark page on loopback, runs both programs one after the
other and prints the figures with their ratios."""

import http.server
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1])
PAGE = open(os.path.join(HERE, "page.html"), "rb").read()
results = queue.Queue()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        results.put(json.loads(body))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/"


def measure(program, mode):
    home = tempfile.mkdtemp(prefix="tavo-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               GSETTINGS_BACKEND="memory", GTK_A11Y="none", NO_AT_BRIDGE="1")
    proc = subprocess.Popen([os.path.join(BUILD, "bench", "ipc", program), url + "?mode=" + mode],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return results.get(timeout=300)
    finally:
        proc.terminate()
        proc.wait(10)


RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7


def spread(values, fmt="{:.2f}"):
    ordered = sorted(values)
    return (fmt.format(ordered[len(ordered) // 2]) + " [" + fmt.format(ordered[0]) + "–" +
            fmt.format(ordered[-1]) + "]")


# One pair first, not counted: the first launch after a build reads both
# programs and the web engine from disk.
measure("tavo-bench-ipc-floor", "floor")
measure("tavo-bench-ipc-ours", "ours")
# The two programs in turn, each ratio taken from one pair, so that a machine
# whose speed drifts moves both sides of a ratio alike.
pairs = [(measure("tavo-bench-ipc-floor", "floor"), measure("tavo-bench-ipc-ours", "ours"))
         for _ in range(RUNS)]
small = [o["roundTripMs"] / f["roundTripMs"] for f, o in pairs]
large = [f["blobMs"] / o["blobMs"] for f, o in pairs]
us = lambda side, key: spread([p[side][key] * 1000 for p in pairs], "{:.0f}")
mibs = lambda side: spread([1000 / p[side]["blobMs"] for p in pairs], "{:.0f}")
print(f"ipc, {RUNS} runs of each, median [min–max]:")
print(f"ipc: update_state round trip {us(1, 'roundTripMs')} us vs floor {us(0, 'roundTripMs')} us, "
      f"ratio {spread(small)} (lower is better, goal ≤ 1.10 on every run)")
print(f"ipc: 1 MiB answer {mibs(1)} MiB/s vs floor {mibs(0)} MiB/s, ratio {spread(large)} "
      "(higher is better, goal ≥ 0.90)")
