"""The window on a screen of twice the usual pixel density: GDK_SCALE=2 on
X11, or an output of scale 2 on the nested GNOME compositor (with-desktop
--wayland --scale 2), where the compositor gives the scale and the program
is told nothing else. The office's rectangles stay in its own units while
everything is drawn with twice the pixels. A tab sits at the rectangle the
page gave, doubled on the screen; its picture has the screen's pixels; the
window buttons and the menu are drawn at the screen's density, not enlarged
from a small drawing.
"""

import base64
import io

import chrome
import harness
from test_browser import BrowserTest, box, solid

# The screen's scale: the program's own on X11 (GDK_SCALE), the output's on
# the nested GNOME compositor, where a desktop has only the one.
SCALE = harness.SCALE if harness.DESKTOP == "mutter" else 2
# Each picture of a scaled nested desktop has four times the pixels, and the
# compositor draws four times as many too, so on a busy machine every look
# takes that much longer.
PATIENCE = SCALE * SCALE if harness.DESKTOP == "mutter" else 1
# The window's top-right corner, where the menu button and the window
# buttons are, in the window's own units.
CORNER = (260, 48)
# Where the menu opens below its button, from the window's right edge.
MENU = (300, 420)


def sharpness(image):
    """How much fine detail a picture holds: the mean strength of its edges
    as a Laplacian filter finds them. A picture enlarged from a smaller one
    has soft edges and scores lower than the same thing drawn at full size."""
    from PIL import ImageFilter, ImageStat
    edges = image.convert("L").filter(ImageFilter.Kernel(
        (3, 3), (0, -1, 0, -1, 4, -1, 0, -1, 0), scale=1))
    return ImageStat.Stat(edges).mean[0]


def steepness(image):
    """How steeply the picture's edges rise: the energy of the differences
    between neighbouring pixels over that of pixels two apart. A hard edge
    drawn at the picture's own density rises within one pixel and scores
    0.5; the same edge enlarged twice by interpolation, as a compositor
    enlarges a window drawn at half its output's density, rises over two
    pixels and scores 0.3, and softer edges less still. Flat areas add to
    neither, so a picture's plain background does not water it down."""
    from PIL import ImageChops, ImageStat
    grey = image.convert("L")
    w, h = grey.size

    def energy(a, b):
        return ImageStat.Stat(ImageChops.difference(grey.crop(a), grey.crop(b))).sum2[0]
    near = energy((1, 0, w - 1, h), (0, 0, w - 2, h)) + energy((0, 1, w, h - 1), (0, 0, w, h - 2))
    apart = energy((2, 0, w, h), (0, 0, w - 2, h)) + energy((0, 2, w, h), (0, 0, w, h - 2))
    return near / apart if apart else 0.0


def corner(image, scale):
    w, _ = image.size
    return image.crop((w - CORNER[0] * scale, 0, w, CORNER[1] * scale))


class Scaled(BrowserTest):
    def setUp(self):
        super().setUp()
        if harness.DESKTOP == "weston":
            self.skipTest("the headless compositor's output has no scale to set")
        if harness.DESKTOP == "mutter" and SCALE == 1:
            self.skipTest("a Wayland output's scale is the compositor's: these tests run on an "
                          "output of scale 2 (with-desktop --wayland --scale 2)")

    def scaled_shell(self, scale=SCALE):
        env = {"GIO_USE_PROXY_RESOLVER": "libproxy", "http_proxy": self.web.proxy,
               "no_proxy": "127.0.0.1"}
        # On Wayland the toolkit takes the scale from the output that the
        # window is on, and from nothing else.
        if not harness.WAYLAND:
            env["GDK_SCALE"] = str(scale)
        return self.start_shell(env=env)

    def test_tabs_sit_at_their_rectangles_and_pictures_have_the_screens_pixels(self):
        from PIL import Image
        shell = self.scaled_shell()
        url = self.web.page("pink.test", "/", solid("#f0f"), "Pink")
        shell.call("browser_show", {"project": "p", "url": url, "x": 100, "y": 120, "w": 480,
                                    "h": 320})
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Pink")
        self.pink_box(shell, tuple(SCALE * v for v in (100, 120, 480, 320)), 10 * PATIENCE)
        shell.call("browser_bounds", {"project": "p", "x": 40, "y": 60, "w": 300, "h": 200})
        self.pink_box(shell, tuple(SCALE * v for v in (40, 60, 300, 200)), 10 * PATIENCE)

        picture = Image.open(io.BytesIO(base64.b64decode(
            shell.call("browser_snapshot", {"project": "p"}))))
        self.assertEqual(picture.size, (300 * SCALE, 200 * SCALE))
        r, g, b = picture.convert("RGB").getpixel((150 * SCALE, 100 * SCALE))
        self.assertTrue(r > 230 and g < 25 and b > 230, (r, g, b))

    def looks(self, scale):
        """The window's buttons and its open menu, as pictures of the screen."""
        from PIL import ImageChops
        shell = self.scaled_shell(scale)
        shell.window_id(30)
        grab = lambda: corner(shell.screenshot(), scale)
        # The corner once the buttons are drawn and hold still.
        last = [None]

        def drawn():
            now = grab()
            still = last[0] is not None and ImageChops.difference(now, last[0]).getbbox() is None
            last[0] = now
            return now if still and len(chrome.strip_buttons(now.resize(
                (now.width // scale, now.height // scale)), width=CORNER[0])) == \
                chrome.BUTTONS else None
        buttons = self.wait_for(drawn, "the buttons to be drawn", timeout=20 * PATIENCE,
                                shell=shell)
        # The menu, opened from the keyboard, below its button.
        x, y, w, _ = chrome.geometry(shell.window_id())
        where = (x + w - MENU[0] * scale, y, x + w, y + MENU[1] * scale)
        screen = lambda: shell.screenshot(root=True).crop(where)
        closed = screen()
        shell.key("F10")
        menu = chrome.changed_and_still(screen, closed, "the menu to open", 15.0 * PATIENCE)
        shell.stop()
        return buttons, menu

    def test_window_buttons_and_menu_are_drawn_at_the_screens_density(self):
        from PIL import Image, ImageChops, ImageStat
        names = ("the window buttons", "the menu")
        # On Wayland the one output has the one scale, so the drawing is
        # judged by itself: its edges rise within a device pixel, where a
        # drawing at half the density that the compositor enlarged rises
        # over two.
        if harness.WAYLAND:
            for what, large in zip(names, self.looks(SCALE)):
                with self.subTest(what):
                    self.assertGreater(steepness(large), 0.36,
                                       f"the edges of {what} rise as a small drawing's enlarged")
            return

        # Both launches share one home, as when a user changes the screen's
        # scale between two runs: the window left at the first scale no
        # longer fits the screen at the second and must not open where it
        # was, with its buttons beyond the screen's edge.
        for what, small, large in zip(names, self.looks(1), self.looks(SCALE)):
            with self.subTest(what):
                self.assertEqual(large.size, (small.width * SCALE, small.height * SCALE))
                # The same things at the same places: the large drawing,
                # brought down to the small one's size, is close to it.
                down = large.resize(small.size, Image.BOX)
                difference = ImageStat.Stat(ImageChops.difference(down, small).convert("L"))
                self.assertLess(difference.mean[0], 12, f"{what} differ at the larger scale")
                # And finer than the small drawing enlarged.
                enlarged = small.resize(large.size, Image.BILINEAR)
                self.assertGreater(sharpness(large), 1.3 * sharpness(enlarged),
                                   f"{what} look enlarged from a small drawing")


if __name__ == "__main__":
    harness.main()
