"""The shell's controls as a screen reader finds them on the accessibility bus,
and the whole window worked from the keyboard alone: Tab and Shift+Tab walk
from the page through the title strip's controls and back into the page, and
each control acts on Enter or Space.

The tree is read in a process of its own for each look, so no cache of an
earlier look stands in for what the bus says now."""

import json
import subprocess

import chrome
import harness
from test_menu import SEPARATOR, MenuModel

WINDOW = harness.WINDOW_NAME
A11Y = {"GTK_A11Y": "atspi", "NO_AT_BRIDGE": "0"}
PAGE = ("document.body.insertAdjacentHTML('beforeend', "
        "'<p><input id=first aria-label=first><input id=last aria-label=last></p>'); true")

# Prints the accessibles of one process as JSON: for each its role, name,
# whether it has the keyboard and whether it is on screen, and the names of
# the windows and menus it lies in (a window or menu lies in itself).
TREE = r"""
import json, sys
import pyatspi
pid = int(sys.argv[1])
found = []
def walk(node, within, depth):
    if depth > 60:
        return
    for child in node:
        if child is None:
            continue
        try:
            states = child.getState()
            role = child.getRoleName()
            item = {"role": role, "name": child.name or "", "within": within,
                    "focused": states.contains(pyatspi.STATE_FOCUSED),
                    "showing": states.contains(pyatspi.STATE_SHOWING)}
        except Exception:
            continue
        if role in ("frame", "dialog", "menu", "alert"):
            item["within"] = within + [item["name"]]
        found.append(item)
        walk(child, item["within"], depth + 1)
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.get_process_id() == pid:
        walk(app, [], 0)
print(json.dumps(found))
"""


def tree(pid):
    out = subprocess.run([harness.PYTHON, "-c", TREE, str(pid)], capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"reading the accessibility tree failed:\n{out.stderr}")
    return json.loads(out.stdout)


def focused(pid):
    """The role and name of the shell's control that has the keyboard."""
    for item in tree(pid):
        if item["focused"]:
            return item["role"], item["name"]
    return None


def menu_labels(menu):
    """Every label of a menu model tree (test_menu.MenuModel.tree), submenus
    included, in order."""
    labels = []
    for entry in menu:
        if isinstance(entry, tuple):
            labels.append(entry[0])
            labels.extend(menu_labels(entry[1]))
        elif entry != SEPARATOR:
            labels.append(entry)
    return labels


class Accessibility(harness.ShellTest):
    def start(self):
        shell = self.start_shell(env=A11Y)
        shell.eval(PAGE)
        shell.focus()
        return shell

    def where(self, shell):
        """Where the keyboard is: "page #id" for an element of the office
        page, else the shell's focused control as (role, name)."""
        if shell.eval("document.hasFocus()"):
            return "page #" + shell.eval("document.activeElement.id")
        return focused(shell.process.pid)

    def press(self, shell, key, expected):
        shell.key(key)
        self.wait_for(lambda: self.where(shell) == expected, f"{key} to reach {expected}",
                      shell=shell, interval=0.3)

    def shown(self, shell, what, rows, within):
        """Waits until every (role, name) of rows lies in the window or menu
        named by within, then checks each, one case per row."""
        def present():
            items = tree(shell.process.pid)
            return {(i["role"], i["name"]) for i in items if within in i["within"]}
        self.wait_for(lambda: set(rows) <= present(), what, shell=shell, timeout=15, interval=0.5)
        found = present()
        for row in rows:
            with self.subTest(what=what, control=row):
                self.assertIn(row, found)

    def test_every_control_the_shell_draws_has_a_role_and_a_name(self):
        shell = self.start()
        self.shown(shell, "the title strip", [
            ("filler", "TAVO Office"),  # the office page's view
            ("push button", "Main Menu"),
            *(("push button", name) for name in chrome.window_buttons()),
        ], within=WINDOW)

        shell.key("F10")
        items = menu_labels(MenuModel().tree())
        self.assertIn("Guided Tour", items)
        self.shown(shell, "the main menu", [("menu item", label) for label in items],
                   within="GtkPopoverMenu")
        shell.key("Escape")

        shell.key("ctrl+f")
        self.shown(shell, "the find bar", [
            ("entry", "Find in page"),
            ("push button", "Previous Match"),
            ("push button", "Next Match"),
        ], within=WINDOW)
        shell.key("Escape")

        # The About dialog, reached through the menu from the keyboard.
        for key in ("F10", "Return", "Down"):
            shell.key(key)
        self.wait_for(lambda: focused(shell.process.pid) == ("menu item", "About TAVO Office"),
                      "the About item", shell=shell, interval=0.3)
        shell.key("Return")
        self.shown(shell, "the About dialog", [
            ("dialog", "About TAVO Office"),
            ("push button", "Close"),
            ("page tab", "About"),
        ], within="About TAVO Office")

    def test_tab_and_shift_tab_walk_from_the_page_through_the_title_strip_and_back(self):
        shell = self.start()
        shell.eval("document.getElementById('last').focus(); true")
        self.wait_for(lambda: self.where(shell) == "page #last", "the page's last field",
                      shell=shell, interval=0.3)
        walk = [("push button", name) for name in ["Main Menu", *chrome.window_buttons()]]
        for expected in walk + ["page #first", "page #last"]:
            self.press(shell, "Tab", expected)
        self.press(shell, "shift+Tab", "page #first")
        for expected in list(reversed(walk)) + ["page #last"]:
            self.press(shell, "shift+Tab", expected)

    def test_the_title_strip_acts_on_the_keys_alone(self):
        shell = self.start()
        window = shell.window_id()
        self.assertFalse(chrome.maximized(window))
        shell.eval("document.getElementById('last').focus(); true")
        buttons = chrome.window_buttons()
        # The buttons before Maximize, where the desktop shows one.
        before = buttons[:buttons.index("Maximize")] if "Maximize" in buttons else []
        self.press(shell, "Tab", ("push button", "Main Menu"))
        if "Maximize" in buttons:
            for expected in before + ["Maximize"]:
                self.press(shell, "Tab", ("push button", expected))
            shell.key("Return")
            self.wait_for(lambda: chrome.maximized(window), "Enter to maximise the window",
                          shell=shell, interval=0.2)
            # The keyboard stays on the button, which Space now presses.
            self.wait_for(lambda: (focused(shell.process.pid) or ("", ""))[0] == "push button",
                          "the keyboard on the window button", shell=shell, interval=0.3)
            shell.key("space")
            self.wait_for(lambda: not chrome.maximized(window), "Space to restore the window",
                          shell=shell, interval=0.2)
            for expected in list(reversed(before)) + ["Main Menu"]:
                self.press(shell, "shift+Tab", ("push button", expected))

        # The menu opens with Enter on its button, and with F10 from the page,
        # to which a closed menu gives the keyboard back.
        shell.key("Return")
        self.wait_for(lambda: (focused(shell.process.pid) or ("", ""))[0] == "menu item",
                      "Enter to open the menu", shell=shell, interval=0.3)
        shell.key("Escape")
        self.wait_for(lambda: shell.eval("document.hasFocus()"), "the keyboard back in the page",
                      shell=shell, interval=0.3)
        shell.key("F10")
        self.wait_for(lambda: (focused(shell.process.pid) or ("", ""))[0] == "menu item",
                      "F10 to open the menu", shell=shell, interval=0.3)

if __name__ == "__main__":
    harness.main()
