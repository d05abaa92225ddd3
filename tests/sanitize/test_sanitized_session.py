"""The shell built with AddressSanitizer and UndefinedBehaviorSanitizer
through one short session as a user has it: start, the office and its
welcome notice, a tab, a picture of it, quit by closing the window. The
sanitizers write what they find to report files; none may hold an error or a
leak. The only leaks allowed are those inside GTK, WebKit, the GL driver and
fontconfig themselves that lsan.supp lists, each with its reason."""

import base64
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402


class SanitizedSession(harness.ShellTest):
    def test_a_session_leaves_no_error_and_no_leak(self):
        reports = self.sandbox.root / "sanitizer"
        reports.mkdir()
        env = {
            # Findings are judged from the reports below, not from the status.
            "ASAN_OPTIONS": f"log_path={reports}/asan:detect_leaks=1:exitcode=0",
            # The full unwinder sees through the libraries built without frame
            # pointers, so that every leak's stack reaches the frames that the
            # suppressions name.
            "LSAN_OPTIONS": f"suppressions={HERE / 'lsan.supp'}:print_suppressions=0"
                            ":fast_unwind_on_malloc=0",
            "UBSAN_OPTIONS": f"log_path={reports}/ubsan:print_stacktrace=1:halt_on_error=1",
        }
        # A desktop's notification service, so that the welcome notice is
        # shown and kept until the program quits.
        daemon = self.notification_daemon()
        # The sanitized program starts slowly; the steps of the start are
        # waited for here with room for that.
        shell = self.start_shell(env=env, announce=False)
        shell.control.event("hello", timeout=120)
        shell.order("announce", timeout=120)
        shell.page_loaded(timeout=120)
        self.wait_for(daemon.notifications, "the welcome notice", timeout=60, shell=shell)
        url = shell.order("serve", path="/tab", body=(
            "<title>Tab</title><body style='margin:0;background:#f0f'>"
            '<script src="/control.js?passive"></script></body>'))
        shell.call("browser_show", {"project": "p", "url": url, "x": 0, "y": 0, "w": 320, "h": 200},
                   timeout=60)
        shell.event("page loaded", 60, where=lambda e: e.get("href") == url)
        picture = base64.b64decode(shell.call("browser_snapshot", {"project": "p"}, timeout=60))
        self.assertEqual(picture[:2], b"\xff\xd8")
        shell.close_window()
        status = shell.wait_exit(120)
        self.assertEqual(status, 0, shell.log_tail())
        # Everything the application owns goes with it, so that the leak
        # check sees what it owned.
        self.assertNotIn("still held", shell.log_tail(100000))
        for report in sorted(reports.iterdir()):
            text = report.read_text(errors="replace")
            for problem in problems(text):
                self.fail(f"{report.name}:\n{problem}")


def problems(report):
    """The findings of a sanitizer report: every error, and every leak that
    lsan.supp does not suppress, wherever its stack lies."""
    found = []
    for block in report.split("\n\n"):
        if "ERROR: AddressSanitizer" in block or "runtime error" in block:
            found.append(block)
        elif block.lstrip().startswith(("Direct leak", "Indirect leak")):
            found.append(block)
    return found


if __name__ == "__main__":
    harness.main()
