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
