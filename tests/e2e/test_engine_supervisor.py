"""The engine supervisor: launch, the office hand-off, the error page, quitting,
the main window's navigation policy and hostile engine output.

Before the office is shown the window holds the built-in splash page, which
runs no script of ours; its text is read the way a user would copy it: select
all, copy, and read the clipboard. Once the office page is up, tests read it
through the page's control script, and an engine that is to end "lingers" (it
hands its server to a detached copy) so that the page stays readable. Where
the control channel itself is cut, the page is read by copying again.
"""

import base64
import ctypes
import json
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import harness
import nested
import pixels
from test_browser import box

COULD_NOT_START = "The office could not start."
STOPPED = "The office stopped. Quit and open the app again."
CRASH_LOG = "Details: ~/.tavo/office-crash.log"
RESTART = "Restart TAVO Office"
TITLE_RED = (0xff, 0x5d, 0x7a)  # the error page's title

# The update phases of a build without an update key: idle, then checking
# and failed once its watcher has made the first check, 20 s after start.
WATCHER_STATES = ("idle", "checking", "failed")

# Put on the office page by a test, so that reading it later shows that the
# window still holds the same document.
SAME_DOCUMENT = "This document was not replaced."
SECOND_PAGE = ('<!doctype html><meta charset="utf-8"><title>Second</title>'
               '<p>second</p><script src="/control.js"></script>')


def numbered_lines(prefix, count, width):
    """`count` lines of exactly `width` bytes with their line feed, each telling
    its number, so that a cut in the middle shows where it fell."""
    return "".join(f"{prefix} {i:04d} ".ljust(width - 1, ".") + "\n" for i in range(count))


def gone(pid):
    """True when the process no longer runs (a zombie counts as gone: it only
    waits for its parent to read its status)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("State:"):
                return line.split()[1] in ("Z", "X")
    except OSError:
        return True
    return False


class OpenWatch:
    """The first moment a file is opened, from inotify. The kernel opens a
    program to execute it, so for a file it cannot run, such as one without
    any executable format, that moment is when the exec failed."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_CLOEXEC)
        if self._fd < 0 or libc.inotify_add_watch(self._fd, os.fsencode(path), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), f"cannot watch {path}")
        self.at = None
        self._seen = threading.Event()
        # A thread that blocks on the watch takes the time the moment the
        # event arrives, whatever the test is doing then.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            os.read(self._fd, 4096)
        except OSError:
            return
        self.at = time.monotonic()
        self._seen.set()

    def wait(self, timeout):
        if not self._seen.wait(timeout):
            raise AssertionError(f"the file was not opened within {timeout} s")
        return self.at

    def close(self):
        os.close(self._fd)


BODY = (0x0B, 0x10, 0x18)  # the background of the splash and of the error page
TITLE_RED = (0xFF, 0x5D, 0x7A)  # the error page's title


