"""Quitting: Ctrl+Q ends the program and every process it started soon after
the request, even while an update check hangs on a server that never
answers; with an engine that does not react, the window and the program's
name on the session bus go at once, so that a launch meanwhile starts an
instance of its own.

The bounds here are generous, so that a loaded machine does not fail them;
the figures themselves are measured by bench/quit.
"""

import os
import signal
import socket
import threading
import time

import harness
import update_server as us

# What a quit may take here at most, from Ctrl+Q to the last process gone.
QUICK = 2.0
# The engine's time to go by itself before it is killed.
ENGINE_PATIENCE = 3.0


class SilentServer:
    """A TCP server on the loopback that accepts connections and never says
    a word, not even the TLS handshake: a transfer to it waits for ever."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def close(self):
        self.closed = True
        self.listener.close()
        for connection in self.held:
            connection.close()


class Quit(harness.ShellTest):
    def engine_pid(self, shell):
        return shell.control.events("hello")[0]["pid"]

    def test_ctrl_q_during_a_hanging_update_check_ends_the_whole_tree_at_once(self):
        if not (us.UPDATE_BUNDLES / "a" / "tavo-office").exists():
            self.fail(f"no update test folders at {us.UPDATE_BUNDLES} (run the build first)")
        server = SilentServer()
        self.addCleanup(server.close)
        folder = self.sandbox.make_bundle("test", source=us.UPDATE_BUNDLES / "a")
        shell = self.start_shell(bundle=folder,
                                 env={"TAVO_TEST_UPDATE_ENDPOINT": server.url(us.ENDPOINT)})
        self.assertIs(shell.call("update_check"), True)
        self.wait_for(lambda: server.held, "the update check to reach the server", shell=shell)
        self.assertEqual(shell.call("update_state")["phase"]["state"], "checking")
        tree = harness.process_tree(shell.process.pid)
        self.assertGreater(len(tree), 2, "the engine and the web engine's processes run")

        shell.key("ctrl+q")
        asked = time.monotonic()
        self.wait_for(lambda: not harness.living(tree), "the program and all it started to end",
                      timeout=15, shell=shell, interval=0.01)
        took = time.monotonic() - asked
        self.assertLess(took, QUICK, f"quitting took {took:.2f} s")
        self.assertEqual(shell.wait_exit(), 0)

    def test_frozen_engine_the_window_goes_and_a_new_launch_starts_its_own(self):
        old = self.start_shell()
        engine = self.engine_pid(old)
        window = old.window_id()
        # Found by its title, the window may be a moment from being shown.
        self.wait_for(lambda: window in harness.visible_windows(old.process.pid),
                      "the window to show", shell=old)
        os.kill(engine, signal.SIGSTOP)

        old.key("ctrl+q")
        asked = time.monotonic()
        self.wait_for(lambda: not harness.visible_windows(old.process.pid), "the window to go",
                      timeout=QUICK, shell=old, interval=0.01)
        self.assertTrue(old.running(), "the program waits for the engine it asked to stop")

        # Launched while the old program still waits for its engine, the new
        # one is not handed to it: it starts its own engine and window.
        new = harness.Shell(self.sandbox, old.bundle)
        self.addCleanup(new.stop)
        new.start(announce=False)
        self.assertTrue(old.running(), "the new launch came after the old program had ended")
        new.control.event("hello", timeout=30)
        new.order("announce")
        new.page_loaded()
        self.assertNotEqual(self.engine_pid(new), engine)
        self.wait_for(lambda: harness.visible_windows(new.process.pid), "the new launch's window",
                      shell=new)

        # The old program still ends its engine, by force, once its patience
        # has run out; the new one is left running.
        self.assertEqual(old.wait_exit(timeout=ENGINE_PATIENCE + 10), 0)
        self.assertLess(time.monotonic() - asked, ENGINE_PATIENCE + QUICK)
        self.wait_for(lambda: not harness.living([engine]), "the frozen engine to be killed")
        self.assertTrue(new.running())


if __name__ == "__main__":
    harness.main()
