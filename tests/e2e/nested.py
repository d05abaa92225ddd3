"""The X11 tools of the end-to-end tests on the GNOME compositor nested in
Xvfb (scripts/with-desktop --wayland).

There the program is a Wayland client and no X window is its own: the
compositor draws its whole output into one X window, at X coordinates equal
to the output's, and takes that window's input as its seat's. So xdotool's
synthetic input reaches the Wayland window under the pointer or with the
keyboard, and the X root window is a picture of the Wayland screen. What a
test asks of the main window's X id is answered from the screen instead: the
window is where the screen differs from the picture of the empty screen that
with-desktop took before any window opened, and a pointer position given in
window coordinates is moved by the window's place on the screen."""

import ctypes
import io
import os
import subprocess
import time
import unittest

# The output's scale (with-desktop --wayland --scale N): the screen's device
# pixels to each of a window's units.
SCALE = int(os.environ.get("TAVO_TEST_SCALE") or 1)
# The X id that stands for the main window: mutter's own X window, which the
# tests never name otherwise.
_real_run = subprocess.run
_empty = None
_empty_half = None
# The latest picture of the screen: its bytes, the picture, and the windows'
# boxes found on it, by the least pixels of a row or column that count.
_last = None
_display = None


def mutter_window():
    # Every X tool the tests run asks for this window first, so a display that
    # stops answering fails the step that asked, naming it, instead of holding
    # the test until the test runner's own limit.
    out = _real_run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                    timeout=10).stdout
    for line in out.splitlines():
        if '"mutter"' in line:
            return int(line.split()[0], 16)
    raise AssertionError("no mutter window on the X display")


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the ones a picture is read by.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _Display:
    """A connection of the harness's own to the X server, through libX11:
    the pure-Python X library takes four times the processor to receive a
    picture of the whole screen, copying it again with each piece."""

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        u = ctypes.c_uint
        x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(u), ctypes.POINTER(u), ctypes.POINTER(u),
                                     ctypes.POINTER(u)]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  u, u, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        # The default handler ends the process on an X error; here the read
        # that met one fails instead, naming what it read.
        self._ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda display, event: 0)
        x11.XSetErrorHandler(self._ignore)
        self._x11 = x11
        self._display = x11.XOpenDisplay(None)
        if not self._display:
            raise AssertionError("cannot open the X display")
        self._root = x11.XDefaultRootWindow(self._display)

    def screen(self):
        """The screen's pixels as bytes of blue, green, red and one unused
        byte each, and its size and the bytes of each row."""
        x11 = self._x11
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = (ctypes.c_uint() for _ in range(4))
        if not x11.XGetGeometry(self._display, self._root, root, x, y, width, height, border,
                                depth):
            raise AssertionError("the X server gave no size of its screen")
        image = x11.XGetImage(self._display, self._root, 0, 0, width, height, 0xFFFFFFFF,
                              2)  # all planes, ZPixmap
        if not image:
            raise AssertionError("the X server gave no picture of its screen")
        try:
            found = image.contents
            if found.bits_per_pixel != 32:
                raise AssertionError(f"a picture of {found.bits_per_pixel} bits a pixel")
            data = ctypes.string_at(found.data, found.bytes_per_line * found.height)
            return data, (found.width, found.height), found.bytes_per_line
        finally:
            x11.XDestroyImage(image)


def screen():
    """The whole Wayland screen as a PIL image, read straight from the X
    server: many pictures are taken while a test waits for the window to
    settle, and a picture through a program and a PNG costs ten times more.
    The picture is given again, the same object, while the screen shows
    the same pixels: the tests wait by looking at the screen again and
    again, and mostly it has not changed. No caller draws on a picture of
    the screen, so the one picture serves them all."""
    global _display, _last
    from PIL import Image
    if _display is None:
        _display = _Display()
    data, size, stride = _display.screen()
    if _last is None or _last[0] != data:
        _last = (data, Image.frombytes("RGB", size, data, "raw", "BGRX", stride), {})
    return _last[1]


