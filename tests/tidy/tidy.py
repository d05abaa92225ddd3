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

Much of a run would go on parsing the same library headers (the C++ library,
GTK, WebKit, the JSON library) again for every source. Sources that are
compiled with the same command line and include the same library headers
therefore share a precompiled header of just those headers, built once per run
by the clang that ships with this clang-tidy, with that command line. The
sources, the checks and the flags stay as they are; a source reads the headers
it includes anyway, only sooner. A source that fails with the precompiled
header is analysed again without it, and that run's verdict and output count,
so the shared header can never be the cause of a failure. A source that shares
its headers with no other, or whose precompiled header does not build, is
analysed plainly.

Usage: tidy.py CLANG_TIDY BUILD_DIR SOURCE...
"""

import json
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

# The library headers that may go into a shared precompiled header, where the
# sources that share it all include them, themselves or through the project's
# headers. They are the heavy ones, and each is whole on its own
# and independent of what is included before it. The C++ library's headers
# (names without a dot or a slash) join them. Headers that define short macros
# (X11's, the windowing systems') stay out: read before the project's headers
# instead of after them, their macros could change what those headers say.
LIBRARY_HEADERS = [
    "nlohmann/json.hpp",
    "glib.h",
    "glib-object.h",
    "gio/gio.h",
    "libsoup/soup.h",
    "gtk/gtk.h",
    "webkit/webkit.h",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def words(entry):
    """The compile command of one entry, word by word."""
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def definitions(entry):
    """The preprocessor definitions of one compile command."""
    command = words(entry)
    found = set()
    for i, word in enumerate(command):
        if word == "-D" and i + 1 < len(command):
            found.add(command[i + 1])
        elif word.startswith("-D"):
            found.add(word[2:])
    return frozenset(found)


def distinct(entries):
    """The entries, less each one whose source and definitions an earlier
    entry already has."""
    seen = set()
    kept = []
    for entry in entries:
        key = (str(source_of(entry)), definitions(entry))
        if key not in seen:
            seen.add(key)
            kept.append(entry)
    return kept


def without_build_pch(entry):
    """The entry less the build's own precompiled header (the compiler's
    format, which clang cannot read): each source is analysed with only the
    headers it includes itself, so one that leaves out an include it needs
    fails here even though the build, which reads the library headers first,
    compiles it."""
    command = words(entry)
    kept = []
    skip = False
    for i, word in enumerate(command):
        if skip:
            skip = False
        elif word == "-Winvalid-pch":
            pass
        elif word == "-include" and i + 1 < len(command) and command[i + 1].endswith("cmake_pch.hxx"):
            skip = True
        else:
            kept.append(word)
    plain = {key: value for key, value in entry.items() if key != "command"}
    plain["arguments"] = kept
    return plain


def source_of(entry):
    return Path(entry["directory"], entry["file"])


def options(entry):
    """The compile command less the compiler, its output and its source: what
    sources must share to share a precompiled header."""
    command = words(entry)[1:]
    source = source_of(entry)
    kept = []
    skip = False
    for word in command:
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c" and Path(entry["directory"], word) != source:
            kept.append(word)
    return tuple(kept)


def user_directories(entry):
    """The directories the command searches for the project's own headers."""
    command = words(entry)
    found = []
    for i, word in enumerate(command):
        for flag in ("-I", "-iquote"):
            if word == flag and i + 1 < len(command):
                found.append(Path(entry["directory"], command[i + 1]))
            elif word.startswith(flag) and len(word) > len(flag):
                found.append(Path(entry["directory"], word[len(flag) :]))
    return found


def library_headers(entry, found, scanned):
    """Adds to found the library headers that the entry's source includes,
    itself or through the project's headers. scanned caches each project
    file's includes."""
    directories = user_directories(entry)
    pending = [source_of(entry)]
    seen = set()
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        if path not in scanned:
            scanned[path] = INCLUDE.findall(path.read_text(errors="replace"))
        for name in scanned[path]:
            local = next(
                (d / name for d in [path.parent, *directories] if (d / name).is_file()), None
            )
            if local is not None:
                pending.append(local.resolve())
            elif name in LIBRARY_HEADERS or ("." not in name and "/" not in name):
                found.add(name)


