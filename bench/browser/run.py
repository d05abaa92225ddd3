"""The browser benchmark's runner; see `run`. One summary line per figure,
each with its ratio against the baselines measured in the same run."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "common"))
import harness  # noqa: E402
from results import record, skipped  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
COUNTS = (1, 5, 10)
PICTURES = 15  # pairs of page pictures
FIRST_TABS = 15  # rounds of first tabs: the shell, Chromium and the floor in turn
WARM_PROJECTS = 3  # projects asked about, for the warm-up's memory
PAGE = """<!doctype html><title>Page {n}</title>
<body style="font:16px sans-serif;margin:24px">{text}
<script>fetch("/loaded?{n}")</script></body>"""
TEXT = "<p>" + "A page of ordinary text, much like an article someone would read. " * 40 + "</p>"


class Pages:
    """The pages for the baselines, and who has loaded them."""

    def __init__(self):
        self.loaded = []
        self.cv = threading.Condition()
        pages = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/timed":
                    pages.timings.add(json.loads(urllib.parse.unquote(query)))
                elif path == "/first":
                    body = FIRST_PAGE.format(n=query, text=TEXT).encode()
                    self.send_response(200)
                    self.send_header("content-type", "text/html; charset=utf-8")
                    self.send_header("content-length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if path == "/loaded":
                    with pages.cv:
                        pages.loaded.append(query)
                        pages.cv.notify_all()
                body = PAGE.format(n=query or 0, text=TEXT).encode()
                self.send_response(200)
                self.send_header("content-type", "text/html; charset=utf-8")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/page" % self.server.server_address[1]

    def wait(self, count, timeout=60):
        with self.cv:
            if not self.cv.wait_for(lambda: len(self.loaded) >= count, timeout):
                raise RuntimeError(f"only {len(self.loaded)} of {count} pages loaded")


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children.get(p, [])
    return found


def pss_mib(pid):
    """The proportional set size of a process and all its descendants: for the
    shell its engine too, which a user's machine runs with it."""
    total = 0
    for p in descendants(pid):
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            continue
    return total / 1024


def settle():
    time.sleep(4)


def main_thread_ms(pid):
    """The time the process's main thread has spent on a processor, in ms."""
    return int(Path(f"/proc/{pid}/task/{pid}/schedstat").read_text().split()[0]) / 1e6


# --- The shell ---------------------------------------------------------------------

class Shell(harness.ShellTest):
    def runTest(self):
        pass


def shell_figures(pages):
    os.environ["TAVO_BUNDLE"] = str(BUILD / "bundle")
    figures = {}
    for way in ("one project", "own projects"):
        case = Shell()
        case.setUp()
        try:
            shell = case.start_shell()
            pid = shell.process.pid
            settle()
            memory = {0: pss_mib(pid)}
            loads = []
            for n in range(1, max(COUNTS) + 1):
                url = shell.order("serve", path=f"/tab{n}",
                                  body=PAGE.format(n=n, text=TEXT).replace(
                                      '<script>fetch("/loaded?%d")</script>' % n,
                                      '<script src="/control.js?passive"></script>'))
                project = "bench" if way == "one project" else f"bench-{n}"
                began = time.monotonic()
                shell.call("browser_show", {"project": project, "newTab": True, "url": url,
                                            "x": 0, "y": 0, "w": 1360, "h": 860})
                shell.event("page loaded", where=lambda e, u=url: e.get("href") == u)
                loads.append((time.monotonic() - began) * 1000)
                if n in COUNTS:
                    settle()
                    memory[n] = pss_mib(pid)
            figures[way] = {"memory": memory, "load": loads}
            if way == "one project":
                figures["snapshot"] = picture_pairs(shell, pages)
        finally:
            case.doCleanups()
    return figures


