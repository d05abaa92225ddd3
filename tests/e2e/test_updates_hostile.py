"""Tampered and hostile updates: every row ends with the phase it names (a
"failed" one with the updater's text, or "upToDate" for an offer that is not
newer), while the installed folder stays whole and the shell keeps running.

One shell of version A checks again for each row, against the local HTTPS
update server; the signatures are made by the minisign tool and the good
archive by the release tool.
"""

import base64
import io
import json
import os
import tarfile
import subprocess
import time
from pathlib import Path

import harness
import update_server as us

V = us.VERSION_B
ARCHIVE = "/office/app.tar.zst"


def hostile_archive(path, entries, compress="gz"):
    """A tar archive with the given (TarInfo fields, data) entries."""
    with tarfile.open(path, "w:" + compress, format=tarfile.PAX_FORMAT) as tar:
        for fields, data in entries:
            fields = dict(fields)
            info = tarfile.TarInfo(fields.pop("name"))
            for k, v in fields.items():
                setattr(info, k, v)
            if data is not None:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


PROGRAM = ({"name": "./tavo-office", "mode": 0o755}, b"#!/bin/sh\nexit 0\n")

# What the test flavours may unpack to: four times their download cap.
UNPACK_CAP = 2 << 30

# The stall window, in seconds, of the shell that waits out a stalled server:
# the test build takes it from TAVO_TEST_UPDATE_STALL_SECONDS in place of the
# thirty seconds the program ships with.
STALL_SECONDS = 3


def zeros_archive(path, size):
    """A tar archive, compressed with zstd, of the program and one file of
    `size` zero bytes: a small download that unpacks to a great deal. The
    zeros stream through zstd and are never held whole."""
    fields, program = PROGRAM
    info = tarfile.TarInfo(fields["name"])
    info.mode, info.size = fields["mode"], len(program)
    big = tarfile.TarInfo("./zeros")
    big.size = size
    chunk = bytes(8 << 20)
    with open(path, "wb") as out, subprocess.Popen(
            ["zstd", "-q", "-1", "-T0", "-c"], stdin=subprocess.PIPE, stdout=out) as zstd:
        zstd.stdin.write(info.tobuf(tarfile.PAX_FORMAT) + program + bytes(-len(program) % 512))
        zstd.stdin.write(big.tobuf(tarfile.PAX_FORMAT))
        for start in range(0, size, len(chunk)):
            zstd.stdin.write(chunk[:size - start])
        zstd.stdin.write(bytes(-size % 512) + bytes(1024))
        zstd.stdin.close()
    return path


def link_chain(depth=16):
    """The target a/p/a/p/.../../../etc/passwd, inside the folder by its text;
    but with a/p a link to "..", the kernel climbs out to /etc/passwd."""
    return "a/p/" * depth + "../" * depth + "etc/passwd"


def edit_signature(text, alg=None, key_id=None, comment=None):
    """The signature file with its algorithm, key id or trusted comment
    replaced (the signatures themselves stay as they were made)."""
    lines = text.splitlines()
    raw = bytearray(base64.b64decode(lines[1]))
    if alg is not None:
        raw[0:2] = alg
    if key_id is not None:
        raw[2:10] = key_id
    lines[1] = base64.b64encode(bytes(raw)).decode()
    if comment is not None:
        lines[2] = "trusted comment: " + comment
    return "\n".join(lines) + "\n"


def key_id_of(pub):
    return base64.b64decode(Path(pub).read_text().splitlines()[1])[2:10]


