#!/usr/bin/python3
"""A stand-in for the office engine, driven by an end-to-end test.

The shell starts this program where it would start the real engine
(`tavo-node <cli.js> dashboard --port 0`). It serves a small test office page
on 127.0.0.1 and, when TAVO_TEST_CONTROL names the test's control channel
(host:port), connects there and obeys orders sent as JSON lines. Each order
{"id": n, "order": name, ...} gets exactly one answer {"id": n, "ok": value} or
{"id": n, "err": text}. Things the test may want to wait for arrive as events
{"event": name, ...}.

The page cannot be reached from the test directly: it lives inside the shell's
window. So the page long-polls GET /orders for work (script evaluation and
bridge calls) and POSTs what came of it to /results; this program relays both
ways. Without TAVO_TEST_CONTROL it behaves like a plain engine: it serves the
page and announces its URL.

Only the standard library is used, so Debian's Python runs it as is.
"""

import base64
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OFFICE_MARKER = "TAVO office → "
POLL_SECONDS = 15          # a long poll is answered with [] after this long
CALL_TIMEOUT = 20          # default wait for the page to answer an order

# The page script. Frames and pages loaded with "?passive" only say that they
# loaded: a tab or an iframe that also took orders would steal them from the
# office page.
CONTROL_JS = r"""
(() => {
  const passive = window.top !== window ||
    /[?&]passive\b/.test((document.currentScript || {}).src || "");
  const page = Math.random().toString(36).slice(2);
  const post = (path, body) => fetch(path, {
    method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify(body) });
  post("/hello", { page, href: location.href, passive,
                   frame: window.top !== window }).catch(() => {});
  if (passive) return;

  // What the shell calls in the page is recorded, and also reported as an
  // event so a test can wait for it instead of polling.
  window.__tavoTest = { menu: [], open: [], locations: [] };
  window.tavoMenu = (id) => {
    __tavoTest.menu.push(id); post("/events", { event: "menu", arg: id });
  };
  window.tavoOpen = (arg) => {
    __tavoTest.open.push(arg); post("/events", { event: "open", arg });
  };
  window.addEventListener("tavo-device-location", async () => {
    const body = await (await fetch("/api/location")).json();
    __tavoTest.locations.push(body);
    post("/events", { event: "device location", body });
  });

  async function run(order) {
    let reply;
    try {
      let value;
      if (order.kind === "call") {
        const ipc = window.__TAVO_IPC__;
        if (!ipc) throw "window.__TAVO_IPC__ is missing";
        value = await ipc.invoke(order.command, order.args);
      } else {
        value = await (0, eval)(order.js);
      }
      reply = { id: order.id, ok: value === undefined ? null : value };
      JSON.stringify(reply);
    } catch (e) {
      reply = { id: order.id, err: typeof e === "string" ? e : String(e) };
    }
    try { await post("/results", reply); } catch (e) {
      await post("/results", { id: order.id, err: "unreadable result: " + e });
    }
  }

  (async () => {
    for (;;) {
      let orders;
      try {
        const r = await fetch("/orders?page=" + page, { cache: "no-store" });
        orders = await r.json();
      } catch (e) {
        // The engine may be restarting its server; try again shortly.
        await new Promise((r) => setTimeout(r, 250));
        continue;
      }
      for (const o of orders) run(o);
    }
  })();
})();
"""

