"""The context menu of the office page, opened with a real right-click and
read from the accessibility tree: an application's menu, not a browser's."""

import time

import chrome
import harness

A11Y = {"GTK_A11Y": "atspi", "NO_AT_BRIDGE": "0"}
LINK = "https://example.test/elsewhere"
PAGE = ("document.body.insertAdjacentHTML('beforeend', "
        f"'<p><a id=link href=\"{LINK}\" style=\"font-size:40px\">A link</a></p>"
        "<p><input id=field value=\"some words\" style=\"font-size:30px\"></p>'); true")


def menu_items(pid):
    """The labels of the items of the context menu on screen, in order."""
    import pyatspi
    found = []

    def walk(node, shown):
        for child in node:
            if child is None:
                continue
            role = child.getRole()
            if role == pyatspi.ROLE_MENU and child.name == "GtkPopoverMenu":
                # The view's context menu; the main menu's popover belongs to
                # its button.
                showing = child.getState().contains(pyatspi.STATE_VISIBLE)
                walk(child, showing)
            elif role == pyatspi.ROLE_MENU_ITEM and shown:
                found.append(child.name)
            else:
                walk(child, shown)
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            walk(app, False)
    return found


class OfficeMenu(harness.ShellTest):
    def start(self, env=None):
        shell = self.start_shell(env={**A11Y, **(env or {})})
        shell.eval(PAGE)
        return shell

    def right_click(self, shell, element):
        x, y = shell.eval(f"(() => {{ const b = document.getElementById('{element}')"
                          ".getBoundingClientRect(); return [b.x + 20, b.y + b.height / 2]; })()")
        chrome.xdotool("mousemove", "--window", shell.window_id(), int(x), int(y), "click", 3)
        return self.wait_for(lambda: menu_items(shell.process.pid), f"the menu on {element}",
                             shell=shell)

    def test_a_link_offers_its_address_and_the_browser_and_no_navigation(self):
        self.sandbox.env["PATH"], log = self.sandbox.recording_opener()
        shell = self.start()
        self.assertEqual(self.right_click(shell, "link"),
                         ["Copy Link Address", "Open Link in Browser"])
        # The second item, chosen from the keyboard.
        for key in ("Down", "Down", "Return"):
            chrome.xdotool("key", key)
            time.sleep(0.3)
        self.wait_for(lambda: log.exists() and log.read_text() == LINK + "\n", "the browser",
                      shell=shell)

    def test_a_field_offers_the_edit_commands_and_the_inspector_only_to_developers(self):
        for developer in (False, True):
            with self.subTest(developer=developer):
                shell = self.start({"TAVO_DEVELOPER": "1"} if developer else {})
                try:
                    items = self.right_click(shell, "field")
                    for wanted in ("Cut", "Copy", "Paste", "Select All"):
                        self.assertTrue(any(i.replace("_", "") == wanted for i in items), items)
                    for unwanted in ("Back", "Forward", "Stop", "Reload"):
                        self.assertNotIn(unwanted, [i.replace("_", "") for i in items])
                    self.assertEqual(any("Inspect" in i for i in items), developer, items)
                finally:
                    # One instance at a time: the next case's program would
                    # otherwise hand over to this one.
                    shell.terminate()
                    shell.wait_exit()


if __name__ == "__main__":
    harness.main()
