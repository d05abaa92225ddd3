"""The application menu: its items, their keys, what they do in the office page.

Keys are typed with xdotool. Items without a key are chosen the way a desktop's
global menu chooses them: the application publishes its menu model
(org.gtk.Menus) and its actions (org.gtk.Actions) on the session bus, and the
test activates the action of the item with the wanted label.
"""

import json
import os
import stat
import subprocess
import time

import dbus

import chrome
import harness
from test_page_faults import SilentServer, free_port

SEPARATOR = "---"


class MenuModel:
    """The shell's menu bar as published on the session bus."""

    def __init__(self):
        bus = dbus.SessionBus()
        path = "/" + harness.APP_ID.replace(".", "/")
        self.actions = dbus.Interface(bus.get_object(harness.APP_ID, path), "org.gtk.Actions")
        menus = dbus.Interface(bus.get_object(harness.APP_ID, path + "/menus/menubar"),
                               "org.gtk.Menus")
        groups = dbus.Array(range(64), signature="u")
        self._menus = {(int(g), int(m)): items for g, m, items in menus.Start(groups)}
        menus.End(groups)

    def tree(self, key=(0, 0)):
        """A menu as a list: labels of items, SEPARATOR between sections, and
        (label, list) for a submenu."""
        out = []
        for entry in self._menus.get(key, []):
            if ":section" in entry:
                section = self.tree(tuple(int(x) for x in entry[":section"]))
                if section:
                    if out:
                        out.append(SEPARATOR)
                    out.extend(section)
            elif ":submenu" in entry:
                out.append((str(entry["label"]), self.tree(tuple(int(x) for x in entry[":submenu"]))))
            else:
                out.append(str(entry["label"]))
        return out

    def action(self, label, key=(0, 0)):
        """The action name of the first item with that label."""
        for entry in self._menus.get(key, []):
            inner = entry.get(":section") or entry.get(":submenu")
            if inner is not None:
                found = self.action(label, tuple(int(x) for x in inner))
                if found:
                    return found
            elif str(entry.get("label")) == label:
                return str(entry["action"]).removeprefix("app.")
        return None

    def target(self, label, key=(0, 0)):
        """The target of the first item with that label: what a choice among
        items of one action passes to it; None for a plain item."""
        for entry in self._menus.get(key, []):
            inner = entry.get(":section") or entry.get(":submenu")
            if inner is not None:
                found = self.target(label, tuple(int(x) for x in inner))
                if found is not None:
                    return found
            elif str(entry.get("label")) == label:
                return entry.get("target")
        return None

    def choose(self, label):
        name = self.action(label)
        if name is None:
            raise AssertionError(f"no menu item {label!r}")
        target = self.target(label)
        self.actions.Activate(name, dbus.Array([] if target is None else [target], signature="v"),
                              dbus.Dictionary({}, signature="sv"))


class MenuTest(harness.ShellTest):
    def menu_args(self, shell):
        # The page's own record, in the order the shell called it; the
        # events it also sends travel in requests of their own, which a busy
        # machine may deliver out of order.
        return shell.eval("__tavoTest.menu")

    def wait_menu_args(self, shell, expected):
        self.wait_for(lambda: self.menu_args(shell) == expected, f"the page's menu calls {expected}",
                      shell=shell)


