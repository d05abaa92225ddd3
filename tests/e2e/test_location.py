"""The device location feed: a fix from the location service, reverse
geocoded, handed to the office page by a POST to its server.

The location service is a mock GeoClue on a private system bus, speaking
GeoClue's own interfaces (Manager.GetClient; the client's DesktopId,
RequestedAccuracyLevel, Start, Stop and LocationUpdated; the location's
Latitude, Longitude and Accuracy). The geocoder is a local Nominatim that
answers under the name and port of the build's geocoding server: the file
runs in a network and mount namespace of its own (scripts/with-private-net),
where that name resolves to the loopback and a test authority signs its
certificate. The shell itself is the shipped build, unchanged.
"""

import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import dbus
from dbusmock import DBusTestCase

import harness

GEOCLUE = "org.freedesktop.GeoClue2"
MANAGER_PATH = "/org/freedesktop/GeoClue2/Manager"
MANAGER_IFACE = "org.freedesktop.GeoClue2.Manager"
CLIENT_PATH = "/org/freedesktop/GeoClue2/Client/1"
CLIENT_IFACE = "org.freedesktop.GeoClue2.Client"
LOCATION_IFACE = "org.freedesktop.GeoClue2.Location"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
CITY = 4  # GeoClue's accuracy level "city"

GEOCODER_URL = urllib.parse.urlsplit(os.environ.get("TAVO_GEOCODER_URL",
                                                    "https://nominatim.openstreetmap.org"))

SAN_FRANCISCO = {"place_id": 1, "display_name": "San Francisco, California, United States",
                 "address": {"city": "San Francisco", "county": "San Francisco",
                             "state": "CA", "country": "United States", "country_code": "us"}}
SAN_FRANCISCO_BODY = ('{"device":{"detail":"San Francisco, CA, United States","latitude":37.77,'
                      '"longitude":-122.42,"name":"San Francisco"}}')
OAKLAND = {"address": {"city": "Oakland", "county": "Alameda County", "state": "California",
                       "country": "United States"}}

_state = {}


def setUpModule():
    if os.environ.get("TAVO_PRIVATE_NET") != "1":
        raise RuntimeError("run this file through scripts/with-private-net: it serves the "
                           "geocoder's own name")
    work = Path(tempfile.mkdtemp(prefix="tavo-location-"))
    _state["work"] = work
    host = GEOCODER_URL.hostname

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=work)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Location test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={host}")
    (work / "server.ext").write_text(f"subjectAltName=DNS:{host}\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")

    # Inside this namespace only: the geocoder's name is the loopback, and the
    # only authority trusted is the test's.
    certs = work / "certs"
    certs.mkdir()
    (certs / "ca-certificates.crt").write_bytes((work / "ca.pem").read_bytes())
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(work / "ca.pem")],
                                  check=True, capture_output=True, text=True).stdout.strip()
    (certs / f"{subject_hash}.0").symlink_to("ca-certificates.crt")
    (work / "hosts").write_text(f"127.0.0.1 localhost {host}\n::1 localhost\n")
    subprocess.run(["mount", "--bind", str(work / "hosts"), "/etc/hosts"], check=True)
    subprocess.run(["mount", "--bind", str(certs), "/etc/ssl/certs"], check=True)

    DBusTestCase.start_system_bus()
    _state["bus"] = DBusTestCase.system_bus_pid


def tearDownModule():
    if "bus" in _state:
        DBusTestCase.stop_dbus(_state["bus"])
    for target in ("/etc/ssl/certs", "/etc/hosts"):
        subprocess.run(["umount", target], check=False)
    subprocess.run(["rm", "-rf", str(_state.get("work", "/nonexistent"))], check=False)


