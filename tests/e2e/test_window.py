"""The window as a desktop user meets it, with the shipped reference office
served by the real engine runtime: the first frame, the title strip that moves
and maximises the window, the menu button, the window buttons, About and the
browser panel's address field.

Everything is done with real input on the window (xdotool) and read back from
the window: screenshots, its geometry, the window manager's state and the text
the user copies to the clipboard.
"""

import os
import signal
import subprocess
import time
from pathlib import Path

import chrome
import harness
import pixels
import test_browser as browser

ACCENT = (0x28, 0xe0, 0xff)      # the icon's and the office's accent colour
HEADER_LINE = (0x24, 0x30, 0x43)  # the office header's bottom border
QUIET_BUTTON = (0x24, 0x30, 0x43)  # the error page's second button
STRIP = (900, 25)                 # an empty spot of the office's header
# Where the menu's items are, from the menu button's centre (GTK's popover
# menu: rows 30 px apart below the button, the first at +50 px).
ROW = 30
FIRST_ROW = 50
# The browser panel of the office window at its first size.
BROWSER = (373, 25)                      # "Browser" in the header
ADDRESS = (700, 86)                      # the address field
STEPS = ((142, 86), (181, 86), (220, 86), (260, 86))  # back, forward, reload, stop
CLOSE_TAB = (1327, 86)
TAB = (500, 500)                         # a spot inside the tab's rectangle
UNDER_THE_PANEL = (16, 816, 1072, 860)   # where the panel writes what went wrong
ERROR_TEXT = (0xff, 0x8a, 0xa0)          # the colour it writes it in
WHITE = (255, 255, 255)
NOTHING_COPIED = "(nothing copied)"
# A page with two fixed blocks that stay where they are however it scrolls: a
# link to a part further down and a button that moves the page with the
# history API. Neither loads anything.
PARTS = ("<!doctype html><title>Parts</title><body style='margin:0;background:#fff'>"
         "<a href='#part' style='position:fixed;left:0;top:0;width:200px;height:100px;"
         "background:#00f'></a><div onclick=\"history.pushState(null, '', '/moved')\""
         " style='position:fixed;left:300px;top:0;width:200px;height:100px;background:#f00'>"
         "</div><p id=part style='margin-top:3000px'>part</p></body>")


class ReferenceOffice(harness.ShellTest):
    def start(self):
        shell = self.start_shell(engine="reference")
        window = shell.window_id(30)
        # The office is on screen once its header's border runs across it.
        # All three points from one picture: each is of the whole window.
        def line():
            image = shell.screenshot()
            return all(not chrome.differs(image.getpixel((x, 51)), HEADER_LINE, 12)
                       for x in (300, 900, 1200))
        self.wait_for(line, "the reference office", timeout=40, shell=shell)
        return shell, window

    def menu_button(self, shell):
        buttons = chrome.strip_buttons(shell.screenshot())
        self.assertEqual(len(buttons), chrome.BUTTONS,
                         f"menu and window buttons at the top right: {buttons}")
        return buttons


