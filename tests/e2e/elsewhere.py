"""Another program's window for the end-to-end tests on Wayland: it takes the
keyboard when it opens, as when the user works elsewhere, and it hands out
activation tokens the way a launcher or a notification daemon does.

Each line read from standard input is an order: "token" asks the compositor
for an activation token on behalf of this window (through the display's
launch context, which speaks xdg_activation_v1) and prints it on a line of
its own; "focused?" prints whether the window has the keyboard; "typed?"
prints how many characters its field holds. The window prints "ready" once
it is shown and has the keyboard."""

import sys
import threading

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def answer(text):
    print(text, flush=True)


def main():
    app = Gtk.Application(application_id="org.tavooffice.Elsewhere",
                          flags=0x20)  # G_APPLICATION_NON_UNIQUE

    def token():
        context = Gdk.Display.get_default().get_app_launch_context()
        info = Gio.AppInfo.create_from_commandline("true", "tavo-office", Gio.AppInfoCreateFlags.NONE)
        answer(context.get_startup_notify_id(info, []) or "")
        return False

    def order(line):
        line = line.strip()
        if line == "token":
            token()
        elif line == "typed?":
            answer(str(len(entry[0].get_text())))
        elif line == "focused?":
            window = app.get_active_window()
            answer("yes" if window and window.is_active() else "no")
        elif line == "quit":
            app.quit()
        return False

    def read_orders():
        for line in sys.stdin:
            GLib.idle_add(order, line)
        GLib.idle_add(app.quit)

    entry = []

    def on_activate(app):
        # A text cursor that blinks, fading in and out, has the compositor
        # draw the screen anew many times a second for as long as the window
        # has the keyboard, in software; a steady one asks for no frames.
        Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
        # One colour that no page of the program uses, by which the tests
        # see whether this window is still on the screen.
        css = Gtk.CssProvider()
        css.load_from_data(b"* { background-color: #13f75b; background-image: none; }")
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css,
                                                  Gtk.STYLE_PROVIDER_PRIORITY_USER)
        window = Gtk.ApplicationWindow(application=app, title="elsewhere")
        window.set_default_size(400, 300)
        entry.append(Gtk.Entry())
        window.set_child(entry[0])

        def on_active(window, _):
            if window.is_active():
                answer("ready")
        window.connect("notify::is-active", on_active)
        window.present()
        threading.Thread(target=read_orders, daemon=True).start()

    app.connect("activate", on_activate)
    app.run([sys.argv[0]])


if __name__ == "__main__":
    main()