def picture_pairs(shell, pages):
    """Pictures of the shell's tab and of a plain view of the same page, taken
    in turn (one unmeasured pair first), so that the machine's load weighs
    on both sides alike."""
    p = plain_program(pages, 1, "related")
    try:
        for line in p.stdout:
            if line.strip() == "ready":
                break
        settle()

        def plain():
            p.stdin.write("picture\n")
            p.stdin.flush()
            parts = {}
            for line in p.stdout:
                key, _, value = line.strip().partition(" ")
                if key == "done":
                    break
                parts[key] = float(value)
            if len(parts) != 3:
                raise RuntimeError(f"the plain view's picture failed: {parts}")
            return parts

        def ours():
            # Timed in the page, so that only the command's own round trip
            # counts, not the test engine's channel.
            return shell.eval("""(async () => {
                const began = performance.now();
                await window.__TAVO_IPC__.invoke("browser_snapshot", { project: "bench" });
                return performance.now() - began;
            })()""")

        pairs, threads = [], []
        for n in range(PICTURES + 1):
            shell_began, plain_began = main_thread_ms(shell.process.pid), main_thread_ms(p.pid)
            if n % 2:
                base, mine = plain(), ours()
            else:
                mine, base = ours(), plain()
            if n:
                pairs.append((mine, base))
                threads.append((main_thread_ms(shell.process.pid) - shell_began,
                                main_thread_ms(p.pid) - plain_began))
        return {"pairs": pairs, "main thread": threads}
    finally:
        p.stdin.close()
        p.wait(30)


# --- Plain WebKitGTK views ----------------------------------------------------------------

