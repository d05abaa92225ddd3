"""The framework's core compiles without GTK: none of its files is given a
GTK, GLib or WebKit include directory, and a file that includes <gtk/gtk.h>
does not compile with a core file's command.

Reads the build's compile commands, so that what is checked is what the core's
files are really compiled with."""

import json
import os
import shlex
import subprocess
import sys
import tempfile

build, source = sys.argv[1], sys.argv[2]
core = os.path.join(source, "src", "framework", "core") + os.sep
with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
    entries = [e for e in json.load(f) if e["file"].startswith(core)]
if not entries:
    sys.exit("no file of the framework's core is in the compile commands")

TOOLKIT = ("gtk-4.0", "glib-2.0", "webkitgtk-6.0", "libsoup-3.0", "gdk-pixbuf", "libnotify")
for e in entries:
    for word in shlex.split(e["command"]):
        if any(name in word for name in TOOLKIT):
            sys.exit(f"{e['file']} is compiled with a toolkit's flag: {word}")


def compiles(text):
    """Whether `text`, put where the first core file is, compiles with its command."""
    entry = entries[0]
    words = shlex.split(entry["command"])
    with tempfile.TemporaryDirectory() as scratch:
        probe = os.path.join(scratch, "probe.cpp")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(text)
        command, skip = [], False
        for word in words:
            if skip:
                skip = False
            elif word in ("-o", "-c"):
                skip = True
            elif word != entry["file"]:
                command.append(word)
        command += ["-fsyntax-only", probe]
        done = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
        return done.returncode == 0


# The command itself works: a file of the core's own headers compiles with it.
if not compiles('#include "framework/core/runtime.hpp"\nint main() { return 0; }\n'):
    sys.exit("a file that includes only the core's headers does not compile as a core file")
if compiles("#include <gtk/gtk.h>\nint main() { return 0; }\n"):
    sys.exit("a core file that includes <gtk/gtk.h> compiles")
print(f"{len(entries)} core files are compiled without GTK, and a core file cannot include it")
