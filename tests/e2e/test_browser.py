"""The embedded browser: tabs as child views over the office window, the
browser commands, link and pop-up policy, cookies and page pictures.

Pages for tabs come from a small web server of the test's own, which the
shell's web views reach as an HTTP proxy: every request for a host such as
shop.test lands there, so pages can have real host names and cookies real
domains. The office itself stays on 127.0.0.1 and goes around the proxy.
"""

import base64
import io
import json
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import harness

PINK = (255, 0, 255)
RECT = {"x": 100, "y": 120, "w": 480, "h": 320}


class Web:
    """A web server for any host name, reached as the shell's proxy. Pages
    are (host, path) -> (status, headers, body); every request is recorded,
    and pages report back by fetching /report?<text> from their own host."""

    def __init__(self):
        self.pages = {}
        self.requests = []
        self.reports = []
        self.cv = threading.Condition()
        web = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                parts = urlsplit(self.path)
                host = parts.hostname or self.headers.get("host", "").split(":")[0]
                path = parts.path or "/"
                with web.cv:
                    web.requests.append((host, path, self.headers.get("cookie")))
                    if path == "/report":
                        web.reports.append((host, parts.query))
                    web.cv.notify_all()
                    page = web.pages.get((host, path))
                status, headers, body = page or (404, {}, "not here")
                data = body.encode()
                self.send_response(status)
                self.send_header("content-type", "text/html; charset=utf-8")
                self.send_header("content-length", str(len(data)))
                self.send_header("cache-control", "no-store")
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.proxy = "http://127.0.0.1:%d" % self.server.server_address[1]

    def page(self, host, path, body, title=None, headers=()):
        head = f"<title>{title}</title>" if title else ""
        self.pages[(host, path)] = (200, list(headers), head + body)
        return f"http://{host}{path}"

    def report(self, what, timeout=10.0):
        """Wait for a report whose text starts with `what`; its text."""
        def find():
            return next((q for _, q in self.reports if q.startswith(what)), None)
        with self.cv:
            found = self.cv.wait_for(find, timeout)
        if not found:
            raise AssertionError(f"no report {what!r} within {timeout} s: {self.reports}")
        return found

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def box(image, colour=PINK, tolerance=8):
    """The bounding box (left, top, width, height) of the pixels of a colour:
    those within the tolerance of it in every channel. Worked out by the
    imaging library, not pixel by pixel, since a window on a screen of twice
    the density holds four times the pixels."""
    import pixels
    found = pixels.near(image, colour, tolerance).getbbox()
    if found is None:
        return None
    left, top, right, bottom = found
    return (left, top, right - left, bottom - top)


