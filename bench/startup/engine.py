"""The engine as the start-up benchmark runs it, in place of tavo-node on both
sides (the shell and the bare program), so that both are timed by the same
clock at the same points.

Every step is appended to the file named by TAVO_BENCH_LOG as a JSON line
{"step": ..., "at": CLOCK_BOOTTIME seconds}. With TAVO_BENCH_NODE unset the
engine is a stand-in: a small office page served here. With TAVO_BENCH_NODE
naming Node.js, the shipped engine runs under it (with the arguments this
program was given) behind a loopback proxy of this program's own, which sees
the office's requests.

In both, the office page's top document gets one script more, which asks for
/__loaded once the page's load event has fired: that request is the step
"office loaded". With TAVO_BENCH_PROBE set it gets a second one, which
reports every change of the page's document (a MutationObserver) and the
animations that run on it, each as a step "probe" with the change's detail;
the idle benchmark uses it to tell what the page redraws and why.
"""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MARKER = "TAVO office → "
BEACON = b"<script>addEventListener('load', () => fetch('/__loaded'))</script>"
# The probe names each changed node by its id, or its nearest ancestor's id
# and its own tag, so that a report says which element of the page changed.
PROBE = b"""<script>(() => {
  const name = (n) => {
    const el = n.nodeType === 1 ? n : n.parentElement;
    let at = el, path = [];
    while (at && !at.id) { path.unshift(at.tagName.toLowerCase()); at = at.parentElement; }
    return (at ? "#" + at.id : "") + (path.length ? " " + path.join(">") : "");
  };
  const send = (items) => fetch("/__probe", { method: "POST", body: JSON.stringify(items) });
  new MutationObserver((records) => send(records.map((r) => ({
    t: performance.now(), kind: r.type, node: name(r.target), attribute: r.attributeName,
    was: r.oldValue, now: r.type === "attributes" ? r.target.getAttribute(r.attributeName)
      : r.type === "characterData" ? r.target.data : r.target.textContent.slice(0, 60) }))))
    .observe(document, { subtree: true, childList: true, attributes: true, characterData: true,
                         attributeOldValue: true, characterDataOldValue: true });
  addEventListener("load", () => setTimeout(() => send(document.getAnimations().map((a) => ({
    t: performance.now(), kind: "animation", node: a.effect && a.effect.target ? name(a.effect.target) : "",
    attribute: a.animationName || a.transitionProperty || "", was: a.playState,
    now: String(a.effect && a.effect.getComputedTiming().iterations) }))), 3000));
})()</script>"""
STAND_IN = b"""<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>TAVO Office</title>
<style>body{margin:0;background:#0b1018;color:#dfe7f2;font:14px system-ui}
header{padding:16px 24px;font:700 18px ui-monospace,monospace;letter-spacing:.2em}
.desk{display:inline-block;margin:12px;padding:16px;width:240px;border-radius:8px;background:#16202e}
</style></head><body><header>TAVO OFFICE</header>
""" + b"".join(b'<div class="desk"><b>Desk %d</b><p>A run in progress.</p></div>' % n
               for n in range(12)) + b"</body></html>"


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


LOG = os.environ.get("TAVO_BENCH_LOG")
_lock = threading.Lock()


def log(step, detail=None):
    if not LOG:
        return
    entry = {"step": step, "at": now()}
    if detail is not None:
        entry["detail"] = detail
    line = json.dumps(entry) + "\n"
    with _lock, open(LOG, "a") as f:
        f.write(line)


def with_beacon(body):
    added = BEACON + (PROBE if os.environ.get("TAVO_BENCH_PROBE") else b"")
    at = body.rfind(b"</body>")
    return body + added if at < 0 else body[:at] + added + body[at:]


class Office(BaseHTTPRequestHandler):
    """Serves the stand-in page, or passes every request on to `target`."""

    protocol_version = "HTTP/1.1"
    target = None  # (host, port) of the shipped engine

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        path = self.path.split("?", 1)[0]
        if path == "/__loaded":
            log("office loaded")
            return self.answer(204, [], b"")
        top = path == "/"
        if top:
            log("navigation")
        length = int(self.headers.get("content-length") or 0)
        data = self.rfile.read(length) if length else None
        if path == "/__probe":
            for item in json.loads(data or b"[]"):
                log("probe", item)
            return self.answer(204, [], b"")
        if self.target is None:
            if not top:
                return self.answer(404, [], b"")
            return self.answer(200, [("content-type", "text/html; charset=utf-8")],
                               with_beacon(STAND_IN))
        conn = http.client.HTTPConnection(*self.target, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() != "host"}
        conn.request(self.command, self.path, body=data, headers=headers)
        reply = conn.getresponse()
        body = reply.read()
        if top and "text/html" in (reply.getheader("content-type") or ""):
            body = with_beacon(body)
        self.answer(reply.status, reply.getheaders(), body)
        conn.close()

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def serve(target=None):
    Office.target = target
    server = ThreadingHTTPServer(("127.0.0.1", 0), Office)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/" % server.server_address[1]


def announce(url):
    sys.stdout.write(MARKER + url + "\n")
    sys.stdout.flush()
    log("URL announced")


def main():
    log("engine spawned")
    node = os.environ.get("TAVO_BENCH_NODE")
    if not node:
        announce(serve())
        sys.stdin.read()  # the shell's request to leave is the end of input
        return
    child = subprocess.Popen([node, *sys.argv[1:]], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)

    def forward_input():
        sys.stdin.buffer.read()
        child.stdin.close()
    threading.Thread(target=forward_input, daemon=True).start()
    for raw in child.stdout:
        line = raw.decode("utf-8", "replace")
        if MARKER in line:
            target = line.split(MARKER, 1)[1].strip()
            hostport = target.split("//", 1)[1].rstrip("/").split(":")
            announce(serve((hostport[0], int(hostport[1]))))
        else:
            sys.stdout.write(line)
            sys.stdout.flush()
    child.wait()


if __name__ == "__main__":
    main()