class Items(MenuTest):
    def test_five_submenus_with_the_linux_standard_items(self):
        self.start_shell()
        self.assertEqual(MenuModel().tree(), [
            ("TAVO Office", ["About TAVO Office", SEPARATOR, "Settings…", SEPARATOR, "Print…",
                             SEPARATOR, "Hide TAVO Office", SEPARATOR, "Quit"]),
            ("Edit", ["Undo", "Redo", SEPARATOR, "Cut", "Copy", "Paste", "Select All", SEPARATOR,
                      "Find…"]),
            ("View", ["Office", "Town", "Edit Town", SEPARATOR,
                      ("Graphics", ["Auto", SEPARATOR, "Low", "Medium", "High", "Ultra"]),
                      SEPARATOR, "Zoom In", "Zoom Out", "Actual Size", SEPARATOR, "Reload",
                      "Full Screen"]),
            ("Window", ["Minimize", "Maximize", SEPARATOR, "Close Window"]),
            ("Help", ["Guided Tour", "Open the TAVO Folder"]),
        ])

    def test_keys_forward_their_identifiers_to_the_page(self):
        shell = self.start_shell()
        expected = []
        for combo, identifier in (("ctrl+2", "town"), ("ctrl+1", "office"),
                                  ("ctrl+e", "edit-town"), ("ctrl+comma", "settings")):
            shell.key(combo)
            expected.append(identifier)
            self.wait_menu_args(shell, expected)

    def test_graphics_items_mark_the_current_choice_and_call_the_page_each_time(self):
        shell = self.start_shell()
        menu = MenuModel()
        # One choice among the five: Auto at first, then the one chosen last.
        names = {menu.action(label) for label in ("Auto", "Low", "Medium", "High", "Ultra")}
        self.assertEqual(len(names), 1)
        name = names.pop()
        current = lambda: [str(v) for v in menu.actions.Describe(name)[2]]
        self.assertEqual(current(), ["graphics:auto"])
        menu.choose("High")
        menu.choose("High")
        menu.choose("Guided Tour")
        self.wait_menu_args(shell, ["graphics:high", "graphics:high", "tour"])
        self.assertEqual(current(), ["graphics:high"])

    def test_page_without_the_function_is_left_alone(self):
        shell = self.start_shell()
        shell.eval("delete window.tavoMenu; true")
        shell.key("ctrl+2")
        # The page survives the call untouched: once the function is back the
        # next item reaches it, and nothing reloaded the page meanwhile.
        shell.eval("window.tavoMenu = (id) => { __tavoTest.menu.push(id); "
                   "fetch('/events', {method: 'POST', "
                   "body: JSON.stringify({event: 'menu', arg: id})}); }; true")
        shell.key("ctrl+1")
        self.wait_menu_args(shell, ["office"])
        self.assertEqual(len(shell.control.events("page loaded")), 1)

    def test_ctrl_r_reloads_the_page(self):
        shell = self.start_shell()
        shell.eval("window.__before = true")
        shell.key("ctrl+r")
        shell.page_loaded()
        self.assertIsNone(shell.eval("window.__before === undefined ? null : true"))


class AfterTheMenu(MenuTest):
    """Once the menu has closed, the window's keys work again at once."""

    def fullscreen(self, shell):
        out = subprocess.run(["xprop", "-id", str(shell.window_id()), "_NET_WM_STATE"],
                             capture_output=True, text=True).stdout
        return "_NET_WM_STATE_FULLSCREEN" in out

    def test_an_item_chosen_with_the_mouse_leaves_the_keys_to_the_office(self):
        shell = self.start_shell()
        window = shell.window_id()
        menu = chrome.strip_buttons(shell.screenshot())[0]
        where = chrome.menu_region(shell, menu)
        grab = lambda: shell.screenshot(root=True).crop(where)
        picture = grab()
        # The button, then View (the third row), then Office (the first
        # item under the submenu's heading).
        for at in ((menu, 21), (menu - 40, 21 + 50 + 2 * 30), (menu - 40, 21 + 50 + 30)):
            chrome.xdotool("mousemove", "--window", window, *at, "click", 1)
            if at[1] != 21 + 50 + 30:
                picture = chrome.changed_and_still(grab, picture, f"the menu after {at}")
        self.wait_menu_args(shell, ["office"])
        chrome.xdotool("mousemove", "--window", window, 20, 700)
        chrome.xdotool("key", "ctrl+2")
        self.wait_menu_args(shell, ["office", "town"])

    def test_full_screen_from_the_menu_is_left_with_f11(self):
        shell = self.start_shell()
        # View (the third row), then the ninth item: Full Screen.
        chrome.menu_keys(shell, ("Down", "Down", "Return") + ("Down",) * 9 + ("Return",))
        self.wait_for(lambda: self.fullscreen(shell), "full screen", shell=shell)
        time.sleep(0.5)
        chrome.xdotool("key", "F11")
        self.wait_for(lambda: not self.fullscreen(shell), "full screen left with F11", shell=shell)
        # And Ctrl+1 after the F11 still reaches the page.
        chrome.xdotool("key", "ctrl+1")
        self.wait_menu_args(shell, ["office"])


