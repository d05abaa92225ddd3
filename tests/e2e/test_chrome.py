"""The title strip over the office and its browser tabs: window buttons that
stay on top of a tab, the room they take as the page learns it, tabs that do
not outlive the office document that placed them, and notification texts
shown as given."""

import subprocess
import time

import chrome
import harness

WHITE = (255, 255, 255)
PAGE = "<!doctype html><title>White</title><body style='margin:0;background:#fff'></body>"


class Chrome(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.web = harness.PageServer(PAGE)
        self.addCleanup(self.web.close)

    def whole_window_tab(self, shell):
        w, h = shell.window_size()
        shell.call("browser_show", {"project": "p", "url": self.web.url(), "x": 0, "y": 0,
                                    "w": w, "h": h})
        self.wait_for(lambda: shell.screenshot().getpixel((w // 2, h // 2)) == WHITE,
                      "the tab over the whole window", shell=shell)

    def test_a_tab_over_the_whole_window_leaves_the_buttons_on_top_and_close_ends_the_program(self):
        shell = self.start_shell()
        self.whole_window_tab(shell)
        buttons = chrome.strip_buttons(shell.screenshot())
        self.assertEqual(len(buttons), chrome.BUTTONS,
                         f"menu and window buttons over the tab: {buttons}")
        shell.click(buttons[-1], 21)
        self.assertEqual(shell.wait_exit(15), 0)

    def test_the_page_learns_the_room_the_strip_takes(self):
        shell = self.start_shell()
        room = shell.eval("(() => { const s = getComputedStyle(document.documentElement);"
                          " return ['--tavo-titlebar-left', '--tavo-titlebar-right',"
                          " '--tavo-titlebar-height', '--tavo-window-buttons-side']"
                          ".map((n) => s.getPropertyValue(n).trim())"
                          ".concat([document.documentElement.className]); })()")
        left, right, height, side, classes = room
        self.assertEqual((left, side, classes), ("0px", "right", "tavo-window-buttons-right"))
        # The strip's widgets lie within the room the page was told of.
        w, _ = shell.window_size()
        image = shell.screenshot()
        first = chrome.strip_buttons(image)[0]
        self.assertLessEqual(w - int(right.removesuffix("px")), first - 12)
        self.assertGreaterEqual(int(height.removesuffix("px")), 30)

    def test_a_new_office_document_hides_the_tabs_until_it_shows_them_again(self):
        shell = self.start_shell()
        self.whole_window_tab(shell)
        w, h = shell.window_size()
        centre = (w // 2, h // 2)
        shell.key("ctrl+r")
        shell.page_loaded()
        self.wait_for(lambda: not chrome.differs(shell.screenshot().getpixel(centre), chrome.SPLASH, 30),
                      "the office, not the tab, after the reload", shell=shell)
        self.nothing_happens(lambda: chrome.differs(shell.screenshot().getpixel(centre),
                                                    chrome.SPLASH, 30),
                             1, "the tab drawn over the reloaded office", shell=shell)
        # The page asks for its tab again, and there it is.
        shell.call("browser_show", {"project": "p", "x": 0, "y": 0, "w": w, "h": h})
        self.wait_for(lambda: shell.screenshot().getpixel(centre) == WHITE, "the tab shown again",
                      shell=shell)


class Popups(harness.ShellTest):
    OPENER = ("<!doctype html><title>Opener</title><body style='margin:0;background:#fff'>"
              "<button style='width:300px;height:200px' onclick=\"window.open('/popup', '',"
              " 'width=420,height=380')\">pop</button></body>")

    def setUp(self):
        super().setUp()
        self.web = harness.PageServer(self.OPENER)
        self.addCleanup(self.web.close)

    def popup(self, shell):
        shell.call("browser_show", {"project": "p", "url": self.web.url(), "x": 100, "y": 100,
                                    "w": 500, "h": 400})
        self.wait_for(lambda: shell.call("browser_tabs", {"project": "p"})["tabs"][0]["title"]
                      == "Opener", "the opener", shell=shell)
        shell.focus()
        shell.click(250, 200)
        return self.wait_for(lambda: [w for w in chrome.windows_named("^Opener$")
                                      if int(w) != shell.window_id()],
                             "the pop-up", shell=shell)[0]

    def active(self):
        return subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                              text=True).stdout.strip()

    def test_a_pop_up_carries_the_icon_and_its_focus_reopens_a_noticed_desk(self):
        shell = self.start_shell()
        popup = self.popup(shell)
        icon = subprocess.run(["xprop", "-id", popup, "-notype", "32c", "_NET_WM_ICON"],
                              capture_output=True, text=True).stdout
        numbers = [int(n) for n in icon.split("=", 1)[1].replace(",", " ").split()]
        width, height, pixels = numbers[0], numbers[1], numbers[2:2 + numbers[0] * numbers[1]]
        rgb = [((p >> 16) & 255, (p >> 8) & 255, p & 255) for p in pixels]
        self.assertGreater(sum(1 for p in rgb if not chrome.differs(p, (0x28, 0xe0, 0xff), 40)),
                           width * height // 50, "the application's icon on the pop-up")

        self.wait_for(lambda: self.active() == popup, "the pop-up in front", shell=shell)
        shell.notify_line({"title": "t", "body": "b", "open": {"root": "/r", "agent": "a"}})
        time.sleep(1)
        harness.window_elsewhere(self)
        self.wait_for(lambda: self.active() not in ("", popup, str(shell.window_id())),
                      "another window in front", shell=shell)
        self.assertEqual(shell.control.events("open"), [])
        chrome.xdotool("windowactivate", popup)
        self.assertEqual(shell.event("open")["arg"], {"agent": "a", "root": "/r"})
        self.assertEqual(self.active(), popup)

    def test_pop_ups_close_with_the_main_window(self):
        shell = self.start_shell()
        popup = self.popup(shell)
        # The engine takes its time to go, so the program is still there
        # while its windows close.
        shell.order("ignore_stdin")
        shell.close_window()
        self.wait_for(lambda: popup not in chrome.windows_named("^Opener$"), "the pop-up to close",
                      timeout=2, shell=shell)
        self.assertTrue(shell.running())
        shell.wait_exit(15)


class Notifications(harness.ShellTest):
    def test_title_and_body_show_as_given(self):
        daemon = self.notification_daemon()
        shell = self.start_shell()
        # Notifications are for an office in the background.
        chrome.xdotool("windowminimize", "--sync", shell.window_id())
        self.wait_for(lambda: not shell.eval("document.hasFocus()"), "the office in the background",
                      shell=shell)
        text = "fix <Button> & merge"
        shell.notify_line({"title": text, "body": text})
        shown = self.wait_for(lambda: [n for n in daemon.notifications() if n["title"] == text],
                              "the notification", shell=shell)
        # The service reads markup in bodies (it says so in its capabilities),
        # so the body is escaped for it; a summary is plain text to every
        # service and goes as typed.
        self.assertEqual((shown[0]["title"], shown[0]["body"]),
                         (text, "fix &lt;Button&gt; &amp; merge"))


if __name__ == "__main__":
    harness.main()
