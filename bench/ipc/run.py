"""Serves the benchmark page on loopback, runs the programs in turn and prints
the figures with their ratios; every figure is also kept as a row of the
benchmarks' table.

The programs: the shell's bridge ("ours"); the bare web view answering a
custom scheme with a fixed reply (the floor of that carrier); the bare web
view answering a script message handler in the page's world with a fixed
reply (the floor of the carrier the bridge uses); the same handler, in a
script world of its own, reached through the bridge's very scripts (the
relay's floor: ours less the shell's dispatch); a plain view of this web
engine calling a loopback WebSocket server (what a socket costs on this
stack); and, where it is installed, Chromium's app window on the same page
calling the same server (the browser's peer)."""

import base64
import hashlib
import http.server
import json
import os
import queue
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from results import median, record, skipped, spread  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
PAGE = open(os.path.join(HERE, "page.html"), "rb").read()
SMALL = b'{"current":"2.5.2","enabled":true,"phase":{"state":"idle"}}'
BLOB = b'"' + b"x" * (1 << 20) + b'"'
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


# --- A minimal WebSocket server: the handshake and unfragmented text frames ---------

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return bytes(data)


def frame(payload, opcode=0x1):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


class Socket(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b""
        while b"\r\n\r\n" not in request:
            piece = conn.recv(4096)
            if not piece:
                return
            request += piece
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        try:
            while True:
                first, second = read_exactly(conn, 2)
                opcode, n = first & 0x0F, second & 0x7F
                if n == 126:
                    n = struct.unpack("!H", read_exactly(conn, 2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", read_exactly(conn, 8))[0]
                mask = read_exactly(conn, 4) if second & 0x80 else b"\0\0\0\0"
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exactly(conn, n)))
                if opcode == 0x8:
                    conn.sendall(frame(b"", 0x8))
                    return
                if opcode == 0x9:
                    conn.sendall(frame(data, 0xA))
                elif opcode == 0x1:
                    conn.sendall(frame(BLOB if data.startswith(b"bench_blob") else SMALL))
        except (ConnectionError, OSError):
            return


class SocketServer(socketserver.ThreadingTCPServer):
    daemon_threads = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
sockets = SocketServer(("127.0.0.1", 0), Socket)
threading.Thread(target=sockets.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/"


def environment():
    home = tempfile.mkdtemp(prefix="tavo-bench-")
    return home, dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                      GSETTINGS_BACKEND="memory", GTK_A11Y="none", NO_AT_BRIDGE="1")


def run(argv, env, home):
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return results.get(timeout=300)
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def measure(program, mode):
    home, env = environment()
    return run([os.path.join(BUILD, "bench", "ipc", program), url + "?mode=" + mode], env, home)


WS = f"ws&ws={sockets.server_address[1]}"
CHROMIUM = shutil.which("chromium")


def chromium():
    home, env = environment()
    flags = ["--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-gpu", f"--user-data-dir={home}/profile",
             "--window-size=800,600"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return run([CHROMIUM, *flags, f"--app={url}?mode={WS}"], env, home)


SIDES = {
    "ours": lambda: measure("tavo-bench-ipc-ours", "ours"),
    "floor": lambda: measure("tavo-bench-ipc-floor", "floor"),
    "handler": lambda: measure("tavo-bench-ipc-floor-handler", "handler"),
    "relay": lambda: measure("tavo-bench-ipc-floor-handler", "relay"),
    "webkit_ws": lambda: measure("tavo-bench-ipc-floor-handler", WS),
}
if CHROMIUM:
    SIDES["ws"] = chromium

# One round first, not counted: the first launch after a build reads the
# programs and the web engine from disk.
for side in SIDES.values():
    side()
# The programs in turn, each ratio taken from one round, so that a machine
# whose speed drifts moves both sides of a ratio alike.
# Each round starts one program later than the one before, so that no program
# always runs straight after the same other one.
NAMES = list(SIDES)
load_before = os.getloadavg()
rounds = []
for n in range(RUNS):
    order = NAMES[n % len(NAMES):] + NAMES[:n % len(NAMES)]
    rounds.append({name: SIDES[name]() for name in order})
load_after = os.getloadavg()


def ratios(a, b, key):
    return [r[a][key] / r[b][key] for r in rounds]


def us(side):
    return spread([r[side]["roundTripMs"] * 1000 for r in rounds], "{:.0f}") + " us"


def mibs(side):
    return spread([1000 / r[side]["blobMs"] for r in rounds], "{:.0f}") + " MiB/s"


print(f"ipc, {RUNS} rounds of each, median [min–max]; load average "
      f"{load_before[0]:.1f} before and {load_after[0]:.1f} after on {os.cpu_count()} CPUs:")
small = ratios("ours", "floor", "roundTripMs")
print(f"ipc: update_state round trip {us('ours')} vs custom-scheme floor {us('floor')}, "
      f"ratio {spread(small)} (lower is better, goal ≤ 1.00 on every run)")
record("ipc", "small call round trip", us("ours"), "custom-scheme floor " + us("floor"), small,
       "≤ 1.00 on every run", max(small) <= 1.0)
if CHROMIUM:
    peer = ratios("ours", "ws", "roundTripMs")
    print(f"ipc: update_state round trip {us('ours')} vs Chromium's WebSocket {us('ws')}, "
          f"ratio {spread(peer)} (lower is better, goal ≤ 1.00 on every run)")
    record("ipc", "small call round trip", us("ours"), "Chromium WebSocket " + us("ws"), peer,
           "≤ 1.00 on every run", max(peer) <= 1.0)
else:
    skipped("ipc", "small call round trip against Chromium's WebSocket", "chromium not installed")
engine_ws = ratios("ours", "webkit_ws", "roundTripMs")
print(f"ipc: update_state round trip {us('ours')} vs WebKitGTK's WebSocket {us('webkit_ws')}, "
      f"ratio {spread(engine_ws)} (reported)")
record("ipc", "small call round trip", us("ours"), "WebKitGTK WebSocket " + us("webkit_ws"),
       engine_ws, "", None)
handler = ratios("ours", "handler", "roundTripMs")
print(f"ipc: update_state round trip {us('ours')} vs message-handler floor {us('handler')}, "
      f"ratio {spread(handler)} (reported)")
record("ipc", "small call round trip", us("ours"), "message-handler floor " + us("handler"),
       handler, "", None)
if CHROMIUM:
    stack = ratios("handler", "ws", "roundTripMs")
    print(f"ipc: message-handler floor {us('handler')} vs Chromium's WebSocket {us('ws')}, "
          f"ratio {spread(stack)} (reported: the least any bridge on this stack can cost)")
    record("ipc", "message-handler floor round trip", us("handler"),
           "Chromium WebSocket " + us("ws"), stack, "", None)
sockets_ratio = ratios("webkit_ws", "ws", "roundTripMs") if CHROMIUM else None
if sockets_ratio:
    print(f"ipc: WebKitGTK's WebSocket {us('webkit_ws')} vs Chromium's {us('ws')}, "
          f"ratio {spread(sockets_ratio)} (reported)")
    record("ipc", "WebSocket round trip", us("webkit_ws"), "Chromium WebSocket " + us("ws"),
           sockets_ratio, "", None)
relay = ratios("relay", "handler", "roundTripMs")
print(f"ipc: the bridge's relay to a fixed reply {us('relay')} vs message-handler floor "
      f"{us('handler')}, ratio {spread(relay)} (reported: the relay's cost)")
record("ipc", "relay cost", us("relay"), "message-handler floor " + us("handler"), relay, "",
       None)
dispatch = ratios("ours", "relay", "roundTripMs")
print(f"ipc: update_state round trip {us('ours')} vs the relay to a fixed reply {us('relay')}, "
      f"ratio {spread(dispatch)} (reported: the shell's dispatch cost)")
record("ipc", "dispatch cost", us("ours"), "relay floor " + us("relay"), dispatch, "", None)
carriers = ratios("handler", "floor", "roundTripMs")
print(f"ipc: message-handler floor against custom-scheme floor, ratio {spread(carriers)}")
record("ipc", "message-handler floor round trip", us("handler"),
       "custom-scheme floor " + us("floor"), carriers, "", None)
large = [r["floor"]["blobMs"] / r["ours"]["blobMs"] for r in rounds]
print(f"ipc: 1 MiB answer {mibs('ours')} vs custom-scheme floor {mibs('floor')}, ratio "
      f"{spread(large)} (higher is better, goal: median ≥ 0.90)")
record("ipc", "1 MiB answer", mibs("ours"), "custom-scheme floor " + mibs("floor"), large,
       "median ≥ 0.90", median(large) >= 0.9)
large_engine = [r["webkit_ws"]["blobMs"] / r["ours"]["blobMs"] for r in rounds]
print(f"ipc: 1 MiB answer {mibs('ours')} vs WebKitGTK's WebSocket {mibs('webkit_ws')}, ratio "
      f"{spread(large_engine)} (reported)")
record("ipc", "1 MiB answer", mibs("ours"), "WebKitGTK WebSocket " + mibs("webkit_ws"),
       large_engine, "", None)
if CHROMIUM:
    large_ws = [r["ws"]["blobMs"] / r["ours"]["blobMs"] for r in rounds]
    print(f"ipc: 1 MiB answer {mibs('ours')} vs Chromium's WebSocket {mibs('ws')}, ratio "
          f"{spread(large_ws)} (reported)")
    record("ipc", "1 MiB answer", mibs("ours"), "Chromium WebSocket " + mibs("ws"), large_ws,
           "", None)
