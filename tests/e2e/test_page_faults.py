"""Faults of the web engine itself: a page whose web process is killed, an
office address that cannot be loaded, and a page that never stops running.

A page's web process is found the way a user with a task manager would find
it: among the shell's WebKitWebProcess descendants, the ones that appeared
when that page was opened. Tests kill it with SIGKILL, as the kernel's
out-of-memory killer does. Pages without the test's control script (the
shell's own error page, a tab's stopped page) are read the way a user copies
text: select all, copy, read the clipboard.
"""

import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import harness
import test_browser as browser

KEPT_STOPPING = "The office page kept stopping."
NOT_LOADED = "The office page could not be loaded."
STOPPED = "The office stopped. Quit and open the app again."
TAB_STOPPED = "This page stopped."
RETRY_BLUE = (0x28, 0xE0, 0xFF)   # the Retry button of the shell's error page
GREEN = (0, 255, 0)
BLUE = (0, 0, 255)
NOTHING_COPIED = "(nothing was copied)"


def web_processes(shell):
    """The pids of the shell's web content processes (not their sandbox
    wrappers), found by walking its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    found, todo = set(), [shell.process.pid]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            todo.append(child)
            try:
                exe = os.path.basename(os.readlink(f"/proc/{child}/exe"))
            except OSError:
                continue
            if exe == "WebKitWebProcess":
                found.add(child)
    return found


# How long a web process has run before a test kills it. One killed in its
# first moments, before it has told the shell its pid, takes the whole shell
# down: the web engine's launcher gives up on the program, not on the child.
# The out-of-memory killer picks a large process that is running a page,
# never one that has only just started, and neither does a test. The engine
# starts a spare web process of its own when a page has loaded, so a kill
# right after a page appears can meet one that young. On a busy machine a
# second is not always enough for the handshake, so a process counts as
# started only once it has also started the threads it makes after it (a
# web process tells its pid first thing, and is one thread until then).
SETTLED = 1.0


def age(pid):
    """How long the process has run, in seconds; None once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        uptime = float(Path("/proc/uptime").read_text().split()[0])
    except OSError:
        return None
    started = int(stat[stat.rindex(")") + 2:].split()[19])
    return uptime - started / os.sysconf("SC_CLK_TCK")