def empty_screen():
    global _empty, _empty_half
    if _empty is None:
        from PIL import Image
        with Image.open(os.environ["TAVO_TEST_EMPTY_SCREEN"]) as image:
            _empty = image.convert("RGB")
        _empty_half = _empty.convert("L").point(lambda v: v // 2)
    return _empty


def empty_half():
    """The grey of the empty screen, halved: what a window's dark pixel is
    darker than."""
    empty_screen()
    return _empty_half


def window_box(image, least=40):
    """The box (left, top, right, bottom) of the windows on the screen, or None.
    A window's pixel is brighter than the empty screen there, or darker than
    half of it: the shadows that windows cast only ever darken the background
    by less. Rows and columns with fewer than `least` such pixels are left
    out, which drops the pointer that the compositor draws."""
    if _last is not None and image is _last[1] and least in _last[2]:
        return _last[2][least]
    box = _window_box(image, least)
    if _last is not None and image is _last[1]:
        _last[2][least] = box
    return box


def _window_box(image, least):
    from PIL import Image, ImageChops
    empty = empty_screen()
    brighter = ImageChops.subtract(image, empty).convert("L").point(lambda v: 255 if v > 8 else 0)
    dark = ImageChops.subtract(empty_half(), image.convert("L")).point(
        lambda v: 255 if v > 0 else 0)
    mask = ImageChops.lighter(brighter, dark)
    columns = mask.resize((mask.width, 1), Image.BOX).load()
    width, height = mask.size
    # A column (or row) average above least/height means at least that many pixels.
    cols = [x for x in range(width) if columns[x, 0] * height >= least * 255]
    rows_image = mask.resize((1, height), Image.BOX).load()
    rows = [y for y in range(height) if rows_image[0, y] * width >= least * 255]
    if not cols or not rows:
        return None
    # A window that does not fill the screen is ringed by a dark outline, one
    # of the window's units wide, that the toolkit draws outside the window
    # itself.
    left, top, right, bottom = cols[0], rows[0], cols[-1] + 1, rows[-1] + 1
    return (left + SCALE * (left > 0), top + SCALE * (top > 0), right - SCALE * (right < width),
            bottom - SCALE * (bottom < height))


def box_or_fail(image=None):
    """The windows' box on the given picture of the screen, or on a new one."""
    box = window_box(screen() if image is None else image)
    if box is None:
        raise AssertionError("no window shows on the screen")
    return box


def window_picture():
    """The main window as `import -window` gives it. A window mapped but not
    yet drawn shows nothing of its own, which an X server's picture of it
    gives as black."""
    from PIL import Image
    whole = screen()
    box = window_box(whole)
    return whole.crop(box) if box else Image.new("RGB", (16, 16))


def window_state():
    """The main window's state as the X window manager would name it. A
    window over the whole screen is maximised, or in full screen when its
    title strip shows only the menu button: the toolkit draws no window
    buttons then. A window that does not show is minimised."""
    import chrome
    image = screen()
    box = window_box(image)
    if box is None:
        return "_NET_WM_STATE_HIDDEN"
    if box != (0, 0, *image.size):
        return ""
    # The title strip's buttons are looked for in the window's own units.
    units = image.resize((image.width // SCALE, image.height // SCALE)) if SCALE > 1 else image
    if len(chrome.strip_buttons(units)) < chrome.BUTTONS:
        return "_NET_WM_STATE_FULLSCREEN"
    return "_NET_WM_STATE_MAXIMIZED_VERT, _NET_WM_STATE_MAXIMIZED_HORZ"


# The colour of the other program's window (elsewhere.py).
ELSEWHERE = (0x13, 0xf7, 0x5b)


def elsewhere_shows(image):
    """Whether the other program's window is on the screen: more than a
    few pixels of its colour."""
    import pixels
    return pixels.count(pixels.grey_near(image, ELSEWHERE, 24)) > 200


class Clipboard:
    """The compositor's clipboard, read and written the way a remote desktop
    client reaches it: through a remote desktop session of the compositor's
    own (on the session bus), which takes no window and no keyboard. Wayland
    hands the clipboard to no other client without the keyboard, and a
    window that took it for every reading would cost the compositor a map,
    a change of focus and an unmap, frames drawn in software, each time; the
    keyboard stays with the main window instead, as with xclip on X11. What
    the session puts on the clipboard it serves for as long as it owns it,
    and a read gives what was put there last, by whichever program: the
    compositor keeps a copy of a program's text after it has gone, as a
    desktop's clipboard manager does."""

    NAME = "org.gnome.Mutter.RemoteDesktop"
    SESSION = NAME + ".Session"
    # The text formats, in the order a toolkit prefers them.
    FORMATS = ("text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT")
    TIMEOUT = 10

    _session = None

    @classmethod
    def session(cls):
        """The one session of this test process, opened at its first use; the
        compositor ends it when the process leaves the bus."""
        if cls._session is None:
            cls._session = cls()
        return cls._session

    def __init__(self):
        import threading
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"], flags, None, None)
        self.path = self._call("/org/gnome/Mutter/RemoteDesktop", self.NAME, "CreateSession",
                               reply="(o)")[0].unpack()[0]
        self.text = ""
        self.formats = self.FORMATS[:1]
        # The compositor asks for the session's own text whenever a program
        # reads the clipboard, at any moment of the test: a thread of the
        # harness answers, on a main context of its own.
        self.context = GLib.MainContext.new()
        self.context.push_thread_default()
        try:
            for signal, handler in (("SelectionTransfer", self._transfer),
                                    ("SelectionOwnerChanged", self._owner_changed)):
                self.bus.signal_subscribe(self.NAME, self.SESSION, signal, self.path, None,
                                          Gio.DBusSignalFlags.NONE, handler)
        finally:
            self.context.pop_thread_default()
        threading.Thread(target=self._serve, daemon=True).start()
        self._call(self.path, self.SESSION, "EnableClipboard",
                   GLib.Variant("(a{sv})", ({},)))

    def _serve(self):
        while True:
            self.context.iteration(True)

    def _call(self, path, interface, method, args=None, reply=None):
        """A method of the compositor, and its answer with the file
        descriptors it carries."""
        GLib = self.GLib
        answer, fds = self.bus.call_with_unix_fd_list_sync(
            self.NAME, path, interface, method, args, GLib.VariantType(reply) if reply else None,
            self.Gio.DBusCallFlags.NONE, self.TIMEOUT * 1000, None, None)
        return answer, fds

    def _owner_changed(self, _bus, _sender, _path, _interface, _signal, parameters):
        formats = parameters.unpack()[0].get("mime-types")
        if formats:
            self.formats = [f for f in self.FORMATS if f in formats[0]] or self.FORMATS[:1]

    def _transfer(self, _bus, _sender, _path, _interface, _signal, parameters):
        _, serial = parameters.unpack()
        GLib = self.GLib
        done = False
        try:
            answer, fds = self._call(self.path, self.SESSION, "SelectionWrite",
                                     GLib.Variant("(u)", (serial,)), "(h)")
            fd = fds.get(answer.unpack()[0])
            try:
                _exchange(fd, self.text.encode(), self.TIMEOUT)
                done = True
            finally:
                os.close(fd)
        finally:
            self._call(self.path, self.SESSION, "SelectionWriteDone",
                       GLib.Variant("(ub)", (serial, done)))

    def copy(self, text):
        """Put the text on the clipboard, in the formats a program asks for."""
        GLib = self.GLib
        self.text = text
        formats = GLib.Variant("as", list(self.FORMATS))
        self._call(self.path, self.SESSION, "SetSelection",
                   GLib.Variant("(a{sv})", ({"mime-types": formats},)))

    def read(self):
        """The clipboard's text, or None when it holds none."""
        GLib = self.GLib
        try:
            answer, fds = self._call(self.path, self.SESSION, "SelectionRead",
                                     GLib.Variant("(s)", (self.formats[0],)), "(h)")
        except GLib.Error as error:
            if "No selection owner" in error.message:
                return None
            # The session's own text is still on the clipboard: no program
            # has copied since, and that text is what any reader gets.
            if "own selection" in error.message:
                return self.text
            raise
        fd = fds.get(answer.unpack()[0])
        try:
            return _exchange(fd, None, self.TIMEOUT).decode("utf-8", "replace")
        finally:
            os.close(fd)


def _exchange(fd, data, timeout):
    """Write all of data to the pipe fd, or with data None read it to its
    end; a pipe that stalls fails the step instead of holding the test."""
    import select
    deadline = time.monotonic() + timeout
    got = b""
    while True:
        if data is not None and not data:
            return b""
        left = deadline - time.monotonic()
        wanted = ([], [fd]) if data is not None else ([fd], [])
        if left <= 0 or not any(select.select(*wanted, [], left)[:2]):
            raise AssertionError("the clipboard's transfer stalled")
        try:
            if data is not None:
                data = data[os.write(fd, data):]
                continue
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            return got
        got += chunk


def clipboard(args, given, text):
    """xclip on the clipboard (Clipboard says how it is reached)."""
    board = Clipboard.session()
    if "-o" not in args:
        board.copy(given.decode() if isinstance(given, bytes) else given or "")
        return _completed(args, b"", text)
    value = board.read()
    if value is None:
        return subprocess.CompletedProcess(args, 1, "" if text else b"", "" if text else b"")
    return _completed(args, value.encode(), text)


def resize(args, width, height, text):
    """A window is resized from outside only by the user, who drags its
    bottom-right corner: there, just outside the window, the toolkit takes a
    drag for a resize."""
    left, top, right, bottom = box_or_fail()
    corner = (right + 2, bottom + 2)
    _real_run(["xdotool", "mousemove", *map(str, corner)], check=True, timeout=10)
    time.sleep(0.2)
    _real_run(["xdotool", "mousedown", "1"], check=True, timeout=10)
    goal = (left + width + 2, top + height + 2)
    for step in range(1, 6):
        at = [c + (g - c) * step // 5 for c, g in zip(corner, goal)]
        _real_run(["xdotool", "mousemove", *map(str, at)], check=True, timeout=10)
        time.sleep(0.05)
    _real_run(["xdotool", "mouseup", "1"], check=True, timeout=10)
    # The pointer leaves the window's edge, where the compositor would show
    # a resize cursor over the window's pictures.
    right, bottom = screen().size
    _real_run(["xdotool", "mousemove", str(right - 1), str(bottom - 1)], check=True, timeout=10)
    wait = time.monotonic() + 5
    while time.monotonic() < wait:
        box = window_box(screen())
        if box and (box[2] - box[0], box[3] - box[1]) == (width, height):
            break
        time.sleep(0.1)
    return _completed(args, b"", text)


def _completed(args, stdout=b"", text=False):
    return subprocess.CompletedProcess(args, 0, stdout.decode() if text else stdout, "" if text else b"")


def run(args, *rest, **options):
    """subprocess.run, with the main window's X id answered from the screen."""
    if not isinstance(args, (list, tuple)) or len(args) < 2:
        return _real_run(args, *rest, **options)
    args = [str(a) for a in args]
    if os.path.basename(args[0]) == "xclip":
        return clipboard(args, options.get("input"), options.get("text", False))
    window = str(mutter_window())
    if args[:2] == ["xdotool", "getactivewindow"]:
        # The only windows on this desktop are the program's and the other
        # program's (elsewhere.py), which says whether it has the keyboard.
        import harness
        if window_box(screen()) is None or any(o.focused() for o in harness.Elsewhere.open):
            return subprocess.CompletedProcess(args, 1, "" if options.get("text") else b"",
                                               "" if options.get("text") else b"")
        return _completed(args, f"{window}\n".encode(), options.get("text", False))
    if args[:2] == ["xdotool", "search"] or args[:2] == ["wmctrl", "-l"]:
        # The main window is the one known by its title: the one that shows.
        # Which other windows a program has, and their titles, Wayland tells
        # no other program.
        import harness
        named = "--name" in args and args[args.index("--name") + 1] == harness.WINDOW_NAME
        if not named:
            raise unittest.SkipTest(f"lists windows by their titles ({' '.join(args[:2])}), "
                                    "which Wayland shows no other program")
        if window_box(screen()) is not None:
            return _completed(args, f"{window}\n".encode(), options.get("text", False))
        return subprocess.CompletedProcess(args, 1, "" if options.get("text") else b"",
                                           "" if options.get("text") else b"")
    names = (window, hex(int(window)))
    if not any(a in names for a in args):
        return _real_run(args, *rest, **options)
    text = options.get("text", False)
    tool = os.path.basename(args[0])
    if tool == "import":
        png = io.BytesIO()
        window_picture().save(png, "PNG")
        return _completed(args, png.getvalue(), text)
    if tool == "xdotool" and args[1] == "getwindowgeometry":
        left, top, right, bottom = box_or_fail()
        out = f"WINDOW={window}\nX={left}\nY={top}\nWIDTH={right - left}\nHEIGHT={bottom - top}\n"
        return _completed(args, out.encode(), text)
    if tool == "xdotool" and "--window" in args:
        # Window coordinates become screen coordinates, which XTEST moves to.
        at = args.index("--window")
        left, top, _, _ = box_or_fail()
        x, y = int(args[at + 2]), int(args[at + 3])
        # A move to where the pointer already is makes no motion, and the
        # compositor tells a window that the pointer is over it only on a
        # motion: after another window opened and closed under the pointer,
        # a click there would reach no window. So the pointer comes from one
        # pixel beside its aim.
        args = (args[:at] + [str(left + x + 1), str(top + y), args[at - 1]]
                + [str(left + x), str(top + y)] + args[at + 4:])
        return _real_run(args, *rest, **options)
    if tool == "xdotool" and args[1] == "windowactivate":
        return _completed(args, b"", text)
    if tool == "xprop" and "_NET_WM_STATE" in args:
        return _completed(args, f"_NET_WM_STATE(ATOM) = {window_state()}\n".encode(), text)
    if tool == "xdotool" and args[1] == "windowsize":
        return resize(args, int(args[-2]), int(args[-1]), text)
    if tool == "wmctrl" and "-c" in args:
        # The compositor's own key for closing the window with the keyboard.
        return _real_run(["xdotool", "key", "alt+F4"], *rest, **options)
    if tool == "xdotool" and args[1] == "windowminimize":
        return _real_run(["xdotool", "key", "super+h"], *rest, **options)
    return _real_run(args, *rest, **options)


def wait_for_window(timeout):
    """The X id standing for the main window once it shows and has settled:
    the compositor lets a new window grow into its place, and a box taken
    while it grows would send the pointer a few pixels wide of its aim."""
    deadline = time.monotonic() + timeout
    last = None
    looks = 0
    # Two looks at least, however long one takes: on a screen of twice the
    # density a look takes most of a short timeout.
    while looks < 2 or time.monotonic() < deadline:
        box = window_box(screen())
        looks += 1
        if box and box == last:
            return mutter_window()
        last = box
        time.sleep(0.1)
    return None