class FakeGeoClue:
    """A mock GeoClue on the private system bus. answer: "fix" (clients start
    and the test sends locations), "refuse" (Start is denied, as GeoClue's
    agent does when the user says no) or "hang" (GetClient never answers)."""

    def __init__(self, answer="fix"):
        self.process = DBusTestCase.spawn_server(GEOCLUE, MANAGER_PATH, MANAGER_IFACE,
                                                 system_bus=True, stdout=subprocess.DEVNULL)
        self.bus = dbus.SystemBus()
        harness.wait_for(lambda: self.bus.name_has_owner(GEOCLUE), "the GeoClue mock", timeout=10)
        self.manager = self.bus.get_object(GEOCLUE, MANAGER_PATH)
        mock = dbus.Interface(self.manager, MOCK_IFACE)
        mock.AddProperties(MANAGER_IFACE, {"InUse": False,
                                           "AvailableAccuracyLevel": dbus.UInt32(8)})
        get_client = ("import time; time.sleep(3600)" if answer == "hang" else
                      f"ret = dbus.ObjectPath('{CLIENT_PATH}')")
        mock.AddMethod(MANAGER_IFACE, "GetClient", "", "o", get_client)
        start = ("raise dbus.exceptions.DBusException('Not allowed', "
                 "name='org.freedesktop.DBus.Error.AccessDenied')" if answer == "refuse" else "")
        mock.AddObject(CLIENT_PATH, CLIENT_IFACE, {
            "Location": dbus.ObjectPath("/"),
            "DistanceThreshold": dbus.UInt32(0),
            "TimeThreshold": dbus.UInt32(0),
            "DesktopId": "",
            "RequestedAccuracyLevel": dbus.UInt32(0),
            "Active": False,
        }, [("Start", "", "", start), ("Stop", "", "", "")])
        self.client = self.bus.get_object(GEOCLUE, CLIENT_PATH)
        self.fixes = 0

    def calls(self, method, path=CLIENT_PATH):
        obj = self.client if path == CLIENT_PATH else self.manager
        return [args for _, args in dbus.Interface(obj, MOCK_IFACE).GetMethodCalls(method)]

    def client_property(self, name):
        return dbus.Interface(self.client, dbus.PROPERTIES_IFACE).Get(CLIENT_IFACE, name)

    def wait_started(self, count=1, timeout=20):
        harness.wait_for(lambda: len(self.calls("Start")) >= count,
                         f"GeoClue client start number {count}", timeout=timeout)

    def send_fix(self, latitude, longitude, accuracy=5000.0):
        """A new location, the way GeoClue announces one: a location object,
        the client's Location property, then LocationUpdated."""
        self.fixes += 1
        old = str(self.client_property("Location"))
        path = f"{CLIENT_PATH}/Location/{self.fixes}"
        dbus.Interface(self.manager, MOCK_IFACE).AddObject(path, LOCATION_IFACE, {
            "Latitude": dbus.Double(latitude),
            "Longitude": dbus.Double(longitude),
            "Accuracy": dbus.Double(accuracy),
            "Altitude": dbus.Double(-1.7976931348623157e308),
            "Speed": dbus.Double(-1),
            "Heading": dbus.Double(-1),
            "Description": "",
            "Timestamp": dbus.Struct((dbus.UInt64(int(time.time())), dbus.UInt64(0)), signature="tt"),
        }, [])
        dbus.Interface(self.client, dbus.PROPERTIES_IFACE).Set(CLIENT_IFACE, "Location",
                                                               dbus.ObjectPath(path))
        dbus.Interface(self.client, MOCK_IFACE).EmitSignal(
            CLIENT_IFACE, "LocationUpdated", "oo", [dbus.ObjectPath(old), dbus.ObjectPath(path)])

    def change_available_accuracy(self, level):
        """What GeoClue reports when the user's location settings change."""
        dbus.Interface(self.manager, dbus.PROPERTIES_IFACE).Set(MANAGER_IFACE,
                                                                "AvailableAccuracyLevel",
                                                                dbus.UInt32(level))

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class FakeNominatim:
    """The reverse API of a Nominatim server under the geocoder's own name.
    answer: a JSON object to send, an HTTP status (int) or "hang"."""

    def __init__(self, answer=SAN_FRANCISCO):
        self.answer = answer
        self.requests = []   # (monotonic time, path, query, headers)
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                split = urllib.parse.urlsplit(self.path)
                began = self.server.accepted.pop(self.request, time.monotonic())
                outer.requests.append((began, split.path,
                                       urllib.parse.parse_qs(split.query), dict(self.headers)))
                answer = outer.answer
                if answer == "hang":
                    time.sleep(60)
                    return
                # An error status comes with a body that would otherwise be
                # read as a place: only the status says it is not one.
                status, answer = (answer, SAN_FRANCISCO) if isinstance(answer, int) else (200, answer)
                body = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            """Notes when each connection came, before its TLS handshake:
            that is when the shell asked, however long a busy machine then
            takes over the handshake."""
            daemon_threads = True
            tls = None
            accepted = {}

            def get_request(self):
                connection, address = self.socket.accept()
                came = time.monotonic()
                if self.tls:
                    connection = self.tls.wrap_socket(connection, server_side=True)
                self.accepted[connection] = came
                return connection, address

        port = GEOCODER_URL.port or (443 if GEOCODER_URL.scheme == "https" else 80)
        self.server = Server(("127.0.0.1", port), Handler)
        if GEOCODER_URL.scheme == "https":
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            work = _state["work"]
            context.load_cert_chain(work / "server.pem", work / "server.key")
            self.server.tls = context
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_requests(self, count=1, timeout=20):
        harness.wait_for(lambda: len(self.requests) >= count,
                         f"reverse-geocoding request number {count}", timeout=timeout)
        return self.requests[count - 1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


ACCENT = (0x28, 0xE0, 0xFF)  # the reference office's accent colour


def accent_pixels(image, top=90, bottom=140):
    """Pixels of the accent colour in the office's content, below the header
    and above the place where its messages appear."""
    width, height = image.size
    region = image.crop((0, top, width, height - bottom))
    return sum(count for count, (r, g, b) in region.getcolors(region.size[0] * region.size[1])
               if abs(r - ACCENT[0]) + abs(g - ACCENT[1]) + abs(b - ACCENT[2]) < 60)


class LocationFeed(harness.ShellTest):

    def geoclue(self, answer="fix"):
        mock = FakeGeoClue(answer)
        self.addCleanup(mock.stop)
        return mock

    def nominatim(self, answer=SAN_FRANCISCO):
        server = FakeNominatim(answer)
        self.addCleanup(server.stop)
        return server

    def assert_nothing_posted(self, shell, seconds):
        self.nothing_happens(lambda: shell.control.events("location posted"), seconds,
                             "a location posted", shell=shell)
        # The office page is as alive as before.
        self.assertEqual(shell.eval("1 + 1"), 2)

    def test_fix_before_the_office_is_ready_waits_for_the_hand_off_then_later_fixes_go_at_once(self):
        geoclue, nominatim = self.geoclue(), self.nominatim()
        shell = self.start_shell(announce=False)
        shell.event("hello", timeout=30)

        # One client at city accuracy, named by the application's desktop id.
        geoclue.wait_started()
        self.assertEqual(str(geoclue.client_property("DesktopId")), harness.APP_ID)
        self.assertEqual(int(geoclue.client_property("RequestedAccuracyLevel")), CITY)
        geoclue.send_fix(37.774929, -122.419416)

        # The geocoder hears only the rounded point and who is asking.
        _, path, query, headers = nominatim.wait_requests()
        self.assertEqual(path, "/reverse")
        self.assertEqual((query["lat"], query["lon"]), (["37.77"], ["-122.42"]))
        self.assertEqual(set(query), {"lat", "lon", "format", "zoom", "addressdetails"})
        self.assertRegex(headers.get("User-Agent", ""), r"^TAVO Office/\d+\.\d+\.\d+ ")
        self.assertFalse({"Cookie", "Referer"} & set(headers))
        # A one-shot request: the client is stopped once the fix is in.
        self.wait_for(lambda: geoclue.calls("Stop"), "the client's stop", shell=shell)

        time.sleep(1.0)  # the fix is geocoded and stored; the office is not shown yet
        handed_off = time.monotonic()
        shell.order("announce")
        posted = shell.event("location posted", timeout=20)
        waited = time.monotonic() - handed_off
        self.assertEqual(posted["raw"], SAN_FRANCISCO_BODY)
        self.assertEqual(posted["type"], "application/json")
        self.assertGreaterEqual(waited, 1.45, "the stored fix went out before the office was ready")
        seen = shell.event("device location", timeout=10)
        self.assertEqual(seen["body"], json.loads(SAN_FRANCISCO_BODY))

        # A change of the user's location settings asks again; with the office
        # ready, the new fix goes out as soon as it has a town.
        nominatim.answer = OAKLAND
        geoclue.change_available_accuracy(4)
        geoclue.wait_started(2)
        geoclue.send_fix(37.804363, -122.271111)
        posted = shell.event("location posted", timeout=20)
        self.assertEqual(json.loads(posted["raw"]), {"device": {
            "detail": "Alameda County, California, United States",
            "latitude": 37.8, "longitude": -122.27, "name": "Oakland"}})
        shell.event("device location", timeout=10)

    def test_geocoder_requests_are_a_second_apart_and_a_blank_town_sends_nothing(self):
        geoclue = self.geoclue()
        nominatim = self.nominatim({"address": {"city": " \u00a0 ", "state": "Nowhere"}})
        shell = self.start_shell(announce=False)
        geoclue.wait_started()
        geoclue.send_fix(10.0, 20.0)
        first = nominatim.wait_requests(1)
        # Asked again at once: the second lookup still waits for its turn.
        geoclue.change_available_accuracy(5)
        geoclue.wait_started(2)
        geoclue.send_fix(10.5, 20.5)
        second = nominatim.wait_requests(2)
        self.assertGreaterEqual(second[0] - first[0], 0.95)
        time.sleep(0.5)
        shell.order("announce")
        shell.page_loaded()
        self.assert_nothing_posted(shell, 3.0)

    def test_a_silent_or_failing_location_service_or_geocoder_sends_nothing(self):
        cases = [
            ("no GeoClue on the bus", None, SAN_FRANCISCO),
            ("GeoClue's agent refuses", "refuse", SAN_FRANCISCO),
            ("GeoClue never answers", "hang", SAN_FRANCISCO),
            ("GeoClue gives no fix", "fix", SAN_FRANCISCO),
            ("the geocoder answers 500", "fix", 500),
            ("the geocoder never answers", "fix", "hang"),
        ]
        for what, geoclue_answer, geocoder_answer in cases:
            with self.subTest(what):
                geoclue = FakeGeoClue(geoclue_answer) if geoclue_answer else None
                nominatim = FakeNominatim(geocoder_answer)
                shell = None
                try:
                    # A second shell would only hand its launch to the first,
                    # so each case ends its own, failed or not.
                    shell = self.start_shell()
                    if geoclue_answer in ("fix", "refuse"):
                        geoclue.wait_started()
                    if what.startswith("the geocoder"):
                        geoclue.send_fix(48.8566, 2.3522)
                        nominatim.wait_requests()
                    else:
                        self.assertEqual(nominatim.requests, [])
                    if geocoder_answer == "hang":
                        # While that lookup hangs, a new fix is not looked up:
                        # one request in flight at most.
                        geoclue.change_available_accuracy(5)
                        geoclue.wait_started(2)
                        geoclue.send_fix(48.86, 2.35)
                        self.nothing_happens(lambda: len(nominatim.requests) > 1, 1.5,
                                             "a reverse-geocoding request", shell=shell)
                        self.assertEqual(len(nominatim.requests), 1)
                    self.assert_nothing_posted(shell, 3.0)
                finally:
                    if shell:
                        shell.stop()
                    nominatim.stop()
                    if geoclue:
                        geoclue.stop()

    def test_a_location_service_that_never_answers_does_not_slow_start_up(self):
        def launch_to_office():
            began = time.monotonic()
            shell = self.start_shell()   # returns once the office page has loaded
            took = time.monotonic() - began
            shell.window_id()
            shell.stop()
            return took

        without = launch_to_office()
        self.geoclue("hang")
        with_hung = launch_to_office()
        self.assertLess(with_hung, without + 2.0,
                        f"{with_hung:.2f} s with a GeoClue that never answers, {without:.2f} s without")

    def test_the_reference_office_shows_the_town_in_its_town_panel(self):
        geoclue, nominatim = self.geoclue(), self.nominatim()
        shell = self.start_shell(engine="reference")
        # The office is up when its desks' progress bars show.
        self.wait_for(lambda: accent_pixels(shell.screenshot()) > 0, "the office's desks",
                      timeout=30, shell=shell)

        # The user opens the Town panel: no desks, and no town yet.
        def town_panel():
            shell.key("ctrl+2")
            time.sleep(0.5)
            return accent_pixels(shell.screenshot()) == 0
        self.wait_for(town_panel, "the Town panel", timeout=20, shell=shell)

        geoclue.wait_started()
        geoclue.send_fix(37.774929, -122.419416)
        nominatim.wait_requests()
        # The town's name appears in the accent colour, with its region.
        self.wait_for(lambda: accent_pixels(shell.screenshot()) > 200, "the town in the panel",
                      timeout=20, shell=shell)


if __name__ == "__main__":
    harness.main()
