"""The window buttons follow the desktop's decoration layout, on X11 and on
Wayland alike: as many buttons as the layout names, on the side it puts them.
On X11 GTK reads the layout from its settings file; on Wayland from the
desktop's own setting (org.gnome.desktop.wm.preferences button-layout), which
the test gives through GSettings' key-file backend."""

import time

import chrome
import harness

LAYOUTS = [
    # name, layout, things drawn at the left end, at the right end (the menu
    # button always stands at the right end, beside the window buttons there)
    ("close only", ":close", 0, 2),
    ("all three on the right", ":minimize,maximize,close", 0, 4),
    ("all three on the left", "close,minimize,maximize:", 3, 1),
]


def runs(image, xs, top=4, bottom=40):
    """How many separate things are drawn across the columns xs of the strip."""
    background = chrome.SPLASH
    columns = [x for x in xs
               if any(chrome.differs(image.getpixel((x, y)), background) for y in range(top, bottom))]
    count, last = 0, None
    for x in columns:
        if last is None or x - last > 2:
            count += 1
        last = x
    return count


class DecorationLayout(harness.ShellTest):
    def start_with_layout(self, layout):
        env = {}
        if harness.WAYLAND:
            settings = self.sandbox.xdg["XDG_CONFIG_HOME"] / "glib-2.0" / "settings"
            settings.mkdir(parents=True, exist_ok=True)
            (settings / "keyfile").write_text(
                f"[org/gnome/desktop/wm/preferences]\nbutton-layout='{layout}'\n")
            env["GSETTINGS_BACKEND"] = "keyfile"
        else:
            gtk = self.sandbox.xdg["XDG_CONFIG_HOME"] / "gtk-4.0"
            gtk.mkdir(parents=True, exist_ok=True)
            (gtk / "settings.ini").write_text(f"[Settings]\ngtk-decoration-layout={layout}\n")
        return self.start_shell(env=env)

    def check(self, layout, left, right):
        shell = self.start_with_layout(layout)
        shell.window_id()
        # Nothing of the page may stand in the strip; the buttons are the
        # window's own and stay.
        shell.eval("document.body.replaceChildren(); document.body.style.margin = '0'; true")

        def counted():
            image = shell.screenshot()
            w, _ = image.size
            # A few columns at each edge are the window's own border.
            return runs(image, range(3, 200)), runs(image, range(w - 260, w - 3))
        try:
            harness.wait_for(lambda: counted() == (left, right),
                             f"{left} things at the left end and {right} at the right",
                             timeout=15, shell=shell)
        except AssertionError:
            self.assertEqual(counted(), (left, right))  # shows what the strip holds instead
            raise


def _case(layout, left, right):
    return lambda self: self.check(layout, left, right)


for _name, _layout, _left, _right in LAYOUTS:
    setattr(DecorationLayout, "test_" + _name.replace(" ", "_"), _case(_layout, _left, _right))

if __name__ == "__main__":
    harness.main()