def threads(pid):
    """How many threads the process runs; None once it is gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    return next(int(line.split()[1]) for line in status.splitlines() if line.startswith("Threads:"))


def settled(pid):
    ran, running = age(pid), threads(pid)
    return ran is None or running is None or (ran >= SETTLED and running > 1)


def kill(pids):
    for pid in pids:
        harness.wait_for(lambda pid=pid: settled(pid), f"web process {pid} to have started",
                         timeout=10)
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def lines(text):
    """The lines of copied text that hold anything."""
    return [line for line in text.splitlines() if line.strip()]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FaultTest(harness.ShellTest):
    def copied_text(self, shell, x=None, y=None):
        """The text of the window (or of the view under x, y, clicked first)
        as the user would copy it. The clipboard is emptied first, so that a
        page that cannot answer any more reads as nothing copied."""
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=NOTHING_COPIED.encode(),
                       timeout=10)
        shell.focus()
        if x is not None:
            shell.click(x, y)
        for combo in ("ctrl+a", "ctrl+c"):
            subprocess.run(["xdotool", "key", "--clearmodifiers", combo], check=True, timeout=10)
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             timeout=10)
        return out.stdout.decode("utf-8", "replace") if out.returncode == 0 else ""

    def wait_for_copied(self, shell, first_line, timeout=20, **at):
        return self.wait_for(lambda: (lambda t: t if t.startswith(first_line) else None)(
            self.copied_text(shell, **at)), f"a page starting with {first_line!r}",
            timeout=timeout, shell=shell)

    def retry_button(self, shell):
        """The centre of the Retry button on the screen, or None."""
        found = browser.box(shell.screenshot(), RETRY_BLUE, tolerance=12)
        return (found[0] + found[2] // 2, found[1] + found[3] // 2) if found else None

    def click_retry(self, shell):
        x, y = self.wait_for(lambda: self.retry_button(shell), "the Retry button", timeout=15,
                             shell=shell)
        shell.click(x, y)


class OfficePage(FaultTest):
    def test_a_killed_office_page_comes_back_until_it_keeps_stopping(self):
        shell = self.start_shell()
        for round in (1, 2):
            with self.subTest(round=round):
                kill(web_processes(shell))
                shell.page_loaded(timeout=20)
                self.assertEqual(shell.call("browser_tabs", {"project": "p"}, timeout=10),
                                 {"active": None, "tabs": []})
        # The third end within a minute: no more reloading, a page that says why.
        kill(web_processes(shell))
        text = self.wait_for_copied(shell, KEPT_STOPPING)
        self.assertIn("Its web process crashed 3 times within a minute.", text)
        self.nothing_happens(lambda: len(shell.control.events("page loaded")) != 3, 1,
                             "another load of the office", shell=shell)
        # Retry loads the office again, and the bridge answers.
        self.click_retry(shell)
        shell.page_loaded(timeout=15)
        self.assertEqual(shell.call("browser_tabs", {"project": "p"}), {"active": None, "tabs": []})
        # The error page is behind the office in the view's history, but only
        # the shell shows its pages: the office cannot go back to it.
        # (The refused navigation stops the page's poll for orders, so
        # asking the page is tried again.)
        shell.eval("setTimeout(() => history.back(), 300); true")
        time.sleep(2)
        self.assertEqual(self.wait_for(lambda: self.origin(shell), "the office", timeout=30,
                                       shell=shell),
                         shell.control.events("hello")[0]["url"].rstrip("/"))
        self.assertIsNone(self.retry_button(shell))

    def origin(self, shell):
        try:
            return shell.eval("location.origin", timeout=5)
        except harness.OrderFailed:
            return None

    def test_once_the_engine_has_ended_a_killed_page_shows_the_engines_error_page(self):
        shell = self.start_shell()
        shell.order("exit", code=3)
        self.wait_for_copied(shell, STOPPED)
        kill(web_processes(shell))
        text = self.wait_for_copied(shell, STOPPED)
        self.assertIn("The engine ended with code 3.", text)
        # There is nothing to retry while the engine is gone: starting the
        # program again is what helps.
        self.assertEqual(text.rstrip("\n").split("\n")[-2:], ["Restart TAVO Office", "Quit"])


class SilentServer:
    """A listening socket that takes connections and never answers them."""

    def __init__(self, port):
        self.socket = socket.create_server(("127.0.0.1", port), backlog=16)
        self.held = []
        threading.Thread(target=self._hold, daemon=True).start()

    def _hold(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        # A shutdown wakes the thread blocked in accept(); closing alone
        # would leave the socket listening until that call returns.
        self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()
        for conn in self.held:
            conn.close()


class Unreachable(FaultTest):
    def test_an_office_address_without_an_answer_says_so_and_retry_loads_it_again(self):
        port = free_port()
        url = f"http://127.0.0.1:{port}/"
        silent = SilentServer(port)
        shell = self.start_shell(announce=False)
        shell.event("hello", timeout=30)
        shell.order("announce", url=url)
        # No answer: after the limit the window says so.
        text = self.wait_for_copied(shell, NOT_LOADED, timeout=40)
        self.assertEqual(lines(text), [NOT_LOADED, url, "No answer within 15 seconds.", "Retry",
                                      "Quit"])
        # Nobody listening: the platform's words for it.
        silent.close()
        self.click_retry(shell)
        text = self.wait_for(lambda: (lambda t: t if "refused" in t.lower() else None)(
            self.copied_text(shell)), "the refusal on the page", timeout=20, shell=shell)
        self.assertEqual(lines(text)[:2], [NOT_LOADED, url])
        # The office answers at last: Retry shows it.
        green = harness.PageServer(browser.solid("#0f0"), port=port)
        self.addCleanup(green.close)
        self.click_retry(shell)
        self.wait_for(lambda: browser.box(shell.screenshot(), GREEN) is not None,
                      "the office page", timeout=20, shell=shell)

    def test_an_office_address_on_a_port_the_web_engine_refuses_says_so(self):
        # Port 9 is on the web engine's list of ports it never connects to.
        url = "http://127.0.0.1:9/"
        shell = self.start_shell(announce=False)
        shell.event("hello", timeout=30)
        shell.order("announce", url=url)
        text = self.wait_for_copied(shell, NOT_LOADED, timeout=30)
        self.assertEqual(lines(text)[:2], [NOT_LOADED, url])
        self.assertIn("Retry", lines(text)[2:])
        self.assertIsNotNone(self.retry_button(shell))


class Tabs(FaultTest, browser.BrowserTest):
    def open(self, shell, project, colour, name, host=None, **args):
        """Opens a tab of `project` on a page of one colour; the web processes
        that came with it."""
        before = web_processes(shell)
        url = self.web.page(host or f"{name}.test", f"/{name}", browser.solid(colour), name)
        self.show(shell, project, url=url, **args)
        self.settled(shell, project, lambda t: any(x["title"] == name for x in t["tabs"]))
        return url, web_processes(shell) - before

    def requests(self, path):
        return sum(1 for _, p, _ in self.web.requests if p == path)

    def test_a_killed_tab_keeps_its_place_and_comes_back_and_other_projects_keep_theirs(self):
        shell = self.shell()
        pink, ours = self.open(shell, "a", "#f0f", "pink")
        # A page of the same site: the project's tabs share one process.
        green, shared = self.open(shell, "a", "#0f0", "green", "pink.test", newTab=True)
        self.assertEqual(shared, set())
        blue, theirs = self.open(shell, "b", "#00f", "blue")
        self.assertTrue(ours and theirs and not ours & theirs, (ours, theirs))
        self.show(shell, "a", tab=1)
        self.pink_box(shell, (100, 120, 480, 320))
        before = {p: self.tabs(shell, p) for p in ("a", "b")}
        asked = {p: self.requests(p) for p in ("/pink", "/green", "/blue")}

        kill(ours)
        text = self.wait_for_copied(shell, TAB_STOPPED, x=300, y=200)
        self.assertIn("Its web process crashed.", text)
        self.assertIn(pink, text)
        self.assertIsNone(browser.box(shell.screenshot()))
        # The office still sees both tabs where they were, with their pages.
        for project in ("a", "b"):
            self.assertEqual(self.tabs(shell, project), before[project])

        # browser_go brings the shown tab back, and its record follows its
        # pages again.
        self.assertIsNone(shell.call("browser_go", {"project": "a", "to": "back"}))
        self.pink_box(shell, (100, 120, 480, 320), timeout=15)
        self.assertEqual(self.requests("/pink"), asked["/pink"] + 1)
        other = self.web.page("pink.test", "/other", "<p>other</p>", "Other")
        shell.call("browser_go", {"project": "a", "to": other})
        tab = self.settled(shell, "a", lambda t: t["tabs"][0]["title"] == "Other")["tabs"][0]
        self.assertEqual(tab["url"], other)
        # The other project's tab kept its page: shown again, nothing is loaded.
        self.show(shell, "b")
        self.wait_for(lambda: browser.box(shell.screenshot(), BLUE) == (100, 120, 480, 320),
                      "the blue tab", timeout=10, shell=shell)
        self.assertEqual(self.requests("/blue"), asked["/blue"])
        # browser_show brings back the project's other tab, which shared the process.
        self.show(shell, "a", tab=2)
        self.wait_for(lambda: browser.box(shell.screenshot(), GREEN) == (100, 120, 480, 320),
                      "the green tab back", timeout=15, shell=shell)
        self.assertEqual(self.requests("/green"), asked["/green"] + 1)
        tabs = self.settled(shell, "a")
        self.assertEqual((tabs["active"], tabs["tabs"][1]), (2, before["a"]["tabs"][1]))

    def test_a_pop_up_whose_process_ended_closes(self):
        shell = self.shell()
        self.web.page("signin.test", "/login", "<p>sign in</p>", "Welcome back")
        opener = self.web.page("opener.test", "/", """<body style='margin:0'>
          <button style='width:100%;height:100vh' onclick="window.open(
            'http://signin.test/login', '', 'width=420,height=380')">sign in</button></body>""",
                               "Opener")
        before = web_processes(shell)
        self.show(shell, "a", url=opener)
        self.settled(shell, "a", lambda t: t["tabs"][0]["title"] == "Opener")
        self.click(shell, 300, 200)
        # The window manager's list of windows: a search through every X
        # window can miss one while others come and go. The list itself
        # fails when a window goes while it is being read; then it is asked
        # again.
        def windows():
            listed = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True, timeout=10)
            if listed.returncode != 0:
                return None
            return [line for line in listed.stdout.splitlines() if line.endswith(" Welcome back")]
        self.wait_for(windows, "the pop-up", timeout=15, shell=shell)
        kill(web_processes(shell) - before)
        self.wait_for(lambda: windows() == [], "the pop-up to close", timeout=15, shell=shell)
        self.assertTrue(shell.running())


