"""The renderers GTK and WebKit draw with, and what the window shows with them."""

import os
from pathlib import Path

import harness
import pixels
from test_browser import PINK, RECT, box, solid
from test_startup import web_processes

BODY = (0x0B, 0x10, 0x18)   # the office's and the error page's background
HEADING = (0xFF, 0x5D, 0x7A)  # the error page's title
SETTINGS = ("GSK_RENDERER", "WEBKIT_DISABLE_DMABUF_RENDERER", "GDK_DEBUG")


def near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def count(image, box_, colour, tolerance=40):
    return pixels.count(pixels.near(image.crop(box_), colour, tolerance))


def has_render_node():
    dri = Path("/dev/dri")
    return dri.is_dir() and any(p.name.startswith("renderD") and os.access(p, os.R_OK | os.W_OK)
                                for p in dri.iterdir())


class Renderer(harness.ShellTest):
    def setUp(self):
        super().setUp()
        if has_render_node():
            self.skipTest("this machine has a GPU render node, so GTK keeps its own choice")
        for name in SETTINGS:
            self.sandbox.env.pop(name, None)

    def renderers(self, shell):
        """The renderer settings of the shell as its web processes, which
        start from its environment, got them; and those the engine, a program
        of its own, inherited."""
        env = harness.wait_for(lambda: self.live_web_environment(shell),
                               "a web process that is still running", timeout=10)
        engine = shell.order("env")["environ"]
        return (tuple(env[n.encode()].decode() if n.encode() in env else None for n in SETTINGS),
                tuple(engine.get(n) for n in SETTINGS))

    @staticmethod
    def live_web_environment(shell):
        """The environment of a web process that runs now. Called once the
        office page is drawn, it finds the office's own process: the splash's
        may already have ended, and one that ends while it is read is passed
        over."""
        for pid in web_processes(shell.process.pid):
            try:
                raw = Path(f"/proc/{pid}/environ").read_bytes()
            except OSError:
                continue
            if raw:
                return dict(e.split(b"=", 1) for e in raw.split(b"\0") if b"=" in e)
        return None

    def test_without_a_render_node_cairo_draws_the_office_a_tab_and_the_error_page(self):
        page = harness.PageServer(solid("#f0f"))
        self.addCleanup(page.close)
        shell = self.start_shell()

        # The office: its light heading at the top left of the dark page.
        def office():
            image = shell.screenshot()
            w, h = image.size
            heading = pixels.count_where(image.crop((0, 0, 320, 80)), lambda p: sum(p) > 450)
            return image if heading > 30 and near(image.getpixel((w - 20, h - 20)), BODY, 3) \
                else None
        self.wait_for(office, "the office page drawn", timeout=15, shell=shell)
        self.assertEqual(self.renderers(shell),
                         (("cairo", "1", "gl-disable"), (None, None, None)))

        # A tab: the pink page exactly at its rectangle.
        shell.call("browser_show", {"project": "p", "url": page.url(), **RECT})
        self.wait_for(lambda: box(shell.screenshot()) == (100, 120, 480, 320), "the pink tab",
                      timeout=15, shell=shell)
        shell.call("browser_hide")
        self.wait_for(lambda: box(shell.screenshot()) is None, "the tab hidden", timeout=10,
                      shell=shell)

        # The error page: its red title in the middle of the dark window, and
        # nothing of the office left.
        shell.order("exit", code=3)
        def error_page():
            image = shell.screenshot()
            w, h = image.size
            middle = (w // 2 - 330, h // 2 - 60, w // 2 + 330, h // 2 + 60)
            if count(image, middle, HEADING) < 40:
                return None
            return image
        image = self.wait_for(error_page, "the error page drawn", timeout=15, shell=shell)
        w, h = image.size
        self.assertEqual(count(image, (0, 0, 320, 80), (0xDF, 0xE7, 0xF2), 60), 0)
        for corner in ((10, 10), (w - 10, 10), (10, h - 10), (w - 10, h - 10)):
            self.assertTrue(near(image.getpixel(corner), BODY, 3), corner)

    def test_an_explicit_setting_of_either_renderer_wins_and_the_other_is_still_chosen(self):
        # What the user set reaches the engine too; what the shell chose
        # for itself does not. GL is left alone only with cairo chosen and no
        # GDK debugging asked for.
        cases = [
            ({"GSK_RENDERER": "gl"}, (("gl", "1", None), ("gl", None, None))),
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": "0"},
             (("cairo", "0", "gl-disable"), (None, "0", None))),
            ({"GDK_DEBUG": "misc"}, (("cairo", "1", "misc"), (None, None, "misc"))),
        ]
        for env, expect in cases:
            with self.subTest(env=env):
                shell = self.start_shell(env=env)
                self.assertEqual(self.renderers(shell), expect)
                shell.stop()

    def test_frames_drawn_with_cairo_share_one_kept_segment_with_the_x_server(self):
        """Each frame reaches the X server through shared memory; the pages
        of a whole frame stay mapped from one frame to the next instead of
        being made, faulted in and dropped for each."""
        if harness.WAYLAND:
            self.skipTest("on Wayland frames reach the compositor in buffers the toolkit keeps")
        page = harness.PageServer(solid("#f0f"))
        self.addCleanup(page.close)
        shell = self.start_shell()
        image = self.wait_for(lambda: box(shell.screenshot()) is None and shell.screenshot(),
                              "the office page drawn", timeout=15, shell=shell)
        frame = image.size[0] * image.size[1] * 4

        def segments():
            """The shared segments mapped now whose resident pages hold a
            whole frame."""
            found, current = set(), None
            for line in Path(f"/proc/{shell.process.pid}/smaps").read_text().splitlines():
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5:
                    current = fields[4] if "/SYSV" in line else None
                elif current and fields[0] == "Rss:" and int(fields[1]) * 1024 >= frame:
                    found.add(current)
            return found

        seen = []
        for _ in range(3):
            shell.call("browser_show", {"project": "p", "url": page.url(), **RECT})
            self.wait_for(lambda: box(shell.screenshot()) == (100, 120, 480, 320), "the pink tab",
                          timeout=15, shell=shell)
            seen.append(segments())
            shell.call("browser_hide")
            self.wait_for(lambda: box(shell.screenshot()) is None, "the tab hidden", timeout=10,
                          shell=shell)
            seen.append(segments())
        self.assertTrue(seen[0], "no segment for frames is kept between them")
        self.assertEqual(seen, [seen[0]] * len(seen))

if __name__ == "__main__":
    harness.main()
