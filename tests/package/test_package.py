"""Packaging as a user and a distribution meet it: the desktop entry and the
AppStream metadata pass their validators, install and uninstall under a prefix
leave nothing behind, and the Debian package passes lintian, installs into a
scratch root and starts from there."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
BUILD = Path(os.environ["TAVO_BUILD"])
BUNDLE = BUILD / "bundle"
APP_ID = (BUNDLE / "share" / "app-id").read_text()


def run(*args, env=None, check=True):
    result = subprocess.run(args, capture_output=True, text=True, env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def tree(root):
    """Every path under root, relative, with a mark for directories and links."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            out.add(str(p.relative_to(root)) + ("/" if p.is_dir() and not p.is_symlink() else ""))
    return out


def desktop_string(value):
    """A desktop entry's string value with its escapes undone."""
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    out, i = "", 0
    while i < len(value):
        if value[i] == "\\" and value[i + 1:i + 2] in escapes:
            out += escapes[value[i + 1]]
            i += 2
        else:
            out += value[i]
            i += 1
    return out


def exec_arguments(value):
    """The command line an Exec value stands for, read by the desktop-entry
    rules: string escapes first, then double quotes (inside which only ", `,
    $ and \ are escaped), then %% for a percent sign. A reserved character
    outside quotes, or a field code, fails."""
    line, args, arg, started, i = desktop_string(value), [], "", False, 0
    while i < len(line):
        c = line[i]
        if c == " ":
            if started:
                args.append(arg)
            arg, started = "", False
        elif c == '"':
            started = True
            i += 1
            while line[i] != '"':
                if line[i] == "\\":
                    i += 1
                    if line[i] not in '"`$\\':
                        raise AssertionError(f"a stray backslash in Exec={value}")
                elif line[i] == "%":
                    i += 1
                    if line[i] != "%":
                        raise AssertionError(f"a field code in Exec={value}")
                arg += line[i]
                i += 1
        elif c in "\t\n'\\><~|&;$*?#()`":
            raise AssertionError(f"{c!r} unquoted in Exec={value}")
        elif c == "%":
            i += 1
            if line[i:i + 1] != "%":
                raise AssertionError(f"a field code in Exec={value}")
            arg, started = arg + "%", True
        else:
            arg, started = arg + c, True
        i += 1
    return args + [arg] if started else args


def entry_values(path):
    """The keys and raw values of a desktop entry."""
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


