"""The boundary between the office and everything else on the machine, tried
the way an outsider would: real pages on loopback servers on other ports and
host names, a program that takes a dead engine's port, downloads, hostile
state files, oversized calls and paths, and floods."""

import http.client
import http.server
import json
import os
import signal
import subprocess
import threading
import time
import urllib.parse
from pathlib import Path

import harness
import pixels

ENGINE_CLI = harness.REPO / "engine" / "dist" / "cli.js"

# A page that calls a shell command straight at the bridge's scheme, as a
# framed page of another server would, and tells the top page what came back.
STEAL_JS = """
(async () => {
  let result;
  try {
    const r = await fetch("tavo-ipc://localhost/browser_tabs", {
      method: "POST", headers: { "Content-Type": "text/plain;charset=UTF-8" },
      body: JSON.stringify({ project: "other" }) });
    result = { status: r.status, text: await r.text() };
  } catch (e) {
    result = { status: 0, text: String(e) };
  }
  window.top.postMessage({ steal: location.origin, result }, "*");
})();
"""
STEAL_PAGE = f"<!doctype html><title>steal</title><script>{STEAL_JS}</script>"


def frame_page(src):
    return f"<!doctype html><title>widget</title><iframe src='{src}'></iframe>"


def error_heading(image):
    """Whether the window shows the error page's heading, drawn in its red."""
    r, g, b = image.convert("RGB").split()
    red = pixels.both(pixels.between(r, 220, 256), pixels.between(g, 70, 120),
                      pixels.between(b, 100, 145))
    return pixels.count(red) > 50