def near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def edge_points(width, height):
    """Points of the page that the splash's poster covers and the error page
    leaves in its background colour (below the title strip, where the window
    buttons are drawn over the page)."""
    return ((width // 2, 60), (20, height // 2), (width - 20, height // 2))


def poster_drawn(pixels):
    return not any(near(p, BODY, 2) or near(p, (0, 0, 0), 2) for p in pixels)


def showing(image):
    """"splash" while the poster is drawn, "error" once the error page is,
    otherwise None (nothing painted yet)."""
    w, h = image.size
    edges = [image.getpixel(xy) for xy in edge_points(w, h)]
    if all(near(p, BODY, 3) for p in edges):
        middle = image.crop((w // 5, h // 4, w * 4 // 5, h * 3 // 4))
        reds = pixels.count(pixels.near(middle, TITLE_RED, 40))
        return "error" if reds > 20 else None
    return "splash" if poster_drawn(edges) else None


class WindowPixels:
    """Single pixels of an X window, read from the X server over a connection
    of the test's own: a read takes a few milliseconds, where a screenshot
    starts a program, which on a busy machine can take a second."""

    def __init__(self, window):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetPixel.restype = ctypes.c_ulong
        x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # The default handler ends the process on an X error, such as a read
        # while the window is being unmapped; here that read gives None.
        self._ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda display, event: 0)
        x11.XSetErrorHandler(self._ignore)
        self._x11 = x11
        self._display = x11.XOpenDisplay(None)
        if not self._display:
            raise AssertionError("cannot open the X display")
        self._window = window
        # On the nested compositor the X window is its whole screen, where
        # the main window has a place of its own.
        self._origin = nested.box_or_fail()[:2] if harness.DESKTOP == "mutter" else (0, 0)

    def read(self, points):
        """The RGB colours at the points, or None when a read failed."""
        colours = []
        for x, y in points:
            image = self._x11.XGetImage(self._display, self._window, x + self._origin[0],
                                        y + self._origin[1], 1, 1,
                                        0xFFFFFFFF, 2)  # all planes, ZPixmap
            if not image:
                return None
            value = self._x11.XGetPixel(image, 0, 0)
            self._x11.XDestroyImage(image)
            colours.append(((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF))
        return colours

    def close(self):
        self._x11.XCloseDisplay(self._display)


def memory_kib(pid):
    """The peak and the current resident size of a process, in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("VmHWM", "VmRSS"):
            fields[name] = int(value.split()[0])
    return fields["VmHWM"], fields["VmRSS"]


class SupervisorTest(harness.ShellTest):
    def helper(self, shell, session=False):
        """A helper of the engine's that holds its output for two minutes;
        with `session`, one that started a session of its own."""
        pid = shell.order("helper", seconds=120, session=session)
        self.addCleanup(harness.kill_if, pid, "sleep")
        return pid

    def copied_text(self, shell):
        """The window's text as the user would copy it: select all, copy."""
        shell.focus()
        for combo in ("ctrl+a", "ctrl+c"):
            subprocess.run(["xdotool", "key", "--clearmodifiers", combo], check=True, timeout=10)
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             timeout=10)
        return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else ""

    def wait_for_copied(self, shell, first_line, timeout=15):
        """Copy the window's text until it begins with `first_line`; return it."""
        # The nested Wayland desktop, which draws every frame in software,
        # is given longer.
        if harness.WAYLAND:
            timeout = max(timeout, 40)
        return self.wait_for(lambda: (lambda t: t if t.startswith(first_line) else None)(
            self.copied_text(shell)), f"a page starting with {first_line!r}",
            timeout=timeout, shell=shell)

    def error_page(self, shell, title):
        """The error page with the title `title`, as the user copies it once
        Details is open: its detail lines and the engine's output."""
        self.wait_for_copied(shell, title)
        # Details is the page's first control: Tab reaches it, space opens it.
        shell.key("Tab")
        shell.key("space")

        def page(text):
            head, _, rest = text.partition("\nDetails\n")
            output, _, buttons = rest.rpartition("\n" + RESTART)
            return {"detail": head.split("\n")[1:], "output": output, "buttons": RESTART + buttons}
        # A copy taken before the keys have reached the page has Details
        # still closed, with no output under it; every page read this way
        # has some.
        return self.wait_for(lambda: (lambda p: p if p["output"] else None)(
            page(self.wait_for_copied(shell, title))), "the page with Details open",
            timeout=40 if harness.WAYLAND else 15, shell=shell)


class OfficeHandOff(SupervisorTest):
    def test_announced_url_replaces_the_splash_and_later_markers_change_nothing(self):
        shell = self.start_shell(announce=False)
        url = shell.event("hello", timeout=30)["url"]
        # Text after the marker that is no URL is passed over; the engine may
        # announce again, here on the other stream.
        shell.order("announce", text=harness.OFFICE_MARKER + "starting on port …")
        shell.order("announce", stream="stderr")
        self.assertEqual(shell.page_loaded(), url)
        self.assertEqual(shell.eval("location.href"), url)
        self.assertEqual(len(shell.control.events("page loaded")), 1)

        # A later announcement, of a page the window would accept, is only output.
        shell.order("serve", path="/second.html", body=SECOND_PAGE)
        shell.order("announce", url=url + "second.html")
        self.nothing_happens(lambda: len(shell.control.events("page loaded")) != 1, 1.5,
                             "a load of the later announcement", shell=shell)
        self.assertEqual(len(shell.control.events("page loaded")), 1)
        self.assertEqual(shell.eval("location.href"), url)


class Launch(SupervisorTest):
    def test_engine_gets_its_arguments_home_flags_and_the_login_shell_path(self):
        login = "/login/bin:/usr/local/bin:/usr/bin:/bin"
        self.sandbox.login_shell(path=login)
        shell = self.start_shell()
        env = shell.order("env")
        cli = shell.bundle / "resources" / "engine" / "dist" / "cli.js"
        self.assertEqual(env["argv"][1:], ["dashboard", "--port", "0"])
        self.assertTrue(os.path.isabs(env["argv"][0]), env["argv"][0])
        self.assertEqual(os.path.realpath(env["argv"][0]), os.path.realpath(cli))
        self.assertEqual(os.path.realpath(env["cwd"]), os.path.realpath(self.sandbox.home))
        self.assertEqual((env["TAVO_EXIT_WITH_STDIN"], env["TAVO_DESKTOP"]), ("1", "1"))
        self.assertEqual(env["PATH"], login)
        self.assertEqual(shell.data_file("login-path"), login.encode())

    def test_slow_login_shell_gives_the_cached_path_and_refreshes_the_cache_later(self):
        self.sandbox.data_dir.mkdir(parents=True)
        (self.sandbox.data_dir / "login-path").write_text("/cached/bin:/usr/bin:/bin")
        self.sandbox.login_shell(path="/fresh/bin:/usr/bin:/bin", delay=8)
        started = time.monotonic()
        shell = self.start_shell()
        # Start-up waited for the login shell, but not for its whole 8 s.
        self.assertGreater(time.monotonic() - started, 4.5)
        self.assertEqual(shell.order("env")["PATH"], "/cached/bin:/usr/bin:/bin")
        self.wait_for(lambda: shell.data_file("login-path") == b"/fresh/bin:/usr/bin:/bin",
                      "the late answer in the cache", timeout=10, shell=shell)


class ErrorPage(SupervisorTest):
    def test_engine_exiting_before_the_office_shows_its_start_up_output(self):
        shell = self.start_shell(announce=False)
        shell.event("hello", timeout=30)
        # 101-byte lines: the tail takes whole chunks while it is under 4000
        # bytes, so it stops at the first one that crosses the limit.
        printed = numbered_lines("starting", 100, 101)
        shell.print(printed, newline=False)
        shell.order("exit", code=1)
        page = self.error_page(shell, COULD_NOT_START)
        self.assertEqual(page["detail"], ["The engine ended with code 1."])
        tail = page["output"]
        self.assertTrue(printed.startswith(tail.rstrip("\n")), tail[-200:])
        self.assertGreaterEqual(len(tail.rstrip("\n")), 4000 - 1)
        self.assertLessEqual(len(tail), 4000 + 101)

    def test_engine_killed_after_the_office_shows_the_last_output_literally(self):
        shell = self.start_shell()
        shell.print(numbered_lines("working", 100, 101), newline=False)
        markup = "<b id=bold>bold</b> \"double\" 'single' </pre><img src=x onerror=\"window.__injected=1\">"
        shell.print(markup)
        # Invalid UTF-8 becomes U+FFFD, one per maximal bad sequence; NUL stays.
        odd = b"bad \xff\xc3( \xed\xa0\x80 nul \x00 end\n"
        shell.print("", b64=base64.b64encode(odd).decode(), newline=False)
        # The crash log that an engine writes: the page names it once it is there.
        (self.sandbox.home / ".tavo").mkdir(exist_ok=True)
        (self.sandbox.home / ".tavo" / "office-crash.log").write_text("crashed\n")
        shell.order("kill", signal="KILL", linger=True)
        # Orders sent while the dying engine still reads the control channel
        # would die with it; the copy that lingers answers them once it is alone.
        shell.event("lingering")
        self.wait_for(lambda: gone(shell.control.events("hello")[0]["pid"]), "the engine's end",
                      timeout=5, shell=shell)

        page = self.error_page(shell, STOPPED)
        self.assertEqual(page["detail"], ["The engine was stopped by signal 9 (killed).", CRASH_LOG])
        tail = page["output"]
        # A copy keeps neither the NUL nor the last line feed.
        everything = numbered_lines("working", 100, 101) + markup + "\n" + \
            odd.decode("utf-8", "replace").replace("\x00", "").rstrip("\n")
        self.assertTrue(everything.endswith(tail), tail[:200])
        # The shell keeps 3000 to 4000 bytes and a line; the copy is two
        # bytes short of what the shell kept when the cut leaves the NUL in.
        self.assertTrue(3000 - 2 <= len(tail.encode()) <= 4000 + 101, len(tail.encode()))
        self.assertTrue(tail.endswith(markup + "\nbad \ufffd\ufffd( \ufffd\ufffd\ufffd nul  end"))
        # The markup is text, shown as it stands.
        self.assertEqual(page["buttons"].split(), ["Restart", "TAVO", "Office", "Quit"])

    def test_missing_engine_runtime_shows_the_launch_error_after_a_moment(self):
        started = time.monotonic()
        shell = self.start_shell(engine=None)
        # The window shows only after the launch has failed, so the page
        # comes a moment after the start and soon after the window: how long
        # a busy machine takes to bring the window up is not the program's
        # delay.
        shell.window_id(30)
        shown = time.monotonic()
        # The moment the page shows is read from the screen, where its red
        # title appears: a copy of the window's text takes seconds of its own
        # on the nested desktop, and would be counted in the moment.
        def title_drawn():
            image = shell.screenshot()
            return box(image.crop((0, 48, *image.size)), TITLE_RED) is not None
        self.wait_for(title_drawn, "the error page's title drawn", timeout=15, shell=shell)
        drawn = time.monotonic()
        self.assertGreaterEqual(drawn - started, 0.8)
        self.assertLess(drawn - shown, 8)
        text = self.wait_for_copied(shell, COULD_NOT_START)
        self.assertEqual(text.rstrip("\n").split("\n"),
                         [COULD_NOT_START, "The program tavo-node was not found beside the application.",
                          RESTART, "Quit"])

        # The page's look: the title in red over the dark page, centred, the
        # detail in grey below it.
        image = shell.screenshot()
        width, height = image.size
        pixels = image.load()
        # The page below the title strip: the window buttons drawn over the
        # page's top corner have edges of every shade between light and dark.
        def where(colour, tolerance=40):
            near = lambda p: all(abs(a - b) <= tolerance for a, b in zip(p, colour))
            return [(x, y) for y in range(48, height, 2) for x in range(0, width, 2)
                    if near(pixels[x, y])]
        self.assertEqual(pixels[5, height - 5], (0x0b, 0x10, 0x18))
        red, grey = where(TITLE_RED), where((0x8d, 0x99, 0xab))
        self.assertTrue(red and grey, "no red title or grey detail on the page")
        self.assertLess(max(y for _, y in red), min(y for _, y in grey))
        middle = (min(x for x, _ in grey) + max(x for x, _ in grey)) / 2
        self.assertLess(abs(middle - width / 2), width / 8)

    def test_a_failed_spawn_leaves_the_splash_up_for_a_moment_after_the_failure(self):
        if harness.HEADLESS:
            self.skipTest("reads the window's pixels from the X server")
        # The login shell holds the launch until the test lets it go, after the
        # splash has been drawn; the engine runtime is then a file the kernel
        # cannot run, so the spawn fails at its exec. The engine is launched
        # anyway once 5 s have passed, so a machine too busy to draw the
        # splash in that time tries again.
        for attempt in range(5):
            release = self.sandbox.root / f"release-{attempt}"
            self.sandbox.login_shell(script=(
                f"i=0; while [ ! -e '{release}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                "printf '__TAVO_PATH__%s__END__' \"$PATH\"\n"))
            bundle = self.sandbox.make_bundle()
            (bundle / "tavo-node").write_text("no executable format at all\n")
            opened = OpenWatch(bundle / "tavo-node")
            self.addCleanup(opened.close)
            shell = self.start_shell(announce=False, bundle=bundle)
            image = self.wait_for(lambda: (lambda i: showing(i) == "splash" and i)(shell.screenshot()),
                                  "the splash", timeout=30, shell=shell)
            pixels = WindowPixels(shell.window_id())
            self.addCleanup(pixels.close)
            points = edge_points(*image.size)
            early = opened.at is not None
            release.touch()
            if early:
                shell.stop()
                continue
            failed = opened.wait(30)
            # Each read starts at a known moment and sees the window as it is
            # then or later, so the last read that still shows the poster
            # proves the splash stood at least until that read began.
            last_splash = None
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                began = time.monotonic()
                colours = pixels.read(points)
                if colours and poster_drawn(colours):
                    last_splash = began
                elif colours and all(near(p, BODY, 3) for p in colours):
                    break
                time.sleep(0.01)
            self.assertIsNotNone(last_splash, "the splash was never seen after the failure")
            self.assertGreater(last_splash - failed, 0.5)
            # What replaced it is the launch-failure page.
            self.wait_for(lambda: showing(shell.screenshot()) == "error", "the error page",
                          timeout=15, shell=shell)
            return
        self.fail("in five launches the engine was always launched before the splash was drawn")


class Quit(SupervisorTest):
    def test_quitting_closes_the_engines_input_and_waits_for_it(self):
        shell = self.start_shell()
        pid = shell.control.events("hello")[0]["pid"]
        started = time.monotonic()
        shell.terminate()
        shell.event("stdin closed", timeout=5)
        self.assertEqual(shell.wait_exit(5), 0)
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertTrue(gone(pid))

    def test_engine_that_ignores_its_closed_input_is_killed_after_three_seconds(self):
        shell = self.start_shell()
        pid = shell.control.events("hello")[0]["pid"]
        helper = self.helper(shell)
        shell.order("ignore_stdin")
        started = time.monotonic()
        shell.terminate()
        shell.event("stdin closed", timeout=5)
        self.assertFalse(gone(pid))
        self.assertEqual(shell.wait_exit(10), 0)
        self.assertTrue(2.8 <= time.monotonic() - started <= 5.0, time.monotonic() - started)
        self.wait_for(lambda: gone(pid), "the engine to be gone", timeout=2, shell=shell)
        self.assertTrue(gone(helper), "the engine's helper outlived the shell")

    def test_quitting_ends_the_engines_helpers_but_not_what_left_its_session(self):
        shell = self.start_shell()
        helper = self.helper(shell)
        detached = self.helper(shell, session=True)
        started = time.monotonic()
        shell.terminate()
        self.assertEqual(shell.wait_exit(5), 0)
        # The helpers' grace is short: the quit stays as fast as the engine's.
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertTrue(gone(helper), "the engine's helper outlived the shell")
        self.assertFalse(gone(detached), "a program in a session of its own was ended")


class Supervision(SupervisorTest):
    """The engine's end is the engine's own, whoever else holds its pipes, and
    the shell's end is the engine's too."""

    def test_an_engine_whose_helper_keeps_its_output_is_reported_and_stopped_at_once(self):
        shell = self.start_shell()
        helper = self.helper(shell)
        started = time.monotonic()
        shell.order("exit", code=1, linger=True)
        shell.event("lingering")
        # The helper holds the engine's output pipes for two minutes; the
        # error page comes when the engine ends, not when the pipes do.
        self.wait_for_copied(shell, STOPPED + "\nThe engine ended with code 1.")
        self.assertLess(time.monotonic() - started, 10)
        # Quitting finds the engine already gone: no three-second wait, and
        # the helper it left behind ends with the office.
        started = time.monotonic()
        shell.terminate()
        self.assertEqual(shell.wait_exit(10), 0)
        self.assertLess(time.monotonic() - started, 2.5)
        self.assertTrue(gone(helper), "the engine's helper outlived the shell")

    def test_a_killed_shell_takes_its_engine_but_not_the_engines_helpers(self):
        shell = self.start_shell()
        engine = shell.control.events("hello")[0]["pid"]
        helper = self.helper(shell)
        shell.order("ignore_stdin")
        shell.process.kill()
        shell.process.wait(10)
        self.wait_for(lambda: gone(engine), "the engine to end with the shell", timeout=3)
        self.assertFalse(gone(helper), "the engine's helper was killed")

    def test_closing_the_window_on_the_splash_stops_the_reference_engine_at_once(self):
        shell = self.start_shell(engine="reference")
        shell.window_id()
        started = time.monotonic()
        shell.close_window()
        self.assertEqual(shell.wait_exit(10), 0)
        self.assertLess(time.monotonic() - started, 2.5)


class Navigation(SupervisorTest):
    """Links from the office page, clicked for real, and a script navigation."""

    def setUp(self):
        super().setUp()
        path, self.opened_file = self.sandbox.recording_opener()
        self.elsewhere = harness.PageServer()
        self.addCleanup(self.elsewhere.close)
        self.shell = self.start_shell(env={"PATH": path})
        self.url = self.shell.control.events("hello")[0]["url"]
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def opened(self):
        return self.opened_file.read_text().splitlines() if self.opened_file.exists() else []

    def place_links(self, hrefs):
        """Put one link per row at a known place on the office page, and mark
        the document so that a test can tell it is still the same one."""
        self.shell.eval("""(hrefs => {
          window.__same = true;
          document.getElementById('note').textContent = %s;
          hrefs.forEach((href, i) => {
            const a = document.createElement('a');
            a.href = href; a.textContent = href;
            a.style.cssText = `position:fixed;left:0;top:${100 + 50 * i}px;width:400px;` +
              'height:40px;display:block;z-index:9;background:#234';
            document.body.appendChild(a);
          });
          return true;
        })(%s)""" % (json.dumps(SAME_DOCUMENT), json.dumps(hrefs)))

    def click_row(self, row):
        self.shell.focus()
        self.shell.click(200, 120 + 50 * row)

    def still_here(self):
        return self.shell.eval("[location.href, window.__same === true]") == [self.url, True]

    def test_links_off_the_office_origin_leave_the_window_for_the_system(self):
        other = f"http://127.0.0.1:{self.elsewhere.port}/page"
        localhost = f"http://localhost:{self.port}/"
        rows = ["file:///etc/hostname", other, localhost, "mailto:desk@example.test"]
        self.place_links(rows)
        # Each click is decided before the next, so once the last handed-off
        # link has arrived the file link had its chance to be opened too.
        for row in range(len(rows)):
            self.click_row(row)
            if row:
                self.wait_for(lambda: len(self.opened()) == row, f"link {rows[row]}", timeout=10,
                              shell=self.shell)
        self.assertEqual(self.opened(), rows[1:])
        self.assertTrue(self.still_here())
        self.assertEqual(self.elsewhere.paths, [])

        # A script navigation is stopped before it leaves, like a click, but
        # nobody clicked: the other server is never asked, nothing is handed
        # to the system, and the office stays as it was.
        script = f"http://127.0.0.1:{self.elsewhere.port}/script"
        self.shell.eval(f"setTimeout(() => {{ location.href = {json.dumps(script)}; }}, 300); true")
        self.nothing_happens(lambda: self.opened() != rows[1:] or self.elsewhere.paths, 1.5,
                             "the unclicked script navigation leaving", shell=self.shell)
        self.assertEqual(self.opened(), rows[1:])
        self.assertEqual(self.elsewhere.paths, [])
        self.assertTrue(self.wait_for(self.answers, "the office to answer", timeout=30,
                                      shell=self.shell))

        # One click, after which a script keeps sending the top away: what
        # the click started is handed on once, and the rest is dropped.
        self.shell.eval("""(to => {
          const b = document.createElement('button');
          b.style.cssText = 'position:fixed;left:0;top:400px;width:400px;height:40px;z-index:9';
          b.onclick = () => { for (let i = 0; i < 20; i++)
            setTimeout(() => { location.href = to + i; }, 50 * i); };
          document.body.appendChild(b);
          return true;
        })(%s)""" % json.dumps(script))
        self.click_row(6)
        self.wait_for(lambda: len(self.opened()) == 4, "the clicked script navigation", timeout=10,
                      shell=self.shell)
        self.nothing_happens(lambda: self.opened() != rows[1:] + [script + "0"]
                             or self.elsewhere.paths,
                             1.5, "a second hand-off or a request elsewhere", shell=self.shell)
        self.assertEqual(self.opened(), rows[1:] + [script + "0"])
        self.assertEqual(self.elsewhere.paths, [])
        self.assertTrue(self.wait_for(self.answers, "the office to answer", timeout=30,
                                      shell=self.shell))

    def answers(self):
        # A refused navigation stops the page's pending requests, its poll
        # for orders among them, so the page is asked again.
        try:
            return self.still_here()
        except harness.OrderFailed:
            return None

    def test_a_click_inside_a_frame_moves_the_frame_and_a_link_to_the_top_leaves(self):
        green = harness.PageServer('<!doctype html><body style="margin:0;background:#00ff00">')
        self.addCleanup(green.close)
        self.place_links([])
        # A frame of the office's own origin, over the link rows, with a link
        # to the top-level document first and a link of its own below it.
        self.shell.eval("""(([top, own]) => {
          const f = document.createElement('iframe');
          f.style.cssText = 'position:fixed;left:0;top:100px;width:400px;height:100px;' +
            'border:0;z-index:10;background:#fff';
          const row = 'display:block;height:40px;margin:0 0 10px;background:#234';
          f.srcdoc = `<body style="margin:0"><a target=_top href="${top}" style="${row}">top</a>` +
            `<a href="${own}" style="${row}">own</a>`;
          document.body.appendChild(f);
          return new Promise((done) => { f.onload = () => done(true); });
        })(%s)""" % json.dumps([self.elsewhere.url("/top"), green.url("/framed")]))
        self.click_row(0)
        self.wait_for(lambda: self.opened() == [self.elsewhere.url("/top")], "the top link",
                      timeout=10, shell=self.shell)
        self.click_row(1)
        # The frame shows the other server's page; the window keeps the office.
        self.wait_for(lambda: self.shell.screenshot().getpixel((200, 170)) == (0, 255, 0),
                      "the frame's new page", timeout=10, shell=self.shell)
        self.assertEqual(green.paths, ["/framed"])
        self.assertEqual(self.elsewhere.paths, [])
        self.assertEqual(self.opened(), [self.elsewhere.url("/top")])
        self.assertTrue(self.still_here())

    def test_a_script_cannot_blank_the_office(self):
        self.place_links([])
        self.shell.eval("setTimeout(() => { location.href = 'about:blank'; }, 300); true")
        self.nothing_happens(self.opened, 1.5, "the blank page handed to the system",
                             shell=self.shell)
        self.assertTrue(self.still_here())
        self.assertEqual(self.opened(), [])
        # A frame of the office still shows its inline document.
        self.assertEqual(self.shell.eval("""new Promise((done) => {
          const f = document.createElement('iframe');
          f.srcdoc = '<p id=inside>inside</p>';
          f.onload = () => done(f.contentDocument.getElementById('inside').textContent);
          document.body.appendChild(f);
        })"""), "inside")

    def test_link_to_another_path_of_the_office_loads_in_the_window(self):
        self.shell.order("serve", path="/second.html", body=SECOND_PAGE)
        self.place_links(["/second.html"])
        self.click_row(0)
        self.assertEqual(self.shell.page_loaded(), self.url + "second.html")
        self.assertEqual(self.shell.eval("document.title"), "Second")
        self.assertEqual(self.opened(), [])


class HostileOutput(SupervisorTest):
    def test_a_flood_without_line_feeds_keeps_the_shell_answering_and_its_memory_flat(self):
        shell = self.start_shell()
        pid = shell.process.pid
        before_peak, before_rss = memory_kib(pid)
        # A quarter of a gigabyte on each stream, all of it invalid UTF-8 (a
        # lone lead byte, so decoding triples it), and never a line feed: a
        # shell that kept the unfinished line would hold several times the
        # margin below.
        size = 1 << 28
        shell.order("flood", bytes=size, fill="\xff")
        answered = 0
        while not shell.control.events("flood done"):
            self.assertIn(shell.call("update_state", timeout=10)["phase"]["state"], WATCHER_STATES)
            answered += 1
            time.sleep(0.5)
        shell.event("flood done", timeout=120)
        self.assertGreater(answered, 0)
        self.assertTrue(shell.running(), shell.log_tail())
        after_peak, after_rss = memory_kib(pid)
        margin = 150 * 1024
        self.assertLess(after_peak - before_peak, margin, (before_peak, after_peak))
        self.assertLess(after_rss - before_rss, margin, (before_rss, after_rss))

        self.assertIn(shell.call("update_state")["phase"]["state"], WATCHER_STATES)
        started = time.monotonic()
        shell.terminate()
        self.assertEqual(shell.wait_exit(5), 0)
        self.assertLess(time.monotonic() - started, 2.0)


if __name__ == "__main__":
    harness.main()
