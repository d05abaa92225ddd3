"""Another program's window for the end-to-end tests on Wayland: it takes the
keyboard when it opens, as when the user works elsewhere, and it hands out
activation tokens the way a launcher or a notification daemon does.

Each line read from standard input is an order: "token" asks the compositor
for an activation token on behalf of this window (through the display's
launch context, which speaks xdg_activation_v1) and prints it on a line of
its own; "focused?" prints whether the window has the keyboard; "typed?" prints how
many characters its field holds; "clipboard" prints
the clipboard's text as JSON (null when it holds none), which Wayland hands
only to a window with the keyboard; "copy TEXT" (TEXT in JSON) puts the text
on the clipboard and prints "copied" once the compositor has taken a copy of
its own, which it keeps on the clipboard after the window has gone. The
window prints "ready" once it is shown and has the keyboard."""

import json
import sys
import threading

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def answer(text):
    print(text, flush=True)


class Text(Gdk.ContentProvider):
    """Text on the clipboard that says when it is first sent away.

    The GNOME compositor reads what a program puts on the clipboard at once
    and keeps it, so that it stays there after the program has quit. A
    program that ends before the compositor has read it all leaves an empty
    text or nothing on the clipboard in place of its own, so the window says
    it has copied only once the whole text is out."""

    FORMATS = ("text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT")

    def __init__(self, text, sent):
        super().__init__()
        self.text = GLib.Bytes.new(text.encode())
        self.sent = sent

    def do_ref_formats(self):
        formats = Gdk.ContentFormatsBuilder.new()
        for mime in self.FORMATS:
            formats.add_mime_type(mime)
        return formats.to_formats()

    def do_write_mime_type_async(self, mime, stream, priority, cancellable, callback, *_):
        # The callback that the toolkit hands in takes the source and the
        # result only, not the user data that Gio.Task passes along.
        task = Gio.Task.new(self, cancellable, lambda source, result, _: callback(source, result),
                            None)

        def written(stream, result):
            try:
                stream.write_bytes_finish(result)
            except GLib.Error as error:
                task.return_error(error)
                return
            task.return_boolean(True)
            if self.sent:
                self.sent, sent = None, self.sent
                sent()
        stream.write_bytes_async(self.text, priority, cancellable, written)

    def do_write_mime_type_finish(self, result):
        return result.propagate_boolean()


def main():
    app = Gtk.Application(application_id="org.tavooffice.Elsewhere",
                          flags=0x20)  # G_APPLICATION_NON_UNIQUE

    def token():
        context = Gdk.Display.get_default().get_app_launch_context()
        info = Gio.AppInfo.create_from_commandline("true", "tavo-office", Gio.AppInfoCreateFlags.NONE)
        answer(context.get_startup_notify_id(info, []) or "")
        return False

    def clipboard():
        def done(board, result):
            try:
                text = board.read_text_finish(result)
            except GLib.Error:
                text = None
            answer(json.dumps(text))
        Gdk.Display.get_default().get_clipboard().read_text_async(None, done)
        return False

    def order(line):
        line = line.strip()
        if line == "token":
            token()
        elif line == "clipboard":
            clipboard()
        elif line.startswith("copy "):
            text = Text(json.loads(line[5:]), lambda: answer("copied"))
            Gdk.Display.get_default().get_clipboard().set_content(text)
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