def run(command, quiet=False):
    """Runs a command, its output passed on unless quiet; whether it
    succeeded, and the output kept when quiet."""
    if not quiet:
        return subprocess.run(command).returncode == 0, ""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode == 0, done.stdout


def clusters(group, scanned):
    """Splits a group of entries that share their command line into clusters
    of at least two that include a common set of library headers, each with
    that set; the entries left over are analysed plainly. A cluster's set is
    what most of the entries still left include, and its entries are those
    that include all of it, so the shared header gives no entry a header it
    would not have read anyway: clang-tidy looks at every declaration it has
    read, and a header more would cost more than it saves."""
    reached = []
    for entry in group:
        found = set()
        library_headers(entry, found, scanned)
        reached.append((entry, frozenset(found)))
    found = []
    while len(reached) > 1:
        counts = {}
        for _, headers in reached:
            for name in headers:
                counts[name] = counts.get(name, 0) + 1
        common = {name for name, count in counts.items() if 2 * count > len(reached)}
        members = [(entry, headers) for entry, headers in reached if common <= headers]
        if not common or len(members) < 2:
            break
        shared = frozenset.intersection(*(headers for _, headers in members))
        found.append(([entry for entry, _ in members], shared))
        reached = [(entry, headers) for entry, headers in reached if not common <= headers]
    return found, [entry for entry, _ in reached]


def precompile(clang, entry, headers, header):
    """Builds the precompiled header of the given library headers with the
    command line of the entry; its path, or None where it does not build."""
    standard = sorted(name for name in headers if name not in LIBRARY_HEADERS)
    listed = [name for name in LIBRARY_HEADERS if name in headers]
    header.write_text("".join(f"#include <{name}>\n" for name in standard + listed))
    output = header.with_suffix(".pch")
    # The instantiations the headers need themselves are made once, in the
    # precompiled header, instead of at the end of every source.
    built = subprocess.run(
        [clang, *options(entry), "-Wno-everything", "-fpch-instantiate-templates"]
        + ["-x", "c++-header", str(header), "-o", str(output)],
        cwd=entry["directory"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    if built.returncode != 0:
        print(f"tidy: no precompiled header for {source_of(entry)} and its like:")
        print(built.stderr, end="")
        return None
    return output


def main():
    # The runs' own output goes between this script's lines.
    sys.stdout.reconfigure(line_buffering=True)
    tidy, build, *sources = sys.argv[1:]
    wanted = {Path(source).resolve() for source in sources}
    entries = json.loads((Path(build) / "compile_commands.json").read_text())
    entries = [without_build_pch(entry) for entry in entries]
    entries = [entry for entry in distinct(entries) if source_of(entry).resolve() in wanted]
    missing = wanted - {source_of(entry).resolve() for entry in entries}
    if missing:
        print("tidy: not in the compile database: " + " ".join(sorted(map(str, missing))))
        return 1
    groups = {}
    for entry in entries:
        groups.setdefault((entry["directory"], options(entry)), []).append(entry)
    # The clang beside clang-tidy is the one whose precompiled headers it reads.
    clang = Path(tidy).resolve().parent / "clang++"
    failed = []
    scanned = {}
    with tempfile.TemporaryDirectory(prefix="tidy-") as work:
        runs = []
        for group in groups.values():
            shared, plain = clusters(group, scanned) if clang.is_file() else ([], group)
            runs += [(members, headers) for members, headers in shared]
            runs += [([entry], None) for entry in plain]
        for number, (members, headers) in enumerate(runs):
            database = Path(work, str(number))
            database.mkdir()
            (database / "compile_commands.json").write_text(json.dumps(members))
            plain = [tidy, "-p", str(database), "--quiet"]
            pch = headers and precompile(clang, members[0], headers, database / "library.h")
            with_pch = plain + ["--extra-arg=-include-pch", f"--extra-arg={pch}"] if pch else plain
            for entry in members:
                source = str(source_of(entry))
                # A failure with the shared header is told by the plain run.
                passed, output = run(with_pch + [source], quiet=bool(pch))
                if passed:
                    sys.stdout.write(output)
                    continue
                if pch and run(plain + [source])[0]:
                    print(output, end="")
                    print(f"tidy: {source} passes without the precompiled header it failed with")
                    continue
                failed.append(source)
    if failed:
        print("tidy: failed: " + " ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