class Loopback:
    """A page server on 127.0.0.1 with a page per path, which answers under
    any host name that reaches it and records every request."""

    def __init__(self, pages=None, headers=None, port=0):
        self.pages = dict(pages or {})
        self.headers = dict(headers or {})
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.headers.get("Host"), self.path))
                body = outer.pages.get(self.path.partition("?")[0])
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                for name, value in outer.headers.get(self.path, {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                # A form sent again by a redirect is a request like any other.
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class BoundaryTest(harness.ShellTest):
    def loopback(self, pages=None, headers=None, port=0):
        server = Loopback(pages, headers, port)
        self.addCleanup(server.close)
        return server

    def collect_messages(self, shell):
        shell.eval("window.__steals = []; addEventListener('message', (e) => {"
                   " if (e.data && e.data.steal) __steals.push(e.data); }); true")

    def add_frame(self, shell, src, style=""):
        shell.eval("(() => { const f = document.createElement('iframe'); f.src = "
                   + json.dumps(src) + "; f.style.cssText = " + json.dumps(style)
                   + "; document.body.append(f); return true; })()")

    def test_only_the_announced_office_origin_reaches_the_commands_at_any_depth(self):
        shell = self.start_shell()
        other = self.loopback()
        steal = other.url("/steal")
        other.pages.update({
            "/steal": STEAL_PAGE,
            "/widget": frame_page(steal),
            "/outer": frame_page(other.url("/widget", "localhost")),
        })
        own = shell.order("serve", path="/own-steal", body=STEAL_PAGE)
        rows = [
            # name, what the office frames, the origin that calls, granted
            ("the office's own frame", own, own.rsplit("/", 1)[0], True),
            ("another port framed by the office", steal, f"http://127.0.0.1:{other.port}", False),
            ("inside a frame of another host", other.url("/widget", "localhost"),
             f"http://127.0.0.1:{other.port}", False),
            ("two frames deep", other.url("/outer"), f"http://127.0.0.1:{other.port}", False),
        ]
        self.collect_messages(shell)
        for name, src, caller, granted in rows:
            with self.subTest(name):
                shell.eval("__steals.length = 0; true")
                self.add_frame(shell, src)
                message = self.wait_for(lambda: shell.eval("__steals[0] || null"),
                                        f"the framed page's call ({name})", timeout=20, shell=shell)
                self.assertEqual(message["steal"], caller)
                result = message["result"]
                if granted:
                    self.assertEqual((result["status"], json.loads(result["text"])["tabs"]),
                                     (200, []), result)
                else:
                    self.assertEqual(result["text"],
                                     "The command browser_tabs is not allowed here.")

    def test_no_document_can_show_a_built_in_page(self):
        """The built-in pages are of the origin the commands trust most; only
        the shell sends the window to one. A page that asks (the office, a
        frame the user clicked, a sandboxed frame allowed to navigate the top)
        is refused, and no page can frame one."""
        shell = self.start_shell()
        office = shell.eval("location.origin")
        # The old error page took the address its Retry loads from its URL.
        attack = "tavo://localhost/error.html#" + urllib.parse.quote(json.dumps({
            "title": "Session expired", "detail": "Click Retry.",
            "retry": "javascript:document.title='ran'"}))
        splash = "tavo://localhost/index.html"
        other = self.loopback()
        cover = "position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:99"

        def from_the_office(target):
            shell.eval(f"setTimeout(() => {{ location.href = {json.dumps(target)}; }}, 300); true")

        def from_a_clicked_frame(target):
            other.pages["/link"] = (f"<!doctype html><a target=_top href='{target}' "
                                    f"style='{cover};display:block'>go</a>")
            self.add_frame(shell, other.url("/link"), cover)
            time.sleep(1.5)
            width, height = shell.window_size()
            shell.click(width // 2, height // 2)

        def from_a_sandboxed_frame(target):
            script = f"<script>top.location = {json.dumps(target)};</script>"
            shell.eval("(() => { const f = document.createElement('iframe');"
                       " f.sandbox = 'allow-scripts allow-top-navigation';"
                       f" f.srcdoc = {json.dumps(script)}; document.body.append(f); return true; }})()")

        def framed(target):
            self.add_frame(shell, target, cover)

        rows = [(way, page, target) for way in (from_the_office, from_a_clicked_frame,
                                                from_a_sandboxed_frame, framed)
                for page, target in (("the error page", attack), ("the splash", splash))]
        for way, page, target in rows:
            with self.subTest(f"{page} {way.__name__.replace('_', ' ')}"):
                way(target)
                self.nothing_happens(lambda: error_heading(shell.screenshot()), 2,
                                     "an error page over the office", shell=shell, interval=0.2)
                # The office is still the window's page, and no error page
                # (nor its heading, framed) is drawn over it.
                self.assertEqual(self.wait_for(lambda: self.page_origin(shell),
                                               "the office to answer", timeout=30, shell=shell), office)
                self.assertFalse(error_heading(shell.screenshot()))
                self.assertNotEqual(shell.eval("document.title"), "ran")
                shell.eval("document.querySelectorAll('iframe').forEach((f) => f.remove()); true")

    def page_origin(self, shell):
        try:
            return shell.eval("location.origin", timeout=5)
        except harness.OrderFailed:
            return None
    def place_frame(self, shell, attributes):
        """A frame over the office page at a known place (100 px down, 400 by
        100 px), with the given attributes; waits until it has loaded."""
        shell.eval("""(attributes => {
          window.__same = true;
          const f = document.createElement('iframe');
          f.style.cssText = 'position:fixed;left:0;top:100px;width:400px;height:100px;' +
            'border:0;z-index:10;background:#fff';
          for (const [name, value] of Object.entries(attributes)) f.setAttribute(name, value);
          document.body.append(f);
          return new Promise((done) => { f.onload = () => done(true); });
        })(%s)""" % json.dumps(attributes))

    def office_kept(self, shell, office):
        # A refused navigation stops the page's pending requests, its poll
        # for orders among them, so reading the page is tried again.
        try:
            return shell.eval("[location.href, window.__same === true]", timeout=5) == [office, True]
        except harness.OrderFailed:
            return False

    def test_no_frame_sends_the_top_to_another_origin(self):
        env, opened = self.recording_opener()
        shell = self.start_shell(env=env)
        office = shell.control.events("hello")[0]["url"]
        other = self.loopback()
        landed = other.url("/landed")
        # Twenty navigations of the top, one after another, as a frame that
        # wants a browser tab for each would start them. (The first waits
        # until the office page has told the test that the frame is there: a
        # navigation of the top stops the page's requests, even when refused.)
        loop = ("for (let i = 0; i < 20; i++) setTimeout(() => { top.location = %s + '?' + i; },"
                " 500 + 25 * i);" % json.dumps(landed))
        whole = "display:block;width:400px;height:100px;margin:0;border:0"
        other.pages.update({
            "/loop": f"<!doctype html><script>{loop}</script>",
            "/click": f"<!doctype html><body style='margin:0'><button style='{whole}'>go</button>"
                      f"<script>document.querySelector('button').onclick = () => {{ {loop} }};"
                      "</script>",
            "/link": f"<!doctype html><body style='margin:0'><a target=_top style='{whole}' "
                     f"href='{landed}'>go</a>",
        })
        rows = [
            # name, the frame's attributes, a real click on it (then opened once)
            ("a frame of another port, on its own", {"src": other.url("/loop")}, False),
            ("an opaque sandboxed frame, on its own",
             {"sandbox": "allow-scripts allow-top-navigation", "srcdoc": f"<script>{loop}</script>"},
             False),
            ("a frame of another port, after a click", {"src": other.url("/click")}, True),
            ("a link to the top in a frame of another port, clicked", {"src": other.url("/link")},
             True),
        ]
        for name, attributes, click in rows:
            with self.subTest(name):
                opened.write_text("")
                other.requests.clear()
                self.place_frame(shell, attributes)
                if click:
                    shell.focus()
                    shell.click(200, 150)
                    self.wait_for(lambda: opened.read_text(), "the opener", timeout=10, shell=shell)
                self.nothing_happens(
                    lambda: len(opened.read_text().splitlines()) > (1 if click else 0)
                    or "/landed" in [p.partition("?")[0] for _, p in other.requests],
                    2, "the frame's page leaving the office", shell=shell)
                lines = opened.read_text().splitlines()
                self.assertEqual(len(lines), 1 if click else 0, lines)
                self.assertTrue(all(line.startswith(landed) for line in lines), lines)
                self.assertNotIn("/landed", [path.partition("?")[0] for _, path in other.requests])
                self.assertTrue(self.wait_for(lambda: self.office_kept(shell, office),
                                              "the office page", timeout=40, shell=shell))
                shell.eval("document.querySelectorAll('iframe').forEach((f) => f.remove()); true")

    def test_no_redirect_of_the_office_reaches_another_origin(self):
        env, opened = self.recording_opener()
        shell = self.start_shell(env=env)
        office = shell.control.events("hello")[0]["url"].rstrip("/")
        other = self.loopback({"/landed": "<!doctype html><title>landed</title>"})
        landed = other.url("/landed")
        shell.order("serve", path="/found", status=302, headers={"Location": landed})
        shell.order("serve", path="/again", status=307, headers={"Location": landed})
        shell.order("serve", path="/refresh", body="<!doctype html><meta http-equiv=refresh "
                    "content='0;url=/found'><title>refresh</title><script src='/control.js'>"
                    "</script>")
        post = ("const f = document.createElement('form'); f.method = 'post'; f.action = '/again';"
                " const i = document.createElement('input'); i.name = 'secret'; i.value = 'x';"
                " f.append(i); document.body.append(f); f.submit();")
        rows = [
            # name, the office page's navigation, where the page is left
            ("a 302 of a link", "location.href = '/found';", "/"),
            ("a 307 of a form's post", post, "/"),
            ("a refresh to a redirect", "location.href = '/refresh';", "/refresh"),
        ]
        for name, start, left in rows:
            with self.subTest(name):
                other.requests.clear()
                shell.eval(f"setTimeout(() => {{ {start} }}, 300); true")
                if left != "/":
                    self.assertEqual(shell.page_loaded(), office + left)
                self.nothing_happens(
                    lambda: other.requests or (opened.exists() and opened.read_text()),
                    2.5, "a request to the other origin", shell=shell)
                self.assertEqual(other.requests, [])
                self.assertEqual(shell.eval("location.href"), office + left)
                self.assertFalse(opened.exists() and opened.read_text())
                if left != "/":
                    shell.eval("setTimeout(() => { location.href = '/'; }, 300); true")
                    shell.page_loaded()

    def test_a_program_on_the_dead_engines_port_is_not_the_office(self):
        env, opened = self.recording_opener()
        shell = self.start_shell(env=env)
        self.assertIsInstance(shell.call("browser_tabs", {"project": "p"}), dict)
        # The copy that lingers is another program holding the port the engine
        # announced; it serves the office page at every reload.
        shell.order("exit", code=3, linger=True)
        shell.event("lingering")
        self.wait_for(lambda: error_heading(shell.screenshot()), "the error page", timeout=15,
                      shell=shell)

        # The window shows the shell's own page now, which no reload turns
        # back into the page of whoever holds the port.
        loads = len(shell.control.events("page loaded"))
        for name, reload in [("ctrl+r", lambda: shell.key("ctrl+r")),
                             ("the menu's reload twice", lambda: (shell.key("ctrl+r"),
                                                                   shell.key("ctrl+r")))]:
            with self.subTest(name):
                reload()
                self.nothing_happens(lambda: len(shell.control.events("page loaded")) != loads, 2,
                                     "a load of the lingering copy's page", shell=shell)
                self.assertEqual(len(shell.control.events("page loaded")), loads)
                self.assertTrue(error_heading(shell.screenshot()))
        self.assertFalse(opened.exists() and opened.read_text())

    def recording_opener(self):
        """The shell's environment for a recording xdg-open, and its file."""
        path, log = self.sandbox.recording_opener()
        return {"PATH": path}, log

    def test_a_reload_over_an_error_page_shows_it_again_and_asks_nobody(self):
        env, opened = self.recording_opener()

        def engine_ended():
            shell = self.start_shell(env=env)
            office = shell.control.events("hello")[0]["url"]
            shell.order("exit", code=3)
            return shell, int(office.rstrip("/").rsplit(":", 1)[1])

        def engine_never_started():
            return self.start_shell(engine=None, env=env), None

        for name, start in [("the engine ended", engine_ended),
                            ("the engine never started", engine_never_started)]:
            with self.subTest(name):
                shell, port = start()
                self.wait_for(lambda: error_heading(shell.screenshot()), "the error page",
                              timeout=15, shell=shell)
                taker = None
                if port:
                    # Whoever binds the port next serves an office page of its own.
                    taker = self.wait_for(
                        lambda: self.try_loopback({"/": "<title>taken</title>taken"}, port),
                        "the port to be free", timeout=10, shell=shell)
                for _ in range(2):
                    shell.key("ctrl+r")
                    self.nothing_happens(
                        lambda: (taker and "/" in [path for _, path in taker.requests])
                        or (opened.exists() and opened.read_text()),
                        1.5, "a load of the office from the port's new owner", shell=shell)
                self.assertTrue(error_heading(shell.screenshot()))
                if taker:
                    # The old page's own polling reaches the port too; what
                    # must not is a load of the page itself, here or in the
                    # system's browser.
                    self.assertNotIn("/", [path for _, path in taker.requests])
                self.assertFalse(opened.exists() and opened.read_text())
                shell.stop()

    def try_loopback(self, pages, port):
        try:
            return self.loopback(pages, port=port)
        except OSError:
            return None

    def test_no_page_downloads_anything(self):
        names = ["profile", "escape.sh", "evil.desktop", "bashrc"]
        pages = {f"/{n}": "#!/bin/sh\necho owned\n" for n in names}
        frames = "".join(f"<iframe style='display:none' src='/{n}'></iframe>" for n in names)
        pages["/drop"] = f"<!doctype html><title>drop</title>{frames}"
        attach = {f"/{n}": {"Content-Disposition": f'attachment; filename="{n}"'} for n in names}
        site = self.loopback(pages, attach)
        shell = self.start_shell()
        before = {p for p in self.sandbox.home.rglob("*")}
        for name, place in [("a tab", lambda: shell.call("browser_show", {
                                "project": "p", "x": 100, "y": 120, "w": 480, "h": 320,
                                "url": site.url("/drop")})),
                            ("the office view", lambda: self.add_frame(shell, site.url("/drop")))]:
            with self.subTest(name):
                served = len(site.requests)
                place()
                self.wait_for(lambda: len(site.requests) >= served + 5, "the attachments asked for",
                              timeout=20, shell=shell)
                self.nothing_happens(lambda: [p for p in self.sandbox.home.rglob("*")
                                              if p not in before and p.name.split(".")[0] in
                                              {n.split(".")[0] for n in names}],
                                     2, "an attachment written to the home folder", shell=shell,
                                     interval=0.2)

    def test_hostile_window_state_files_mean_defaults(self):
        def dev_zero(path):
            path.symlink_to("/dev/zero")

        def fifo(path):
            os.mkfifo(path)

        def huge(path):
            with open(path, "wb") as f:
                f.truncate(300 * 1024 * 1024)   # 300 MB of NUL, sparse on the disk

        def spaces(path):
            path.write_bytes(b" " * (100 * 1024) + b'{"main": {"width": 1000, "height": 700}}')

        for name, make in [("a link to /dev/zero", dev_zero), ("a FIFO", fifo),
                           ("300 MB", huge), ("more than 64 KiB of white space", spaces)]:
            with self.subTest(name):
                self.sandbox.data_dir.mkdir(parents=True, exist_ok=True)
                state = self.sandbox.data_dir / ".window-state.json"
                if state.exists() or state.is_symlink():
                    state.unlink()
                make(state)
                shell = self.start_shell(announce=False)
                shell.window_id(timeout=20)
                self.assertEqual(shell.window_size(), (1360, 860))
                shell.terminate()
                self.assertIsNotNone(shell.wait_exit(10))
                shell.stop()

    def test_an_oversized_call_is_refused_while_small_calls_go_on(self):
        shell = self.start_shell()
        too_large = "The call's arguments are larger than 1 MiB."
        # Through the bridge's own method, and straight at the scheme as a
        # page that skips it would; both are refused with the limit named.
        answer = shell.eval("""(async () => {
          const ipc = window.__TAVO_IPC__;
          const pad = "x".repeat(100e6);
          const big = ipc.invoke("browser_tabs", { project: "p", pad })
            .then(() => "answered", (e) => String(e));
          const started = performance.now();
          const small = await ipc.invoke("browser_tabs", { project: "p" });
          const took = performance.now() - started;
          const direct = await fetch("tavo-ipc://localhost/browser_tabs", { method: "POST",
              body: JSON.stringify({ project: "p", pad }) })
            .then((r) => r.text(), (e) => "failed: " + e);
          return { big: await big, direct, small, took };
        })()""", timeout=60)
        self.assertEqual((answer["big"], answer["direct"]), (too_large, too_large))
        self.assertEqual(answer["small"]["tabs"], [])
        # Answered within the time of a plain call, with room for a loaded
        # machine; the whole body once held the window for far longer.
        self.assertLess(answer["took"], 200, answer)

    def test_an_unpassable_login_path_cache_is_ignored_and_the_engine_starts(self):
        self.sandbox.data_dir.mkdir(parents=True)
        (self.sandbox.data_dir / "login-path").write_text("/x" * (80 * 1024))
        # A login shell that never answers: the cache is all there is.
        self.sandbox.login_shell(script="exit 0\n")
        shell = self.start_shell()
        env = shell.order("env")
        self.assertEqual(env["PATH"], self.sandbox.env["PATH"])

    def test_the_reference_engine_answers_only_its_own_host_and_office(self):
        engine = subprocess.Popen(["node", str(ENGINE_CLI), "dashboard", "--port", "0"],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  env=dict(self.sandbox.env), cwd=self.sandbox.home)
        self.addCleanup(engine.wait)
        self.addCleanup(engine.kill)
        url = engine.stdout.readline().decode().split("→", 1)[1].strip()
        port = int(url.rstrip("/").rsplit(":", 1)[1])
        office = f"http://127.0.0.1:{port}"
        location = json.dumps({"device": {"name": "Harbour", "latitude": 53.5, "longitude": 10.0}})
        rows = [
            # name, method, path, headers, body, status
            ("state by the office's host", "GET", "/api/state", {"Host": f"127.0.0.1:{port}"},
             None, 200),
            ("state by localhost", "GET", "/api/state", {"Host": f"localhost:{port}"}, None, 200),
            ("state by a rebound name", "GET", "/api/state", {"Host": f"evil.example:{port}"},
             None, 421),
            ("the page by another port's name", "GET", "/", {"Host": f"127.0.0.1:{port + 1}"},
             None, 421),
            ("a cross-site text/plain post", "POST", "/api/location",
             {"Host": f"127.0.0.1:{port}", "Content-Type": "text/plain",
              "Origin": "http://evil.example"}, location, 403),
            ("text/plain from the office", "POST", "/api/location",
             {"Host": f"127.0.0.1:{port}", "Content-Type": "text/plain", "Origin": office},
             location, 403),
            ("JSON from another origin", "POST", "/api/location",
             {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
              "Origin": "http://localhost:%d" % port}, location, 403),
            ("JSON from the office", "POST", "/api/location",
             {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json; charset=utf-8",
              "Origin": office}, location, 204),
            ("JSON without an origin", "POST", "/api/location",
             {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json"}, location, 204),
        ]
        for name, method, path, headers, body, status in rows:
            with self.subTest(name):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.putrequest(method, path, skip_host=True)
                for key, value in headers.items():
                    conn.putheader(key, value)
                data = body.encode() if body else b""
                conn.putheader("Content-Length", str(len(data)))
                conn.endheaders(data)
                self.assertEqual(conn.getresponse().status, status)
                conn.close()

    def test_a_burst_of_notify_lines_gives_a_few_notifications(self):
        daemon = self.notification_daemon()
        shell = self.start_shell()
        self.wait_for(lambda: daemon.notifications(), "the welcome notification", shell=shell)
        harness.window_elsewhere(self)
        self.wait_for(lambda: not shell.eval("document.hasFocus()"), "the office in the back",
                      shell=shell)
        count = 2000
        lines = "\n".join(harness.NOTIFY_MARKER + json.dumps(
            {"title": f"run {i}", "body": "b", "open": {"root": "/r", "agent": f"a{i}"}})
            for i in range(count))
        started = time.monotonic()
        shell.print(lines)
        last = f"run {count - 1}"
        self.wait_for(lambda: any(n["title"] == last for n in daemon.notifications()),
                      "the last notification", timeout=60, shell=shell)
        elapsed = time.monotonic() - started
        runs = [n for n in daemon.notifications() if n["title"].startswith("run ")]
        added = [n for n in runs if n["replaces"] == 0]
        # A few each second; everything else updated the newest one in place.
        self.assertLessEqual(len(added), 3 * (int(elapsed) + 2), (len(added), elapsed))
        self.assertEqual(runs[-1]["title"], last)
        # The latest desk is the one to reopen.
        shell.focus()
        self.assertEqual(shell.event("open")["arg"], {"agent": f"a{count - 1}", "root": "/r"})


if __name__ == "__main__":
    harness.main()
