"""Start-up: the splash window, a second launch, the saved window size, quitting."""

import json
import os
import signal
import subprocess
import time
import unittest

import chrome
import harness
import pixels

BODY = (0x0B, 0x10, 0x18)  # the page's background colour


def close_to(pixel, colour, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def luminance(pixel):
    r, g, b = pixel
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def region_mean(image, box):
    from PIL import ImageStat
    return tuple(ImageStat.Stat(image.crop(box).convert("RGB")).mean)


def net_wm_state(window):
    out = subprocess.run(["xprop", "-id", str(window), "_NET_WM_STATE"], capture_output=True,
                         text=True).stdout
    return out


class Splash(harness.ShellTest):
    def splash_screenshot(self, shell):
        shell.window_id()
        # The page paints shortly after the window maps; until then the view
        # shows its plain background, or nothing at all (black). The poster's
        # top is a night sky, and the heading's light text is at the bottom.
        def painted():
            image = shell.screenshot()
            w, h = image.size
            top = region_mean(image, (0, 0, w, 200))
            heading = image.crop((w // 2 - 200, int(h * 0.75), w // 2 + 200, h))
            bright = pixels.count_where(heading, lambda p: luminance(p) > 200)
            sky = luminance(top) < 120 and not close_to(top, BODY, 3) and \
                not close_to(top, (0, 0, 0), 3)
            return image if sky and bright > 150 else None
        return self.wait_for(painted, "the splash page to be drawn", timeout=30, shell=shell)

    def test_poster_covers_a_wide_window_and_its_dark_lower_part_holds_the_heading(self):
        # An engine that never announces its office keeps the splash up.
        shell = self.start_shell(announce=False)
        image = self.splash_screenshot(shell)
        w, h = image.size
        self.assertAlmostEqual(w, 1360, delta=4)
        self.assertAlmostEqual(h, 860, delta=4)
        # The poster reaches the edges: no band of the body colour at the top or
        # the sides (at the bottom the gradient darkens it nearly to that colour).
        for x, y in ((4, 4), (w // 2, 4), (4, h // 2), (w - 4, h // 2)):
            self.assertFalse(close_to(image.getpixel((x, y)), BODY, 2), f"body colour at {x},{y}")
        # The lower part is dark, and the heading's light text sits in it.
        lower = region_mean(image, (0, int(h * 0.7), w, h))
        self.assertLess(luminance(lower), 60)
        text_band = image.crop((w // 2 - 200, int(h * 0.75), w // 2 + 200, h))
        bright = pixels.count_where(text_band, lambda p: luminance(p) > 200)
        self.assertGreater(bright, 150, "no light heading text over the dark part")
        # No scroll bar along the right edge: the last columns continue the picture.
        edge = region_mean(image, (w - 12, 100, w, h - 100))
        inner = region_mean(image, (w - 40, 100, w - 28, h - 100))
        self.assertLess(abs(luminance(edge) - luminance(inner)), 25)

    def test_narrow_window_shows_the_whole_poster_on_the_body_colour(self):
        shell = self.start_shell(announce=False)
        self.splash_screenshot(shell)
        shell.resize(900, 860)  # aspect below 7 : 5
        def letterboxed():
            image = shell.screenshot()
            w, h = image.size
            if w > 910:
                return None
            # The picture (1672 x 941) fits the width, and 30 % down it lies
            # 30 % down the window.
            picture_h = w * 941 / 1672
            top = 0.3 * (h - picture_h)
            middle = image.getpixel((w // 2, int(top + picture_h * 0.3)))
            band = image.getpixel((20, int(top) - 20))
            # Until the page has been drawn again at the new size, the window
            # shows the old, cropped picture or a plain background.
            if close_to(middle, BODY, 2) or not close_to(band, BODY):
                return None
            return image, top, picture_h
        image, top, picture_h = self.wait_for(letterboxed, "the letterboxed poster", timeout=15,
                                              shell=shell)
        # Bands of the body colour lie above and below the picture.
        self.assertTrue(close_to(image.getpixel((20, int(top + picture_h) + 20)), BODY))
        self.assertFalse(close_to(image.getpixel((20, int(top) + 20)), BODY, 2))


class SplashStrip(harness.ShellTest):
    def test_the_splash_strip_moves_the_window_and_a_double_click_maximises_it(self):
        # An engine that never announces its office keeps the splash up.
        shell = self.start_shell(announce=False)
        Splash.splash_screenshot(self, shell)
        window = shell.window_id()
        x0, y0, w0, h0 = chrome.geometry(window)
        # Over the poster's sky, clear of the window buttons at either end.
        chrome.drag(window, 400, 20, 160, 96)
        moved = lambda: (lambda g: g[0] - x0 >= 100 and g[1] - y0 >= 60)(chrome.geometry(window))
        self.wait_for(moved, "the window to follow the drag", timeout=15, shell=shell)
        self.assertEqual(chrome.geometry(window)[2:], (w0, h0))

        chrome.double_click(window, 400, 20)
        self.wait_for(lambda: chrome.maximized(window), "the window maximised", timeout=15,
                      shell=shell)
        # Below the strip the poster is only a picture: a drag there moves
        # nothing.
        time.sleep(1)  # two double-clicks in a row would make one quadruple click
        chrome.double_click(window, 400, 20)
        self.wait_for(lambda: not chrome.maximized(window), "the window restored", timeout=15,
                      shell=shell)
        before = chrome.geometry(window)
        chrome.drag(window, 400, 300, 120, 80)
        self.nothing_happens(lambda: chrome.geometry(window) != before, 1,
                             "the window moved by a drag on the poster", shell=shell)
        self.assertTrue(shell.running())


class SlowLoginShell(harness.ShellTest):
    def test_splash_is_drawn_while_the_login_shell_is_still_answering(self):
        # A login shell that answers only when the test lets it, and an engine
        # runtime that marks its start before anything else. The engine is
        # started once the shell has answered or 5 s have passed, so the
        # splash must be up before the engine. A machine so busy that the
        # window takes longer than those 5 s to draw shows nothing either way,
        # and the launch is tried again.
        for attempt in range(5):
            release = self.sandbox.root / f"release-{attempt}"
            spawned = self.sandbox.root / f"spawned-{attempt}"
            self.sandbox.login_shell(script=f"while [ ! -e '{release}' ]; do sleep 0.05; done\n"
                                            "printf '__TAVO_PATH__%s__END__' \"$PATH\"\n")
            bundle = self.sandbox.make_bundle()
            node = bundle / "tavo-node"
            node.write_text(f"#!/bin/sh\ntouch '{spawned}'\n" + node.read_text().split("\n", 1)[1])
            shell = self.start_shell(announce=False, bundle=bundle)
            Splash.splash_screenshot(self, shell)
            early = spawned.exists()
            release.touch()
            if early:
                shell.stop()
                continue
            # The splash was drawn with the login shell still at work; the
            # engine follows once it has answered.
            shell.event("hello", timeout=30)
            shell.order("announce")
            shell.page_loaded()
            return
        self.fail("in five launches the engine was always started before the splash was drawn")


def web_processes(pid):
    """The web processes among the descendants of `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            todo.append(child)
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):  # cut at 15
                        found.append(child)
            except OSError:
                pass
    return found


class HandOff(harness.ShellTest):
    def test_the_office_replaces_a_loaded_splash_in_the_one_web_process_it_keeps(self):
        shell = self.start_shell(announce=False)
        Splash.splash_screenshot(self, shell)
        shell.event("hello", timeout=30)
        shell.order("announce")
        shell.page_loaded()
        # The splash's own process ends with it; the office needs no second.
        self.wait_for(lambda: len(web_processes(shell.process.pid)) == 1,
                      "one web process left", timeout=20, shell=shell)
        # Nothing of the splash is left over the office: the dark page with its
        # light heading at the top left, and no poster.
        def office():
            image = shell.screenshot()
            w, h = image.size
            heading = pixels.count_where(image.crop((0, 0, 320, 80)), lambda p: luminance(p) > 150)
            plain = all(close_to(image.getpixel(xy), BODY, 3)
                        for xy in ((w // 2, 10), (w - 20, h // 2), (w // 2, h - 20)))
            return heading > 30 and plain
        self.wait_for(office, "the office page drawn", timeout=15, shell=shell)
        # The keyboard reaches the office page.
        shell.eval("window.__keys = ''; addEventListener('keydown', e => window.__keys += e.key); true")
        shell.key("x")
        self.wait_for(lambda: shell.eval("window.__keys") == "x", "the key in the office",
                      timeout=10, shell=shell)


    def test_an_office_that_loads_while_the_user_works_elsewhere_has_the_keyboard_on_return(self):
        shell = self.start_shell(announce=False)
        Splash.splash_screenshot(self, shell)
        # The user goes to another window while the splash still shows.
        other = harness.window_elsewhere(self)
        if harness.DESKTOP == "mutter":
            self.wait_for(other.focused, "the other window to take the keyboard", shell=shell)
        else:
            active = lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                            text=True).stdout.strip()
            self.wait_for(lambda: active() not in ("", str(shell.window_id())),
                          "the other window to take the keyboard", shell=shell)
        shell.event("hello", timeout=30)
        shell.order("announce")
        shell.page_loaded()
        self.assertFalse(shell.eval("document.hasFocus()"))
        # Back in the window, the keys go to the office.
        shell.eval("window.__keys = ''; addEventListener('keydown', e => window.__keys += e.key); true")
        shell.focus()
        self.wait_for(lambda: shell.eval("document.hasFocus()"), "the office to take the keyboard",
                      shell=shell)
        shell.key("x")
        self.wait_for(lambda: shell.eval("window.__keys") == "x", "the key in the office",
                      timeout=10, shell=shell)


class SecondLaunch(harness.ShellTest):
    def test_second_launch_exits_and_brings_back_the_one_window(self):
        shell = self.start_shell()
        window = shell.window_id()
        subprocess.run(["xdotool", "windowminimize", "--sync", str(window)], timeout=10)
        self.wait_for(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(window), "minimised",
                      timeout=10)

        second = subprocess.run([str(shell.bundle / "tavo-office")],
                                env=dict(shell.env, **harness.launcher_token(self)),
                                cwd=shell.sandbox.home, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)

        self.wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in net_wm_state(window),
                      "the window to leave the minimised state", timeout=10, shell=shell)
        active = lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                        text=True).stdout.strip()
        self.wait_for(lambda: active() == str(window), "the window to take the focus", timeout=10,
                      shell=shell)
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "TAVO Office"],
                                 capture_output=True, text=True).stdout.split()
        self.assertEqual(windows, [str(window)])
        # The second launch started no engine of its own.
        self.nothing_happens(lambda: len(shell.control.events("hello")) != 1, 1,
                             "a second engine", shell=shell)


class WindowState(harness.ShellTest):
    def saved(self):
        path = self.sandbox.data_dir / ".window-state.json"
        return json.loads(path.read_text()) if path.exists() else None

    def test_window_size_survives_a_restart(self):
        shell = self.start_shell(engine=None)
        shell.window_id()
        shell.resize(1100, 700)
        self.wait_for(lambda: (self.saved() or {}).get("main", {}).get("width") == 1100,
                      "the new size to be saved", timeout=10, shell=shell)
        shell.terminate()
        shell.wait_exit()
        self.assertEqual(self.saved()["main"]["height"], 700)

        again = self.start_shell(engine=None)
        again.window_id()
        self.wait_for(lambda: again.window_size() == (1100, 700), "the saved size", timeout=10,
                      shell=again)

    def test_corrupt_state_file_means_the_default_size_and_is_rewritten(self):
        self.sandbox.data_dir.mkdir(parents=True)
        (self.sandbox.data_dir / ".window-state.json").write_bytes(b'{"main": {"width": 9\x00\xff')
        shell = self.start_shell(engine=None)
        shell.window_id()
        self.wait_for(lambda: shell.window_size() == (1360, 860), "the default size", timeout=10,
                      shell=shell)
        shell.terminate()
        shell.wait_exit()
        self.assertEqual(self.saved()["main"]["width"], 1360)


class WindowPlace(harness.ShellTest):
    """Where the window stands on an X11 desktop is kept as its size is."""

    def saved(self):
        path = self.sandbox.data_dir / ".window-state.json"
        return json.loads(path.read_text()).get("main", {}) if path.exists() else {}

    def place(self, shell):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(shell.window_id())],
                             capture_output=True, text=True, check=True).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        return int(geometry["X"]), int(geometry["Y"])

    def test_the_window_opens_again_where_the_user_moved_it(self):
        if harness.WAYLAND:
            raise unittest.SkipTest("a Wayland client can neither learn nor set its own position")
        shell = self.start_shell(engine=None)
        window = shell.window_id()
        first = self.place(shell)
        # Far from where the window manager put it, whichever way that was.
        target = (40, 30) if first[0] > 200 else (420, 160)
        subprocess.run(["xdotool", "windowmove", "--sync", str(window), *map(str, target)],
                       check=True, timeout=10)
        moved = self.wait_for(lambda: (lambda p: p if p != first else None)(self.place(shell)),
                              "the window to move", timeout=10, shell=shell)
        # Saved once the window manager has told the window of its move.
        self.wait_for(lambda: "x" in self.saved() and self.saved()["x"] != first[0],
                      "the new place to be saved", timeout=10, shell=shell)
        shell.terminate()
        shell.wait_exit()

        again = self.start_shell(engine=None)
        again.window_id()
        self.wait_for(lambda: self.place(again) == moved, f"the window at {moved}",
                      timeout=10, shell=again)
        # It stays there, and is not moved on by a frame's width.
        self.nothing_happens(lambda: self.place(again) != moved, 1, "the window moving on",
                             shell=again)

    def test_a_place_on_a_monitor_that_has_gone_opens_on_the_screen(self):
        self.sandbox.data_dir.mkdir(parents=True)
        # Far beyond the right edge of any desktop these tests run on; the size
        # still counts.
        (self.sandbox.data_dir / ".window-state.json").write_text(json.dumps(
            {"main": {"width": 1000, "height": 700, "maximized": False, "fullscreen": False,
                      "x": 9000, "y": 300}}))
        shell = self.start_shell(engine=None)
        shell.window_id()
        self.wait_for(lambda: shell.window_size() == (1000, 700), "the saved size", timeout=10,
                      shell=shell)
        screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                check=True).stdout.split()
        x, y = self.place(shell)
        self.assertTrue(0 <= x < int(screen[0]) - 100 and 0 <= y < int(screen[1]) - 40,
                        f"the window at {(x, y)} on a screen of {screen}")


class Quit(harness.ShellTest):
    def test_quitting_without_an_engine_ends_at_once(self):
        shell = self.start_shell(engine=None)
        shell.window_id()
        started = time.monotonic()
        shell.terminate()
        self.assertEqual(shell.wait_exit(5), 0)
        self.assertLess(time.monotonic() - started, 2.0)

    def test_terminal_and_session_signals_quit_cleanly_and_stop_the_engine(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                shell = self.start_shell()
                shell.process.send_signal(sig)
                # The exit handler ran: it closed the engine's standard input.
                shell.event("stdin closed", timeout=10)
                self.assertEqual(shell.wait_exit(10), 0)

    def test_closing_the_window_quits(self):
        shell = self.start_shell(engine=None)
        shell.window_id()
        shell.close_window()
        self.assertEqual(shell.wait_exit(5), 0)

    def test_without_a_display_it_says_so_and_fails(self):
        bundle = self.sandbox.make_bundle(None)
        env = {k: v for k, v in self.sandbox.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = subprocess.run([str(bundle / "tavo-office")], env=env, capture_output=True,
                             text=True, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("needs a graphical desktop", run.stderr)


if __name__ == "__main__":
    harness.main()
