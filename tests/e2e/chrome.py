"""What the end-to-end tests read off the window's title strip: where its
buttons are, how they look, and the window's place and state as the window
manager reports them."""

import io
import os
import subprocess
import time

import harness

SPLASH = (0x0b, 0x10, 0x18)   # the splash page's background, and the office's
# The menu button and the window buttons that GTK shows: minimise, maximise
# and close on the X11 desktop with openbox; only close on the headless
# Wayland compositor, which offers no minimising or maximising.
BUTTONS = 2 if harness.WAYLAND else 4


# Asks the toolkit on this desktop for the layout of the window buttons that
# the desktop hands every program, as "start:end" with the buttons by name.
LAYOUT = r"""
import gi
gi.require_version("Gtk", "4.0")
from gi.repository import Gtk
Gtk.init()
print(Gtk.Settings.get_default().props.gtk_decoration_layout or "")
"""
# The names that a screen reader gives the window buttons of the layout.
BUTTON_NAMES = {"minimize": "Minimize", "maximize": "Maximize", "close": "Close"}
_window_buttons = None


def window_buttons():
    """The names of the window buttons at the right of the title strip, left
    to right, as this desktop lays them out: all three with openbox, only
    Close on the GNOME compositor."""
    global _window_buttons
    if _window_buttons is None:
        layout = subprocess.run([harness.PYTHON, "-c", LAYOUT], capture_output=True, text=True,
                                check=True, timeout=60).stdout.strip()
        end = layout.split(":", 1)[1] if ":" in layout else ""
        _window_buttons = [BUTTON_NAMES[b] for b in end.split(",") if b in BUTTON_NAMES]
    return _window_buttons


def grab(window):
    """A PIL image of any window, by its X id."""
    from PIL import Image
    if harness.DESKTOP == "mutter":
        import nested
        main = nested.mutter_window()
        if str(window) in (str(main), hex(main)):
            # What import gives there, without the trip through a program
            # and a PNG that costs ten times the picture itself.
            return nested.window_picture()
    png = subprocess.run(["import", "-window", str(window), "png:-"], capture_output=True,
                         check=True, timeout=30).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


def differs(a, b, by=60):
    return sum(abs(x - y) for x, y in zip(a, b)) > by


def strip_buttons(image, width=260, top=4, bottom=40):
    """The horizontal centres of the things drawn in the window's top-right
    corner, left to right: runs of columns that hold a pixel far from the
    colour of the corner's own background. With the buttons on the right
    these are the menu button, then the window buttons (BUTTONS in all)."""
    import pixels
    w, _ = image.size
    background = image.getpixel((w - 2, bottom + 6))
    left = max(0, w - width)
    strip = image.crop((left, top, w, bottom))
    columns = [left + x for x in pixels.columns(pixels.differing(strip, background))]
    runs = []
    for x in columns:
        if runs and x - runs[-1][-1] <= 2:
            runs[-1].append(x)
        else:
            runs.append([x])
    # Text of the page's own may stand left of them; the buttons come last.
    return [(r[0] + r[-1]) // 2 for r in runs if len(r) >= 4][-BUTTONS:]


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                         capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def maximized(window):
    out = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"],
                         capture_output=True, text=True).stdout
    return "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=20)


def drag(window, x, y, dx, dy, steps=8):
    """Press the left button at (x, y) of the window, move by (dx, dy) in small
    steps as a hand does, and let go."""
    xdotool("mousemove", "--window", window, x, y)
    time.sleep(0.2)
    xdotool("mousedown", 1)
    time.sleep(0.2)
    for i in range(1, steps + 1):
        xdotool("mousemove_relative", "--", dx // steps, dy // steps)
        time.sleep(0.08)
    time.sleep(0.3)
    xdotool("mouseup", 1)


def double_click(window, x, y):
    xdotool("mousemove", "--window", window, x, y)
    time.sleep(0.2)
    xdotool("click", "--repeat", 2, "--delay", 90, 1)


def windows_named(name):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                          capture_output=True, text=True).stdout.split()


