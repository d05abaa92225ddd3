"""The title strip over the office and its browser tabs: window buttons that
stay on top of a tab, the room they take as the page learns it, tabs that do
not outlive the office document that placed them, and notification texts
shown as given."""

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
        self.assertEqual(len(buttons), 4, f"menu and window buttons over the tab: {buttons}")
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
        time.sleep(1)
        self.assertFalse(chrome.differs(shell.screenshot().getpixel(centre), chrome.SPLASH, 30))
        # The page asks for its tab again, and there it is.
        shell.call("browser_show", {"project": "p", "x": 0, "y": 0, "w": w, "h": h})
        self.wait_for(lambda: shell.screenshot().getpixel(centre) == WHITE, "the tab shown again",
                      shell=shell)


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