class HostileUpdates(us.UpdateTestBase):

    def setUp(self):
        super().setUp()
        work = self.sandbox.root / "release"
        self.archive, self.signature, _ = us.make_release(self.folder("b"), V, work)
        self.work = work

    def copy(self, name, data):
        path = self.work / name
        path.write_bytes(data)
        return path

    def signed(self, path, comment=None, **kw):
        return us.sign(path, comment=f"version:{V}" if comment is None else comment, **kw)

    def offer(self, version=V, archive=None, signature=None, platform=None, archive_route=None,
              **description_route):
        """Serve a release description offering `archive` with `signature`."""
        archive = archive or self.archive
        signature = signature if signature is not None else self.signature
        self.server.route(ARCHIVE, **(archive_route or {"file": archive}))
        body = us.description(version, self.server.url(ARCHIVE), signature, platform=platform)
        self.server.route(us.ENDPOINT, **({"body": body} | description_route))

    def cases(self):
        other_sec, other_pub = us.new_key(self.sandbox.root / "other")
        ours = key_id_of(us.TEST_PUB)
        flipped = bytearray(self.archive.read_bytes())
        flipped[len(flipped) // 2] ^= 0x01
        truncated = self.copy("truncated.tar.zst", self.archive.read_bytes()[:len(flipped) // 3])
        by_other = self.copy("other.tar.zst", self.archive.read_bytes())
        legacy = self.copy("legacy.tar.zst", self.archive.read_bytes())
        big = zeros_archive(self.work / "zeros.tar.zst", UNPACK_CAP + 1)
        plain = us.UpdateServer(None)
        self.addCleanup(plain.close)
        plain.route(us.ENDPOINT, body=us.description(V, plain.url(ARCHIVE), self.signature))

        def archive_case(name, entries):
            path = hostile_archive(self.work / name, entries)
            return lambda: self.offer(archive=path, signature=self.signed(path))

        return [
            # Signatures
            ("a flipped byte in the archive", lambda: self.offer(
                archive=self.copy("flipped.tar.zst", bytes(flipped))),
             "failed", "does not match the download"),
            ("an edited trusted comment", lambda: self.offer(
                signature=edit_signature(self.signature, comment=f"version:{V} file:elsewhere")),
             "failed", "trusted comment does not match"),
            ("a signature by another key", lambda: self.offer(
                archive=by_other, signature=us.sign(by_other, key=other_sec,
                                                     comment=f"version:{V}")),
             "failed", "signed with another key"),
            ("another key's signature under our key id", lambda: self.offer(
                archive=by_other, signature=edit_signature(
                    us.sign(by_other, key=other_sec, comment=f"version:{V}"), key_id=ours)),
             "failed", "does not match the download"),
            ("a prehashed signature relabelled Ed", lambda: self.offer(
                signature=edit_signature(self.signature, alg=b"Ed")),
             "failed", "does not match the download"),
            ("a legacy signature relabelled ED", lambda: self.offer(
                archive=legacy, signature=edit_signature(
                    self.signed(legacy, legacy=True), alg=b"ED")),
             "failed", "does not match the download"),
            ("an unknown signature algorithm", lambda: self.offer(
                signature=edit_signature(self.signature, alg=b"EX")),
             "failed", "unknown algorithm"),
            ("a signature that is not one", lambda: self.offer(signature="not a signature"),
             "failed", "not a minisign signature"),
            # The version the signature was made for
            ("signed for 2.6.00", lambda: self.offer(signature=self.signed(
                self.archive, comment="version:2.6.00")), "failed", "not made for version 2.6.0"),
            ("signed for v2.6.0", lambda: self.offer(signature=self.signed(
                self.archive, comment="version:v2.6.0")), "failed", "not made for version 2.6.0"),
            ("signed for 2.6.0-rc1", lambda: self.offer(signature=self.signed(
                self.archive, comment="version:2.6.0-rc1")), "failed", "not made for version"),
            ("signed without a version", lambda: self.offer(signature=self.signed(
                self.archive, comment="timestamp:1")), "failed", "not made for version"),
            ("signed for 2.6.0 but offered as 2.6.1", lambda: self.offer(version="2.6.1"),
             "failed", "not made for version 2.6.1"),
            # Versions that are not newer
            ("a downgrade", lambda: self.offer(version="2.5.1"), "upToDate", None),
            ("the same version", lambda: self.offer(version=us.VERSION_A), "upToDate", None),
            ("the same version with build metadata", lambda: self.offer(
                version=us.VERSION_A + "+build.7"), "upToDate", None),
            ("a pre-release of the running version", lambda: self.offer(
                version=us.VERSION_A + "-rc.1"), "upToDate", None),
            # The server's answers
            ("status 204", lambda: self.server.route(us.ENDPOINT, status=204), "upToDate", None),
            ("status 500", lambda: self.server.route(us.ENDPOINT, status=500, body="oops"),
             "failed", "status 500"),
            ("unreadable JSON", lambda: self.server.route(us.ENDPOINT, body="{\"version\": "),
             "failed", "not valid JSON"),
            ("a version that is not a string", lambda: self.server.route(
                us.ENDPOINT, body=json.dumps({"version": 3, "url": "x", "signature": "y"})),
             "failed", "\"version\" is not a string"),
            ("a missing platform", lambda: self.offer(platform="darwin-aarch64"),
             "failed", "nothing for this platform"),
            ("a description redirected to plain HTTP", lambda: self.server.route(
                us.ENDPOINT, redirect=plain.url(us.ENDPOINT)), "failed", "not HTTPS"),
            ("a download redirected to plain HTTP", lambda: self.offer(
                archive_route={"redirect": plain.url(ARCHIVE)}), "failed", "not HTTPS"),
            ("a download answered with 404", lambda: self.offer(
                archive_route={"status": 404, "body": b"gone"}), "failed", "status 404"),
            ("an endless description", lambda: self.server.route(us.ENDPOINT, endless=True),
             "failed", "more than this build accepts"),
            # Archives that are signed but hostile
            ("an archive with ../", archive_case("dotdot.tar.gz", [
                PROGRAM, ({"name": "../escaped"}, b"x")]), "failed", "leaves its folder"),
            ("an archive with an absolute path", archive_case("absolute.tar.gz", [
                PROGRAM, ({"name": "/tmp/tavo-escaped"}, b"x")]), "failed", "absolute path"),
            ("an archive with a link that escapes", archive_case("link.tar.gz", [
                PROGRAM, ({"name": "./up", "type": tarfile.SYMTYPE, "linkname": "../.."}, None)]),
             "failed", "leads outside"),
            ("an archive writing through its own link", archive_case("through.tar.gz", [
                PROGRAM, ({"name": "./here", "type": tarfile.SYMTYPE, "linkname": "."}, None),
                ({"name": "./here/x"}, b"x")]), "failed", "outside a directory it made"),
            ("an archive with a chain of links out of the folder", archive_case("chain.tar.gz", [
                PROGRAM, ({"name": "./a", "type": tarfile.DIRTYPE, "mode": 0o755}, None),
                ({"name": "./a/p", "type": tarfile.SYMTYPE, "linkname": ".."}, None),
                ({"name": "./esc", "type": tarfile.SYMTYPE, "linkname": link_chain()}, None)]),
             "failed", "The update archive holds a link that leads outside its folder: esc."),
            ("an archive that unpacks to more than the cap", lambda: self.offer(
                archive=big, signature=self.signed(big)),
             "failed", "The update unpacks to more than 2 GiB, more than an update may."),
            ("an archive with a device file", archive_case("device.tar.gz", [
                PROGRAM, ({"name": "./null", "type": tarfile.CHRTYPE, "devmajor": 1,
                           "devminor": 3}, None)]), "failed", "not a file, a directory or a link"),
            ("an archive without the program", archive_case("empty.tar.gz", [
                ({"name": "./readme"}, b"x")]), "failed", "does not hold the TAVO Office program"),
            ("a truncated archive", lambda: self.offer(
                archive=truncated, signature=self.signed(truncated)), "failed", "damaged"),
        ]

    def stalled_cases(self):
        """The rows that wait out a whole stall window, which their shell is
        given short; the failure names the window that was waited."""
        return [
            ("a description that stalls after the headers", lambda: self.server.route(
                us.ENDPOINT, stall=True, body=b"{\"version\": \"9.9.9\"}"),
             "failed", f"sent less than 1 byte a second for {STALL_SECONDS} seconds."),
        ]

    def test_every_hostile_update_fails_and_leaves_the_folder_whole(self):
        folder = self.folder("a")
        before = us.tree_digest(folder)
        # Every row but the stalled ones meets the stall window that the
        # program ships with; those get a shell of their own with a short one.
        short = self.update_env(TAVO_TEST_UPDATE_STALL_SECONDS=str(STALL_SECONDS))
        for env, cases in ((self.update_env(), self.cases()), (short, self.stalled_cases())):
            shell = self.start_updating_shell(folder, env=env)
            pid = shell.process.pid
            for name, arrange, state, text in cases:
                with self.subTest(name):
                    arrange()
                    phase = self.check_and_wait(shell)
                    self.assertEqual(phase["state"], state, phase)
                    if text:
                        self.assertIn(text, phase["message"])
                    self.assertTrue(shell.running(), shell.log_tail())
                    self.assertEqual(shell.process.pid, pid)
                    self.assertEqual(us.tree_digest(folder), before,
                                     "the installed folder changed")
                    self.assertEqual(us.leftovers(folder), [])
                    self.assertEqual(shell.call("update_state")["current"], us.VERSION_A)
            shell.stop()
        self.assertFalse(Path("/tmp/tavo-escaped").exists())
        self.assertFalse((folder.parent / "escaped").exists())

    def test_an_address_a_certificate_or_a_folder_that_this_build_may_not_use_fails(self):
        plain = us.UpdateServer(None)
        self.addCleanup(plain.close)
        plain.route(us.ENDPOINT, body=us.description(V, plain.url(ARCHIVE), self.signature))
        self.offer()
        env_cases = [
            ("a plain-HTTP endpoint", self.update_env(endpoint=plain.url(us.ENDPOINT)),
             "must use HTTPS"),
            # Without the test CA the system's store decides, and the
            # variables that point other programs at a CA change nothing.
            ("the system's store, with CA variables set",
             self.update_env(ca=False, SSL_CERT_FILE=str(self.ca.cert),
                             CURL_CA_BUNDLE=str(self.ca.cert), SSL_CERT_DIR=str(self.ca.cert.parent)),
             "could not be reached"),
        ]
        for name, env, text in env_cases:
            with self.subTest(name):
                folder = self.folder("a")
                before = us.tree_digest(folder)
                shell = self.start_updating_shell(folder, env=env)
                phase = self.check_and_wait(shell)
                self.assertEqual(phase["state"], "failed", phase)
                self.assertIn(text, phase["message"])
                self.assertEqual(us.tree_digest(folder), before)
                shell.stop()


    def test_a_folder_of_the_systems_package_manager_is_left_to_it(self):
        # A copy installed by the system's package manager, which marks its
        # folder, does not update itself: its updates are off from the start,
        # and nothing is checked, fetched or reported as failed.
        self.offer()
        folder = self.folder("a")
        (folder / "share" / "system-package").write_text("dpkg\n")
        before = us.tree_digest(folder)
        shell = self.start_updating_shell(folder, env=self.update_env())
        state = shell.call("update_state")
        self.assertEqual((state["enabled"], state["packaged"], state["phase"]),
                         (False, True, {"state": "idle"}))
        self.assertIs(shell.call("update_check"), False)
        self.assertEqual(shell.call("update_state")["phase"], {"state": "idle"})
        self.assertEqual(us.tree_digest(folder), before)
        shell.stop()


class ShippedBuild(harness.ShellTest):
    """The program of build/bundle carries no update key unless its builder
    gave one: its updates are off, no check is made, and nothing is fetched
    or installed."""

    def test_a_build_without_an_update_key_does_not_update_itself(self):
        shell = self.start_shell()
        folder = shell.bundle
        before = us.tree_digest(folder)
        idle = {"current": us.VERSION_A, "enabled": False, "packaged": False,
                "phase": {"state": "idle"}}
        self.assertEqual(shell.call("update_state"), idle)
        self.assertIs(shell.call("update_check"), False)
        self.nothing_happens(lambda: shell.call("update_state") != idle, 2,
                             "a change of the update state", shell=shell)
        self.assertEqual(us.tree_digest(folder), before)


if __name__ == "__main__":
    harness.main()
