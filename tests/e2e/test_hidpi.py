"""The window on a screen of twice the usual pixel density (GDK_SCALE=2 on
X11): the office's rectangles stay in its own units while everything is drawn
with twice the pixels. A tab sits at the rectangle the page gave, doubled on
the screen; its picture has the screen's pixels; the window buttons and the
menu are drawn at the screen's density, not enlarged from a small drawing.
"""

import base64
import io
import time

import chrome
import harness
from test_browser import BrowserTest, box, solid

SCALE = 2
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


def corner(image, scale):
    w, _ = image.size
    return image.crop((w - CORNER[0] * scale, 0, w, CORNER[1] * scale))


class Scaled(BrowserTest):
    def setUp(self):
        super().setUp()
        if harness.WAYLAND:
            self.skipTest("a Wayland output's scale is the compositor's, not the program's")

    def scaled_shell(self, scale=SCALE):
        env = {"GIO_USE_PROXY_RESOLVER": "libproxy", "http_proxy": self.web.proxy,
               "no_proxy": "127.0.0.1", "GDK_SCALE": str(scale)}
        return self.start_shell(env=env)

    def test_tabs_sit_at_their_rectangles_and_pictures_have_the_screens_pixels(self):
        from PIL import Image
        shell = self.scaled_shell()
        url = self.web.page("pink.test", "/", solid("#f0f"), "Pink")
        shell.call("browser_show", {"project": "p", "url": url, "x": 100, "y": 120, "w": 480,
                                    "h": 320})
        self.settled(shell, what=lambda t: t["tabs"][0]["title"] == "Pink")
        self.pink_box(shell, (200, 240, 960, 640))
        shell.call("browser_bounds", {"project": "p", "x": 40, "y": 60, "w": 300, "h": 200})
        self.pink_box(shell, (80, 120, 600, 400))

        picture = Image.open(io.BytesIO(base64.b64decode(
            shell.call("browser_snapshot", {"project": "p"}))))
        self.assertEqual(picture.size, (600, 400))
        r, g, b = picture.convert("RGB").getpixel((300, 200))
        self.assertTrue(r > 230 and g < 25 and b > 230, (r, g, b))

    def test_window_buttons_and_menu_are_drawn_at_the_screens_density(self):
        from PIL import Image, ImageChops, ImageStat

        def looks(scale):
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
            buttons = self.wait_for(drawn, "the buttons to be drawn", timeout=20, shell=shell)
            # The menu, opened from the keyboard, below its button.
            x, y, w, _ = chrome.geometry(shell.window_id())
            where = (x + w - MENU[0] * scale, y, x + w, y + MENU[1] * scale)
            screen = lambda: shell.screenshot(root=True).crop(where)
            closed = screen()
            shell.key("F10")
            menu = chrome.changed_and_still(screen, closed, "the menu to open")
            shell.stop()
            return buttons, menu

        for what, small, large in zip(("the window buttons", "the menu"), looks(1), looks(SCALE)):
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
