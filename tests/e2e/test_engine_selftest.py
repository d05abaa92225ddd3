#!/usr/bin/python3
"""The test engine tested alone, without the shell or a display.

Each test runs test_engine.py as the shell would (arguments, pipes, working
directory) and plays the office page itself with urllib: it says hello, long-
polls for orders and posts the results. So the harness is known to work
before any shell test relies on it.
"""

import base64
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

ARGS = ["/opt/app/resources/engine/dist/cli.js", "dashboard", "--port", "0"]


def http(url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data, {"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as r:
        return r.status, dict(r.headers), r.read()


class Engine:
    """One test engine process with its pipes read into buffers."""

    def __init__(self, test, control=True, env=None):
        self.control = harness.Control() if control else None
        environ = {**os.environ, "TAVO_EXIT_WITH_STDIN": "1", "TAVO_DESKTOP": "1", **(env or {})}
        environ.pop("TAVO_TEST_CONTROL", None)
        if control:
            environ["TAVO_TEST_CONTROL"] = self.control.address
        self.cwd = Path(__file__).resolve().parent
        self.process = subprocess.Popen([harness.PYTHON, str(harness.TEST_ENGINE), *ARGS],
                                        env=environ, cwd=self.cwd, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.close)
        self.out = {"stdout": bytearray(), "stderr": bytearray()}
        self.reads = {"stdout": [], "stderr": []}
        self.readers = [threading.Thread(target=self._read, args=(name,), daemon=True)
                        for name in self.out]
        for reader in self.readers:
            reader.start()
        self.url = self.control.event("hello")["url"] if control else None

    def _read(self, name):
        stream = getattr(self.process, name)
        while chunk := os.read(stream.fileno(), 65536):
            self.out[name] += chunk
            self.reads[name].append(bytes(chunk))

    def order(self, name, **fields):
        return self.control.order(name, **fields)

    def text(self, name="stdout"):
        return bytes(self.out[name]).decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for reader in self.readers:
            reader.join(5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        for e in self.control.events("lingering") if self.control else []:
            harness.kill_if(e["pid"], "test_engine")
        if self.control:
            self.control.close()


class Page:
    """The office page's control loop, played by a thread. answer(order)
    gives the reply the page would post, or None to post nothing."""

    def __init__(self, url, answer, name="page-a"):
        self.url, self.answer, self.name = url, answer, name
        self.stopped = False
        http(url + "hello", {"page": name, "href": url, "passive": False})
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while not self.stopped:
            try:
                _, _, body = http(self.url + "orders?page=" + self.name)
            except OSError:
                return
            for order in json.loads(body):
                reply = self.answer(order)
                if reply is not None and not self.stopped:
                    http(self.url + "results", {"id": order["id"], **reply})


def bridge(order):
    """A page whose bridge knows one command and whose eval knows one snippet."""
    if order["kind"] == "call":
        if order["command"] == "update_check":
            return {"ok": False}
        return {"err": f"unknown command {order['command']}"}
    return {"ok": {"title": "TAVO Office (test)", "js": order["js"]}}


class OutputOrders(unittest.TestCase):
    def test_announce_prints_the_office_marker_with_a_loopback_url(self):
        engine = Engine(self)
        self.assertRegex(engine.url, r"^http://127\.0\.0\.1:\d+/$")
        cases = [
            ({}, f"TAVO office → {engine.url}\n"),
            ({"url": "not a url"}, "TAVO office → not a url\n"),
            ({"text": "plain words", "newline": False}, "plain words"),
        ]
        expected = ""
        for fields, line in cases:
            engine.order("announce", **fields)
            expected += line
        try:
            harness.wait_for(lambda: engine.text() == expected, "the announcements", timeout=5)
        except AssertionError:
            self.assertEqual(engine.text(), expected)  # shows what came instead
            raise
        status, headers, page = http(engine.url)
        self.assertEqual(status, 200)
        self.assertIn(b'src="/control.js"', page)

    def test_print_writes_exact_bytes_to_either_stream(self):
        engine = Engine(self)
        raw = b"bad \xff\xfe utf-8 and a NUL \x00 here"
        engine.order("print", text="to stderr, no line feed", stream="stderr", newline=False)
        engine.order("print", b64=base64.b64encode(raw).decode(), newline=False)
        engine.order("print", text="TAVO notify → {}", chunks=[3, 9], pause=0.2)
        harness.wait_for(lambda: engine.out["stdout"].endswith(b"{}\n"), "the chunked line",
                         timeout=5)
        self.assertEqual(bytes(engine.out["stderr"]), b"to stderr, no line feed")
        self.assertEqual(bytes(engine.out["stdout"]), raw + "TAVO notify → {}\n".encode())
        # The pauses between chunks make the reader see the pieces apart.
        self.assertGreaterEqual(len(engine.reads["stdout"]), 3)

    def test_flood_fills_both_streams_while_the_channel_stays_responsive(self):
        engine = Engine(self)
        self.assertEqual(engine.order("flood", bytes=300000), 300000)
        self.assertEqual(engine.order("ping"), "pong")
        engine.control.event("flood done")
        harness.wait_for(lambda: len(engine.out["stderr"]) == 300000, "all of stderr", timeout=5)
        self.assertEqual(bytes(engine.out["stdout"]), b"x" * 300000)

    def test_env_reports_what_the_engine_was_started_with(self):
        engine = Engine(self)
        env = engine.order("env")
        self.assertEqual(env["argv"], ARGS)
        self.assertEqual(env["cwd"], str(engine.cwd))
        self.assertEqual((env["TAVO_DESKTOP"], env["TAVO_EXIT_WITH_STDIN"]), ("1", "1"))
        self.assertEqual(env["PATH"], os.environ.get("PATH"))

    def test_unknown_order_is_answered_with_an_error(self):
        engine = Engine(self)
        with self.assertRaisesRegex(harness.OrderFailed, "unknown order 'dance'"):
            engine.order("dance")


class PageRelay(unittest.TestCase):
    def test_call_and_eval_are_relayed_to_the_page_and_back(self):
        engine = Engine(self)
        Page(engine.url, bridge)
        self.assertEqual(engine.control.event("page loaded")["href"], engine.url)
        self.assertIs(engine.order("call", command="update_check"), False)
        with self.assertRaisesRegex(harness.OrderFailed, "^unknown command Update_check$"):
            engine.order("call", command="Update_check")
        self.assertEqual(engine.order("eval", js="document.title")["js"], "document.title")

    def test_an_order_the_page_never_answers_times_out(self):
        engine = Engine(self)
        Page(engine.url, lambda order: None)
        with self.assertRaisesRegex(harness.OrderFailed, "did not answer"):
            engine.order("eval", js="1", timeout=0.5)

    def test_orders_held_by_a_page_that_went_away_fail_when_the_next_page_loads(self):
        engine = Engine(self)
        old = Page(engine.url, lambda order: None, "old")
        pending = {}
        thread = threading.Thread(target=lambda: pending.update(
            engine.control.send("eval", js="location.reload()")))
        thread.start()
        time.sleep(0.5)
        old.stopped = True
        Page(engine.url, bridge, "new")
        thread.join(10)
        self.assertEqual(pending, {"id": pending.get("id"), "err": "The page went away."})
        self.assertEqual(engine.order("eval", js="2")["js"], "2")

    def test_served_pages_location_and_page_events(self):
        engine = Engine(self)
        url = engine.order("serve", path="/frame.html", body="<p>frame</p>",
                           headers={"x-frame-options": "DENY"})
        status, headers, body = http(url)
        self.assertEqual((status, headers["x-frame-options"], body), (200, "DENY", b"<p>frame</p>"))
        location = {"device": {"latitude": 38.0, "longitude": -9.14, "name": "Lisbon"}}
        http(engine.url + "api/location", location)
        self.assertEqual(engine.control.event("location posted")["body"], location)
        self.assertEqual(json.loads(http(engine.url + "api/location")[2]), location)
        http(engine.url + "events", {"event": "menu", "arg": "town"})
        self.assertEqual(engine.control.event("menu")["arg"], "town")


# The page's own script, run in Node with just enough of a window around it:
# the bridge knows update_check and rejects everything else, as the shell does.
NODE_PAGE = r"""
const base = process.argv[1];
const realFetch = fetch;
const target = new EventTarget();
Object.assign(globalThis, {
  window: globalThis, top: globalThis, location: { href: base },
  document: { currentScript: { src: base + "control.js" } },
  fetch: (path, options) => realFetch(new URL(path, base), options),
  addEventListener: target.addEventListener.bind(target),
  dispatchEvent: target.dispatchEvent.bind(target),
  __TAVO_IPC__: { invoke: async (command) => {
    if (command === "update_check") return true;
    throw "Unknown command " + command + ".";
  } },
});
realFetch(base + "control.js").then((r) => r.text()).then((js) => (0, eval)(js));
"""


@unittest.skipUnless(Path("/usr/bin/node").exists(), "Node.js is not installed")
class PageScript(unittest.TestCase):
    def test_the_page_script_relays_calls_and_records_what_the_shell_calls(self):
        engine = Engine(self)
        node = subprocess.Popen(["/usr/bin/node", "-e", NODE_PAGE, engine.url])
        self.addCleanup(lambda: (node.kill(), node.wait()))
        self.assertEqual(engine.control.event("page loaded")["href"], engine.url)
        self.assertIs(engine.order("call", command="update_check"), True)
        with self.assertRaisesRegex(harness.OrderFailed, r"^Unknown command Update_check\.$"):
            engine.order("call", command="Update_check")
        with self.assertRaisesRegex(harness.OrderFailed, "BigInt"):
            engine.order("eval", js="1n")
        engine.order("eval", js='tavoMenu("town"); tavoOpen({agent: "a", root: "/r"})')
        self.assertEqual(engine.control.event("menu")["arg"], "town")
        self.assertEqual(engine.control.event("open")["arg"], {"agent": "a", "root": "/r"})
        location = {"device": {"name": "Porto"}}
        http(engine.url + "api/location", location)
        engine.order("eval", js='dispatchEvent(new Event("tavo-device-location"))')
        self.assertEqual(engine.control.event("device location")["body"], location)
        self.assertEqual(engine.order("eval", js="__tavoTest.menu"), ["town"])


class EndOfLife(unittest.TestCase):
    def test_exit_and_kill_end_the_process_as_ordered(self):
        for name, fields, code in [("exit", {"code": 3}, 3),
                                   ("kill", {"signal": "TERM"}, -15),
                                   ("kill", {}, -9)]:
            with self.subTest(name, **fields):
                engine = Engine(self)
                engine.order(name, **fields)
                self.assertEqual(engine.process.wait(10), code)

    def test_end_of_stdin_is_reported_and_ends_the_engine(self):
        engine = Engine(self)
        engine.process.stdin.close()
        engine.control.event("stdin closed")
        self.assertEqual(engine.process.wait(10), 0)

    def test_ignore_stdin_keeps_the_engine_alive_after_stdin_closes(self):
        engine = Engine(self)
        engine.order("ignore_stdin")
        engine.process.stdin.close()
        engine.control.event("stdin closed")
        harness.nothing_happens(lambda: engine.process.poll() is not None, 0.5, "the engine's exit")

    def test_without_the_exit_variable_stdin_end_does_not_stop_it(self):
        engine = Engine(self, env={"TAVO_EXIT_WITH_STDIN": "0"})
        engine.process.stdin.close()
        engine.control.event("stdin closed")
        harness.nothing_happens(lambda: engine.process.poll() is not None, 0.5, "the engine's exit")

    def test_lingering_exit_keeps_serving_after_the_pipes_close(self):
        engine = Engine(self)
        engine.order("serve", path="/kept", body="still here")
        engine.order("exit", code=1, linger=True)
        self.assertEqual(engine.process.wait(10), 1)
        for reader in engine.readers:
            reader.join(5)
            self.assertFalse(reader.is_alive(), "a pipe stayed open after the exit")
        engine.control.event("lingering")
        self.assertEqual(http(engine.url + "kept")[2], b"still here")
        Page(engine.url, bridge)
        self.assertEqual(engine.order("eval", js="3")["js"], "3")

    def test_plain_engine_announces_by_itself_and_exits_with_stdin(self):
        engine = Engine(self, control=False)
        harness.wait_for(lambda: "\n" in engine.text(), "the announcement", timeout=10)
        line = engine.text()
        self.assertRegex(line, r"^TAVO office → http://127\.0\.0\.1:\d+/\n$")
        self.assertIn(b"control.js", http(line.split("→ ")[1].strip())[2])
        engine.process.stdin.close()
        self.assertEqual(engine.process.wait(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