def wait_for(predicate, what="the condition", timeout=15.0, shell=None, interval=0.1):
    """The harness's wait, with the longer defaults that the window manager
    and the pictures of the screen need."""
    return harness.wait_for(predicate, what, timeout, shell, interval)


def changed_and_still(grab, before, what, timeout=15.0):
    """Wait until grab() gives a picture other than `before` that then stays
    the same for a moment (a menu that has opened or slid to a submenu), and
    return it."""
    from PIL import ImageChops
    last = [before]

    def check():
        now = grab()
        same = ImageChops.difference(now, last[0]).getbbox() is None
        moved = ImageChops.difference(now, before).getbbox() is not None
        last[0] = now
        return now if same and moved else None
    return wait_for(check, what, timeout)


def menu_region(shell, menu):
    """The part of the screen where the menu opens below its button."""
    x, y, *_ = geometry(shell.window_id())
    return (x + menu - 220, y + 30, x + menu + 60, y + 560)


def menu_keys(shell, keys):
    """Open the menu with F10 and type `keys` into it, each once the menu has
    taken the one before."""
    window = shell.window_id()
    where = menu_region(shell, strip_buttons(shell.screenshot())[0])
    grab = lambda: shell.screenshot(root=True).crop(where)
    # The pointer away from the menu: a row under it would be the one the
    # keys start from.
    xdotool("mousemove", "--window", window, 20, 800)
    picture = grab()
    shell.key("F10")
    picture = changed_and_still(grab, picture, "the menu to open")
    for key in keys[:-1]:
        xdotool("key", key)
        picture = changed_and_still(grab, picture, f"the menu after {key}")
    xdotool("key", keys[-1])


def words(image):
    """The words that OCR reads in a picture of the window, each as (text, box)
    with the box (x, y, width, height) in the picture's pixels. OCR reads dark
    text on light best. The pages have light text on dark, read from the
    inverted picture, and dark text on light buttons, read from a second
    picture in which the page's background (everything of its colour that
    reaches the bottom edge) is painted out and only dark ink is left. The
    words of both readings are given, the first reading's first."""
    from PIL import ImageOps
    import pixels
    scale = 2
    grey = image.convert("L")
    buttons = grey.copy()
    pixels.flood(buttons, (image.width // 2, image.height - 2), 255, thresh=12)
    buttons = buttons.point(lambda v: 0 if v < 100 else 255)
    found = []
    for picture in (ImageOps.invert(grey), buttons):
        png = io.BytesIO()
        picture.resize((image.width * scale, image.height * scale)).save(png, "PNG")
        # One thread: OCR's worker threads spin while they wait for each
        # other, which on a busy machine makes one reading take minutes.
        out = subprocess.run(["tesseract", "stdin", "stdout", "--psm", "11", "tsv"],
                             input=png.getvalue(), capture_output=True, check=True, timeout=60,
                             env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout.decode(
                                 "utf-8", "replace")
        for line in out.splitlines()[1:]:
            cells = line.split("\t")
            if len(cells) == 12 and cells[11].strip():
                x, y, w, h = (int(v) // scale for v in cells[6:10])
                found.append((cells[11].strip(), (x, y, w, h)))
    return found


def text_of(image):
    """The page's words as OCR reads them, in reading order, one space apart."""
    return " ".join(word for word, _ in words(image))


def word_centres(image, word):
    """The centres of the places where OCR reads `word`, from the top down."""
    return sorted({(x + w // 2, y + h // 2) for text, (x, y, w, h) in words(image)
                   if text.strip(".,:;()") == word}, key=lambda c: c[1])


def word_centre(image, word):
    """The centre of the highest place where OCR reads `word`, or None."""
    return next(iter(word_centres(image, word)), None)
