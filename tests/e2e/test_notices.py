"""Run notifications: notify lines, the reopened desk and the welcome notice.

The notification daemon is python-dbusmock on the private session bus. Time
inside the shell's reopen period is driven through TAVO_TEST_CLOCK_FILE: while
that file holds a number, the shell's monotonic clock reads that many seconds.
Only the test flavour of the shell (the update tests' folder of this version)
reads that switch, so the tests that move the clock run that flavour; its
update checks go to a closed port on the loopback.
"""

import json
import os
import subprocess
from pathlib import Path

import chrome
import dunst
import harness

TEST_FLAVOUR = Path(os.environ.get("TAVO_UPDATE_BUNDLES",
                                   harness.REPO / "build" / "update-bundles")) / "a"
NO_UPDATE_SERVER = "https://127.0.0.1:9/office/latest.json"

WELCOME_TITLE = "TAVO Office notifications are on"
WELCOME_BODY = ("You'll hear here when a run needs your permission or finishes, while the "
                "office is in the background.")
MARKER = "welcomed-notifications"


class NoticeTest(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.clock = self.sandbox.root / "clock"
        self.set_clock(1000)

    def wait_for(self, predicate, what="the condition", timeout=10.0, shell=None, interval=0.05,
                 seen=None):
        """As the harness's, and with `seen` (the daemon) a failure says what
        the daemon was sent and where the keyboard was."""
        try:
            return super().wait_for(predicate, what, timeout, shell, interval)
        except AssertionError as e:
            if seen is None:
                raise
            raise AssertionError(f"{e}\n{self.seen(seen, shell)}") from None

    def set_clock(self, seconds):
        self.clock.write_text(str(seconds))

    def start_clocked_shell(self):
        """The test flavour, its notice clock read from the test's clock file."""
        if not (TEST_FLAVOUR / "tavo-office").exists():
            self.fail(f"no test flavour at {TEST_FLAVOUR} (run the build first)")
        bundle = self.sandbox.make_bundle("test", source=TEST_FLAVOUR)
        return self.start_shell(bundle=bundle, env={"TAVO_TEST_CLOCK_FILE": str(self.clock),
                                                    "TAVO_TEST_UPDATE_ENDPOINT": NO_UPDATE_SERVER})

    def start(self, daemon):
        shell = self.start_clocked_shell()
        # Every test's first launch shows the welcome; tests count from there.
        self.wait_for(lambda: self.titles(daemon), "the welcome notification", shell=shell)
        return shell

    def titles(self, daemon):
        return [n["title"] for n in daemon.notifications()]

    def page_focused(self, shell):
        return shell.eval("document.hasFocus()")

    def to_background(self, shell):
        """Give the keyboard to another window, as when the user works elsewhere."""
        harness.window_elsewhere(self)
        self.wait_for(lambda: not self.page_focused(shell), "the office to lose the focus",
                      shell=shell)

    def to_front(self, shell):
        shell.focus()
        self.wait_for(lambda: self.page_focused(shell), "the office to take the focus",
                      shell=shell)

    def shown(self, daemon, title, shell):
        """Wait for a notification with that title; return its id (the one
        the daemon answered, or the mock's, which counts from 1)."""
        def find():
            notes = daemon.notifications()
            return next((n.get("id", i + 1) for i, n in enumerate(notes) if n["title"] == title),
                        None)
        return self.wait_for(find, f"the notification {title!r}", shell=shell, seen=daemon)

    def seen(self, daemon, shell):
        """What a test that waited in vain for a notification saw: the
        notifications the daemon was sent, and where the keyboard was."""
        focus = f"the page has the focus: {self.page_focused(shell)}"
        if harness.DESKTOP == "x11":
            active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                    text=True).stdout.strip()
            focus += f"; active window {active or 'none'}, the shell's {shell.window_id()}"
        return f"notifications sent: {self.titles(daemon)}; {focus}"

    def handled(self, shell, daemon):
        """Wait until every line printed so far has been handled in full.
        Lines are handled in order, so once a later one is shown (the office
        must be in the background), the earlier ones have been recorded too;
        the daemon sees a notification before the shell records its target."""
        self.barriers = getattr(self, "barriers", 0) + 1
        title = f"barrier {self.barriers}"
        shell.notify_line({"title": title, "body": "b"})
        self.shown(daemon, title, shell)

    def opened(self, shell):
        return shell.eval("__tavoTest.open")

    def assert_nothing_opened_after_focus(self, shell, opened_before):
        """Focus gains reach the page's script queue at once; a short settle
        shows that none of them opened a desk."""
        self.nothing_happens(lambda: self.opened(shell) != opened_before, 1,
                             "a desk opened by a focus gain", shell=shell)


