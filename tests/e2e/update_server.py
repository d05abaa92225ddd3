"""A stand-in update server for the update tests: real HTTPS on the loopback
with a certificate authority made here with openssl, real minisign signatures
made with the minisign tool, and release archives made by packaging/release.

    ca = TestCA(directory)
    server = UpdateServer(ca)
    server.route("/office/latest.json", body=json.dumps(release))
    server.route("/office/app.tar.zst", file=archive, length=False, pace=0.02)

A route answers with a status, headers and a body; it can leave out the
length, send the body in paced pieces, stall after the headers, or never end.
"""

import base64
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
RELEASE_TOOL = REPO / "packaging" / "release"
TEST_KEY = REPO / "tests" / "data" / "update" / "test.key"
TEST_PUB = REPO / "tests" / "data" / "update" / "test.pub"


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, **kw)


class TestCA:
    """A certificate authority and a server certificate for 127.0.0.1 and
    localhost, signed by it."""

    def __init__(self, directory):
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        self.cert = d / "ca.pem"
        self.server_cert = d / "server.pem"
        self.server_key = d / "server.key"
        key = d / "ca.key"
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=TAVO test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        csr = d / "server.csr"
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", self.server_key, "-out", csr, "-subj", "/CN=localhost")
        ext = d / "server.ext"
        ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                       "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", key,
            "-CAcreateserial", "-out", self.server_cert, "-days", "2", "-extfile", ext)


class Route:
    def __init__(self, status=200, body=b"", file=None, headers=None, length=True, pace=0.0,
                 piece=65536, stall=False, endless=False, redirect=None):
        self.status, self.body, self.file = status, body, file
        self.headers = headers or {}
        self.length, self.pace, self.piece = length, pace, piece
        self.stall, self.endless, self.redirect = stall, endless, redirect
        if isinstance(self.body, str):
            self.body = self.body.encode()


