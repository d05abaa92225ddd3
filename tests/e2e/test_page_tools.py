"""What a desktop web program offers on any of its pages: zoom, the find bar,
printing, and full screen without the window buttons.

Everything is done with real keys and clicks on the window (xdotool) and read
back from it: screenshots, the window's geometry, the accessibility tree for
the find bar's count, and the file that the print dialog writes.
"""

import subprocess
import time

import chrome
import harness
import pixels
from test_menu import MenuModel

RED = (255, 0, 0)
BLUE = (0, 0, 255)
WHITE = (255, 255, 255)
# A square of a known size at a known place, drawn in the office page.
SQUARE = ("(() => { const d = document.createElement('div');"
          " d.style.cssText = 'position:fixed;left:100px;top:150px;width:100px;height:200px;"
          "background:#f00'; document.body.appendChild(d); return true; })()")
TAB_PAGE = ("<!doctype html><title>Fruit</title><body style='margin:0;background:#fff;"
            "font:16px sans-serif'><div style='position:fixed;left:40px;top:40px;width:100px;"
            "height:100px;background:#00f'></div><p style='margin:200px 40px'>apple banana"
            " apple cherry apple</p></body>")
TAB = {"project": "p", "x": 600, "y": 100, "w": 500, "h": 450}


def width_of(image, colour, row):
    """How many pixels of `colour` the row holds."""
    w, _ = image.size
    return pixels.count(pixels.close(image.crop((0, row, w, row + 1)), colour, 30))


class PageTools(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.web = harness.PageServer(TAB_PAGE)
        self.addCleanup(self.web.close)

    def office_square(self, shell):
        shell.eval(SQUARE)
        return self.wait_for(lambda: width_of(shell.screenshot(), RED, 200), "the square",
                             shell=shell)

    def wait_width(self, shell, colour, row, expected, what):
        self.wait_for(lambda: abs(width_of(shell.screenshot(), colour, row) - expected) <= 2,
                      f"{what} {expected} px wide", shell=shell)

    def open_tab(self, shell):
        shell.call("browser_show", dict(TAB, url=self.web.url()))
        self.wait_for(lambda: shell.screenshot().getpixel((TAB["x"] + 90, TAB["y"] + 90)) == BLUE,
                      "the tab", shell=shell)
        # Into the tab, as the user clicks into a page to work in it.
        shell.click(TAB["x"] + 300, TAB["y"] + 120)


class Zoom(PageTools):
    def test_ctrl_plus_draws_the_office_larger_and_the_level_is_kept_for_the_next_run(self):
        shell = self.start_shell()
        self.assertEqual(self.office_square(shell), 100)
        shell.key("ctrl+plus")
        self.wait_width(shell, RED, 200, 110, "the office's square")
        shell.key("ctrl+plus")
        self.wait_width(shell, RED, 200, 125, "the office's square")
        self.wait_for(lambda: shell.data_file("office-zoom") == b"1.25\n", "the kept level",
                      shell=shell)
        shell.terminate()
        shell.wait_exit()

        shell = self.start_shell()
        shell.eval(SQUARE)
        self.wait_width(shell, RED, 200, 125, "the square in the next run")
        shell.key("ctrl+0")
        self.wait_width(shell, RED, 200, 100, "the square at its actual size")
        MenuModel().choose("Zoom Out")
        self.wait_width(shell, RED, 200, 90, "the square after View → Zoom Out")
        shell.key("ctrl+minus")
        self.wait_width(shell, RED, 200, 80, "the square after Ctrl+minus")
        MenuModel().choose("Zoom In")
        self.wait_width(shell, RED, 200, 90, "the square after View → Zoom In")

    def test_each_tab_has_its_own_zoom(self):
        shell = self.start_shell()
        self.office_square(shell)
        self.open_tab(shell)
        row = TAB["y"] + 80
        self.assertEqual(width_of(shell.screenshot(), BLUE, row), 100)
        shell.key("ctrl+plus")
        self.wait_width(shell, BLUE, row, 110, "the tab's square")
        self.nothing_happens(lambda: width_of(shell.screenshot(), RED, 200) != 100, 0.5,
                             "the office's square zoomed", shell=shell)
        self.assertIsNone(shell.data_file("office-zoom"))
        MenuModel().choose("Actual Size")
        self.wait_width(shell, BLUE, row, 100, "the tab's square at its actual size")


class Find(PageTools):
    def a11y(self):
        return {"GTK_A11Y": "atspi", "NO_AT_BRIDGE": "0"}

    def labels(self, shell):
        import pyatspi
        found = []

        def walk(node, depth=0):
            if depth > 40:
                return
            for child in node:
                if child is None:
                    continue
                if child.getRole() == pyatspi.ROLE_LABEL:
                    found.append(child.name)
                walk(child, depth + 1)
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == shell.process.pid:
                walk(app)
        return found

    def test_ctrl_f_in_a_tab_finds_the_typed_word_and_escape_closes_the_bar(self):
        shell = self.start_shell(env=self.a11y())
        self.open_tab(shell)
        before = shell.screenshot()
        shell.key("ctrl+f")
        bar = chrome.changed_and_still(shell.screenshot, before, "the find bar")
        # The bar lies over the tab, at its top right.
        from PIL import ImageChops
        box = ImageChops.difference(bar, before).getbbox()
        self.assertGreaterEqual(box[0], TAB["x"])
        self.assertLessEqual(box[2], TAB["x"] + TAB["w"])
        subprocess.run(["xdotool", "type", "--delay", "60", "apple"], check=True, timeout=20)
        self.wait_for(lambda: "3 matches" in self.labels(shell), "the count of three matches",
                      shell=shell)
        subprocess.run(["xdotool", "type", "--delay", "60", "s"], check=True, timeout=20)
        self.wait_for(lambda: "No matches" in self.labels(shell), "no match for apples",
                      shell=shell)
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=10)
        self.wait_for(lambda: self.same(shell.screenshot(), before, box), "the bar closed",
                      shell=shell)

    def test_ctrl_f_in_the_office_counts_the_office_page(self):
        shell = self.start_shell(env=self.a11y())
        shell.eval("document.body.insertAdjacentHTML('beforeend', '<p>desk desk desk desk</p>');"
                   " true")
        shell.key("ctrl+f")
        subprocess.run(["xdotool", "type", "--delay", "60", "desk"], check=True, timeout=20)
        self.wait_for(lambda: "4 matches" in self.labels(shell), "the count of four matches",
                      shell=shell)

    def same(self, now, before, box):
        from PIL import ImageChops
        return ImageChops.difference(now.crop(box), before.crop(box)).getbbox() is None


