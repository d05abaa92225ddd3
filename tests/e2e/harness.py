"""The end-to-end harness: runs the built shell as a user would, in a sandbox.

A test derives from ShellTest, starts the shell with start_shell() and then
talks to the office page through the test engine (test_engine.py), which the
sandboxed bundle runs in place of tavo-node:

    class EngineOutput(harness.ShellTest):
        def test_notify_line_raises_a_notification(self):
            daemon = self.notification_daemon()
            shell = self.start_shell()
            shell.order("print", text='TAVO notify → {"title": "T", "body": "B"}')
            self.wait_for(lambda: daemon.notifications(), "a notification")

The display and the session bus come from the environment (scripts/with-desktop
provides DISPLAY and DBUS_SESSION_BUS_ADDRESS); everything else a test touches
lives in a temporary directory that is removed afterwards.
"""

import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
TEST_ENGINE = HERE / "test_engine.py"
PYTHON = "/usr/bin/python3"   # Debian's, which has PIL and dbusmock
APP_ID = os.environ.get("TAVO_APP_ID", "org.tavooffice.Desktop")
WINDOW_NAME = "TAVO Office"
OFFICE_MARKER = "TAVO office → "
NOTIFY_MARKER = "TAVO notify → "

# The desktop a test runs on (scripts/with-desktop says which): "x11" is Xvfb
# with openbox; "mutter" is the GNOME compositor nested in Xvfb, a Wayland
# desktop with a seat whose input comes from xdotool and whose screen is the
# X root window; "weston" is a headless Wayland compositor with no seat and no
# X display at all. On weston, programs that speak X11 (synthetic input,
# window properties, X screenshots) have nothing to talk to: a test that calls
# one is skipped and says why.
DESKTOP = os.environ.get("TAVO_TEST_DESKTOP") or (
    "weston" if os.environ.get("WAYLAND_DISPLAY") and not os.environ.get("DISPLAY") else "x11")
WAYLAND = DESKTOP in ("mutter", "weston")
# The scale of the nested GNOME compositor's output (with-desktop --wayland
# --scale N): the device pixels of the screen to each unit of a window's own.
# Pictures of the screen and pointer positions are in device pixels, as on an
# X server.
SCALE = int(os.environ.get("TAVO_TEST_SCALE") or 1)
HEADLESS = DESKTOP == "weston"
X11_TOOLS = {"xdotool", "xprop", "xwininfo", "wmctrl", "xclip", "import", "xwd"}
# The compositor's background in with-desktop --weston: no page uses it, so
# whatever is not this colour (or a shadow over it) is a window.
WAYLAND_BACKGROUND = (255, 0, 255)


def _x11_only(args):
    program = args[0] if isinstance(args, (list, tuple)) else str(args).split()[0]
    name = os.path.basename(str(program))
    if HEADLESS and name in X11_TOOLS:
        raise unittest.SkipTest(f"needs X11 ({name}): synthetic input and window properties "
                                "exist only there")


if HEADLESS:
    _run, _popen = subprocess.run, subprocess.Popen

    def _run_x11_checked(args, *rest, **options):
        _x11_only(args)
        return _run(args, *rest, **options)

    class _PopenX11Checked(_popen):
        def __init__(self, args, *rest, **options):
            _x11_only(args)
            super().__init__(args, *rest, **options)

    subprocess.run = _run_x11_checked
    subprocess.Popen = _PopenX11Checked

if DESKTOP == "mutter":
    import nested
    subprocess.run = nested.run