class UpdateServer:
    """HTTPS (or, with ca=None, plain HTTP) on 127.0.0.1, serving routes that a
    test sets and records the paths asked of it."""

    def __init__(self, ca=None):
        self.routes = {}
        self.requests = []
        self._stop = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                route = outer.routes.get(self.path)
                if route is None:
                    route = Route(status=404, body=b"not here")
                try:
                    outer._answer(self, route)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.scheme = "http"
        if ca is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(ca.server_cert, ca.server_key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            self.scheme = "https"
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def route(self, path, **kw):
        self.routes[path] = Route(**kw)

    def _answer(self, handler, route):
        if route.redirect:
            handler.send_response(302)
            handler.send_header("Location", route.redirect)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        body = route.body
        if route.file is not None:
            body = Path(route.file).read_bytes()
        handler.send_response(route.status)
        for k, v in route.headers.items():
            handler.send_header(k, v)
        if route.endless:
            handler.send_header("Connection", "close")
        elif route.length or route.status == 204:
            if route.status != 204:
                handler.send_header("Content-Length", str(len(body)))
        else:
            # No length: the body ends when the connection does.
            handler.send_header("Connection", "close")
        handler.end_headers()
        if route.status == 204:
            return
        if route.stall:
            handler.wfile.write(body[:10])
            handler.wfile.flush()
            self._stop.wait(300)
            return
        if route.endless:
            piece = b"[" * 65536
            while not self._stop.is_set():
                handler.wfile.write(piece)
            return
        for start in range(0, len(body), route.piece):
            handler.wfile.write(body[start:start + route.piece])
            handler.wfile.flush()
            if route.pace:
                time.sleep(route.pace)
        if not route.length:
            handler.close_connection = True

    def close(self):
        self._stop.set()
        self.server.shutdown()
        self.server.server_close()


# Signatures and releases ----------------------------------------------------------------

def sign(path, key=TEST_KEY, comment=None, legacy=False):
    """The text of a minisign signature of path, made by the minisign tool."""
    sig = Path(str(path) + ".minisig")
    args = ["minisign", "-S", "-s", key, "-m", path, "-x", sig]
    if comment is not None:
        args += ["-t", comment]
    if legacy:
        args.append("-l")
    run(*args)
    return sig.read_text()


def new_key(directory):
    """A fresh key pair (secret, public) of another publisher."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    sec, pub = d / "other.key", d / "other.pub"
    run("minisign", "-G", "-W", "-f", "-s", sec, "-p", pub)
    return sec, pub


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


def description(version, url, signature, notes=None, platform=None):
    """A release description with one platform entry for this machine."""
    platform = platform or "linux-" + os.uname().machine
    release = {"version": version, "pub_date": "2026-12-01T10:00:00Z",
               "platforms": {platform: {"url": url, "signature": b64(signature)}}}
    if notes is not None:
        release["notes"] = notes
    return json.dumps(release)


def make_release(bundle, version, out, notes=None):
    """Pack `bundle` as release `version` with the release tool; returns
    (archive, signature text, the tool's latest.json as a dict)."""
    args = [RELEASE_TOOL, "--bundle", bundle, "--out", out]
    if notes is not None:
        notes_file = Path(out).parent / f"notes-{version}.txt"
        notes_file.write_text(notes)
        args += ["--notes", notes_file]
    run(*args, version, TEST_KEY, "https://127.0.0.1:1/office")
    latest = json.loads((Path(out) / "latest.json").read_text())
    archive = next(Path(out).glob("*.tar.zst"))
    return archive, Path(str(archive) + ".minisig").read_text(), latest


# The shell under test -------------------------------------------------------------------

import harness  # noqa: E402

UPDATE_BUNDLES = Path(os.environ.get("TAVO_UPDATE_BUNDLES", REPO / "build" / "update-bundles"))
VERSION_A = "2.5.2"
VERSION_B = "2.6.0"
ENDPOINT = "/office/latest.json"


def tree_digest(folder):
    """Every name in the folder with its type, mode and content (or link
    target): equal digests mean the same folder, whole."""
    import hashlib
    digest = hashlib.sha256()
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(dirs + files):
            path = Path(root) / name
            st = path.lstat()
            digest.update(f"{path.relative_to(folder)}\0{st.st_mode:o}\0".encode())
            if path.is_symlink():
                digest.update(os.readlink(path).encode())
            elif path.is_file():
                digest.update(hashlib.sha256(path.read_bytes()).digest())
    return digest.hexdigest()


def leftovers(folder):
    """Work directories of installs beside the folder."""
    folder = Path(folder)
    return sorted(p.name for p in folder.parent.glob(f".{folder.name}.update-*"))


class UpdateTestBase(harness.ShellTest):
    """A test CA, an HTTPS update server trusted by the test flavour of the
    shell, and folders of versions A and B."""

    def setUp(self):
        super().setUp()
        for tool in ("minisign", "zstd", "openssl"):
            if not shutil.which(tool):
                self.fail(f"{tool} is not installed (scripts/setup installs it)")
        if not (UPDATE_BUNDLES / "a" / "tavo-office").exists():
            self.fail(f"no update test folders at {UPDATE_BUNDLES} (run the build first)")
        self.ca = TestCA(self.sandbox.root / "ca")
        self.server = UpdateServer(self.ca)
        self.addCleanup(self.server.close)

    def folder(self, flavour="a"):
        """A fresh copy of the test flavour's folder, with the test engine."""
        return self.sandbox.make_bundle("test", source=UPDATE_BUNDLES / flavour)

    def update_env(self, endpoint=None, ca=True, **extra):
        env = {"TAVO_TEST_UPDATE_ENDPOINT": endpoint or self.server.url(ENDPOINT)}
        if ca:
            env["TAVO_TEST_UPDATE_CA"] = str(self.ca.cert)
        env.update(extra)
        return env

    def start_updating_shell(self, folder=None, env=None, announce=True):
        folder = folder or self.folder()
        return self.start_shell(bundle=folder, env=env or self.update_env(), announce=announce)

    def phase(self, shell):
        return shell.call("update_state")["phase"]

    def check_and_wait(self, shell, timeout=90.0):
        """Ask for a check and wait for the phase it ends in (a time-stamped
        one that is newer than the request, or "ready")."""
        start = int(time.time() * 1000) - 1
        self.assertIs(shell.call("update_check"), True)

        def ended():
            phase = self.phase(shell)
            if phase["state"] == "ready":
                return phase
            if phase["state"] in ("failed", "upToDate") and phase["at"] >= start:
                return phase
            return None
        return harness.wait_for(ended, "the check to end", timeout=timeout, shell=shell,
                                interval=0.2)