OFFICE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>TAVO Office (test)</title>
<style>body{margin:0;background:#0b1018;color:#dfe7f2;font:14px system-ui}</style>
</head><body><h1>Test office</h1><p id="note">The test office page.</p>
<script src="/control.js"></script></body></html>
"""


class Engine:
    """Everything the engine knows, shared by the HTTP and control threads."""

    def __init__(self):
        self.lock = threading.Condition()
        self.served = {}          # path -> (status, content type, headers, body bytes)
        self.location = None      # the last body POSTed to /api/location (bytes)
        self.orders = []          # orders waiting for the page
        self.delivered = {}       # order id -> page id that took it
        self.waiting = {}         # order id -> [event, reply] for the control thread
        self.next_order = 0
        self.page = None          # the id of the page that takes orders
        self.ignore_stdin = False
        self.control = None
        self.control_lock = threading.Lock()
        self.server = None
        self.url = None

    # Control channel ------------------------------------------------------

    def send(self, message):
        if self.control is None:
            return
        data = (json.dumps(message, ensure_ascii=False) + "\n").encode()
        with self.control_lock:
            try:
                self.control.sendall(data)
            except OSError:
                pass

    def event(self, name, **fields):
        self.send({"event": name, **fields})

    # Orders for the page ----------------------------------------------------

    def ask_page(self, order, timeout):
        """Queue an order for the page and wait for its reply."""
        with self.lock:
            self.next_order += 1
            order = {**order, "id": self.next_order}
            slot = [threading.Event(), None]
            self.waiting[order["id"]] = slot
            self.orders.append(order)
            self.lock.notify_all()
        if not slot[0].wait(timeout):
            with self.lock:
                self.waiting.pop(order["id"], None)
                if order in self.orders:
                    self.orders.remove(order)
            return {"err": "The page did not answer in time."}
        return slot[1]

    def take_orders(self, page, timeout, gone=lambda: False):
        # Only the page that said hello last gets orders: the long poll of a
        # page that has gone away may still be open, and would swallow them.
        # So would a poll that the page itself gave up (a navigation of the
        # top stops the page's requests, even when it is refused), whose
        # client has hung up.
        with self.lock:
            if self.page is None:
                self.page = page
            self.lock.wait_for(lambda: self.orders or page != self.page, timeout)
            if page != self.page or gone():
                return []
            taken, self.orders = self.orders, []
            for o in taken:
                self.delivered[o["id"]] = page
            return taken

    def page_result(self, result):
        with self.lock:
            slot = self.waiting.pop(result.get("id"), None)
            self.delivered.pop(result.get("id"), None)
        if slot:
            slot[1] = {k: result[k] for k in ("ok", "err") if k in result}
            slot[0].set()

    def page_loaded(self, page):
        # Orders handed to an earlier page that never answered died with it
        # (a navigation or a reload); say so instead of waiting in vain. They
        # are not repeated: the order itself may have been the navigation.
        with self.lock:
            self.page = page
            gone = [i for i, p in self.delivered.items() if p != page]
            self.lock.notify_all()
        for i in gone:
            self.page_result({"id": i, "err": "The page went away."})


ENGINE = Engine()


def write_all(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        # Standard error belongs to the test: it is part of the engine's output.
        pass

    def reply(self, status, body, ctype="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(body)))
        self.send_header("cache-control", "no-store")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def hung_up(self):
        """Whether the client has closed its end: it sends nothing more while
        it waits for this answer, so anything to read is the end."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and not self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def body(self):
        return self.rfile.read(int(self.headers.get("content-length") or 0))

    def served(self):
        path = self.path
        with ENGINE.lock:
            page = ENGINE.served.get(path) or ENGINE.served.get(path.split("?")[0])
        if page:
            status, ctype, headers, body = page
            self.reply(status, body, ctype, headers.items())
            return True
        return False

    def do_GET(self):
        if self.served():
            return
        path, _, query = self.path.partition("?")
        if path == "/":
            self.reply(200, OFFICE_HTML, "text/html; charset=utf-8")
        elif path == "/control.js":
            self.reply(200, CONTROL_JS, "text/javascript")
        elif path == "/orders":
            page = urllib.parse.parse_qs(query).get("page", [""])[0]
            self.reply(200, json.dumps(ENGINE.take_orders(page, POLL_SECONDS, self.hung_up)))
        elif path == "/api/location":
            with ENGINE.lock:
                self.reply(200, ENGINE.location or b"null")
        else:
            self.reply(404, "not found", "text/plain")

    do_HEAD = do_GET

    def do_POST(self):
        data = self.body()
        path = self.path.partition("?")[0]
        try:
            message = json.loads(data or b"null")
        except ValueError:
            message = None
        if path == "/results" and isinstance(message, dict):
            ENGINE.page_result(message)
        elif path == "/hello" and isinstance(message, dict):
            if not message.get("passive"):
                ENGINE.page_loaded(message.get("page"))
            ENGINE.event("page loaded", **{k: message.get(k) for k in ("href", "page", "passive", "frame")})
        elif path == "/events" and isinstance(message, dict) and "event" in message:
            ENGINE.send(message)
        elif path == "/api/location":
            with ENGINE.lock:
                ENGINE.location = data
            ENGINE.event("location posted", body=message, raw=data.decode("utf-8", "replace"),
                         type=self.headers.get("content-type"))
        elif self.served():
            return
        else:
            self.reply(404, "not found", "text/plain")
            return
        self.reply(200, "null")


# Orders from the test -----------------------------------------------------

def stream_fd(order):
    return 2 if order.get("stream") == "stderr" else 1


def order_bytes(order):
    if "b64" in order:
        data = base64.b64decode(order["b64"])
    else:
        data = order.get("text", "").encode()
    return data + (b"\n" if order.get("newline", True) else b"")


def do_print(order):
    """Write bytes to stdout or stderr, optionally in pieces with pauses, so
    that a test can split a line across the shell's reads."""
    data, fd = order_bytes(order), stream_fd(order)
    chunks = order.get("chunks")
    if isinstance(chunks, int):
        chunks = [chunks] * (len(data) // max(chunks, 1) + 1)
    pieces, rest = [], data
    for size in chunks or []:
        pieces.append(rest[:size])
        rest = rest[size:]
    pieces.append(rest)
    for i, piece in enumerate(p for p in pieces if p):
        if i:
            time.sleep(order.get("pause", 0.1))
        write_all(fd, piece)
    return len(data)


def do_flood(order):
    """Write N bytes to each stream, without a line feed, from a thread so the
    control channel stays responsive while the pipes are full."""
    n = int(order.get("bytes", 10000))
    fill = order.get("fill", "x").encode()[:1] or b"x"
    fds = [1 if s == "stdout" else 2 for s in order.get("streams", ["stdout", "stderr"])]

    def flood():
        for fd in fds:
            left = n
            while left:
                block = min(left, 65536)
                write_all(fd, fill * block)
                left -= block
        ENGINE.event("flood done", bytes=n)

    threading.Thread(target=flood, daemon=True).start()
    return n


def do_notify_burst(order):
    """Write `count` notify lines to stdout at once, each naming a step and a
    desk of its own, and answer with the seconds the write took: how long a
    burst of reports holds up an engine whose output the shell reads."""
    count = int(order.get("count", 10000))
    data = b"".join(
        ("TAVO notify \u2192 " + json.dumps({"title": f"step {i}", "body": f"body {i}",
                                             "open": {"root": "/p", "agent": f"agent {i}"}})
         + "\n").encode() for i in range(count))
    view = memoryview(data)
    start = time.perf_counter()
    while view:
        view = view[os.write(1, view):]
    return time.perf_counter() - start


def linger(order):
    """Hand the server and the control channel to a detached copy of this
    program before the process ends, so the page that the shell still shows
    (its error page, say) stays readable. The copy gets no standard streams:
    the shell must see this process's pipes close."""
    with ENGINE.lock:
        state = {
            "url": ENGINE.url,
            "page": ENGINE.page,
            "location": base64.b64encode(ENGINE.location or b"").decode(),
            "served": {p: [s, t, h, base64.b64encode(b).decode()]
                       for p, (s, t, h, b) in ENGINE.served.items()},
        }
    fds = (ENGINE.server.socket.fileno(), ENGINE.control.fileno())
    env = dict(os.environ, TAVO_TEST_LINGER=json.dumps({"fds": fds, **state}))
    subprocess.Popen([sys.executable, os.path.abspath(__file__), "--linger"], env=env,
                     pass_fds=fds, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)


def helper(order):
    """Start a helper that inherits this process's standard streams, as an
    agent or a build started by the engine would, and outlives it. With
    "session", the helper starts a session of its own, as a program meant to
    outlive the office does."""
    child = subprocess.Popen(["sleep", str(order.get("seconds", 60))], stdin=subprocess.DEVNULL,
                             start_new_session=bool(order.get("session")))
    return child.pid


def finish(order, then):
    """Answer first, then end the process, so the test knows the order came."""
    if order.get("linger"):
        linger(order)
    ENGINE.send({"id": order["id"], "ok": True})
    # A short pause lets the answer leave before the process ends.
    time.sleep(order.get("delay", 0.05))
    then()


def signal_number(value):
    if isinstance(value, int):
        return value
    name = str(value).upper()
    return getattr(signal, name if name.startswith("SIG") else "SIG" + name)


def environment():
    return {
        "PATH": os.environ.get("PATH"),
        "TAVO_DESKTOP": os.environ.get("TAVO_DESKTOP"),
        "TAVO_EXIT_WITH_STDIN": os.environ.get("TAVO_EXIT_WITH_STDIN"),
        "cwd": os.getcwd(),
        "argv": sys.argv[1:],
        "pid": os.getpid(),
        "environ": dict(os.environ),
    }


def announce(order):
    text = order.get("text")
    if text is None:
        text = OFFICE_MARKER + order.get("url", ENGINE.url)
    write_all(stream_fd(order), (text + ("\n" if order.get("newline", True) else "")).encode())
    return text


def serve(order):
    body = base64.b64decode(order["b64"]) if "b64" in order else order.get("body", "").encode()
    page = (int(order.get("status", 200)), order.get("type", "text/html; charset=utf-8"),
            dict(order.get("headers", {})), body)
    with ENGINE.lock:
        ENGINE.served[order["path"]] = page
    return ENGINE.url.rstrip("/") + order["path"]


def handle(order):
    name = order.get("order")
    timeout = order.get("timeout", CALL_TIMEOUT)
    try:
        if name == "call":
            reply = ENGINE.ask_page({"kind": "call", "command": order["command"],
                                     "args": order.get("args") or {}}, timeout)
        elif name == "eval":
            reply = ENGINE.ask_page({"kind": "eval", "js": order["js"]}, timeout)
        elif name == "exit":
            return finish(order, lambda: os._exit(int(order.get("code", 0))))
        elif name == "kill":
            return finish(order, lambda: os.kill(os.getpid(), signal_number(order.get("signal", "KILL"))))
        else:
            simple = {
                "announce": announce,
                "print": do_print,
                "flood": do_flood,
                "notify_burst": do_notify_burst,
                "serve": serve,
                "helper": helper,
                "ignore_stdin": lambda o: setattr(ENGINE, "ignore_stdin", True) or True,
                "env": lambda o: environment(),
                "ping": lambda o: "pong",
            }
            if name not in simple:
                raise ValueError(f"unknown order {name!r}")
            reply = {"ok": simple[name](order)}
    except Exception as e:  # the answer carries the failure to the test
        reply = {"err": f"{type(e).__name__}: {e}"}
    ENGINE.send({"id": order.get("id"), **reply})


def control_loop():
    """Read orders until the test hangs up; then there is nobody to serve."""
    buffer = b""
    while True:
        try:
            data = ENGINE.control.recv(65536)
        except OSError:
            data = b""
        if not data:
            os._exit(0)
        buffer += data
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            if line.strip():
                order = json.loads(line)
                threading.Thread(target=handle, args=(order,), daemon=True).start()


def stdin_loop():
    """The shell stops the engine by closing its standard input."""
    while True:
        try:
            if not os.read(0, 65536):
                break
        except OSError:
            break
    ENGINE.event("stdin closed")
    if os.environ.get("TAVO_EXIT_WITH_STDIN") == "1" and not ENGINE.ignore_stdin:
        time.sleep(0.05)
        os._exit(0)


def start_server(listening_fd=None):
    if listening_fd is None:
        ENGINE.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    else:
        ENGINE.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
        ENGINE.server.socket.close()
        ENGINE.server.socket = socket.socket(fileno=listening_fd)
    ENGINE.server.daemon_threads = True
    port = ENGINE.server.socket.getsockname()[1]
    ENGINE.url = ENGINE.url or f"http://127.0.0.1:{port}/"
    threading.Thread(target=ENGINE.server.serve_forever, daemon=True).start()


def main():
    if sys.argv[1:] == ["--linger"]:
        state = json.loads(os.environ.pop("TAVO_TEST_LINGER"))
        ENGINE.url = state["url"]
        ENGINE.page = state["page"]
        ENGINE.location = base64.b64decode(state["location"]) or None
        ENGINE.served = {p: (s, t, h, base64.b64decode(b)) for p, (s, t, h, b) in state["served"].items()}
        start_server(state["fds"][0])
        ENGINE.control = socket.socket(fileno=state["fds"][1])
        ENGINE.event("lingering", pid=os.getpid())
        control_loop()
        return

    start_server()
    threading.Thread(target=stdin_loop, daemon=True).start()
    control = os.environ.get("TAVO_TEST_CONTROL")
    if not control:
        announce({})
        threading.Event().wait()
    host, _, port = control.rpartition(":")
    ENGINE.control = socket.create_connection((host, int(port)))
    ENGINE.event("hello", pid=os.getpid(), url=ENGINE.url)
    control_loop()


if __name__ == "__main__":
    main()
