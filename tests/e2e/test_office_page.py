"""The shipped reference office page as a person uses it: its browser panel,
its Updates panel, its toasts and its drop-down.

The page's own files (engine/dist/office) are served by the test engine with
its control script, so the test can read what the page shows; everything the
person does is real input on the window (xdotool).
"""

import json
import time

import chrome
import harness
import pixels

OFFICE = harness.REPO / "engine" / "dist" / "office"
WHITE = (255, 255, 255)
PROJECTS = {"agents": [], "projects": [{"name": "atlas", "root": "/p/atlas"},
                                       {"name": "harbour", "root": "/p/harbour"}]}


def link_page(target):
    return ("<!doctype html><title>Links</title><body style='margin:0;background:#fff'>"
            f"<a id=a href='{target}' target=_blank style='display:block;font-size:60px'>"
            "open beside</a></body>")


class OfficePage(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.web = harness.PageServer("<!doctype html><title>White</title>"
                                      "<body style='margin:0;background:#fff'></body>")
        self.addCleanup(self.web.close)

    def start(self):
        shell = self.start_shell()
        html = (OFFICE / "index.html").read_text()
        # The control script goes first, so the page's own menu and desk
        # functions are the ones the shell meets.
        html = html.replace('<script src="office.js">',
                            '<script src="/control.js"></script><script src="office.js">')
        shell.order("serve", path="/ref/", body=html)
        shell.order("serve", path="/ref/office.css", type="text/css",
                    body=(OFFICE / "office.css").read_text())
        shell.order("serve", path="/ref/office.js", type="text/javascript",
                    body=(OFFICE / "office.js").read_text())
        shell.order("serve", path="/api/state", type="application/json", body=json.dumps(PROJECTS))
        # Later than the answer, which the page sends first.
        shell.eval("setTimeout(() => { location.href = '/ref/'; }, 100); true")
        self.assertTrue(shell.page_loaded().endswith("/ref/"))
        shell.window_id()
        return shell

    def js(self, shell, expression):
        return shell.eval(f"(() => {{ {expression} }})()")

    def centre_of(self, shell, selector):
        r = self.js(shell, f"const r = document.querySelector({json.dumps(selector)})"
                           ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2,"
                           " r.x, r.y, r.width, r.height];")
        return [round(v) for v in r]

    def click(self, shell, selector):
        x, y, *_ = self.centre_of(shell, selector)
        shell.focus()
        shell.click(x, y)

    def type_address(self, shell, text):
        self.click(shell, "#address")
        chrome.xdotool("key", "ctrl+a")
        chrome.xdotool("type", "--delay", 20, text)
        chrome.xdotool("key", "Return")

    def address(self, shell):
        return self.js(shell, "return document.getElementById('address').value;")

    def viewport_shows(self, shell, colour):
        x, y, *_ = self.centre_of(shell, "#viewport")
        return shell.screenshot().getpixel((x, y)) == colour


class Browser(OfficePage):
    def test_the_address_follows_the_tab_also_while_the_field_has_the_focus(self):
        shell = self.start()
        self.click(shell, "nav button[data-view=browser]")
        self.wait_for(lambda: shell.call("browser_tabs", {"project": "/p/atlas"})["tabs"],
                      "the panel's first tab", shell=shell)
        # Typed without a scheme, the address becomes the tab's full URL, in
        # the field that still has the keyboard.
        links = harness.PageServer(link_page(self.web.url("/beside")))
        self.addCleanup(links.close)
        self.type_address(shell, links.url("/links").removeprefix("http://"))
        self.wait_for(lambda: self.address(shell) == links.url("/links"),
                      "the field to show the tab's URL", shell=shell)
        self.assertTrue(self.js(shell, "return document.activeElement.id === 'address';"))

        # A link that opens beside: the new tab is the active one, and the
        # field shows its address.
        self.wait_for(lambda: shell.call("browser_tabs", {"project": "/p/atlas"})["tabs"][0]["title"]
                      == "Links", "the page of links", shell=shell)
        x, y, left, top, *_ = self.centre_of(shell, "#viewport")
        shell.click(left + 60, top + 30)
        beside = self.web.url("/beside")
        self.wait_for(lambda: self.address(shell) == beside, f"the field to show {beside}",
                      shell=shell)

    def test_with_every_tab_closed_an_address_opens_a_new_tab(self):
        shell = self.start()
        self.click(shell, "nav button[data-view=browser]")
        self.wait_for(lambda: shell.call("browser_tabs", {"project": "/p/atlas"})["tabs"],
                      "the panel's first tab", shell=shell)
        self.click(shell, "#close-tab")
        self.wait_for(lambda: not shell.call("browser_tabs", {"project": "/p/atlas"})["tabs"],
                      "no tab left", shell=shell)
        # The cookies and the picture need a tab too: their buttons wait for
        # one, and a click on them puts no command's error before the user.
        tools = lambda: self.js(shell, "return ['cookies', 'snapshot'].map("
                                       "(id) => document.getElementById(id).disabled);")
        self.wait_for(lambda: tools() == [True, True], "Read and Take disabled", shell=shell)
        status = lambda: self.js(shell, "return document.getElementById('browser-status')"
                                        ".textContent;")
        for tool in ("#cookies", "#snapshot"):
            self.click(shell, tool)
        self.nothing_happens(lambda: status() != "", 1, "an error under the panel", shell=shell)
        self.type_address(shell, self.web.url("/again"))
        self.wait_for(lambda: self.viewport_shows(shell, WHITE), "the page in a new tab", shell=shell)
        tabs = shell.call("browser_tabs", {"project": "/p/atlas"})["tabs"]
        self.assertEqual([t["url"] for t in tabs], [self.web.url("/again")])
        self.wait_for(lambda: tools() == [False, False], "Read and Take back with the tab",
                      shell=shell)
        self.assertEqual(self.js(shell, "return document.getElementById('browser-status').textContent;"),
                         "")

    def test_a_picture_belongs_to_its_project(self):
        shell = self.start()
        self.click(shell, "nav button[data-view=browser]")
        self.wait_for(lambda: shell.call("browser_tabs", {"project": "/p/atlas"})["tabs"],
                      "the panel's first tab", shell=shell)
        picture = lambda: self.js(shell, "const p = document.getElementById('picture');"
                                         " return p.getAttribute('src') ? p.naturalWidth : 0;")
        # Take is on once the panel has seen the tab.
        self.wait_for(lambda: not self.js(shell, "return document.getElementById('snapshot')"
                                                 ".disabled;"), "Take enabled", shell=shell)
        self.click(shell, "#snapshot")
        self.wait_for(lambda: picture() > 0, "atlas's picture", shell=shell)
        # The other project has taken none: its panel shows no picture.
        shell.eval("(() => { const s = document.getElementById('project'); s.value = '/p/harbour';"
                   " s.dispatchEvent(new Event('change')); return true; })()")
        self.wait_for(lambda: picture() == 0, "no picture for harbour", shell=shell)
        shell.eval("(() => { const s = document.getElementById('project'); s.value = '/p/atlas';"
                   " s.dispatchEvent(new Event('change')); return true; })()")
        self.wait_for(lambda: picture() > 0, "atlas's picture again", shell=shell)

    def test_a_toast_stays_in_sight_over_a_tab(self):
        shell = self.start()
        self.click(shell, "nav button[data-view=browser]")
        self.type_address(shell, self.web.url("/white"))
        self.wait_for(lambda: self.viewport_shows(shell, WHITE), "the tab", shell=shell)
        # Help, then its first item: Guided Tour, whose toast the page shows.
        chrome.menu_keys(shell, ("Down", "Down", "Down", "Down", "Return", "Down", "Return"))
        x, y, left, top, w, h = self.centre_of(shell, "#toast")
        self.wait_for(lambda: self.js(shell, "return getComputedStyle(document.getElementById('toast'))"
                                             ".opacity === '1';"), "the toast", shell=shell)
        # The whole border is on screen, top and bottom edge alike: nothing
        # of the tab lies over any part of the toast. The page's style says
        # the toast shows a frame or two before the compositor has drawn it,
        # so the border is awaited rather than read off one picture.
        def accent(image, y):
            return pixels.count(pixels.close(image.crop((left + 8, y, left + w - 8, y + 1)),
                                             (0x28, 0xe0, 0xff), 60))
        # Within a pixel or two of where the page says: the nested
        # compositor's pictures of the window may sit that far off.
        def drawn():
            image = shell.screenshot()
            near = lambda edge: max(accent(image, y) for y in range(edge - 2, edge + 3)
                                    if 0 <= y < image.height)
            return all(near(edge) > (w - 16) // 2 for edge in (top, top + h - 1))
        self.wait_for(drawn, "the toast's whole border", shell=shell, timeout=5, interval=0.1)

    def test_the_project_drop_down_is_dark(self):
        shell = self.start()
        self.click(shell, "nav button[data-view=browser]")
        self.wait_for(lambda: self.js(shell, "return document.getElementById('project').options.length;"),
                      "the projects", shell=shell)
        # The panel is laid out once it shows: the field has its width then.
        x, y, left, top, w, h = self.wait_for(
            lambda: (lambda box: box if box[4] > 32 else None)(self.centre_of(shell, "#project")),
            "the project field laid out", shell=shell)
        wx, wy, *_ = chrome.geometry(shell.window_id())
        # Below the field, where the list of the two projects opens.
        where = (wx + left + 8, wy + top + h + 8, wx + left + w - 8, wy + top + h + 56)
        grab = lambda: shell.screenshot(root=True).crop(where)
        before = grab()
        shell.click(x, y)
        image = chrome.changed_and_still(grab, before, "the list to open")
        samples = list(image.getdata())
        light = [p for p in samples if min(p) > 180]
        self.assertLess(len(light), len(samples) // 4, "a light drop-down")
        chrome.xdotool("key", "Escape")


class Desks(OfficePage):
    def test_a_poll_changes_only_what_the_engine_changed(self):
        shell = self.start()
        agents = [{"agent": a, "name": a.title(), "task": f"Task of {a}", "root": "/p/atlas",
                   "progress": p, "waiting": False} for a, p in (("planner", 10), ("tester", 40))]

        def serve(progress, waiting=False):
            state = dict(PROJECTS, agents=[dict(agents[0], progress=progress, waiting=waiting),
                                           agents[1]])
            shell.order("serve", path="/api/state", type="application/json", body=json.dumps(state))

        def desks():
            return self.js(shell, "return [...document.querySelectorAll('.desk')].map((d) =>"
                                  " [d.className, d.querySelector('.bar i').style.width, d.textContent]);")

        serve(10)
        self.wait_for(lambda: len(desks()) == 2, "the two desks", shell=shell)
        # Every change the page makes to its desks from now on is written down.
        self.js(shell, "window.__changes = []; new MutationObserver((m) => window.__changes.push("
                       "...m.map((r) => r.type + ' ' + (r.attributeName || r.target.nodeName))))"
                       ".observe(document.getElementById('desks'), {subtree: true, childList: true,"
                       " attributes: true, characterData: true}); return true;")
        changes = lambda: self.js(shell, "return window.__changes;")  # noqa: E731
        # The page polls every 2 s; over two polls with nothing new it touches nothing.
        self.nothing_happens(changes, 4.5, "a change to desks whose runs stood still", shell=shell)
        before = desks()
        serve(55)
        self.wait_for(lambda: desks()[0][1] == "55%", "the planner's bar at 55 %", shell=shell)
        self.assertEqual(changes(), ["attributes style"])
        self.assertEqual(desks()[1], before[1])
        serve(55, waiting=True)
        self.wait_for(lambda: "waiting" in desks()[0][0], "the planner waiting", shell=shell)
        self.assertIn("Task of planner (waiting for you)", desks()[0][2])
        self.assertIn("Allow", desks()[0][2])


class Updates(OfficePage):
    def test_the_panel_shows_each_phase_as_a_person_reads_it(self):
        shell = self.start()
        self.click(shell, "nav button[data-view=updates]")
        self.wait_for(lambda: "TAVO Office" in self.js(shell, "return document.getElementById("
                                                             "'update-current').textContent;"),
                      "the Updates panel", shell=shell)
        # The page follows the shell's state each second; here each phase is
        # put in front of it the way the answers come, and what the panel
        # shows is read back.
        cases = [
            ({"state": "checking"}, "Checking…", None),
            ({"state": "downloading", "version": "2.6.0", "got": 1536, "total": 4 * 1048576},
             "Downloading version 2.6.0…1.5 KB of 4.0 MB", "progress 1536/4194304"),
            ({"state": "downloading", "version": "2.6.0", "got": 900, "total": None},
             "Downloading version 2.6.0…900 B", "progress"),
            ({"state": "ready", "version": "2.6.0", "notes": "Faster desks."},
             "Version 2.6.0 is installed. Restart to use it; agents at work keep running."
             "What's newFaster desks.Restart now", "button"),
            ({"state": "failed", "message": "The signature does not verify.", "at": 1},
             "The last update did not work:The signature does not verify.", None),
        ]
        shown = ("const box = document.getElementById('update-phase');"
                 " const bar = box.querySelector('progress'), button = box.querySelector('button');"
                 " return [box.textContent, bar ? 'progress' + (bar.hasAttribute('max') ?"
                 " ` ${bar.value}/${bar.max}` : '') : button ? 'button' : null];")
        for phase, text, extra in cases:
            with self.subTest(phase["state"]):
                got = self.js(shell, "renderUpdates({current: '2.5.2', enabled: true, phase: "
                                     + json.dumps(phase) + "}); " + shown)
                self.assertEqual(got, [text, extra])
        for packaged, text in ((False, "This copy does not update itself."),
                               (True, "This copy does not update itself."
                                      "Updates come from your system's package manager.")):
            got = self.js(shell, "renderUpdates({current: '2.5.2', enabled: false, packaged: "
                                 + json.dumps(packaged) + ", phase: {state: 'idle'}}); " + shown)
            self.assertEqual(got, [text, None])


if __name__ == "__main__":
    harness.main()
