"""Activation: a notification's click and a second launch bring the main
window to the front with the keyboard, through the activation token that the
desktop hands over, while another program's window has the keyboard.

On X11 the window manager compares the time of the user's action; on Wayland
the compositor gives the keyboard only to a window that shows a token it
issued for a recent action of the user. Here the other window (elsewhere.py)
asks the compositor for that token, as a launcher or a notification daemon
does, and hands it over the way they do."""

import subprocess
import unittest

import harness


@unittest.skipUnless(harness.DESKTOP == "mutter",
                     "activation tokens are the Wayland compositor's (with-desktop --wayland)")
class Activation(harness.ShellTest):
    def start_behind(self, daemon=None):
        """The shell, then another window that takes the keyboard from it; the
        page records the keys it receives."""
        # The shell's side of the Wayland protocol is logged, to show which
        # token its window asks the compositor for the keyboard with: this
        # compositor also gives it to a window that asks with a token of its
        # own, so the keyboard alone does not tell.
        shell = self.start_shell(env={"WAYLAND_DEBUG": "client"})
        shell.window_id()
        if daemon is not None:
            self.wait_for(lambda: daemon.notifications(), "the welcome notification", shell=shell)
        other = harness.window_elsewhere(self)
        self.wait_for(lambda: not shell.eval("document.hasFocus()"),
                      "the office to lose the keyboard", shell=shell)
        shell.eval("window.__keys = ''; addEventListener('keydown', e => window.__keys += e.key); true")
        # The user types there, which is what the compositor's focus-stealing
        # prevention weighs a request without a token against. The key must
        # have arrived before a token is asked for: the compositor issues one
        # only for the newest key the window has seen, and a key still on its
        # way would be taken for the one the token was asked with.
        other.press_a_key()
        return shell, other

    def assert_in_front_with_the_keyboard(self, shell, other, token=None):
        self.wait_for(lambda: shell.eval("document.hasFocus()"), "the office to take the keyboard",
                      shell=shell)
        if token is None:
            return self.typed_reaches_the_office(shell, other)
        activations = [line for line in shell.log_path.read_text(errors="replace").splitlines()
                       if ".activate(" in line and "xdg_activation_v1" in line]
        self.assertTrue(activations and f'activate("{token}"' in activations[-1], activations[-1:])
        self.typed_reaches_the_office(shell, other)

    def typed_reaches_the_office(self, shell, other):
        self.assertFalse(other.focused())
        subprocess.run(["xdotool", "key", "x"], check=True, timeout=10)
        self.wait_for(lambda: shell.eval("window.__keys") == "x", "the key typed in the office",
                      shell=shell)

    def second_launch(self, shell, token=None):
        env = dict(shell.env)
        env.pop("XDG_ACTIVATION_TOKEN", None)
        if token:
            env["XDG_ACTIVATION_TOKEN"] = token
        second = subprocess.run([str(shell.bundle / "tavo-office")], env=env,
                                cwd=shell.sandbox.home, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)

    def test_notification_click_with_its_token_brings_the_office_forward(self):
        daemon = self.notification_daemon()
        shell, other = self.start_behind(daemon)
        # A real daemon sends the token of the click just before the action.
        token = other.token()
        daemon.click(1, token=token)
        self.assert_in_front_with_the_keyboard(shell, other, token)

    def test_second_launch_with_its_token_brings_the_office_forward(self):
        shell, other = self.start_behind()
        # The launcher's token travels with the hand-over to the running
        # window, which asks for the keyboard with it.
        token = other.token()
        self.second_launch(shell, token)
        self.assert_in_front_with_the_keyboard(shell, other, token)