class Metadata(unittest.TestCase):
    def desktop_entry(self, directory):
        text = (BUNDLE / "share" / f"{APP_ID}.desktop.in").read_text()
        path = Path(directory) / f"{APP_ID}.desktop"
        path.write_text(text.replace("@EXEC@", "/opt/tavo-office/tavo-office"))
        return path

    def test_desktop_entry_passes_the_validator_without_hints(self):
        with tempfile.TemporaryDirectory() as d:
            result = run("desktop-file-validate", str(self.desktop_entry(d)), check=False)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_desktop_entry_names_the_window_class_the_program_sets(self):
        # Desktops match StartupWMClass against the window's WM_CLASS, which
        # the program takes from its name; the package test reads it off the
        # real window.
        text = (BUNDLE / "share" / f"{APP_ID}.desktop.in").read_text()
        self.assertIn("StartupWMClass=tavo-office\n", text)

    def test_appstream_metadata_passes_with_no_error_or_warning(self):
        path = BUNDLE / "share" / f"{APP_ID}.metainfo.xml"
        result = run("appstreamcli", "validate", "--no-net", "--no-color", str(path), check=False)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        problems = [line for line in output.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(problems, [], output)


class InstallAndUninstall(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        self.env = dict(os.environ, TAVO_BUNDLE=str(BUNDLE), HOME=str(self.tmp / "home"))
        self.env.pop("DESTDIR", None)

    def install(self, *args, env=None):
        return run(str(REPO / "packaging" / "install"), *args, env=env or self.env)

    def uninstall(self, *args, env=None):
        return run(str(REPO / "packaging" / "uninstall"), *args, env=env or self.env)

    def test_everything_goes_under_the_prefix_and_uninstall_removes_exactly_that(self):
        prefix = self.tmp / "prefix"
        # What was there before belongs to somebody else and must stay.
        (prefix / "share" / "applications").mkdir(parents=True)
        (prefix / "share" / "applications" / "other.desktop").write_text("[Desktop Entry]\n")
        before = tree(prefix)
        self.install(str(prefix))
        after = tree(prefix)
        for path in [f"opt/tavo-office/tavo-office", f"share/applications/{APP_ID}.desktop",
                     f"share/metainfo/{APP_ID}.metainfo.xml",
                     f"share/icons/hicolor/32x32/apps/{APP_ID}.png",
                     f"share/icons/hicolor/128x128/apps/{APP_ID}.png",
                     f"share/icons/hicolor/256x256/apps/{APP_ID}.png"]:
            self.assertIn(path, after)
        self.assertTrue(all(p.startswith(("opt", "share")) for p in after - before))
        entry = (prefix / "share" / "applications" / f"{APP_ID}.desktop").read_text()
        self.assertIn(f"Exec={prefix}/opt/tavo-office/tavo-office\n", entry)
        self.assertTrue(os.access(prefix / "opt" / "tavo-office" / "tavo-office", os.X_OK))
        # A second install over the first changes nothing of the layout.
        self.install(str(prefix))
        self.assertEqual(tree(prefix), after)
        self.uninstall(str(prefix))
        self.assertEqual(tree(prefix), before)

    def test_a_per_user_install_keeps_the_users_data(self):
        home = self.tmp / "home"
        data = home / ".local" / "share" / APP_ID
        data.mkdir(parents=True)
        (data / ".window-state.json").write_text("{}")
        (home / ".tavo").mkdir()
        before = tree(home)
        self.install(str(home / ".local"))
        self.assertTrue((home / ".local" / "opt" / "tavo-office" / "tavo-office").exists())
        self.uninstall(str(home / ".local"))
        self.assertEqual(tree(home), before)

    def test_destdir_stages_the_install_and_the_entry_names_the_final_place(self):
        stage = self.tmp / "stage"
        env = dict(self.env, DESTDIR=str(stage))
        self.install("/usr/local", env=env)
        self.assertFalse(Path("/usr/local/share/tavo-office/install-manifest").exists())
        entry = (stage / "usr/local/share/applications" / f"{APP_ID}.desktop").read_text()
        self.assertIn("Exec=/usr/local/opt/tavo-office/tavo-office\n", entry)
        self.uninstall("/usr/local", env=env)
        self.assertEqual(tree(stage), {"usr/", "usr/local/"})

    def test_uninstall_without_an_install_says_so_and_removes_nothing(self):
        prefix = self.tmp / "empty"
        prefix.mkdir()
        result = run(str(REPO / "packaging" / "uninstall"), str(prefix), env=self.env, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Nothing to uninstall", result.stderr)


class AwkwardPrefixes(unittest.TestCase):
    """Installs from a small bundle whose program only notes the path it was
    started by, so that the menu entry can be launched as a desktop launches
    it and the program it ran told apart from one at a look-alike path."""

    CASES = [
        # (what the prefix holds, its last part, whether it is refused)
        ("a space", "with space", None),
        ("an ampersand", "fish&chips", None),
        ("a pipe", "in|out", None),
        ("every character an Exec line reserves", "q\"d$back\\slash`;'h#(x)~*?<>", None),
        ("a percent sign", "100%", None),
        ("a line feed", "line\nfeed", "line feed"),
        ("a tab", "tab\tstop", "control character"),
    ]

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        self.bundle = self.tmp / "bundle"
        for part in ["share/app-id", f"share/{APP_ID}.desktop.in", f"share/{APP_ID}.metainfo.xml",
                     "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"]:
            (self.bundle / part).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(BUNDLE / part, self.bundle / part)
        self.noter(self.bundle / "tavo-office")
        self.launched = self.tmp / "launched"
        self.env = dict(os.environ, TAVO_BUNDLE=str(self.bundle), HOME=str(self.tmp / "home"),
                        TAVO_LAUNCHED=str(self.launched))
        self.env.pop("DESTDIR", None)

    def noter(self, path):
        path.write_text('#!/bin/sh\nprintf %s "$0" >"$TAVO_LAUNCHED"\n')
        path.chmod(0o755)

    def script(self, name, *args):
        return run(str(REPO / "packaging" / name), *args, env=self.env, check=False)

    def launch(self, entry):
        """The program that the entry starts, as GLib's launcher runs it."""
        run("gio", "launch", str(entry), env=self.env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.launched.exists() and self.launched.read_text():
                started = self.launched.read_text()
                self.launched.unlink()
                return started
            time.sleep(0.05)
        raise AssertionError(f"launching {entry} started no program")

    def test_the_entry_starts_the_installed_program_or_the_prefix_is_refused_untouched(self):
        for what, name, refused in self.CASES:
            with self.subTest(what):
                prefix = self.tmp / "cases" / name / "prefix"
                # A program where the path's first word ends, which an
                # unquoted Exec line would run instead.
                if " " in str(prefix):
                    decoy = Path(str(prefix).split(" ")[0])
                    decoy.parent.mkdir(parents=True, exist_ok=True)
                    self.noter(decoy)
                prefix.mkdir(parents=True)
                before = tree(self.tmp)
                result = self.script("install", str(prefix))
                if refused:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(refused, result.stderr)
                    self.assertEqual(tree(self.tmp), before)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                entry = prefix / "share" / "applications" / f"{APP_ID}.desktop"
                valid = run("desktop-file-validate", str(entry), check=False)
                self.assertEqual((valid.returncode, valid.stdout + valid.stderr), (0, ""))
                program = f"{prefix}/opt/tavo-office/tavo-office"
                # GLib looks for the program before it turns %% into %, so
                # its launcher cannot start a path with a percent sign.
                if "%" not in name:
                    self.assertEqual(self.launch(entry), program)
                values = entry_values(entry)
                self.assertEqual(exec_arguments(values["Exec"]), [program])
                self.assertEqual(desktop_string(values["TryExec"]), program)
                self.assertEqual(self.script("uninstall", str(prefix)).returncode, 0)
                self.assertEqual(tree(self.tmp), before)

    def test_an_install_that_stops_half_way_is_uninstalled_whole(self):
        # A part missing from the bundle stops the install after the folder
        # (the metadata) or just before the end (the last icon).
        for missing in [f"share/{APP_ID}.metainfo.xml", "icons/128x128@2x.png"]:
            with self.subTest(missing):
                prefix = self.tmp / "cases" / Path(missing).name
                prefix.mkdir(parents=True)
                before = tree(self.tmp)
                aside = self.tmp / "aside"
                (self.bundle / missing).rename(aside)
                try:
                    stopped = self.script("install", str(prefix))
                finally:
                    aside.rename(self.bundle / missing)
                self.assertNotEqual(stopped.returncode, 0)
                self.assertTrue((prefix / "opt" / "tavo-office" / "tavo-office").exists())
                result = self.script("uninstall", str(prefix))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(tree(self.tmp), before)

    def test_uninstall_leaves_what_a_foreign_manifest_line_names(self):
        prefix = self.tmp / "prefix"
        other = "org.example.Other"
        for path in ["share/applications/other.desktop", f"share/applications/{other}.desktop",
                     "share/other/data", "opt/other/program", "outside"]:
            target = (prefix / path) if path != "outside" else self.tmp / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("somebody else's\n")
        (prefix / "share" / "elsewhere").mkdir()
        before = tree(self.tmp)
        self.assertEqual(self.script("install", str(prefix)).returncode, 0)
        foreign = ["t share", "t opt", "f share/applications/other.desktop", "d share/elsewhere",
                   f"i {other}", f"f share/applications/{other}.desktop", "t opt/other",
                   "f ../outside", "t ../outside", f"f {self.tmp}/outside", "f share/other/data"]
        with open(prefix / "share" / "tavo-office" / "install-manifest", "a") as manifest:
            manifest.write("".join(line + "\n" for line in foreign))
        result = self.script("uninstall", str(prefix))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree(self.tmp), before)
        self.assertEqual(result.stderr.count("Skipping manifest line"), len(foreign), result.stderr)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp())
        out = run(str(REPO / "packaging" / "make-deb"), str(BUILD), str(cls.tmp / "deb")).stdout
        cls.deb = Path(out.strip().splitlines()[-1])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_lintian_finds_no_error_and_no_warning(self):
        result = run("lintian", "--fail-on", "error,warning", "--no-tag-display-limit",
                     str(self.deb), check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_control_names_the_libraries_and_node(self):
        control = run("dpkg-deb", "-f", str(self.deb), "Depends", "Package", "Version").stdout
        for needed in ("libgtk-4-1", "libwebkitgtk-6.0-4", "libc6", "nodejs"):
            self.assertIn(needed, control)
        self.assertIn(f"Package: tavo-office", control)

    def test_installed_into_a_scratch_root_it_starts_and_shows_the_office(self):
        root = self.tmp / "root"
        run("dpkg", "-x", str(self.deb), str(root))
        app = root / "opt" / "tavo-office"
        self.assertEqual(os.readlink(app / "tavo-node"), "/usr/bin/node")
        self.assertTrue((root / "usr/share/applications" / f"{APP_ID}.desktop").exists())
        home = self.tmp / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home), GSETTINGS_BACKEND="memory",
                   XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"), XDG_STATE_HOME=str(home / "state"),
                   SHELL="/bin/sh")
        shell = subprocess.Popen([str(app / "tavo-office")], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            self.assertIn('"tavo-office"', self.window_class(env))
            # The engine that the installed shell started is the packaged one,
            # and it serves the office.
            engine = self.wait_for_engine(shell.pid, app)
            port = self.wait_for_port(engine)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as page:
                self.assertIn("TAVO", page.read().decode())
        finally:
            shell.terminate()
            self.assertEqual(shell.wait(timeout=20), 0)

    def window_class(self, env):
        """The WM_CLASS of the program's window, once it shows. The search is
        asked again while windows come and go: xdotool gives up on a window
        that vanishes under it (BadWindow)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = run("xdotool", "search", "--onlyvisible", "--name", "TAVO Office", env=env,
                        check=False).stdout.split()
            for window in found:
                wm_class = run("xprop", "-id", window, "WM_CLASS", check=False)
                if wm_class.returncode == 0 and "WM_CLASS" in wm_class.stdout:
                    return wm_class.stdout
            time.sleep(0.2)
        raise AssertionError("the installed program showed no window")

    def wait_for_engine(self, shell_pid, app):
        script = str(app / "resources" / "engine" / "dist" / "cli.js")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                    ppid = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1]
                except OSError:
                    continue
                if int(ppid) == shell_pid and script.encode() in args:
                    return int(pid)
            time.sleep(0.1)
        raise AssertionError("the installed shell started no engine from its own folder")

    def wait_for_port(self, pid):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            out = run("ss", "-Hltnp").stdout
            for line in out.splitlines():
                if f"pid={pid}," in line:
                    return int(line.split()[3].rsplit(":", 1)[1])
            time.sleep(0.1)
        raise AssertionError("the engine never listened")


if __name__ == "__main__":
    unittest.main()