class Hang(browser.BrowserTest):
    def test_an_endless_loop_in_a_tab_stalls_only_its_own_project(self):
        shell = self.shell()
        busy = self.web.page("busy.test", "/", browser.solid("#f0f") + """<script>
            addEventListener('load', () => setTimeout(() => {
              fetch('/report?spinning'); for (;;) {} }, 200));
            </script>""", "Busy")
        self.show(shell, "a", url=busy)
        self.web.report("spinning")
        time.sleep(1)
        # The office page and its bridge keep answering, each time well
        # within the wait a frozen page would run out.
        for _ in range(5):
            self.assertEqual(shell.eval("1 + 1", timeout=10), 2)
            tabs = shell.call("browser_tabs", {"project": "a"}, timeout=10)
            self.assertEqual(tabs["tabs"][0]["title"], "Busy")
        # Another project's tab opens and shows its page.
        green = self.web.page("green.test", "/", browser.solid("#0f0"), "Green")
        self.show(shell, "b", url=green)
        self.settled(shell, "b", lambda t: t["tabs"][0]["title"] == "Green")
        self.wait_for(lambda: browser.box(shell.screenshot(), GREEN) == (100, 120, 480, 320),
                      "the other project's tab", timeout=10, shell=shell)
        # And the program still quits when the user closes the window.
        shell.close_window()
        shell.wait_exit(15)


if __name__ == "__main__":
    harness.main()
