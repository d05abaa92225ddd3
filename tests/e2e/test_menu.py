"""The application menu: its items, their keys, what they do in the office page.

Keys are typed with xdotool. Items without a key are chosen the way a desktop's
global menu chooses them: the application publishes its menu model
(org.gtk.Menus) and its actions (org.gtk.Actions) on the session bus, and the
test activates the action of the item with the wanted label.
"""

import os
import time

import dbus

import harness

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
            ("TAVO Office", ["About TAVO Office", SEPARATOR, "Settings…", SEPARATOR,
                             "Hide TAVO Office", SEPARATOR, "Quit"]),
            ("Edit", ["Undo", "Redo", SEPARATOR, "Cut", "Copy", "Paste", "Select All"]),
            ("View", ["Office", "Town", "Edit Town", SEPARATOR,
                      ("Graphics", ["Auto", SEPARATOR, "Low", "Medium", "High", "Ultra"]),
                      SEPARATOR, "Reload", "Full Screen"]),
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


class OpenFolder(MenuTest):
    def opener(self):
        """A recording xdg-open first on PATH; returns the file it writes."""
        self.sandbox.env["PATH"], log = self.sandbox.recording_opener()
        return log

    def test_opens_the_product_folder_without_making_it(self):
        log = self.opener()
        home = self.sandbox.home
        elsewhere = self.sandbox.root / "elsewhere"
        for name, env, drop_home, expected in (
            ("TAVO_HOME", {"TAVO_HOME": str(elsewhere)}, False, str(elsewhere)),
            ("HOME", {}, False, str(home / ".tavo")),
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
                menu = MenuModel()
                menu.choose("Open the TAVO Folder")
                if expected is None:
                    # Handled in order: once the next item reached the page,
                    # the folder item has had its turn; the opener would have
                    # been started at once.
                    menu.choose("Guided Tour")
                    self.wait_menu_args(shell, ["tour"])
                    time.sleep(1)
                    self.assertFalse(log.exists())
                else:
                    self.wait_for(lambda: log.exists() and log.read_text(), "the opener", shell=shell)
                    self.assertEqual(log.read_text(), expected + "\n")
                self.assertFalse(elsewhere.exists())
                self.assertFalse((home / ".tavo").exists())
                shell.terminate()
                shell.wait_exit()


if __name__ == "__main__":
    harness.main()
