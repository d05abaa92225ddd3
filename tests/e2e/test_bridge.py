"""The command bridge: who may call the shell's commands, and what calls look like."""

import json
import subprocess
import threading
import time

import harness

# A page that calls the bridge scheme itself, the way any frame could, and
# tells its parent (or, for a worker, its creator) what came back.
DIRECT_CALL = """
fetch("tavo-ipc://localhost/update_state", {method: "POST", body: "{}",
      headers: {"Content-Type": "text/plain"}})
  .then(r => r.text().then(t => ({status: r.status, text: t})),
        e => ({error: String(e)}))
  .then(m => self.parent && self.parent !== self ? parent.postMessage(m, "*")
                                                  : self.postMessage(m));
"""
FRAME_PAGE = f"<!doctype html><script>{DIRECT_CALL}</script>"

# Evaluated in the office page: make a frame and wait for its report.
FRAME_JS = """new Promise(done => {
  addEventListener("message", e => done(e.data), {once: true});
  setTimeout(() => done("no answer"), 8000);
  const f = document.createElement("iframe");
  %s
  document.body.appendChild(f);
})"""

# This build carries no update key, so its updates are off: the state stays
# idle, whatever happens.
STATE = {"current": "2.5.2", "enabled": False, "packaged": False, "phase": {"state": "idle"}}


def is_state(answer):
    """The update state of this build."""
    return answer == STATE


def answered(report):
    return isinstance(report, dict) and report.get("status") == 200 and \
        is_state(json.loads(report["text"]))