class FirstFrame(harness.ShellTest):
    def test_the_first_frame_has_the_splash_colour(self):
        shell = self.start_shell(engine="reference")
        window = harness.wait_for(
            lambda: chrome.windows_named(harness.WINDOW_NAME), "the main window", timeout=30,
            interval=0.01)[0]

        # Until its first frame the mapped window holds no pixels of its own
        # and shows the black root through; the first picture with anything
        # drawn in it is the first frame.
        def drawn():
            image = chrome.grab(window)
            w, h = image.size
            at = image.load()
            samples = [at[x, y] for x in range(0, w, 16) for y in range(0, h, 16)]
            black = sum(1 for p in samples if p == (0, 0, 0))
            return (image, samples) if black < len(samples) // 2 else None
        image, samples = harness.wait_for(drawn, "the first frame", timeout=30, interval=0.01)
        frames = [samples]
        if harness.DESKTOP == "mutter":
            # The compositor zooms and fades a new window in, so the first
            # pictures blend the program's frame with the background. The
            # program's own frame is the picture once that has settled; every
            # picture until then is held to the same test for light pixels.
            def settled():
                nonlocal image
                later = drawn()
                if later is None:
                    return None
                frames.append(later[1])
                same = later[0].size == image.size and later[0].tobytes() == image.tobytes()
                image = later[0]
                return image if same else None
            harness.wait_for(settled, "the first frame to settle", timeout=10, interval=0.05)
        for frame in frames:
            light = [p for p in frame if min(p) > 150]
            self.assertLess(len(light), len(frame) // 100,
                            f"light pixels in the first frame: {light[:5]}")
        w, _ = image.size
        # The top edge, which the splash poster never covers, shows the page colour.
        self.assertFalse(chrome.differs(image.getpixel((w // 2, 2)), chrome.SPLASH, 30))


class TitleStrip(ReferenceOffice):
    def test_dragging_the_header_moves_the_window_and_a_double_click_maximises_it(self):
        shell, window = self.start()
        x0, y0, w0, h0 = chrome.geometry(window)
        chrome.drag(window, *STRIP, 160, 96)
        # The window manager takes over once the pointer has left the few
        # pixels in which a press is still a click, so it follows most of the
        # way.
        moved = lambda: (lambda g: g[0] - x0 >= 100 and g[1] - y0 >= 60)(chrome.geometry(window))
        self.wait_for(moved, "the window to follow the drag", shell=shell)
        self.assertEqual(chrome.geometry(window)[2:], (w0, h0))

        chrome.double_click(window, *STRIP)
        self.wait_for(lambda: chrome.maximized(window), "the window maximised", shell=shell)
        time.sleep(1)  # two double-clicks in a row would make one quadruple click
        chrome.double_click(window, *STRIP)
        self.wait_for(lambda: not chrome.maximized(window), "the window restored", shell=shell)

    def test_buttons_in_the_header_keep_their_clicks(self):
        shell, window = self.start()
        before = chrome.geometry(window)
        # "Town" in the header's navigation: a drag that starts on it moves
        # nothing.
        chrome.drag(window, 363, 25, 120, 80)
        self.nothing_happens(lambda: chrome.geometry(window) != before, 1,
                             "the window moved by a drag on Town", shell=shell)

    def test_window_buttons_stand_out_from_the_dark_office(self):
        shell, window = self.start()
        image = shell.screenshot()
        w, _ = image.size
        background = image.getpixel((w - 2, 46))
        for x in self.menu_button(shell):
            glyph = max((image.getpixel((gx, gy)) for gx in range(x - 8, x + 9)
                         for gy in range(8, 36)), key=chrome.luminance)
            self.assertGreaterEqual(chrome.contrast(glyph, background), 3.0, f"button at {x}")


class EngineEnd(ReferenceOffice):
    def engine(self, shell):
        """The engine's process id: the shell's child that runs the office."""
        # A child belongs to the thread that started it.
        tasks = Path(f"/proc/{shell.process.pid}/task")
        for pid in (p for t in tasks.iterdir() for p in (t / "children").read_text().split()):
            if "cli.js" in Path(f"/proc/{pid}/cmdline").read_bytes().decode("utf-8", "replace"):
                return int(pid)
        raise AssertionError("the shell runs no engine")

    def test_a_killed_engine_leaves_a_page_that_says_so_in_words_and_lets_the_user_go(self):
        shell, window = self.start()
        # A desk's button has the engine print a notify line for the shell:
        # the engine's last output holds the protocol's marker.
        desk = self.wait_for(lambda: chrome.word_centre(shell.screenshot(), "permission"),
                             "a desk's button", 20, shell)
        shell.click(*desk)
        time.sleep(1.5)
        os.kill(self.engine(shell), signal.SIGKILL)

        read = lambda: chrome.text_of(shell.screenshot())
        text = self.wait_for(lambda: (lambda t: t if "Restart" in t else None)(read()),
                             "the error page", 20, shell)
        self.assertIn("The office stopped. Quit and open the app again.", text)
        self.assertIn("The engine was stopped by signal 9 (killed).", text)
        # Nothing the engine said to the shell, no code it never had, and no
        # crash log that the engine never wrote.
        # The engine printed nothing but its notify line, so there is no
        # output to show under Details either.
        for absent in ("notify", "TAVO notify", "None", "office-crash.log", "Details"):
            self.assertNotIn(absent, text)
        self.assertIn("Restart TAVO Office", text)

        # The strip along the top still moves and maximises the window.
        x0, y0, w0, h0 = chrome.geometry(window)
        chrome.drag(window, 400, 20, 160, 96)
        moved = lambda: (lambda g: g[0] - x0 >= 100 and g[1] - y0 >= 60)(chrome.geometry(window))
        self.wait_for(moved, "the window to follow the drag", shell=shell)
        chrome.double_click(window, 400, 20)
        self.wait_for(lambda: chrome.maximized(window), "the window maximised", shell=shell)

        # Quit, the grey button beside Restart, ends the program. The page
        # moves while the window grows, so the button is taken where it stays.
        def settled():
            first = browser.box(shell.screenshot(), QUIET_BUTTON, 4)
            time.sleep(0.5)
            return first if first and first == browser.box(shell.screenshot(), QUIET_BUTTON, 4) \
                else None
        x, y, w, h = self.wait_for(settled, "the Quit button", 10, shell)
        shell.click(x + w // 2, y + h // 2)
        self.assertEqual(shell.wait_exit(15), 0)


class Panels(ReferenceOffice):
    def open_panel(self, shell, name, says):
        """Click the header's button `name` and wait until OCR reads `says`."""
        at = self.wait_for(lambda: chrome.word_centre(shell.screenshot(), name),
                           f"the {name} button", 20, shell)
        shell.click(*at)
        read = lambda: chrome.text_of(shell.screenshot())
        return self.wait_for(lambda: (lambda t: t if says in t else None)(read()),
                             f"the {name} panel saying {says!r}", 20, shell)

    def test_a_copy_without_an_update_key_or_a_location_service_says_so_from_the_start(self):
        started = time.monotonic()
        shell, window = self.start()
        # No location service on this desktop's buses.
        self.open_panel(shell, "Town", "Location is not available on this computer.")

        text = self.open_panel(shell, "Updates", "This copy does not update itself.")
        self.assertNotIn("Check now", text)
        # The moment of the first check passes, and nothing turns into a failure.
        time.sleep(max(0.0, 23 - (time.monotonic() - started)))
        text = chrome.text_of(shell.screenshot())
        self.assertIn("This copy does not update itself.", text)
        for absent in ("did not work", "update key", "Check now", "Checking"):
            self.assertNotIn(absent, text)


class Menu(ReferenceOffice):
    def test_a_click_on_the_menu_button_reaches_window_maximize(self):
        shell, window = self.start()
        menu = self.menu_button(shell)[0]
        top = 21
        where = chrome.menu_region(shell, menu)
        grab = lambda: shell.screenshot(root=True).crop(where)
        picture = grab()
        for row in (None, 3, 2):
            # The button, then the fourth row (Window), then the second row
            # of that submenu (Maximize, which has no key); each click waits
            # until the menu has finished moving.
            at = (menu, top) if row is None else (menu - 40, top + FIRST_ROW + row * ROW)
            chrome.xdotool("mousemove", "--window", window, *at, "click", 1)
            if row != 2:
                picture = chrome.changed_and_still(grab, picture, f"the menu after row {row}")
        self.wait_for(lambda: chrome.maximized(window), "the window maximised", shell=shell)

    def test_f10_opens_the_menu_and_the_keys_walk_it_to_about_which_shows_the_icon(self):
        shell, window = self.start()
        # The first submenu, then its first item: About (which has no key).
        chrome.menu_keys(shell, ("Return", "Down", "Return"))
        about = chrome.wait_for(lambda: chrome.windows_named("About TAVO Office"), "About")
        accent = lambda: pixels.count(pixels.close(chrome.grab(about[0]), ACCENT, 40))
        self.wait_for(lambda: accent() > 150, "the application's icon in About", shell=shell)


class AddressField(ReferenceOffice):
    def setUp(self):
        super().setUp()
        self.web = harness.PageServer(PARTS)
        self.addCleanup(self.web.close)

    def field(self, shell):
        """The address field's text as the user copies it. The clipboard holds
        a marker first, so that an empty field reads as nothing copied."""
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=NOTHING_COPIED.encode(),
                       check=True, timeout=10)
        shell.click(*ADDRESS)
        for combo in ("ctrl+a", "ctrl+c"):
            chrome.xdotool("key", "--clearmodifiers", combo)
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             check=True, timeout=10)
        return out.stdout.decode("utf-8", "replace")

    def wait_field(self, shell, text):
        # The nested Wayland desktop, which draws every frame in software,
        # is given longer.
        read = []
        try:
            self.wait_for(lambda: read.append(self.field(shell)) or read[-1] == text,
                          f"the address field to read {text!r}",
                          timeout=40 if harness.WAYLAND else 15, shell=shell)
        except AssertionError as error:
            # What it read instead tells a field that is wrong from a
            # clipboard that was never reached.
            raise AssertionError(f"{error}\n--- the field read, try by try ---\n{read!r}") from None

    def browser_panel(self):
        shell, _ = self.start()
        shell.click(*BROWSER)
        self.wait_field(shell, "about:blank")
        return shell

    def test_the_address_follows_the_page_as_it_moves_within_itself(self):
        shell = self.browser_panel()
        # The user types the address and presses Enter.
        shell.click(*ADDRESS)
        chrome.xdotool("key", "ctrl+a")
        chrome.xdotool("type", "--delay", 20, self.web.url("/parts"))
        chrome.xdotool("key", "Return")
        self.wait_for(lambda: shell.screenshot().getpixel((116, 201)) == (0, 0, 255),
                      "the page of parts", shell=shell)
        self.wait_field(shell, self.web.url("/parts"))
        # A link to a part of the page, then the history API: the page stays
        # and its address moves.
        for block, path in (((116, 201), "/parts#part"), ((416, 201), "/moved")):
            with self.subTest(path):
                shell.click(*block)
                self.wait_field(shell, self.web.url(path))

    def test_with_the_last_tab_closed_the_field_is_empty_and_the_steps_say_nothing(self):
        shell = self.browser_panel()
        shell.click(*CLOSE_TAB)
        self.wait_for(lambda: shell.screenshot().getpixel(TAB) != WHITE, "the tab closed",
                      shell=shell)
        self.wait_field(shell, NOTHING_COPIED)
        for step in STEPS:
            shell.click(*step)
        time.sleep(1)
        under = shell.screenshot().crop(UNDER_THE_PANEL)
        said = [p for p in under.getdata() if not chrome.differs(p, ERROR_TEXT, 60)]
        self.assertEqual(said, [], "text under the panel after back, forward, reload and stop")


if __name__ == "__main__":
    harness.main()