def web_processes(pid):
    """The web engine's page processes among a process's descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        try:
            if Path(f"/proc/{p}/comm").read_text().startswith("WebKitWebProces"):
                found.add(p)
        except OSError:
            pass
        todo += children.get(p, [])
    return found


def solid(colour):
    return f"<body style='margin:0;background:{colour}'></body>"


class BrowserTest(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.web = Web()
        self.addCleanup(self.web.stop)

    def shell(self, bundle=None):
        env = {"GIO_USE_PROXY_RESOLVER": "libproxy", "http_proxy": self.web.proxy,
               "no_proxy": "127.0.0.1"}
        return self.start_shell(env=env, bundle=bundle)

    def show(self, shell, project="p", **args):
        return shell.call("browser_show", {"project": project, **RECT, **args})

    def tabs(self, shell, project="p"):
        return shell.call("browser_tabs", {"project": project})

    def settled(self, shell, project="p", what=lambda t: True, timeout=15):
        """browser_tabs once no tab is loading and `what` holds for it."""
        def check():
            t = self.tabs(shell, project)
            return t if not any(x["loading"] for x in t["tabs"]) and what(t) else None
        return self.wait_for(check, "the tabs to settle", timeout=timeout, shell=shell)

    def pink_box(self, shell, expect, timeout=10):
        return self.wait_for(lambda: box(shell.screenshot()) == expect and expect,
                             f"the pink page at {expect}", timeout=timeout, shell=shell)

    def click(self, shell, x, y, *modifiers):
        cmd = ["xdotool", "mousemove", "--window", str(shell.window_id()), str(x), str(y)]
        for m in modifiers:
            cmd += ["keydown", m]
        cmd += ["click", "1"]
        for m in modifiers:
            cmd += ["keyup", m]
        shell.focus()
        subprocess.run(cmd, check=True, timeout=10)


class Tabs(BrowserTest):
    def test_first_show_makes_tab_one_at_the_rectangle_and_the_next_moves_it(self):
        shell = self.shell()
        url = self.web.page("pink.test", "/", solid("#f0f"), "Pink")
        self.assertEqual(self.show(shell, url=url), {"made": True, "tab": 1})
        self.pink_box(shell, (100, 120, 480, 320))
        moved = {"x": 40.4, "y": 60, "w": 300, "h": 200}
        self.assertEqual(shell.call("browser_show", {"project": "p", **moved}),
                         {"made": False, "tab": 1})
        self.pink_box(shell, (40, 60, 300, 200))
        shell.call("browser_bounds", {"project": "p", "x": 200, "y": 300, "w": 100, "h": 50})
        self.pink_box(shell, (200, 300, 100, 50))
        # Zero and negative sizes give the view one pixel each way.
        self.assertEqual(self.show(shell, x=10, y=10, w=0, h=-5), {"made": False, "tab": 1})
        self.pink_box(shell, (10, 10, 1, 1))
        # A rectangle far larger than the window is cut to the window; the
        # shell lives on.
        shell.call("browser_bounds", {"project": "p", "x": 10, "y": 10, "w": 1e9, "h": 1e9})
        width, height = shell.screenshot().size
        self.pink_box(shell, (10, 10, width - 10, height - 10))
        self.assertIsNone(shell.call("browser_hide"))
        self.wait_for(lambda: box(shell.screenshot()) is None, "the tab to be hidden", timeout=10,
                      shell=shell)
        # A tab made without a URL shows about:blank.
        self.assertEqual(self.show(shell, project="q"), {"made": True, "tab": 1})
        self.assertEqual(self.tabs(shell, "q")["tabs"][0]["url"], "about:blank")

    def test_tab_numbers_follow_the_requests(self):
        shell = self.shell()
        url = self.web.page("pink.test", "/", solid("#f0f"), "Pink")
        cases = [
            ({"url": url}, {"made": True, "tab": 1}),
            ({"newTab": True}, {"made": True, "tab": 2}),
            ({"tab": 7}, {"made": True, "tab": 3}),           # a number not open is not made
            ({"tab": 1}, {"made": False, "tab": 1}),
            ({"newTab": True, "tab": 1}, {"made": True, "tab": 4}),
            ({"newTab": None, "url": None}, {"made": False, "tab": 4}),
            ({"tab": 1, "url": "exam ple.test"}, {"made": False, "tab": 1}),  # no navigation, no error
        ]
        for args, reply in cases:
            with self.subTest(args=args):
                self.assertEqual(self.show(shell, **args), reply)
        tabs = self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Pink")
        self.assertEqual(tabs["active"], 1)
        self.assertEqual([t["tab"] for t in tabs["tabs"]], [1, 2, 3, 4])
        self.assertEqual(tabs["tabs"][0], {"loading": False, "tab": 1, "title": "Pink", "url": url})
        self.pink_box(shell, (100, 120, 480, 320))
        # Bad arguments reject the call before anything runs.
        for args in ({"tab": -1}, {"tab": 1.5}, {"newTab": "yes"}, {"x": "1"}):
            with self.subTest(args=args):
                text = shell.rejection("browser_show", {"project": "p", **RECT, **args})
                self.assertIn("browser_show", text)
        self.assertIn("tab", shell.rejection("browser_close_tab", {"project": "p"}))
        self.assertEqual(len(self.tabs(shell)["tabs"]), 4)

    def test_closing_tabs_picks_the_right_neighbour(self):
        shell = self.shell()
        for _ in range(3):
            self.show(shell, newTab=True)
        self.show(shell, tab=2)
        close = lambda tab: shell.call("browser_close_tab", {"project": "p", "tab": tab})
        self.assertEqual(close(9), {"active": None})
        self.assertEqual(self.tabs(shell)["active"], 2)
        self.assertEqual(close(2), {"active": 3})
        self.assertEqual(close(3), {"active": 1})
        self.assertEqual(close(1), {"active": None})
        self.assertEqual(self.tabs(shell), {"active": None, "tabs": []})
        # Numbers are never reused.
        self.assertEqual(self.show(shell), {"made": True, "tab": 4})

    def test_tabs_follow_navigation_and_titles(self):
        shell = self.shell()
        first = self.web.page("a.test", "/one", "<p>one</p>", "One")
        second = self.web.page("b.test", "/two", "<p>two</p>", "Two")
        self.show(shell, url=first)
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "One")
        self.assertIsNone(shell.call("browser_go", {"project": "p", "to": " " + second}))
        tab = self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Two")["tabs"][0]
        self.assertEqual(tab["url"], second)
        shell.call("browser_go", {"project": "p", "to": "back"})
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "One")
        shell.call("browser_go", {"project": "p", "to": "forward"})
        self.settled(shell, what=lambda t: t["tabs"][0]["url"] == second)
        # "Back" is no history step: it is typed text, an address of the host back.
        shell.call("browser_go", {"project": "p", "to": "Back"})
        self.wait_for(lambda: self.tabs(shell)["tabs"][0]["url"] == "https://back/",
                      "the tab to try https://back/", timeout=15, shell=shell)
        self.assertEqual(shell.rejection("browser_go", {"project": "p", "to": "exam ple"}),
                         "That is not a web address.")
        self.assertEqual(shell.rejection("browser_go", {"project": "none", "to": "back"}),
                         "The browser is not open.")


class Links(BrowserTest):
    LINKS = """<body style='margin:0'>
      <a id=plain href='/target' style='display:block;height:60px'>plain</a>
      <a id=blank href='/target' target='_Blank ' style='display:block;height:60px'>blank</a>
      <button id=pop style='display:block;height:60px'
        onclick="window.open('http://signin.test/login', '', 'width=420,height=380')">pop</button>
      <button id=mail style='display:block;height:60px'
        onclick="window.open('mailto:someone@example.test', '', 'width=420,height=380');
                 window.open('mailto:someone@example.test')">mail</button>
      <button id=plainopen style='display:block;height:60px'
        onclick="window.open('/target')">open</button>
      <button id=file style='display:block;height:60px'
        onclick="location.href='file:///etc/hostname'">file</button>
      <button id=custom style='display:block;height:60px'
        onclick="location.href='tavo://localhost/index.html'">custom</button>
      <script>
        addEventListener('click', () => setTimeout(() => fetch('/report?target=' +
          document.getElementById('plain').getAttribute('target')), 50));
      </script></body>"""

    def open_links(self, shell):
        url = self.web.page("links.test", "/", self.LINKS, "Links")
        self.web.page("links.test", "/target", "<p>target</p>", "Target")
        self.web.page("signin.test", "/login", "<p>sign in</p>", "Welcome back")
        for _ in range(2):
            self.show(shell, newTab=True)
        self.show(shell, tab=1, url=url)
        self.show(shell, newTab=True)                   # 3
        self.show(shell, tab=2, url=url)                # the links tab in the middle
        self.settled(shell, what=lambda t: all(x["title"] == "Links" for x in t["tabs"][:2]))
        return url

    def at(self, row):
        return RECT["x"] + 20, RECT["y"] + 60 * row + 30

    def test_ctrl_click_and_a_blank_target_open_a_tab_beside(self):
        shell = self.shell()
        self.open_links(shell)
        self.click(shell, *self.at(0), "ctrl")
        tabs = self.settled(shell, what=lambda t: len(t["tabs"]) == 4)
        self.assertEqual([t["tab"] for t in tabs["tabs"]], [1, 2, 4, 3])
        self.assertEqual(tabs["active"], 4)
        self.assertEqual(tabs["tabs"][2]["url"], "http://links.test/target")
        # The script gave the link its target only for the click.
        self.assertEqual(self.web.report("target="), "target=null")
        # The new tab covers the opener's place; back to the opener.
        self.show(shell, tab=2)
        self.click(shell, *self.at(1))
        tabs = self.settled(shell, what=lambda t: len(t["tabs"]) == 5)
        self.assertEqual([t["tab"] for t in tabs["tabs"]], [1, 2, 5, 4, 3])
        # So does window.open without a size: a tab, never a window of its own.
        self.show(shell, tab=2)
        self.click(shell, *self.at(4))
        tabs = self.settled(shell, what=lambda t: len(t["tabs"]) == 6)
        self.assertEqual([t["tab"] for t in tabs["tabs"]], [1, 2, 6, 5, 4, 3])
        # A plain click on a plain link stays in the tab.
        self.show(shell, tab=2)
        self.click(shell, *self.at(0))
        tabs = self.settled(shell, what=lambda t: t["tabs"][1]["title"] == "Target")
        self.assertEqual(len(tabs["tabs"]), 6)
        self.assertEqual(self.windows("Target"), [])

    def windows(self, name):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                              capture_output=True, text=True).stdout.split()

    def shell_windows(self, shell):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                               str(shell.process.pid)], capture_output=True, text=True).stdout.split()

    def test_sized_window_open_makes_pop_ups_and_mailto_opens_nothing(self):
        shell = self.shell()
        self.open_links(shell)
        # The sign-in page names itself only after a while, so the pop-up's
        # first title, the host, can be seen; it also sets a cookie.
        self.web.page("signin.test", "/login", "<p>sign in</p><script>"
                      "document.cookie = 'signed=yes; path=/; max-age=600';"
                      "setTimeout(() => { document.title = 'Welcome back'; }, 3000)</script>")
        before = self.shell_windows(shell)
        self.click(shell, *self.at(3))  # mailto, sized and not
        self.nothing_happens(lambda: self.shell_windows(shell) != before, 1.5,
                             "a window for the mailto request", shell=shell, interval=0.2)
        self.assertEqual(len(self.tabs(shell)["tabs"]), 3)
        self.assertEqual(self.shell_windows(shell), before, "a mailto request made a window")
        self.click(shell, *self.at(2))
        first = self.wait_for(lambda: self.windows("^signin.test$"), "the pop-up with the host",
                              timeout=15, shell=shell)
        self.wait_for(lambda: self.windows("^Welcome back$") == first, "its page's title",
                      timeout=15, shell=shell)
        self.click(shell, *self.at(2))
        both = self.wait_for(lambda: len(self.windows("^Welcome back$")) == 2 and
                             self.windows("^Welcome back$"), "a second pop-up", timeout=15,
                             shell=shell)
        self.assertIn(first[0], both)
        self.assertEqual(len(self.tabs(shell)["tabs"]), 3)  # pop-ups are no tabs
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", both[0]],
                                  capture_output=True, text=True).stdout
        size = dict(line.split("=", 1) for line in geometry.split())
        self.assertEqual((int(size["WIDTH"]), int(size["HEIGHT"])), (420, 380))
        # The pop-up shares the opener's store: the cookie it set goes with the
        # project's own tab to that host.
        self.show(shell, tab=1, url="http://signin.test/after")
        self.wait_for(lambda: any(h == "signin.test" and p == "/after" for h, p, _ in
                                  self.web.requests), "the tab's request", timeout=15, shell=shell)
        cookies = [c for h, p, c in self.web.requests if h == "signin.test" and p == "/after"]
        self.assertEqual(cookies[-1], "signed=yes")

    def test_file_and_custom_scheme_navigations_are_cancelled(self):
        shell = self.shell()
        url = self.open_links(shell)
        # Tall enough that both buttons lie inside the tab, so each click
        # reaches the tab's page and not the office page around it.
        shell.call("browser_bounds", {"project": "p", **dict(RECT, h=60 * 7 + 20)})
        clicks = "window.__clicks = 0; addEventListener('click', () => __clicks++, true); true"
        shell.eval(clicks)
        for row in (5, 6):
            self.click(shell, *self.at(row))
            self.nothing_happens(lambda: (lambda tab: (tab["url"], tab["title"]) != (url, "Links"))(
                self.tabs(shell)["tabs"][1]), 1, f"the tab leaving its page on row {row}",
                shell=shell, interval=0.2)
            tab = self.tabs(shell)["tabs"][1]
            self.assertEqual((tab["url"], tab["title"]), (url, "Links"))
        self.assertEqual(shell.eval("__clicks"), 0, "a click landed on the office page")


class Isolation(BrowserTest):
    def test_the_office_page_keeps_its_input_outside_the_tab(self):
        shell = self.shell()
        url = self.web.page("pink.test", "/", solid("#f0f"), "Pink")
        shell.eval("window.__clicks = []; addEventListener('click', (e) => "
                   "__clicks.push([e.clientX, e.clientY])); true")
        self.show(shell, url=url)
        self.pink_box(shell, (100, 120, 480, 320))
        self.click(shell, 700, 500)
        self.click(shell, 300, 200)          # on the tab: not the office's
        self.click(shell, 99, 119)
        # The clicks arrive in order: one on the tab would come before the last.
        self.wait_for(lambda: len(shell.eval("__clicks")) >= 2, "the clicks on the office",
                      shell=shell)
        self.assertEqual(shell.eval("__clicks"), [[700, 500], [99, 119]])

    def test_a_tab_page_cannot_call_the_bridge(self):
        shell = self.shell()
        # Served by the engine itself, so the tab's origin is the office's.
        url = shell.order("serve", path="/tab", body="""<script>
          const said = (t) => fetch('/events', { method: 'POST', body: JSON.stringify(
            { event: 'tab bridge', text: t }) });
          said(typeof window.__TAVO_IPC__);
          fetch('tavo-ipc://localhost/browser_tabs', { method: 'POST',
                body: JSON.stringify({ project: 'p' }) })
            .then((r) => r.text().then((t) => said(r.status + ' ' + t)), (e) => said('failed ' + e));
          </script>""")
        self.show(shell, url=url)
        self.assertEqual(shell.event("tab bridge")["text"], "undefined")
        answer = shell.event("tab bridge")["text"]
        self.assertTrue(answer.startswith("400 ") and "not allowed" in answer, answer)


class Cookies(BrowserTest):
    HEADERS = [
        ("set-cookie", "strict=1; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict"),
        ("set-cookie", "lax=two; Domain=.shop.test; Path=/; Max-Age=3600; SameSite=Lax"),
        ("set-cookie", "session=3; Path=/"),
    ]

    def test_cookies_belong_to_their_project_and_survive_a_restart(self):
        shell = self.shell()
        url = self.web.page("shop.test", "/", "<p>shop</p>", "Shop", self.HEADERS)
        self.show(shell, "alpha", url=url)
        self.settled(shell, "alpha", lambda t: t["tabs"][0]["title"] == "Shop")
        start = time.time()
        cookies = {c["name"]: c for c in shell.call("browser_cookies",
                                                     {"project": "alpha", "url": "shop.test"})}
        self.assertEqual(sorted(cookies), ["lax", "session", "strict"])
        strict = cookies["strict"]
        self.assertEqual(list(strict), sorted(strict))
        self.assertEqual({k: v for k, v in strict.items() if k != "expires"},
                         {"domain": "shop.test", "httpOnly": True, "name": "strict", "path": "/",
                          "sameSite": "Strict", "secure": False, "value": "1"})
        self.assertIsInstance(strict["expires"], int)
        self.assertAlmostEqual(strict["expires"], start + 3600, delta=30)
        self.assertEqual((cookies["lax"]["domain"], cookies["lax"]["sameSite"]), ("shop.test", "Lax"))
        self.assertIsNone(cookies["session"]["expires"])
        # Another project has a store of its own; Beta differs only in case.
        for project in ("beta", "Alpha"):
            with self.subTest(project=project):
                self.show(shell, project, url=self.web.page("shop.test", "/plain", "<p>x</p>"))
                self.settled(shell, project)
                self.assertEqual(shell.call("browser_cookies",
                                            {"project": project, "url": "shop.test"}), [])
        self.assertEqual(shell.rejection("browser_cookies", {"project": "none", "url": "shop.test"}),
                         "The browser is not open.")
        self.assertEqual(shell.rejection("browser_cookies", {"project": "alpha", "url": "a b"}),
                         "That is not a web address.")

        shell.terminate()
        shell.wait_exit(15)
        again = self.shell(bundle=shell.bundle)
        self.show(again, "alpha")
        names = sorted(c["name"] for c in again.call("browser_cookies",
                                                      {"project": "alpha", "url": "http://shop.test/"}))
        self.assertEqual(names, ["lax", "strict"])

    def test_forget_deletes_exactly_the_matching_domains(self):
        shell = self.shell()
        hosts = ("shop.test", "a.shop.test", "myshop.test", "test.test")
        for host, domain in zip(hosts, (None, ".a.shop.test", None, ".test")):
            attrs = f"; Domain={domain}" if domain else ""
            self.web.page(host, "/set", "<p>set</p>", "Set " + host, headers=[
                ("set-cookie", f"{host.replace('.', '_')}=1; Path=/; Max-Age=600{attrs}")])
        self.web.page("shop.test", "/", "<p>shop</p>", "Shop", [
            ("set-cookie", "dotted=1; Domain=.shop.test; Path=/; Max-Age=600")])
        self.show(shell, url="http://shop.test/")
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Shop")
        # Each host sets its own cookie as the page in the tab, so none is a
        # third party's.
        for host in hosts:
            shell.call("browser_go", {"project": "p", "to": f"http://{host}/set"})
            self.settled(shell, what=lambda t, h=host: t["tabs"][0]["title"] == "Set " + h)

        def names():
            found = set()
            for host in hosts:
                found |= {c["name"] for c in shell.call(
                    "browser_cookies", {"project": "p", "url": f"http://{host}/"})}
            return found
        before = names()
        self.assertTrue({"dotted", "shop_test", "a_shop_test", "myshop_test"} <= before, before)
        # A cookie for the whole of .test, if the store took it, is a parent
        # domain's and goes too; myshop.test only looks alike.
        deleted = shell.call("browser_forget", {"project": "p", "host": " .Shop.TEST "})
        self.assertEqual(deleted, len(before) - 1)
        self.assertEqual(names(), {"myshop_test"})
        self.assertEqual(shell.call("browser_forget", {"project": "none", "host": "shop.test"}), 0)


class Pictures(BrowserTest):
    def test_snapshot_is_a_jpeg_of_the_view_and_a_busy_page_is_too_slow(self):
        from PIL import Image
        shell = self.shell()
        self.assertEqual(shell.rejection("browser_snapshot", {"project": "p"}),
                         "The browser is not open.")
        url = self.web.page("pink.test", "/", solid("#f0f"), "Pink")
        shell.call("browser_show", {"project": "p", "url": url, "x": 0, "y": 0, "w": 640, "h": 400})
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Pink")
        self.pink_box(shell, (0, 0, 640, 400))
        text = shell.call("browser_snapshot", {"project": "p"})
        self.assertNotIn("\n", text)
        data = base64.b64decode(text, validate=True)
        self.assertEqual(data[:2], b"\xff\xd8")
        picture = Image.open(io.BytesIO(data))
        self.assertEqual((picture.format, picture.size), ("JPEG", (640, 400)))
        r, g, b = picture.convert("RGB").getpixel((320, 200))
        self.assertTrue(r > 230 and g < 25 and b > 230, (r, g, b))

        # A page that keeps its web process busy for 4 s cannot be pictured in 2 s.
        busy = self.web.page("busy.test", "/", solid("#0f0") + """<script>
            addEventListener('load', () => setTimeout(() => { fetch('/report?busy');
              const end = Date.now() + 4000; while (Date.now() < end) {} }, 300));
            </script>""")
        shell.call("browser_go", {"project": "p", "to": busy})
        self.web.report("busy")
        time.sleep(0.3)
        began = time.monotonic()
        self.assertEqual(shell.rejection("browser_snapshot", {"project": "p"}),
                         "The picture took too long.")
        self.assertAlmostEqual(time.monotonic() - began, 2.0, delta=0.8)
        # The late picture is dropped; the next request gets its own.
        time.sleep(2.5)
        again = base64.b64decode(shell.call("browser_snapshot", {"project": "p"}))
        self.assertEqual(Image.open(io.BytesIO(again)).convert("RGB").getpixel((320, 200))[1] > 200,
                         True)

    def test_overlapping_pictures_of_a_stalled_tab_all_answer_in_time(self):
        # More requests than the runtime ever has workers (at most sixteen):
        # none may wait for another, and the shell keeps answering meanwhile.
        shell = self.shell()
        stalled = self.web.page("stalled.test", "/", solid("#00f") + """<script>
            addEventListener('load', () => setTimeout(() => { fetch('/report?stalled');
              const end = Date.now() + 6000; while (Date.now() < end) {} }, 300));
            </script>""")
        shell.call("browser_show",
                   {"project": "p", "url": stalled, "x": 0, "y": 0, "w": 320, "h": 200})
        self.web.report("stalled")
        time.sleep(0.3)
        got = shell.eval("""(async () => {
            const ipc = window.__TAVO_IPC__, began = performance.now();
            const timed = (p) => p.then((v) => ["ok", performance.now() - began],
                                        (e) => [String(e), performance.now() - began]);
            const pictures = Array.from({ length: 40 },
                () => timed(ipc.invoke("browser_snapshot", { project: "p" })));
            await new Promise((r) => setTimeout(r, 300));
            const asked = performance.now() - began;
            const tabs = await timed(ipc.invoke("browser_tabs", { project: "p" }));
            return { pictures: await Promise.all(pictures), tabs: [tabs[0], tabs[1] - asked] };
        })()""", timeout=30)
        for text, ms in got["pictures"]:
            self.assertEqual(text, "The picture took too long.")
            self.assertLess(ms, 2500, got)
        self.assertEqual(got["tabs"][0], "ok")
        self.assertLess(got["tabs"][1], 500, got)


class FirstTab(BrowserTest):
    def test_the_project_asked_about_last_gets_the_one_web_process_its_first_tab_takes(self):
        shell = self.shell()
        pid = shell.process.pid
        office = self.wait_for(lambda: web_processes(pid), "the office's web process", shell=shell)
        # With no project asked about, nothing more is started (the splash
        # page's process may go meanwhile).
        self.nothing_happens(lambda: web_processes(pid) - office, 2.0,
                             "a web process started with no project", shell=shell)

        before = shell.screenshot()
        self.assertEqual(self.tabs(shell), {"active": None, "tabs": []})
        warm = self.wait_for(lambda: web_processes(pid) - office or None,
                             "the project's waiting web process", shell=shell)
        self.assertEqual(len(warm), 1, warm)
        # The view that holds it lies in the window unseen: the office looks
        # as it did.
        self.nothing_happens(lambda: shell.screenshot().tobytes() != before.tobytes(), 1.5,
                             "the waiting view to show", shell=shell)
        # Asking again starts no second one.
        self.tabs(shell)
        self.nothing_happens(lambda: web_processes(pid) - office != warm, 1.0,
                             "a second waiting process", shell=shell)
        # Another project takes the spare over: its own process waits, and
        # the first project's is gone, so only one ever waits.
        shell.call("browser_tabs", {"project": "other"})
        other = self.wait_for(lambda: (web_processes(pid) - office - warm) or None,
                              "the other project's waiting web process", shell=shell)
        self.wait_for(lambda: web_processes(pid) - office == other,
                      "the first project's spare to go", shell=shell)
        self.tabs(shell)
        warm = self.wait_for(lambda: (web_processes(pid) - office - other) or None,
                             "the project's waiting web process again", shell=shell)
        self.wait_for(lambda: web_processes(pid) - office == warm,
                      "the other project's spare to go", shell=shell)

        # The first tab, which takes the waiting view over, is shown where
        # the office asked, and acts as any tab: its link opens a tab beside.
        url = self.web.page("pink.test", "/", """<body style='margin:0;background:#f0f'>
            <a href='/next' target='_blank' style='display:block;height:100vh'></a></body>""",
                            "Pink")
        self.web.page("pink.test", "/next", "<p>next</p>", "Next")
        self.assertEqual(self.show(shell, url=url), {"made": True, "tab": 1})
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Pink")
        self.pink_box(shell, (RECT["x"], RECT["y"], RECT["w"], RECT["h"]))
        # The tab's page runs in the waiting process: no other one appeared,
        # and that one lives on after its hidden page went.
        self.nothing_happens(lambda: web_processes(pid) - office != warm, 1.0,
                             "another web process for the first tab", shell=shell)
        # The blank page it waited on is not a page of the tab's to go back to.
        shell.call("browser_go", {"project": "p", "to": "back"})
        self.nothing_happens(lambda: self.tabs(shell)["tabs"][0]["url"] != url, 1.0,
                             "a step back to the page the view waited on", shell=shell)
        self.click(shell, RECT["x"] + 40, RECT["y"] + 40)
        tabs = self.settled(shell, what=lambda t: len(t["tabs"]) == 2)
        self.assertEqual(tabs["tabs"][1]["url"], "http://pink.test/next")


if __name__ == "__main__":
    harness.main()