class NeverEndingLoad(MenuTest):
    def test_a_page_whose_image_never_arrives_still_gets_the_menus_calls(self):
        port = free_port()
        silent = SilentServer(port)
        self.addCleanup(silent.close)
        shell = self.start_shell()
        # An office page that loads an image from a server that takes the
        # connection and never answers: its load never finishes.
        path = shell.order("serve", path="/stuck", body=(
            "<!doctype html><title>TAVO Office (test)</title>"
            "<body style='margin:0;background:#0b1018'><h1>Stuck</h1>"
            f"<img src='http://127.0.0.1:{port}/never.png'>"
            "<script src='/control.js'></script></body>"))
        shell.eval(f"setTimeout(() => {{ location.href = {json.dumps(path)}; }}, 100); true")
        self.assertTrue(shell.page_loaded().endswith("/stuck"))
        self.assertTrue(shell.eval("document.readyState !== 'complete'"))
        shell.key("ctrl+2")
        self.wait_menu_args(shell, ["town"])


class OpenFolder(MenuTest):
    def opener(self, fails=False):
        """A recording xdg-open first on PATH; returns the file it writes.
        One that fails records too, then exits 4."""
        self.sandbox.env["PATH"], log = self.sandbox.recording_opener()
        if fails:
            script = self.sandbox.root / "bin" / "xdg-open"
            script.write_text(script.read_text() + "exit 4\n")
        return log

    def test_makes_the_product_folder_for_the_user_alone_and_opens_it(self):
        log = self.opener()
        home = self.sandbox.home
        elsewhere = self.sandbox.root / "elsewhere" / "tavo"
        for name, env, drop_home, expected in (
            ("TAVO_HOME", {"TAVO_HOME": str(elsewhere)}, False, elsewhere),
            ("HOME", {}, False, home / ".tavo"),
            ("neither", {}, True, None),
        ):
            with self.subTest(name):
                log.unlink(missing_ok=True)
                saved = self.sandbox.env.pop("HOME") if drop_home else None
                try:
                    shell = self.start_shell(env=env)
                finally:
                    if saved is not None:
                        self.sandbox.env["HOME"] = saved
                # The next case's shell must not find this one still running.
                try:
                    menu = MenuModel()
                    menu.choose("Open the TAVO Folder")
                    if expected is None:
                        # Handled in order: once the next item reached the page,
                        # the folder item has had its turn; the opener would have
                        # been started at once.
                        menu.choose("Guided Tour")
                        self.wait_menu_args(shell, ["tour"])
                        self.nothing_happens(log.exists, 1, "the opener started", shell=shell)
                    else:
                        self.wait_for(lambda: log.exists() and log.read_text(), "the opener", shell=shell)
                        self.assertEqual(log.read_text(), f"{expected}\n")
                        self.assertTrue(expected.is_dir())
                        self.assertEqual(stat.S_IMODE(expected.stat().st_mode), 0o700)
                finally:
                    shell.stop()

    def test_an_opener_that_fails_is_told_in_a_notification(self):
        log = self.opener(fails=True)
        daemon = self.notification_daemon()
        self.start_shell()
        MenuModel().choose("Open the TAVO Folder")
        self.wait_for(lambda: log.exists(), "the opener")
        said = self.wait_for(lambda: [n for n in daemon.notifications()
                                      if n["title"] == "The TAVO Folder could not be opened."],
                             "the notification")
        self.assertEqual(said[0]["body"], f"{self.sandbox.home / '.tavo'}\n"
                         "The desktop's file opener failed (exit code 4).")


if __name__ == "__main__":
    harness.main()