class BridgeAccess(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.shell = self.start_shell()
        self.frame_url = self.shell.order("serve", path="/frame.html", body=FRAME_PAGE)
        self.port = self.frame_url.split(":")[2].split("/")[0]

    def frame_report(self, setup_js):
        return self.shell.eval(FRAME_JS % setup_js)

    def test_office_page_on_loopback_is_answered(self):
        self.assertTrue(is_state(self.shell.call("update_state")))

    def test_frames_are_judged_by_their_own_origin(self):
        # 127.0.0.2 is a loopback address, but not the office's.
        other = harness.PageServer(FRAME_PAGE, host="127.0.0.2")
        self.addCleanup(other.close)
        cases = {
            "same-origin frame": (f"f.src = {json.dumps(self.frame_url)};", True),
            "srcdoc frame": (f"f.srcdoc = {json.dumps(FRAME_PAGE)};", True),
            "blob frame": (f"f.src = URL.createObjectURL(new Blob([{json.dumps(FRAME_PAGE)}],"
                           " {type: 'text/html'}));", True),
            "localhost frame": (f"f.src = 'http://localhost:{self.port}/frame.html';", False),
            "127.0.0.2 frame": (f"f.src = {json.dumps(other.url('/frame.html'))};", False),
            "sandboxed frame": (f"f.sandbox = 'allow-scripts'; f.src = {json.dumps(self.frame_url)};",
                                False),
            "data frame": (f"f.src = 'data:text/html,' + encodeURIComponent({json.dumps(FRAME_PAGE)});",
                           False),
        }
        for name, (setup, allowed) in cases.items():
            with self.subTest(name):
                report = self.frame_report(setup)
                self.assertEqual(answered(report), allowed, report)
                if not allowed:
                    self.assertNotEqual(report, "no answer")

    def test_a_same_origin_worker_is_answered(self):
        report = self.shell.eval(f"""new Promise(done => {{
            const w = new Worker(URL.createObjectURL(new Blob([{json.dumps(DIRECT_CALL)}])));
            w.onmessage = e => done(e.data);
            setTimeout(() => done("no answer"), 8000);
        }})""")
        self.assertTrue(answered(report), report)

    def test_page_scripts_cannot_replace_the_bridge_or_forge_who_calls(self):
        result = self.shell.eval("""(() => {
            const before = window.__TAVO_IPC__;
            try { window.__TAVO_IPC__ = {invoke: () => "fake"}; } catch (e) {}
            try { delete window.__TAVO_IPC__; } catch (e) {}
            return [window.__TAVO_IPC__ === before, Object.isFrozen(before)];
        })()""")
        self.assertEqual(result, [True, True])
        # A frame on another origin that claims to be the office is still
        # judged by the origin its web engine reports.
        forged = FRAME_PAGE.replace('"Content-Type": "text/plain"',
                                    f'"Content-Type": "text/plain", "Origin": '
                                    f'"http://127.0.0.1:{self.port}"')
        self.shell.order("serve", path="/forged.html", body=forged)
        report = self.frame_report(f"f.src = 'http://localhost:{self.port}/forged.html';")
        self.assertFalse(answered(report), report)


class BridgeCalls(harness.ShellTest):
    def setUp(self):
        super().setUp()
        self.shell = self.start_shell()

    def test_unknown_and_wrongly_cased_names_are_unknown(self):
        for name in ("Update_state", "update-state", "nothing", "update_state "):
            with self.subTest(name):
                self.assertEqual(self.shell.rejection(name), f"Unknown command {name}.")

    def test_bad_arguments_are_rejected_before_anything_runs(self):
        self.assertIn('"count"', self.shell.rejection("core:window|set_badge_count", {"count": -1}))
        self.assertIn('"count"', self.shell.rejection("core:window|set_badge_count", {"count": 1.5}))
        text = self.shell.eval("""window.__TAVO_IPC__.invoke("update_state", [1, 2])
            .then(() => "answered", e => e)""")
        self.assertIn("expected an object", text)

    def test_overlapping_calls_each_get_their_own_answer(self):
        answers = self.shell.eval("""Promise.all(Array.from({length: 50}, (_, i) =>
            window.__TAVO_IPC__.invoke(i % 2 ? "update_state" : "update_check")))""")
        for i, a in enumerate(answers):
            if i % 2:
                self.assertTrue(is_state(a), a)
            else:
                self.assertIs(a, False)

    def test_requests_other_than_the_bridges_post_run_nothing(self):
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(monitor.kill)
        time.sleep(0.5)
        badge = "tavo-ipc://localhost/core%3Awindow%7Cset_badge_count"
        self.shell.order("serve", path="/redirect", status=302, headers={"Location": badge})
        self.shell.eval(f"""(async () => {{
            const img = new Image(); img.src = "{badge}";
            await fetch("{badge}").catch(() => null);
            await fetch("/redirect", {{method: "POST", body: "{{}}"}}).catch(() => null);
            const f = document.createElement("form");
            f.method = "POST"; f.action = "{badge}"; f.target = "sink";
            const sink = document.createElement("iframe"); sink.name = "sink";
            document.body.append(sink, f); f.submit();
            await new Promise(r => setTimeout(r, 1000));
            return true;
        }})()""")
        # The office page itself may set the badge; that one must show up.
        self.assertIsNone(self.shell.call("core:window|set_badge_count", {"count": 3}))
        out = self.wait_for(lambda: self._read_until(monitor, "int64 3"), "the badge signal",
                            timeout=10)
        self.assertEqual(out.count("member=Update"), 1, out)

    def _read_until(self, monitor, needle):
        if not hasattr(self, "_monitor_text"):
            self._monitor_text = ""
            self._lines = []
            threading.Thread(target=lambda: [self._lines.append(l) for l in monitor.stdout],
                             daemon=True).start()
        text = "".join(self._lines)
        return text if needle in text else None

    def test_office_page_may_move_the_window_but_not_query_it(self):
        self.assertIsNone(self.shell.call("core:window|start_dragging"))
        self.assertIsNone(self.shell.call("core:window|toggle_maximize"))
        for query in ("core:window|title", "core:window|inner_size", "core:app|version"):
            with self.subTest(query):
                self.assertIn("not allowed", self.shell.rejection(query))


if __name__ == "__main__":
    harness.main()