def plain_program(pages, count, way, url=None):
    """The plain program with `count` views of the page (or of `url`), `way`
    related or separate; see plain_views.cpp."""
    program = BUILD / "bench" / "browser" / "tavo-bench-browser-plain"
    env = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", GSETTINGS_BACKEND="memory")
    return subprocess.Popen([str(program), url or pages.url, str(count), way], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def plain_figures(pages):
    figures = {}
    for way in ("related", "separate"):
        memory, loads = {}, []
        for count in COUNTS:
            # The loads of the launch with the most views, as many as the
            # shell's tabs, each view made when the last has loaded.
            if count == max(COUNTS):
                loads = []
            p = plain_program(pages, count, way)
            for line in p.stdout:
                key, _, value = line.strip().partition(" ")
                if key == "load-ms":
                    loads.append(float(value))
                elif key == "ready":
                    break
            settle()
            memory[count] = pss_mib(p.pid)
            p.stdin.close()
            p.wait(30)
        figures[way] = {"memory": memory, "load": loads}
    return figures


# --- Chromium -------------------------------------------------------------------------------

def chromium_figures(pages):
    chromium = shutil.which("chromium")
    if not chromium:
        return None
    memory = {}
    for count in COUNTS:
        profile = tempfile.mkdtemp(prefix="tavo-bench-chromium-")
        flags = ["--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1360,860"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        before = len(pages.loaded)
        p = subprocess.Popen([chromium, *flags, f"--app={pages.url}?0"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pages.wait(before + 1)
        # The running instance takes the pages as tabs of one window.
        subprocess.run([chromium, *flags, *[f"{pages.url}?{n}" for n in range(1, count + 1)]],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        pages.wait(before + 1 + count)
        settle()
        memory[count] = pss_mib(p.pid)
        p.terminate()
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
        shutil.rmtree(profile, ignore_errors=True)
    return {"memory": memory}


# --- First tabs ------------------------------------------------------------------------

class Chromium:
    """A running Chromium with a window on the page, which opens new tabs
    through its DevTools endpoint."""

    def __init__(self, chromium, pages):
        self.profile = tempfile.mkdtemp(prefix="tavo-bench-chromium-")
        flags = ["--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-gpu", f"--user-data-dir={self.profile}",
                 "--window-size=1360,860", "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        before = len(pages.loaded)
        self.process = subprocess.Popen([chromium, *flags, f"--app={pages.url}?0"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pages.wait(before + 1)
        port_file = Path(self.profile) / "DevToolsActivePort"
        harness.wait_for(port_file.exists, "Chromium's DevTools port", timeout=30)
        self.port = int(port_file.read_text().split()[0])

    def new_tab(self, url):
        import urllib.request
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/json/new?{url}",
                                         method="PUT")
        urllib.request.urlopen(request, timeout=30).read()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
        shutil.rmtree(self.profile, ignore_errors=True)


# The first tab's page: when its load event fires it reports, on its own
# clock, when that was and when its navigation began, got its first byte and
# finished parsing, so that each side is timed to the same point and the time
# can be split where it goes.
FIRST_PAGE = """<!doctype html><title>First tab {n}</title>
<body style="font:16px sans-serif;margin:24px">{text}
<script>addEventListener("load", () => {{
  const t = performance.timing, at = performance.timeOrigin + performance.now();
  const paint = performance.getEntriesByName("first-contentful-paint")[0];
  fetch("/timed?" + encodeURIComponent(JSON.stringify({{
    q: "{n}", at, began: performance.timeOrigin, request: t.requestStart,
    response: t.responseStart, parsed: t.domContentLoadedEventStart,
    paint: paint ? performance.timeOrigin + paint.startTime : null }})));
}});</script></body>"""


class Timings:
    """What the first tabs' pages report, by their query, with the runner's
    wall-clock time of each report's arrival (a check on the clocks)."""

    def __init__(self, pages):
        self.got = {}  # query -> reports in order of arrival
        self.cv = threading.Condition()
        pages.timings = self

    def add(self, report):
        with self.cv:
            report["arrived"] = time.time() * 1000
            self.got.setdefault(report["q"], []).append(report)
            self.cv.notify_all()

    def wait(self, query, timeout=60):
        """The first report of `query` not yet taken."""
        with self.cv:
            if not self.cv.wait_for(lambda: self.got.get(query), timeout):
                raise RuntimeError(f"page {query} did not load")
            return self.got[query].pop(0)


def now_ms():
    return time.time() * 1000


def shell_first_tab(shell, timings, project, url, query, rect):
    """The office page asks for the tab and notes when, on its own clock; the
    tab's page notes its load event on its own. The control channel that
    carried the order to the office page lies before that start and is
    measured on its own (control_channel)."""
    began = shell.eval("""(async () => {
        const at = performance.timeOrigin + performance.now();
        await window.__TAVO_IPC__.invoke("browser_show", %s);
        return at;
    })()""" % json.dumps({"project": project, "url": url, **rect}))
    return began, timings.wait(query)


def control_channel(shell):
    """One call through the test engine's channel: the runner's time from
    sending the order to the office page's start of the command, and from
    the command's answer in the page to the runner's receipt of it."""
    sent = now_ms()
    got = shell.eval("""(async () => {
        const at = performance.timeOrigin + performance.now();
        await window.__TAVO_IPC__.invoke("browser_tabs", { project: "channel" });
        return [at, performance.timeOrigin + performance.now()];
    })()""")
    back = now_ms()
    return got[0] - sent, back - got[1]


def phases(began, report):
    """Where a first tab's time went, in ms: before its navigation began
    (the view and its process), to the first byte of the page, to the end of
    parsing, to the load event; and the first paint from the start."""
    split = {"to navigation": report["began"] - began,
             "to first byte": report["response"] - report["began"],
             "to parsed": report["parsed"] - report["response"],
             "to load event": report["at"] - report["parsed"]}
    split["first paint"] = report["paint"] - began if report.get("paint") else None
    return split


def first_tab_figures(pages):
    """A project's first tab in the shell, a new tab of a running Chromium
    and a new separate view of a running plain program, the same page for
    each, in rounds whose order rotates. Each side is timed from its request
    for the tab to its page's load event, on the clocks of the pages and of
    the side that asks, so that no side pays the test engine's control
    channel; that channel is timed on its own. The shell's project is asked
    about first, as the office does when it shows a project, and the window
    is left idle for a moment before the tab opens. Before the rounds, the
    memory that waiting processes cost is measured."""
    os.environ["TAVO_BUNDLE"] = str(BUILD / "bundle")
    chromium_path = shutil.which("chromium")
    timings = Timings(pages)
    case = Shell()
    case.setUp()
    browser = None
    try:
        shell = case.start_shell()
        pid = shell.process.pid
        warm = warm_memory(shell, pid)
        browser = Chromium(chromium_path, pages) if chromium_path else None
        rect = {"x": 0, "y": 0, "w": 1360, "h": 860}
        first = pages.url.replace("/page", "/first")
        rounds, channel = [], []
        for n in range(FIRST_TABS + 1):
            project = f"first-{n}"
            shell.call("browser_tabs", {"project": project})
            time.sleep(1.5)

            def ours():
                began, report = shell_first_tab(shell, timings, project, f"{first}?s{n}",
                                                f"s{n}", rect)
                return began, report

            def peer():
                if not browser:
                    return None
                began = now_ms()
                browser.new_tab(f"{first}?c{n}")
                return began, timings.wait(f"c{n}")

            def floor():
                p = plain_program(pages, 2, "separate", f"{first}?f{n}")
                try:
                    made = []
                    for line in p.stdout:
                        key, _, value = line.strip().partition(" ")
                        if key == "made-at":
                            made.append(float(value))
                        elif key == "ready":
                            break
                    # The program's office view loads the page too, and so do
                    # both of its views; the second view, the new one, began
                    # its navigation last.
                    reports = [timings.wait(f"f{n}") for _ in range(3)]
                    return made[1], max(reports, key=lambda r: r["began"])
                finally:
                    p.stdin.close()
                    p.wait(30)

            sides = [("ours", ours), ("peer", peer), ("floor", floor)]
            sides = sides[n % 3:] + sides[:n % 3]
            got = {name: fn() for name, fn in sides}
            channel.append(control_channel(shell))
            if n:
                rounds.append(got)
        return {"rounds": rounds, "warm": warm, "channel": channel[1:]}
    finally:
        if browser:
            browser.stop()
        case.doCleanups()


def web_processes(pid):
    return {p for p in descendants(pid) if process_name(p) == "WebKitWebProces"}


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def own_pss_mib(pid):
    """The proportional set size of one process alone."""
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def settled(read, most=20):
    """`read()` (MiB) once it has stopped moving: two readings a second
    apart within 0.25 MiB of each other."""
    last = None
    for _ in range(most):
        now = read()
        if last is not None and abs(now - last) < 0.25:
            return now
        last = now
        time.sleep(1)
    return last


def warm_memory(shell, pid):
    """What waiting web processes cost once they have settled, after the
    office has asked about several projects in turn, as it does when the user
    goes from one project to the next: how many wait, their own Pss, and the
    growth of the shell's whole tree."""
    settle()
    office = web_processes(pid)
    before = settled(lambda: pss_mib(pid))
    for k in range(WARM_PROJECTS):
        shell.call("browser_tabs", {"project": f"idle-{k}"})
        time.sleep(1)
    harness.wait_for(lambda: web_processes(pid) - office, "a waiting web process", timeout=30)
    tree = settled(lambda: pss_mib(pid)) - before
    waiting = web_processes(pid) - office
    own = settled(lambda: sum(own_pss_mib(p) for p in waiting))
    return {"tree": tree, "own": own, "count": len(waiting)}


def spread_ms(values):
    return f"{statistics.median(values):.1f} ms ({min(values):.1f}-{max(values):.1f})"


def snapshot_line(pairs):
    """The command's round trip against the work it cannot avoid: the bare
    snapshot, the JPEG encoding of its pixels and the base64 text (goal 1.0),
    as the median of the pairs' ratios."""
    ours = [mine for mine, _ in pairs]
    plain = {k: [base[k] for _, base in pairs] for k in ("snapshot-ms", "jpeg-ms", "base64-ms")}
    floors = [sum(base.values()) for _, base in pairs]
    ratios = [mine / floor for mine, floor in zip(ours, floors)]
    record("browser", "browser_snapshot round trip, 1360x860", spread_ms(ours),
           f"snapshot + JPEG + base64 {spread_ms(floors)}", ratios, "≤ 1.00",
           statistics.median(ratios) <= 1.0)
    return (f"browser_snapshot of 1360x860 over {len(pairs)} alternating pairs, round trip in "
            f"the page: {spread_ms(ours)}; bare snapshot {spread_ms(plain['snapshot-ms'])} + "
            f"JPEG q75 {spread_ms(plain['jpeg-ms'])} + base64 {spread_ms(plain['base64-ms'])} "
            f"= {spread_ms(floors)}; ratio {statistics.median(ratios):.2f} "
            f"[{min(ratios):.2f}–{max(ratios):.2f}] (goal <= 1.00)")


def main_thread_line(threads):
    """The shell's main thread per picture against the plain program's, which
    does all of a picture's work on its main thread."""
    ours = [mine for mine, _ in threads]
    plain = [base for _, base in threads]
    ratios = [mine / base for mine, base in threads if base > 0]
    record("browser", "main thread's time per picture", spread_ms(ours),
           f"plain view doing it all there {spread_ms(plain)}", ratios, "", None)
    return (f"main thread's processor time per picture: shell {spread_ms(ours)}; plain view, "
            f"which reads and encodes on it, {spread_ms(plain)}; ratio "
            f"{statistics.median(ratios):.2f} [{min(ratios):.2f}–{max(ratios):.2f}]")


def first_tab_lines(first):
    rounds = first["rounds"]
    sides = [("ours", "shell"), ("floor", "plain new separate view")]
    if rounds[0]["peer"] is not None:
        sides.insert(1, ("peer", "Chromium new tab"))
    took = {side: [r[side][1]["at"] - r[side][0] for r in rounds] for side, _ in sides}
    ours = took["ours"]
    lines = [f"first tab of a project, {len(rounds)} rounds, from the request for the tab (the "
             f"office page's call; Chromium's DevTools request; the plain view's creation) to "
             f"the page's load event, each on its own clock:"]
    for side, name in sides:
        parts = [phases(*r[side]) for r in rounds]
        split = ", ".join(f"{k} {statistics.median(p[k] for p in parts):.1f}"
                          for k in ("to navigation", "to first byte", "to parsed",
                                    "to load event"))
        paints = [p["first paint"] for p in parts if p["first paint"] is not None]
        paint = f"; first paint {spread_ms(paints)}" if paints else "; no first-paint entry"
        skew = [r[side][1]["arrived"] - r[side][1]["at"] for r in rounds]
        lines.append(f"  {name} {spread_ms(took[side])}: {split}{paint}; its report reached "
                     f"the runner {statistics.median(skew):.1f} ms after its load event")
    to_floor = [mine / base for mine, base in zip(ours, took["floor"])]
    record("browser", "first tab of a project against the floor", spread_ms(ours),
           f"plain new view {spread_ms(took['floor'])}", to_floor, "", None)
    lines.append(f"  shell to floor {statistics.median(to_floor):.2f} "
                 f"[{min(to_floor):.2f}–{max(to_floor):.2f}]")
    if "peer" not in took:
        skipped("browser", "first tab of a project against Chromium", "chromium is not installed")
    else:
        to_peer = [mine / base for mine, base in zip(ours, took["peer"])]
        met = statistics.median(to_peer) <= 1.0
        record("browser", "first tab of a project against Chromium", spread_ms(ours),
               f"Chromium new tab {spread_ms(took['peer'])}", to_peer, "≤ 1.00", met)
        lines.append(f"  shell to Chromium {statistics.median(to_peer):.2f} "
                     f"[{min(to_peer):.2f}–{max(to_peer):.2f}] (goal <= 1.00)")
    out = [a for a, _ in first["channel"]]
    back = [b for _, b in first["channel"]]
    record("browser", "test engine's control channel to a command and back",
           f"{spread_ms(out)} + {spread_ms(back)}", "", None, "", None)
    lines.append(f"test engine's control channel, not part of the figures above: order to the "
                 f"office page's call {spread_ms(out)}, answer back {spread_ms(back)}")
    warm = first["warm"]
    record("browser", f"memory of the waiting web processes after {WARM_PROJECTS} projects",
           f"{warm['count']} process(es), {warm['own']:.1f} MiB Pss, {warm['tree']:.1f} MiB of "
           f"the tree", "", None, "", None)
    lines.append(f"memory of the waiting web processes once settled, after the office asked "
                 f"about {WARM_PROJECTS} projects in turn: {warm['count']} waiting, their own Pss "
                 f"{warm['own']:.1f} MiB; growth of the shell's tree {warm['tree']:.1f} MiB")
    return lines


def per_tab(memory):
    return (memory[10] - memory[1]) / 9


def spread(values):
    """Median [min–max] of at least seven loads, in ms."""
    if len(values) < 7:
        raise RuntimeError(f"only {len(values)} loads")
    return f"{statistics.median(values):.1f} [{min(values):.1f}–{max(values):.1f}]"


def main():
    pages = Pages()
    if sys.argv[2:] == ["first-tab"]:
        for line in first_tab_lines(first_tab_figures(pages)):
            print(line)
        return
    plain = plain_figures(pages)
    chromium = chromium_figures(pages)
    ours = shell_figures(pages)
    first = first_tab_figures(pages)
    one, own = ours["one project"], ours["own projects"]
    # Like for like: the tabs of one project share their web process, as
    # related views do; tabs of projects of their own are separate views.
    pairs = (("one project", one, "related", plain["related"]),
             ("own projects", own, "separate", plain["separate"]))
    print(f"loads are the median [min–max] of {len(one['load'])} tabs or views")
    for name, mine, way, base in pairs:
        ratio = statistics.median(mine["load"]) / statistics.median(base["load"])
        print(f"browser_show to first finished load ({name}): {spread(mine['load'])} ms; plain "
              f"{way} views {spread(base['load'])} ms; ratio of medians {ratio:.2f}")
    print(snapshot_line(ours["snapshot"]["pairs"]))
    print(main_thread_line(ours["snapshot"]["main thread"]))
    for line in first_tab_lines(first):
        print(line)
    print("memory: Σ Pss of every process of each side (the shell's engine included)")
    for n in COUNTS:
        line = f"memory, office + {n} tab(s):"
        for name, mine, way, base in pairs:
            line += (f" {name} {mine['memory'][n]:.0f} MiB, plain {way} {base['memory'][n]:.0f}, "
                     f"ratio {mine['memory'][n] / base['memory'][n]:.2f};")
        if chromium:
            line += (f" chromium {chromium['memory'][n]:.0f}, one project to chromium "
                     f"{one['memory'][n] / chromium['memory'][n]:.2f}")
        print(line.rstrip(";"))
    print(f"memory of the office alone: {one['memory'][0]:.0f} MiB")
    line = "memory per extra tab:"
    for name, mine, way, base in pairs:
        line += (f" {name} {per_tab(mine['memory']):.1f} MiB, plain {way} "
                 f"{per_tab(base['memory']):.1f};")
    if chromium:
        line += (f" chromium {per_tab(chromium['memory']):.1f}; one project to chromium "
                 f"{per_tab(one['memory']) / per_tab(chromium['memory']):.2f}")
    print(line.rstrip(";"))


if __name__ == "__main__":
    main()
