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
        """Wait for a notification with that title; return its id (the mock counts from 1)."""
        def find():
            titles = self.titles(daemon)
            return titles.index(title) + 1 if title in titles else None
        return self.wait_for(find, f"the notification {title!r}", shell=shell)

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
        # Printed at once, more than the few that a second adds: the later
        # ones replace the newest. The mock reads markup in bodies.
        count = 6
        shell.print("\n".join(harness.NOTIFY_MARKER + json.dumps(
            {"title": f"step {i}", "body": f"<b>{i}</b> & more"}) for i in range(count)))
        self.shown(daemon, f"step {count - 1}", shell)
        steps = [n for n in daemon.notifications() if n["title"].startswith("step ")]
        self.assertTrue(any(n["replaces"] != 0 for n in steps), "no notification was replaced")
        self.assertEqual([(n["title"], n["body"]) for n in steps],
                         [(f"step {i}", f"&lt;b&gt;{i}&lt;/b&gt; &amp; more") for i in range(count)])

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
        self.shown(daemon, "last", shell)
        self.assertEqual(self.titles(daemon), [WELCOME_TITLE, "A", "spaced", "root only",
                                               "agent not a string", "open not an object", "last"])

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


if __name__ == "__main__":
    harness.main()