class NotifyLines(NoticeTest):
    def test_only_a_background_office_shows_the_notification(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        shell.notify_line({"title": "Atlas needs your permission", "body": "Builder waits.",
                           "extra": [1, 2]})
        self.shown(daemon, "Atlas needs your permission", shell)
        note = daemon.notifications()[-1]
        self.assertEqual(note["body"], "Builder waits.")
        self.assertEqual(note["app"], "TAVO Office")
        # The program's own picture, whether or not an icon theme has it,
        # under the hint's name of the protocol version that the daemon
        # reports (the mock 1.1, later daemons 1.2).
        self.assertTrue({"image-data", "image_data"} & set(note["hints"]), "no picture")

        self.to_front(shell)
        shell.notify_line({"title": "while in front", "body": "b"})
        # Lines are handled in order, so once a later one has been shown the
        # earlier one has had its turn.
        self.to_background(shell)
        shell.notify_line({"title": "after", "body": "b"})
        self.shown(daemon, "after", shell)
        self.assertEqual(self.titles(daemon),
                         [WELCOME_TITLE, "Atlas needs your permission", "after"])

    def test_every_notification_of_a_burst_has_its_body_escaped(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        # Printed at once: a few of them are shown, the newest last. The mock
        # reads markup in bodies.
        count = 6
        shell.print("\n".join(harness.NOTIFY_MARKER + json.dumps(
            {"title": f"step {i}", "body": f"<b>{i}</b> & more"}) for i in range(count)))
        self.wait_for(lambda: self.titles(daemon)[-1] == f"step {count - 1}",
                      "the newest step to be shown", shell=shell, seen=daemon)
        steps = [n for n in daemon.notifications() if n["title"].startswith("step ")]
        for n in steps:
            i = n["title"].removeprefix("step ")
            self.assertEqual(n["body"], f"&lt;b&gt;{i}&lt;/b&gt; &amp; more")

    def test_a_burst_of_ten_thousand_lines_leaves_the_newest_on_the_desktop(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        # Lines "step 0" to "step 9999", each with a desk of its own, written
        # at once; the engine says how long its write took.
        count = 10000
        written = shell.order("notify_burst", count=count)
        newest = f"step {count - 1}"
        self.wait_for(lambda: self.titles(daemon)[-1] == newest, "the newest step to be shown",
                      shell=shell, seen=daemon)
        # A show that came late would come within two spacings.
        self.nothing_happens(lambda: self.titles(daemon)[-1] != newest, 1,
                             "a notification after the newest", shell=shell)
        steps = [n for n in daemon.notifications() if n["title"].startswith("step ")]
        # One show at once, one for each quarter second that the write took,
        # and the one that takes up the rest.
        self.assertLessEqual(len(steps), 2 + int(written / 0.25),
                             f"{len(steps)} notifications for {count} lines in {written:.2f} s")
        self.assertEqual(steps[-1]["body"], f"body {count - 1}")
        # The desktop holds one notification: the later ones replace the first.
        self.assertTrue(all(n["replaces"] != 0 for n in steps[1:]), steps)

        self.to_front(shell)
        self.assertEqual(shell.event("open")["arg"], {"agent": f"agent {count - 1}", "root": "/p"})

    def test_invalid_and_incomplete_requests(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        shell.notify_line({"title": "A", "body": "b", "open": {"root": "/p/a", "agent": "planner"}})
        lines = [
            '{"title": "trailing", "body": "b"} x',
            '{"title": "two values", "body": "b"} {}',
            '{"title": "cut short", "body": ',
            '{"title": "number body", "body": 5, "open": {"root": "/p/b", "agent": "b"}}',
            '{"body": "no title"}',
            '["title", "body"]',
            '"just a string"',
            ' \t{"title": "spaced", "body": "b"}  ',
            # Shown, but without "agent" it leaves the earlier target as it was.
            '{"title": "root only", "body": "b", "open": {"root": "/p/c"}}',
            '{"title": "agent not a string", "body": "b", "open": {"root": "/p/d", "agent": 7}}',
            '{"title": "open not an object", "body": "b", "open": "/p/e"}',
            '{"title": "last", "body": "b"}',
        ]
        for line in lines:
            shell.notify_line(line)
        self.wait_for(lambda: self.titles(daemon)[-1] == "last", "the last request to be shown",
                      shell=shell, seen=daemon)
        # Requests that come close together are shown in part, the newest
        # last; an invalid one is never shown.
        readable = ["A", "spaced", "root only", "agent not a string", "open not an object", "last"]
        titles = self.titles(daemon)[1:]
        self.assertEqual(titles, [t for t in readable if t in titles])

        self.set_clock(1060)  # 60 s after "A" still counts
        self.to_front(shell)
        arg = shell.event("open")["arg"]
        self.assertEqual(arg, {"agent": "planner", "root": "/p/a"})

    def test_clicked_notification_brings_the_window_back_and_opens_the_desk(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        window = shell.window_id()
        subprocess.run(["xdotool", "windowminimize", "--sync", str(window)], timeout=10)
        self.wait_for(lambda: not self.page_focused(shell), "the office to lose the focus",
                      shell=shell)
        shell.notify_line({"title": "Builder finished", "body": "done",
                           "open": {"root": "/home/u/projects/atlas \"1\"", "agent": "builder"}})
        daemon.click(self.shown(daemon, "Builder finished", shell))

        active = lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                        text=True).stdout.strip()
        self.wait_for(lambda: active() == str(window), "the window to come to the front", timeout=10,
                      shell=shell)
        arg = shell.event("open")["arg"]
        self.assertEqual(list(arg.items()),
                         [("agent", "builder"), ("root", "/home/u/projects/atlas \"1\"")])

        # The target was used up: the next focus gain opens nothing.
        self.to_background(shell)
        self.to_front(shell)
        self.assert_nothing_opened_after_focus(shell, [arg])

    def test_reopen_period_ends_after_60_seconds(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        shell.notify_line({"title": "first", "body": "b", "open": {"root": "/r", "agent": "one"}})
        shell.notify_line({"title": "second", "body": "b", "open": {"root": "/r", "agent": "two"}})
        self.handled(shell, daemon)
        self.set_clock(1060)
        self.to_front(shell)
        # Only the later of two targets is kept.
        self.assertEqual(shell.event("open")["arg"], {"agent": "two", "root": "/r"})

        self.to_background(shell)
        self.set_clock(2000)
        shell.notify_line({"title": "third", "body": "b", "open": {"root": "/r", "agent": "three"}})
        self.handled(shell, daemon)
        self.set_clock(2061)
        self.to_front(shell)
        self.assert_nothing_opened_after_focus(shell, [{"agent": "two", "root": "/r"}])

        # Too old a target is dropped, not kept for later.
        self.to_background(shell)
        self.set_clock(2001)
        self.to_front(shell)
        self.assert_nothing_opened_after_focus(shell, [{"agent": "two", "root": "/r"}])


class Welcome(NoticeTest):
    def sync_line(self, shell, daemon, title):
        """A notify line shown in the background: once it is there, the
        hand-off (and the welcome it may bring) is long done."""
        self.to_background(shell)
        shell.notify_line({"title": title, "body": "b"})
        self.shown(daemon, title, shell)

    def test_welcome_once_per_data_directory_and_again_without_the_marker(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.assertEqual(daemon.notifications()[0]["body"], WELCOME_BODY)
        self.wait_for(lambda: shell.data_file(MARKER) == b"", "the marker", shell=shell)
        shell.terminate()
        shell.wait_exit()

        again = self.start_shell()
        self.sync_line(again, daemon, "second launch")
        self.assertEqual(self.titles(daemon), [WELCOME_TITLE, "second launch"])
        again.terminate()
        again.wait_exit()

        (self.sandbox.data_dir / MARKER).unlink()
        third = self.start_shell()
        self.sync_line(third, daemon, "third launch")
        self.assertEqual(self.titles(daemon),
                         [WELCOME_TITLE, "second launch", WELCOME_TITLE, "third launch"])
        self.assertEqual(third.data_file(MARKER), b"")

    def test_refusing_daemon_leaves_no_marker_and_targets_still_count(self):
        if harness.NOTIFICATION_DAEMON != "mock":
            self.skipTest("only the mock can be made to refuse a notification")
        daemon = self.notification_daemon()
        daemon.mock.AddMethod("org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                              "raise dbus.exceptions.DBusException('refused', "
                              "name='org.freedesktop.DBus.Error.Failed')")
        shell = self.start_clocked_shell()
        self.wait_for(lambda: self.titles(daemon), "the welcome to be tried", shell=shell)
        self.to_background(shell)
        shell.notify_line({"title": "refused", "body": "b", "open": {"root": "/r", "agent": "a"}})
        self.handled(shell, daemon)
        self.set_clock(1005)
        self.to_front(shell)
        self.assertEqual(shell.event("open")["arg"], {"agent": "a", "root": "/r"})
        self.assertIsNone(shell.data_file(MARKER))


class OnScreen(NoticeTest):
    """What a daemon that draws shows: only with a real one (dunst)."""

    def setUp(self):
        super().setUp()
        if harness.NOTIFICATION_DAEMON == "mock":
            self.skipTest("the mock draws nothing; run with TAVO_TEST_NOTIFICATION_DAEMON=dunst")

    def drawn(self, texts, shell):
        """The screen and the words OCR reads there, once every one of
        `texts` is part of them."""
        def read():
            picture = dunst.screen()
            words = chrome.words(picture)
            line = " ".join(w for w, _ in words)
            return (picture, words) if all(t in line for t in texts) else None
        return self.wait_for(read, f"{' '.join(texts)!r} drawn on the screen", timeout=15,
                             shell=shell)

    def test_drawn_as_typed_with_the_programs_picture(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        shell.notify_line({"title": "Atlas needs review", "body": "<b> 1 & more"})
        self.shown(daemon, "Atlas needs review", shell)
        picture, words = self.drawn(["Atlas needs review", "<b>", "&", "more"], shell)
        # The program's picture beside the text: its cyan letter and orange block.
        x, y, _, _ = next(b for word, b in words if word == "Atlas")
        beside = picture.crop((max(0, x - 120), max(0, y - 50), x, y + 90)).getdata()
        near = lambda colour: sum(1 for p in beside if all(abs(a - b) <= 30 for a, b in
                                                           zip(p, colour)))
        self.assertGreater(near((40, 224, 255)), 40, "no cyan of the program's picture")
        self.assertGreater(near((255, 196, 110)), 5, "no orange of the program's picture")

    def test_a_burst_replaces_what_is_on_screen_instead_of_stacking(self):
        daemon = self.notification_daemon()
        shell = self.start(daemon)
        self.to_background(shell)
        before = daemon.on_screen()
        count = 40
        shell.print("\n".join(harness.NOTIFY_MARKER + json.dumps(
            {"title": f"Step {i}", "body": f"run {i}"}) for i in range(count)))
        self.shown(daemon, f"Step {count - 1}", shell)
        self.drawn([f"Step {count - 1}"], shell)
        self.assertLessEqual(daemon.on_screen() - before, 3, "the burst stacked up")


if __name__ == "__main__":
    harness.main()
