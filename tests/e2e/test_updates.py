"""Self-updates with the real shell: the whole road from version A to version
B (check, download, install, restart), the restart prompt as the user sees it
on the desktop, and an install killed at each of its steps.

The update server is the local HTTPS stand-in (update_server.py); version B's
archive is made by the release tool from the test flavour's folder.
"""

import json
import os
import subprocess
import time
from pathlib import Path

import harness
import update_server as us

ARCHIVE = "/office/app.tar.zst"
NOTES = "Desks open faster."
PROMPT_TITLE = "Update ready"
PROMPT_MESSAGE = (f"TAVO Office {us.VERSION_B} is installed. Restart now to use it? "
                  "Agents at work keep running.")


class Prompt:
    """The restart prompt as the accessibility tree of the desktop shows it,
    with its X window for real clicks."""

    def __init__(self, window, accessible):
        self.window = window
        self.accessible = accessible

    @staticmethod
    def find(pid, timeout=20.0):
        window = harness.wait_for(lambda: Prompt.shown(pid), "the restart prompt", timeout=timeout,
                                  interval=0.2)
        return Prompt(window, harness.wait_for(lambda: Prompt._accessible(pid),
                                               "the prompt in the accessibility tree", timeout=10,
                                               interval=0.3))

    @staticmethod
    def shown(pid):
        """The X window of the process titled exactly as the prompt, if any."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                              PROMPT_TITLE], capture_output=True, text=True).stdout
        for window in out.split():
            name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True,
                                  text=True).stdout.strip()
            if name == PROMPT_TITLE:
                return int(window)
        return None

    @staticmethod
    def _accessible(pid):
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None or app.get_process_id() != pid:
                continue
            for window in app:
                if window is not None and window.name == PROMPT_TITLE:
                    return window
        return None

    def _all(self, role):
        import pyatspi
        found = []

        def walk(node):
            for child in node:
                if child is None:
                    continue
                if child.getRole() == role:
                    found.append(child)
                walk(child)
        walk(self.accessible)
        return found

    def texts(self):
        import pyatspi
        # GTK 4.8 gives a label's text as its accessible name.
        return [label.name for label in self._all(pyatspi.ROLE_LABEL)]

    def buttons(self):
        """The buttons by the text of their labels."""
        import pyatspi
        found = {}
        for button in self._all(pyatspi.ROLE_PUSH_BUTTON):
            name = " ".join(c.name for c in button
                            if c is not None and c.getRole() == pyatspi.ROLE_LABEL)
            found[name] = button
        return found

    def dump(self):
        lines = []

        def walk(node, depth):
            for child in node:
                if child is None:
                    continue
                try:
                    text = child.queryText().getText(0, -1)
                except NotImplementedError:
                    text = None
                lines.append("  " * depth + f"{child.getRoleName()} {child.name!r} {text!r} "
                             f"{child.description!r}")
                walk(child, depth + 1)
        walk(self.accessible, 0)
        return "\n".join(lines)

    def click(self, name):
        """A real click in the middle of the named button."""
        import pyatspi
        extents = self.buttons()[name].queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
        subprocess.run(["xdotool", "windowactivate", "--sync", str(self.window)], timeout=10,
                       check=False)
        subprocess.run(["xdotool", "mousemove", "--window", str(self.window), str(x), str(y),
                        "click", "1"], check=True, timeout=10)


def defunct_children(pid):
    """The children of the process that have ended and were never collected,
    as "pid name" texts, read from the process table."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == pid and state == "Z":
            found.append(f"{entry.name} {name}")
    return found