class Print(PageTools):
    def test_ctrl_p_prints_the_tab_to_a_file_through_the_print_dialog(self):
        shell = self.start_shell()
        self.open_tab(shell)
        shell.key("ctrl+p")
        dialog = chrome.wait_for(lambda: chrome.windows_named("^Print$"), "the print dialog",
                                 timeout=30)
        subprocess.run(["xdotool", "windowactivate", "--sync", dialog[0]], check=False,
                       timeout=10)
        # The file printer is the one there is, and none is chosen yet: Tab
        # goes into the list of printers, Down chooses it, and Alt+P is the
        # Print button. Its file goes to the home folder as output.pdf.
        for key in ("Tab", "Down", "alt+p"):
            time.sleep(1)
            subprocess.run(["xdotool", "key", key], check=True, timeout=10)
        pdfs = self.wait_for(lambda: [p for p in self.sandbox.home.rglob("*.pdf")
                                      if p.stat().st_size > 0], "the printed file", timeout=30,
                             shell=shell)
        info = self.wait_for(lambda: self.pdfinfo(pdfs[0]), "a whole PDF", timeout=15, shell=shell)
        self.assertGreaterEqual(int(info["Pages"]), 1)

    def pdfinfo(self, path):
        out = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True)
        if out.returncode != 0:
            return None
        return dict(line.split(":", 1) for line in out.stdout.splitlines() if ":" in line)


class FullScreen(PageTools):
    def test_f11_hides_the_window_buttons_and_shows_them_again_after(self):
        shell = self.start_shell()
        self.assertEqual(len(chrome.strip_buttons(shell.screenshot())), chrome.BUTTONS)
        screen = shell.screenshot(root=True).size
        shell.key("F11")
        self.wait_for(lambda: chrome.geometry(shell.window_id())[2:] == screen, "full screen",
                      shell=shell)
        # Only the menu button is left at the top right.
        self.wait_for(lambda: len(chrome.strip_buttons(shell.screenshot())) == 1,
                      "the window buttons gone", shell=shell)
        shell.key("F11")
        self.wait_for(lambda: len(chrome.strip_buttons(shell.screenshot())) == chrome.BUTTONS,
                      "the window buttons back", shell=shell)


if __name__ == "__main__":
    harness.main()