class Elsewhere:
    """Another program's window on Wayland (elsewhere.py), which hands out
    activation tokens as a launcher or a notification daemon does."""

    open = []

    def __init__(self):
        self.process = subprocess.Popen([PYTHON, str(HERE / "elsewhere.py")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        line = self._answer("open")
        if line != "ready":
            raise AssertionError(f"the other window did not take the keyboard ({line!r})")
        Elsewhere.open.append(self)

    def _answer(self, what, timeout=30.0):
        """The window's next line; a window that hangs fails the test instead
        of holding it up until the test runner's own limit."""
        import select
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            self.process.kill()
            raise AssertionError(f"the other window did not answer {what!r} in {timeout} s")
        return self.process.stdout.readline().strip()

    def ask(self, order):
        self.process.stdin.write(order + "\n")
        self.process.stdin.flush()
        return self._answer(order)

    def token(self):
        """A fresh activation token that the compositor issued to this window
        for the user's latest action there: a key pressed in it, as a click
        in a launcher or a notification's bubble would be. A token for no
        action is older than whatever the user did last, and the compositor
        then gives the keyboard to no window that shows it."""
        self.press_a_key()
        token = self.ask("token")
        if not token:
            raise AssertionError("the compositor gave the other window no activation token")
        return token

    def press_a_key(self):
        """Type a key into this window and wait until it has arrived: the
        compositor hands out a token only with the mark of a recent input
        to the window that asks."""
        typed = int(self.ask("typed?"))
        subprocess.run(["xdotool", "key", "a"], check=True, timeout=10)
        wait_for(lambda: int(self.ask("typed?")) > typed, "the key in the other window")

    def focused(self):
        return self.process.poll() is None and self.ask("focused?") == "yes"

    def kill(self):
        if self in Elsewhere.open:
            Elsewhere.open.remove(self)
        self.process.kill()

    def wait(self):
        self.process.wait(10)
        # A test may open several of these, one after another, so its pipes
        # are closed here rather than left open until they are collected.
        self.process.stdin.close()
        self.process.stdout.close()


def window_elsewhere(test):
    """Open a window of another program, which takes the keyboard, as when
    the user works elsewhere; closed after the test."""
    if HEADLESS:
        # The headless compositor has no seat, so no window ever takes the
        # keyboard from another.
        raise unittest.SkipTest("moving the keyboard focus needs a seat, which the headless "
                                "Wayland compositor does not have")
    if DESKTOP == "mutter":
        other = Elsewhere()
    else:
        command = ["xmessage", "-geometry", "+0+0", "elsewhere"]
        other = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(other.wait)
    test.addCleanup(other.kill)
    return other


def launcher_token(test):
    """The environment a launcher adds for the program it starts: on the
    GNOME compositor, the activation token of the user's click in the
    launcher's window (which stays open for the test); elsewhere nothing."""
    if DESKTOP != "mutter":
        return {}
    launcher = Elsewhere()
    test.addCleanup(launcher.wait)
    test.addCleanup(launcher.kill)
    return {"XDG_ACTIVATION_TOKEN": launcher.token()}


def wayland_screenshot():
    """The whole Wayland screen as a PIL image (weston-screenshooter, which
    writes a file named by the time into its working directory)."""
    from PIL import Image
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run(["weston-screenshooter"], cwd=directory, check=True, timeout=30,
                       capture_output=True)
        shots = sorted(Path(directory).glob("*.png"))
        if not shots:
            raise AssertionError("weston-screenshooter wrote no picture")
        with Image.open(shots[-1]) as image:
            return image.convert("RGB")


def windows_box(image):
    """The bounding box of everything that is neither the compositor's
    background nor a window's shadow over it (a darker shade of the same
    hue), or None when no window shows."""
    from PIL import ImageChops
    r, g, b = image.split()
    # Background and shadow: green near 0 and red equal to blue.
    not_magenta = ImageChops.add(
        g.point(lambda v: 255 if v > 8 else 0),
        ImageChops.difference(r, b).point(lambda v: 255 if v > 8 else 0))
    dark = image.convert("L").point(lambda v: 255 if v < 12 else 0)
    return ImageChops.add(not_magenta, dark).getbbox()


def kill_if(pid, program):
    """SIGKILL the process only while its command line still names the given
    program: a process that ended long ago may have left its id to someone
    else's, such as another test's xdotool."""
    try:
        argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return
    if any(program.encode() in arg for arg in argv):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def process_tree(pid):
    """The process and all its descendants, by their parents' ids in /proc."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def living(pids):
    """Those of the processes that still run (a zombie has ended)."""
    alive = []
    for p in pids:
        try:
            state = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state != "Z":
            alive.append(p)
    return alive


def visible_windows(pid, name=WINDOW_NAME):
    """The mapped X windows of the process that carry the name, by the
    process id that each window names. On the nested GNOME compositor the
    program's windows are no X windows and Wayland tells no other program
    whose window is whose: there the window that shows on the screen stands
    for the window of the process, while the process lives."""
    if DESKTOP == "mutter":
        import nested
        alive = bool(living([pid]))
        return [nested.mutter_window()] if alive and nested.window_box(nested.screen()) else []
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                         capture_output=True, text=True).stdout
    found = []
    for window in out.split():
        owner = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True,
                               text=True).stdout.strip()
        if owner == str(pid):
            found.append(int(window))
    return found


class OrderFailed(Exception):
    """An order (or the page command it relayed) was answered with an error."""


def wait_for(predicate, what="the condition", timeout=10.0, shell=None, interval=0.05):
    """Poll until predicate() gives a true value and return that value. A
    failure names what was awaited and ends with the tail of the shell's
    output, when a shell is given."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            tail = shell.log_tail() if shell else ""
            raise AssertionError(f"timed out after {timeout} s waiting for {what}{tail}")
        time.sleep(interval)


def nothing_happens(check, seconds, what, shell=None, interval=0.05):
    """Poll check() for the given seconds and fail at once if it ever gives a
    true value: the way to show that something did not happen is to give it
    the time it would have taken and watch it all along, so that a fault is
    caught as it happens rather than after a blind sleep."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            tail = shell.log_tail() if shell else ""
            raise AssertionError(f"{what} happened ({value!r}){tail}")
        if time.monotonic() >= deadline:
            return
        time.sleep(interval)


class Control:
    """The test's end of the control channel: a loopback server that the test
    engine connects to. Orders go out as JSON lines with an id; answers come
    back with the same id; everything else the engine sends is an event."""

    def __init__(self):
        self._server = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self._server.getsockname()[1]
        self._cv = threading.Condition()
        self._conn = None
        self._answers = {}
        self._events = []        # every event, in arrival order: [event, taken]
        self._next = 0
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with self._cv:
                self._conn = conn
                self._cv.notify_all()
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buffer = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self._cv:
                    if self._conn is conn:
                        self._conn = None
                    self._cv.notify_all()
                return
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    # A line torn by an engine that was killed while it
                    # wrote; the reader goes on with the next one.
                    continue
                with self._cv:
                    if "event" in message:
                        self._events.append([message, False])
                    else:
                        self._answers[message.get("id")] = message
                    self._cv.notify_all()

    def connected(self, timeout=20.0):
        with self._cv:
            return self._cv.wait_for(lambda: self._conn is not None, timeout)

    def send(self, name, timeout=30.0, **fields):
        """Send one order and return its raw answer ({"ok": ...} or {"err": ...})."""
        if not self.connected(timeout):
            raise AssertionError("the test engine never connected to the control channel")
        with self._cv:
            self._next += 1
            oid = self._next
            conn = self._conn
        # The engine gets the same timeout for its wait on the page, and its
        # own answer about that is worth more than ours, so we wait longer.
        order = {"id": oid, "order": name, "timeout": timeout, **fields}
        conn.sendall((json.dumps(order) + "\n").encode())
        with self._cv:
            if not self._cv.wait_for(lambda: oid in self._answers, timeout + 5):
                raise AssertionError(f"the test engine did not answer the order {name!r} in {timeout} s")
            return self._answers.pop(oid)

    def order(self, name, timeout=30.0, **fields):
        """Send one order and return its value, raising OrderFailed on an error."""
        answer = self.send(name, timeout, **fields)
        if "err" in answer:
            raise OrderFailed(answer["err"])
        return answer.get("ok")

    def event(self, name, timeout=20.0, where=lambda e: True):
        """Wait for the first event of that name not yet taken, and take it."""
        def find():
            for slot in self._events:
                if not slot[1] and slot[0]["event"] == name and where(slot[0]):
                    slot[1] = True
                    return slot[0]
            return None
        with self._cv:
            found = self._cv.wait_for(find, timeout)
        if not found:
            raise AssertionError(f"no {name!r} event within {timeout} s")
        return found

    def events(self, name):
        """Every event of that name seen so far, taken or not."""
        with self._cv:
            return [e for e, _ in self._events if e["event"] == name]

    def close(self):
        self._server.close()
        with self._cv:
            if self._conn:
                self._conn.close()


class PageServer:
    """A small page server on a loopback address that is not the office's. It
    serves one page at every path and records the paths asked of it."""

    def __init__(self, body="<!doctype html><title>Elsewhere</title><p>elsewhere</p>",
                 host="127.0.0.1", port=0):
        import http.server
        page = body.encode()
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, port), Handler)
        # The server accepts once its socket has said a connection waits. When
        # none is left by the time it asks, a blocking accept waits for the
        # next connection, which never comes, and close() waits on that
        # accept for good. Without blocking, the accept fails at once and the
        # server goes back to its loop, where it sees the request to stop.
        self.server.socket.setblocking(False)
        self.host = host
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Sandbox:
    """A temporary HOME with its own XDG directories, and bundle copies in it."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="tavo-e2e-"))
        self.home = self.root / "home"
        self.xdg = {
            "XDG_DATA_HOME": self.home / ".local" / "share",
            "XDG_CONFIG_HOME": self.home / ".config",
            "XDG_CACHE_HOME": self.home / ".cache",
            "XDG_RUNTIME_DIR": self.root / "runtime",
        }
        if WAYLAND:
            # The compositor's socket lives in with-desktop's runtime
            # directory, which is already this test file's alone, and the web
            # engine's sandbox lets its page processes reach the display only
            # through the runtime directory that names it.
            self.xdg["XDG_RUNTIME_DIR"] = Path(os.environ["XDG_RUNTIME_DIR"])
        for path in self.xdg.values():
            path.mkdir(parents=True, exist_ok=True)
        self.xdg["XDG_RUNTIME_DIR"].chmod(0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("TAVO_HOME", "TAVO_TEST_CONTROL")}
        self.env.update({k: str(v) for k, v in self.xdg.items()})
        self.env.update({
            "HOME": str(self.home),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            # A fast login shell that reads nothing from the real user.
            "SHELL": "/bin/sh",
        })
        # The machine's system bus (and a location service on it, which would
        # ask the real user) stays out of reach unless a test brings its own.
        self.env.setdefault("DBUS_SYSTEM_BUS_ADDRESS", f"unix:path={self.root}/no-system-bus")

    @property
    def data_dir(self):
        return self.xdg["XDG_DATA_HOME"] / APP_ID

    def recording_opener(self):
        """A recording xdg-open: returns a PATH that puts it first and the
        file where it writes each argument it is given on a line."""
        bin_dir = self.root / "bin"
        bin_dir.mkdir(exist_ok=True)
        log = self.root / "opened"
        script = bin_dir / "xdg-open"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{log}"\n')
        script.chmod(0o755)
        return f"{bin_dir}:{self.env['PATH']}", log

    def login_shell(self, path=None, delay=0.0, script=None):
        """Make SHELL a stand-in login shell that prints the given PATH the way
        a real one would answer the shell's question (after delay seconds), or
        runs the given sh script instead."""
        body = script or (f"sleep {delay}\n" if delay else "") + \
            f"printf '__TAVO_PATH__%s__END__' '{path}'\n"
        program = self.root / f"login-shell-{time.monotonic_ns()}"
        program.write_text("#!/bin/sh\n" + body)
        program.chmod(0o755)
        self.env["SHELL"] = str(program)
        return program

    def make_bundle(self, engine="test", source=None):
        """Copy the built bundle (or the folder `source`). engine: "test" puts
        the test engine in place of tavo-node, "reference" keeps the real
        runtime and the reference engine, None removes tavo-node (a missing
        sidecar)."""
        if source is None:
            source = os.environ.get("TAVO_BUNDLE", REPO / "build" / "bundle")
        source = Path(source)
        if not (source / "tavo-office").exists():
            raise AssertionError(f"no built bundle at {source} (run the build first)")
        bundle = self.root / f"bundle-{len(list(self.root.glob('bundle-*')))}"
        shutil.copytree(source, bundle, symlinks=True)
        node = bundle / "tavo-node"
        if engine != "reference":
            node.unlink(missing_ok=True)
        if engine == "test":
            node.write_text(f'#!/bin/sh\nexec {PYTHON} "{TEST_ENGINE}" "$@"\n')
            node.chmod(0o755)
        return bundle

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Shell:
    """One run of the shell from a bundle, with its window and its engine."""

    def __init__(self, sandbox, bundle, env=None):
        self.sandbox = sandbox
        self.bundle = bundle
        self.control = Control()
        self.env = dict(sandbox.env, TAVO_TEST_CONTROL=self.control.address, **(env or {}))
        self.log_path = sandbox.root / f"shell-{time.monotonic_ns()}.log"
        self.process = None
        self._window = None

    # Life ---------------------------------------------------------------

    def start(self, announce=True):
        """Start the shell. With announce, wait for the test engine, let it
        announce its office URL and wait until the office page has loaded."""
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([str(self.bundle / "tavo-office")], env=self.env,
                                            cwd=self.sandbox.home, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        if announce:
            self.control.event("hello", timeout=30)
            self.order("announce")
            self.page_loaded()
        return self

    def page_loaded(self, timeout=30.0):
        """Wait for the next office page load and return its href."""
        return self.control.event("page loaded", timeout, where=lambda e: not e.get("passive"))["href"]

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout=10.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the shell did not exit within {timeout} s{self.log_tail()}")

    def terminate(self):
        """SIGTERM, which the shell treats like closing the main window."""
        self.process.send_signal(signal.SIGTERM)

    def stop(self):
        """Tear everything down, politely first; used as the test's cleanup."""
        if self.running():
            self.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for e in self.control.events("hello") + self.control.events("lingering"):
            kill_if(e["pid"], "test_engine")
        self.control.close()

    def log_tail(self, size=3000):
        try:
            text = self.log_path.read_bytes()[-size:].decode("utf-8", "replace")
        except OSError:
            return ""
        return f"\n--- shell output ---\n{text}" if text else ""

    # The engine and the page ------------------------------------------------

    def order(self, name, timeout=30.0, **fields):
        return self.control.order(name, timeout, **fields)

    def event(self, name, timeout=20.0, where=lambda e: True):
        return self.control.event(name, timeout, where)

    def call(self, command, args=None, timeout=30.0):
        """The office page calls a shell command; its answer, or OrderFailed
        carrying the rejection text."""
        return self.order("call", timeout, command=command, args=args or {})

    def rejection(self, command, args=None, timeout=30.0):
        """The rejection text of a command that is expected to fail."""
        answer = self.control.send("call", timeout, command=command, args=args or {})
        if "err" not in answer:
            raise AssertionError(f"{command} was answered with {answer.get('ok')!r}, not rejected")
        return answer["err"]

    def eval(self, js, timeout=30.0):
        """Evaluate JavaScript in the office page; its JSON value."""
        return self.order("eval", timeout, js=js)

    def print(self, text, stream="stdout", newline=True, **fields):
        return self.order("print", text=text, stream=stream, newline=newline, **fields)

    def notify_line(self, request, stream="stdout"):
        """Print a notify line carrying the given request (a dict or raw text)."""
        text = request if isinstance(request, str) else json.dumps(request, ensure_ascii=False)
        return self.print(NOTIFY_MARKER + text, stream)

    # The window -------------------------------------------------------------

    def window_id(self, timeout=20.0):
        """The X window of the main window, found by its title and our pid.
        On Wayland, where windows have no ids a client can see, it waits for
        the window to show and gives 0."""
        if DESKTOP == "mutter":
            if self._window is None:
                self._window = wait_for(lambda: nested.wait_for_window(0.5), "the main window",
                                        timeout=timeout, shell=self, interval=0.2)
            return self._window
        if WAYLAND:
            if self._window is None:
                wait_for(lambda: windows_box(wayland_screenshot()), "the main window",
                         timeout=timeout, shell=self, interval=0.2)
                self._window = 0
            return self._window
        if self._window is None:
            def search():
                for extra in (["--pid", str(self.process.pid)], []):
                    out = subprocess.run(["xdotool", "search", "--onlyvisible", *extra,
                                          "--name", WINDOW_NAME],
                                         capture_output=True, text=True).stdout.split()
                    if out:
                        return int(out[0])
                return None
            self._window = wait_for(search, "the main window", timeout=timeout, shell=self,
                                    interval=0.2)
        return self._window

    def screenshot(self, root=False):
        """A PIL image of the main window (or of the whole screen)."""
        from PIL import Image
        if DESKTOP == "mutter":
            self.window_id()
            image = nested.screen()
            return image if root else image.crop(nested.box_or_fail(image))
        if HEADLESS:
            self.window_id()
            image = wayland_screenshot()
            return image if root else image.crop(windows_box(image))
        target = "root" if root else str(self.window_id())
        png = subprocess.run(["import", "-window", target, "png:-"], capture_output=True,
                             check=True, timeout=30).stdout
        return Image.open(io.BytesIO(png)).convert("RGB")

    def focus(self):
        if DESKTOP == "mutter":
            # A Wayland window cannot be given the keyboard from outside: the
            # user clicks into it, and so does the test, at the foot of the
            # page, where a click does nothing else. It does so only while
            # another window has the keyboard, since a click would take it
            # from a field of the window's own.
            if not any(other.focused() for other in Elsewhere.open):
                return
            left, top, right, bottom = nested.box_or_fail()
            x, y = str((left + right) // 2), str(bottom - 4)
            # From one pixel beside, so that the move is a motion even where
            # the pointer already is (nested.run says why that matters).
            subprocess.run(["xdotool", "mousemove", str(int(x) + 1), y, "mousemove", x, y,
                            "click", "1"], check=False, timeout=10)
            return
        subprocess.run(["xdotool", "windowactivate", "--sync", str(self.window_id())],
                       check=False, timeout=10)

    def key(self, combo):
        """Type a key combination (xdotool notation, e.g. "ctrl+2") into the window."""
        self.focus()
        subprocess.run(["xdotool", "key", "--clearmodifiers", combo], check=True, timeout=10)

    def click(self, x, y):
        """A real click at (x, y) in window coordinates; real input counts as a
        user gesture, which script-made clicks do not."""
        subprocess.run(["xdotool", "mousemove", "--window", str(self.window_id()), str(x), str(y),
                        "click", "1"], check=True, timeout=10)

    def close_window(self):
        """Close the main window through the window manager, as the user would."""
        subprocess.run(["wmctrl", "-i", "-c", hex(self.window_id())], check=True, timeout=10)

    def window_size(self):
        if HEADLESS:
            box = windows_box(wayland_screenshot())
            return box[2] - box[0], box[3] - box[1]
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(self.window_id())],
                             capture_output=True, text=True, check=True).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        return int(geometry["WIDTH"]), int(geometry["HEIGHT"])

    def resize(self, width, height):
        subprocess.run(["xdotool", "windowsize", "--sync", str(self.window_id()), str(width),
                        str(height)], check=False, timeout=10)

    # Files ------------------------------------------------------------------

    def data_file(self, name):
        """The named file of the data directory as bytes, or None when absent."""
        path = self.sandbox.data_dir / name
        return path.read_bytes() if path.exists() else None


# The notification daemon of the tests: python-dbusmock, or with
# TAVO_TEST_NOTIFICATION_DAEMON=dunst a real one drawing on the screen (X11).
NOTIFICATION_DAEMON = os.environ.get("TAVO_TEST_NOTIFICATION_DAEMON", "mock")


class NotificationDaemon:
    """python-dbusmock standing in for the desktop's notification daemon."""

    kind = "mock"

    BUS_NAME = "org.freedesktop.Notifications"
    PATH = "/org/freedesktop/Notifications"

    def __init__(self, sandbox):
        import dbus
        self.process = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--template", "notification_daemon"],
            env=sandbox.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bus = dbus.SessionBus()
        wait_for(lambda: self.bus.name_has_owner(self.BUS_NAME), "the notification mock",
                 timeout=10)
        obj = self.bus.get_object(self.BUS_NAME, self.PATH)
        self.mock = dbus.Interface(obj, "org.freedesktop.DBus.Mock")
        self.bubbles = []

    def notifications(self):
        """Every Notify call so far, as dicts keyed by the names of Notify's arguments."""
        names = ("app", "replaces", "icon", "title", "body", "actions", "hints", "timeout")
        calls = self.mock.GetMethodCalls("Notify")
        return [dict(zip(names, (_plain(a) for a in args))) for _, args in calls]

    def click(self, notification_id, action="default", token=None):
        """Act as if the user clicked the notification. On Wayland a daemon
        first hands over the activation token of that click (the given one,
        or, on the GNOME compositor, one of a bubble window that the click
        lands in, which stays open until the daemon stops)."""
        if token is None and DESKTOP == "mutter":
            bubble = Elsewhere()
            self.bubbles.append(bubble)
            token = bubble.token()
        if token is not None:
            self.mock.EmitSignal("org.freedesktop.Notifications", "ActivationToken", "us",
                                 [notification_id, token])
        self.mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                             [notification_id, action])

    def stop(self):
        for bubble in self.bubbles:
            bubble.kill()
            bubble.wait()
        self.process.terminate()
        self.process.wait(10)


def _plain(value):
    """D-Bus values as plain Python ones, so tests compare them simply."""
    if isinstance(value, (str, bytes)):
        return str(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return value


class ShellTest(unittest.TestCase):
    """Base class: each test gets a fresh sandbox, removed afterwards."""

    def setUp(self):
        for tool in ("weston-screenshooter",) if HEADLESS else ("xdotool", "import", "wmctrl"):
            if not shutil.which(tool):
                self.fail(f"{tool} is not installed (scripts/setup installs it)")
        display = os.environ.get("WAYLAND_DISPLAY" if HEADLESS else "DISPLAY")
        if not display or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.fail("no display or session bus (run under scripts/with-desktop)")
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)

    def start_shell(self, engine="test", announce=True, env=None, bundle=None):
        """Start the shell from a fresh bundle copy; stopped after the test."""
        if bundle is None:
            bundle = self.sandbox.make_bundle(engine)
        shell = Shell(self.sandbox, bundle, env)
        self.addCleanup(shell.stop)
        return shell.start(announce=announce and engine == "test")

    def notification_daemon(self):
        if NOTIFICATION_DAEMON == "dunst":
            import dunst
            daemon = dunst.Dunst(self.sandbox)
        else:
            daemon = NotificationDaemon(self.sandbox)
        self.addCleanup(daemon.stop)
        return daemon

    def wait_for(self, predicate, what="the condition", timeout=10.0, shell=None, interval=0.05):
        return wait_for(predicate, what, timeout, shell, interval)

    def nothing_happens(self, check, seconds, what, shell=None, interval=0.05):
        nothing_happens(check, seconds, what, shell, interval)


def main():
    """Run the tests of the calling module, with names that say the behaviour."""
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    sys.exit("harness.py is a library; run a test_*.py file instead")