class Updates(us.UpdateTestBase):

    def publish_b(self, pace=0.0):
        """Version B, packed by the release tool and served without a length,
        in pieces."""
        archive, _, latest = us.make_release(self.folder("b"), us.VERSION_B,
                                             self.sandbox.root / "release", notes=NOTES)
        for entry in latest["platforms"].values():
            entry["url"] = self.server.url(ARCHIVE)
        # In about sixteen pieces, whatever the build's size (a build without
        # debugging data is a twentieth of one with it), so that a paced
        # download is seen in several steps.
        piece = max(16 * 1024, archive.stat().st_size // 16)
        self.server.route(ARCHIVE, file=archive, length=False, piece=piece, pace=pace)
        self.server.route(us.ENDPOINT, body=json.dumps(latest))
        return archive

    def a11y_env(self):
        # The prompt is read through the desktop's accessibility bus.
        return self.update_env(GTK_A11Y="atspi", NO_AT_BRIDGE="0")

    def wait_restarted(self, shell, version):
        """After a restart: the new program in the same process and folder, its
        engine and page up, its own version reported, and nothing of the old
        program left among its children, ended and never collected."""
        shell.control.event("hello", timeout=60)
        shell.order("announce")
        shell.page_loaded(60)
        exe = os.readlink(f"/proc/{shell.process.pid}/exe")
        self.assertEqual(exe, str(shell.bundle / "tavo-office"))
        state = shell.call("update_state")
        self.assertEqual(state["current"], version)
        self.assertEqual(state["phase"], {"state": "idle"})
        shell._window = None
        shell.window_id(30)  # waits for the window; fails when none comes
        self.assertEqual(defunct_children(shell.process.pid), [])

    def ready(self, shell):
        """Asks for a check and waits until version B is installed."""
        self.assertIs(shell.call("update_check"), True)
        harness.wait_for(lambda: self.phase(shell)["state"] == "ready", "the update", timeout=120,
                         shell=shell, interval=0.2)

    def swapped_at(self, folder, timeout=120.0):
        """The moment the installed program file was replaced."""
        before = (folder / "tavo-office").stat().st_ino
        harness.wait_for(lambda: (folder / "tavo-office").stat().st_ino != before, "the install",
                         timeout=timeout, interval=0.05)
        return time.monotonic()

    def test_an_update_downloads_installs_and_the_restart_runs_it_from_the_same_folder(self):
        archive = self.publish_b(pace=0.02)
        folder = self.folder("a")
        expected = us.tree_digest(self.folder("b"))
        shell = self.start_updating_shell(folder)
        self.assertEqual(shell.call("update_state"),
                         {"current": us.VERSION_A, "enabled": True, "packaged": False,
                          "phase": {"state": "idle"}})
        # An early restart does nothing.
        self.assertIsNone(shell.call("update_restart"))

        self.assertIs(shell.call("update_check"), True)
        phases = []

        def ready():
            phase = shell.call("update_state")["phase"]
            if not phases or phases[-1] != phase:
                phases.append(phase)
            return phase["state"] in ("ready", "failed")
        harness.wait_for(ready, "the update", timeout=120, shell=shell, interval=0.02)
        self.assertEqual(phases[-1], {"state": "ready", "version": us.VERSION_B, "notes": NOTES})
        # The first reads may come before the watcher has taken the request.
        states = [p["state"] for p in phases]
        while states and states[0] == "idle":
            states.pop(0)
        self.assertEqual(states[0], "checking", states)
        downloading = [p for p in phases if p["state"] == "downloading"]
        self.assertGreaterEqual(len(downloading), 3, states)
        got = [p["got"] for p in downloading]
        self.assertEqual(got, sorted(set(got)), "got does not grow")
        self.assertTrue(all(p["total"] is None and p["version"] == us.VERSION_B
                            for p in downloading))
        self.assertLessEqual(got[-1], archive.stat().st_size)
        self.assertEqual(us.tree_digest(folder), expected)
        self.assertEqual(us.leftovers(folder), [])
        # Later checks go nowhere once the update is in place.
        self.assertIs(shell.call("update_check"), True)
        self.nothing_happens(lambda: shell.call("update_state")["phase"]["state"] != "ready", 1,
                             "a later check", shell=shell, interval=0.2)

        # A size the user gave the window a moment before the restart, still
        # waiting to be saved, is the size the new version opens with.
        shell.resize(1100, 700)
        self.assertIsNone(shell.call("update_restart"))
        self.wait_restarted(shell, us.VERSION_B)
        self.wait_for(lambda: shell.window_size() == (1100, 700), "the size given before",
                      timeout=10, shell=shell)

    def test_a_restart_into_a_program_that_cannot_run_says_so_and_keeps_this_version(self):
        self.publish_b()
        for case, spoil in (("missing", lambda program: program.unlink()),
                            ("not executable", lambda program: program.chmod(0o644))):
            with self.subTest(case):
                folder = self.folder("a")
                shell = self.start_updating_shell(folder)
                try:
                    self.ready(shell)
                    program = folder / "tavo-office"
                    spoil(program)
                    self.assertIsNone(shell.call("update_restart"))
                    phase = harness.wait_for(
                        lambda: (p := self.phase(shell))["state"] == "failed" and p,
                        "the restart's failure", timeout=10, shell=shell, interval=0.1)
                    self.assertIn(str(program), phase["message"])
                    self.assertIsInstance(phase["at"], int)
                    # The same program goes on: its window, its engine, its page.
                    self.nothing_happens(
                        lambda: not shell.running() or len(shell.control.events("hello")) != 1,
                        1, "the program stopping or starting again", shell=shell)
                    self.assertTrue(shell.running())
                    self.assertEqual(self.phase(shell)["state"], "failed")
                    self.assertEqual(shell.call("update_state")["current"], us.VERSION_A)
                    self.assertEqual(len(shell.control.events("hello")), 1)
                    self.assertTrue(subprocess.run(
                        ["xdotool", "search", "--onlyvisible", "--pid", str(shell.process.pid),
                         "--name", harness.WINDOW_NAME], capture_output=True).stdout.split())
                finally:
                    # The next case may start only once this one has gone.
                    shell.stop()

    def test_a_program_that_the_system_refuses_to_start_ends_the_restart_with_a_message(self):
        # The file passes every check made before the application ends, and
        # only the start itself finds that it is no program.
        self.publish_b()
        folder = self.folder("a")
        shell = self.start_updating_shell(folder)
        engine = shell.control.events("hello")[0]["pid"]
        self.ready(shell)
        program = folder / "tavo-office"
        program.unlink()
        program.write_text("not a program\n")
        program.chmod(0o755)
        self.assertIsNone(shell.call("update_restart"))
        self.assertEqual(shell.wait_exit(30), 1, shell.log_tail())
        self.assertIn(f"TAVO Office could not restart: {program} cannot be run",
                      shell.log_tail())
        # It went the way of a quit: the engine was stopped.
        self.assertFalse(Path(f"/proc/{engine}").exists())

    def test_the_prompt_waits_five_seconds_and_later_keeps_the_running_version(self):
        self.publish_b()
        folder = self.folder("a")
        shell = self.start_updating_shell(folder, env=self.a11y_env())
        self.assertIs(shell.call("update_check"), True)
        swapped = self.swapped_at(folder)
        prompt = Prompt.find(shell.process.pid)
        self.assertGreaterEqual(time.monotonic() - swapped, 4.5)
        title = subprocess.run(["xdotool", "getwindowname", str(prompt.window)],
                               capture_output=True, text=True).stdout.strip()
        self.assertEqual(title, PROMPT_TITLE)
        texts = prompt.texts()
        self.assertIn(PROMPT_TITLE, texts, prompt.dump())
        self.assertIn(PROMPT_MESSAGE, texts)
        self.assertEqual(sorted(prompt.buttons()), ["Later", "Restart now"], prompt.dump())

        prompt.click("Later")
        harness.wait_for(lambda: not Prompt.shown(shell.process.pid), "the prompt to close",
                         timeout=10)
        self.nothing_happens(lambda: shell.call("update_state")["current"] != us.VERSION_A, 2,
                             "a restart after Later", shell=shell, interval=0.2)
        state = shell.call("update_state")
        self.assertEqual(state["current"], us.VERSION_A)
        self.assertEqual(state["phase"]["state"], "ready")
        # The page can still restart into the new version.
        shell.call("update_restart")
        self.wait_restarted(shell, us.VERSION_B)

    def test_restart_now_in_the_prompt_runs_the_new_version(self):
        self.publish_b()
        shell = self.start_updating_shell(env=self.a11y_env())
        self.assertIs(shell.call("update_check"), True)
        prompt = Prompt.find(shell.process.pid, timeout=120)
        prompt.click("Restart now")
        self.wait_restarted(shell, us.VERSION_B)

    def test_a_page_that_follows_the_update_state_never_sees_the_prompt(self):
        self.publish_b()
        shell = self.start_updating_shell()
        self.assertIs(shell.call("update_check"), True)
        harness.wait_for(lambda: shell.call("update_state")["phase"]["state"] == "ready",
                         "the update", timeout=120, shell=shell, interval=0.5)
        # The page keeps asking for the state all along.
        self.nothing_happens(
            lambda: (shell.call("update_state"), Prompt.shown(shell.process.pid))[1],
            9, "the prompt", shell=shell, interval=1.5)
        self.assertEqual(shell.call("update_state")["current"], us.VERSION_A)

    def test_an_install_killed_at_any_step_leaves_a_folder_that_starts(self):
        self.publish_b()
        for step, version in (("downloaded", us.VERSION_A), ("unpacking", us.VERSION_A),
                              ("unpacked", us.VERSION_A), ("swapped", us.VERSION_B)):
            with self.subTest(step):
                folder = self.folder("a")
                shell = self.start_updating_shell(
                    folder, env=self.update_env(TAVO_TEST_UPDATE_CRASH_AT=step))
                shell.call("update_check")
                self.assertEqual(shell.wait_exit(120), -9, shell.log_tail())
                if step != "downloaded":
                    self.assertTrue(us.leftovers(folder), "the crash left nothing to clean")
                shell.stop()
                # The folder starts, as whichever version it holds, and its
                # first check clears what the crash left.
                self.server.route(us.ENDPOINT, status=204)
                again = self.start_updating_shell(folder)
                self.assertEqual(again.call("update_state")["current"], version)
                self.assertEqual(self.check_and_wait(again)["state"], "upToDate")
                self.assertEqual(us.leftovers(folder), [])
                again.stop()
                self.publish_b()


if __name__ == "__main__":
    harness.main()
