"""clang-tidy over the given sources of this build, each source analysed once
for each set of preprocessor definitions it is compiled with.

The compile database lists a source once for every target that compiles it:
main.cpp goes into the shipped program and both test programs, and the
configuration record is compiled in three flavours. clang-tidy analyses a
source once for every entry, which would be repeated work: the programs
compile main.cpp alike, and the two test flavours of the record differ only in
the values of their generated build settings (version and update key), which
no check looks at. The shipped record and the test record differ in their
definitions (the test switches are compiled into one of them only), so both
are analysed.

Usage: tidy.py CLANG_TIDY BUILD_DIR SOURCE...
"""

import json
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path


def definitions(entry):
    """The preprocessor definitions of one compile command."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    found = set()
    for i, word in enumerate(words):
        if word == "-D" and i + 1 < len(words):
            found.add(words[i + 1])
        elif word.startswith("-D"):
            found.add(word[2:])
    return frozenset(found)


def distinct(entries):
    """The entries, less each one whose source and definitions an earlier
    entry already has."""
    seen = set()
    kept = []
    for entry in entries:
        key = (str(Path(entry["directory"], entry["file"])), definitions(entry))
        if key not in seen:
            seen.add(key)
            kept.append(entry)
    return kept


def main():
    tidy, build, *sources = sys.argv[1:]
    entries = json.loads((Path(build) / "compile_commands.json").read_text())
    with tempfile.TemporaryDirectory(prefix="tidy-") as database:
        (Path(database) / "compile_commands.json").write_text(json.dumps(distinct(entries)))
        return subprocess.run([tidy, "-p", database, "--quiet", *sources]).returncode


if __name__ == "__main__":
    sys.exit(main())
