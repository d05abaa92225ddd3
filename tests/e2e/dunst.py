"""dunst, a real notification daemon, on the test's X11 desktop, in place of
the mock: it draws the notifications, replaces them, and acts on a real
click. A bus monitor records what the shell asked of it, so that tests read
the same calls from either daemon."""

import json
import subprocess
import threading

import harness

# Black text on white, large enough for OCR; every notification stays until
# clicked, and dunst's own limit on how many it shows is off, so that what the
# screen holds is what the shell left there.
CONFIG = """
[global]
    origin = top-right
    offset = 20x60
    width = 480
    height = 200
    notification_limit = 0
    font = DejaVu Sans 16
    markup = full
    format = "<b>%s</b>\\n%b"
    show_indicators = no
    icon_position = left
    min_icon_size = 64
    max_icon_size = 64
    frame_width = 0
    separator_height = 8
    padding = 12
    horizontal_padding = 12
    mouse_left_click = do_action, close_current
    mouse_middle_click = none
    mouse_right_click = none
    idle_threshold = 0
[urgency_low]
    background = "#ffffff"
    foreground = "#000000"
    timeout = 0
[urgency_normal]
    background = "#ffffff"
    foreground = "#000000"
    timeout = 0
[urgency_critical]
    background = "#ffffff"
    foreground = "#000000"
    timeout = 0
"""

def screen():
    """The whole screen, where dunst draws, as a PIL image."""
    import chrome
    return chrome.grab("root")


NAMES = ("app", "replaces", "icon", "title", "body", "actions", "hints", "timeout")


def _value(v):
    """busctl's JSON of a D-Bus value as a plain Python one."""
    if isinstance(v, dict) and set(v) == {"type", "data"}:
        return _value(v["data"])
    if isinstance(v, dict):
        return {k: _value(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_value(x) for x in v]
    return v


class Dunst:
    kind = "dunst"

    def __init__(self, sandbox):
        config = sandbox.root / "dunstrc"
        config.write_text(CONFIG)
        self.process = subprocess.Popen(["dunst", "-config", str(config)], env=sandbox.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(self._owned, "dunst to take the notification service", timeout=10)
        self.calls = []
        self.pending = {}
        self.lock = threading.Lock()
        self.monitor = subprocess.Popen(
            ["busctl", f"--address={sandbox.env['DBUS_SESSION_BUS_ADDRESS']}", "monitor",
             "--json=short", "org.freedesktop.Notifications"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # busctl prints nothing until it watches; a call of our own shows it does.
        probe = lambda: self._ask("GetServerInformation") and any(
            c.get("probe") for c in self._snapshot())
        harness.wait_for(probe, "the bus monitor", timeout=10)

    def _owned(self):
        out = subprocess.run(["busctl", "--user", "status", "org.freedesktop.Notifications"],
                             capture_output=True, text=True, env=None)
        return out.returncode == 0

    def _ask(self, method):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                        "--object-path", "/org/freedesktop/Notifications", "--method",
                        f"org.freedesktop.Notifications.{method}"],
                       capture_output=True, timeout=10)
        return True

    def _read(self):
        for line in self.monitor.stdout:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                if m.get("type") == "method_call" and m.get("member") == "GetServerInformation":
                    self.calls.append({"probe": True})
                elif m.get("type") == "method_call" and m.get("member") == "Notify":
                    call = dict(zip(NAMES, _value(m["payload"]["data"])))
                    self.pending[(m.get("sender"), m["cookie"])] = call
                    self.calls.append(call)
                elif m.get("type") == "method_return":
                    call = self.pending.pop((m.get("destination"), m.get("reply_cookie")), None)
                    if call is not None:
                        call["id"] = _value(m["payload"]["data"])[0]

    def _snapshot(self):
        with self.lock:
            return [dict(c) for c in self.calls]

    def notifications(self):
        """Every Notify call that dunst has answered so far, as the mock
        gives them, each with the id that dunst answered."""
        return [c for c in self._snapshot() if not c.get("probe") and "id" in c]

    def on_screen(self):
        """How many notifications dunst shows now."""
        out = subprocess.run(["dunstctl", "count", "displayed"], capture_output=True, text=True,
                             timeout=10)
        return int(out.stdout.strip() or 0)

    def click(self, notification_id, action="default"):
        """Click, with the real pointer, on the drawn notification of that id."""
        import chrome
        title = next(c["title"] for c in self.notifications() if c.get("id") == notification_id)
        word = max(title.split(), key=len)
        where = harness.wait_for(
            lambda: chrome.word_centre(screen(), word), f"{title!r} on the screen",
            timeout=10)
        subprocess.run(["xdotool", "mousemove", str(where[0]), str(where[1]), "click", "1"],
                       check=True, timeout=10)

    def stop(self):
        for p in (self.monitor, self.process):
            p.terminate()
            p.wait(10)
        self.reader.join(10)
        self.monitor.stdout.close()
