"""The browser benchmark's runner; see `run`. One summary line per figure,
each with its ratio against the baselines measured in the same run."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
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
FIRST_TABS = 9  # rounds of first tabs: the shell, Chromium and the floor in turn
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

def plain_program(pages, count, way):
    """The plain program with `count` views of the page, `way` related or
    separate; see plain_views.cpp."""
    program = BUILD / "bench" / "browser" / "tavo-bench-browser-plain"
    env = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", GSETTINGS_BACKEND="memory")
    return subprocess.Popen([str(program), pages.url, str(count), way], env=env,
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


def loaded_after(pages, query, start):
    """Milliseconds from `start()` until the page with `query` has asked for
    its /loaded."""
    began = time.monotonic()
    start()
    with pages.cv:
        if not pages.cv.wait_for(lambda: query in pages.loaded, 60):
            raise RuntimeError(f"page {query} did not load")
    return (time.monotonic() - began) * 1000


def first_tab_figures(pages):
    """A project's first tab in the shell, a new tab of a running Chromium
    and a new separate view of a running plain program, the same page for
    each, in rounds whose order rotates. The shell's projects are asked
    about first, as the office does when it shows a project, and the window
    is left idle for a moment before the tab opens. Before the rounds, the
    memory that waiting processes cost is measured."""
    os.environ["TAVO_BUNDLE"] = str(BUILD / "bundle")
    chromium_path = shutil.which("chromium")
    case = Shell()
    case.setUp()
    browser = None
    try:
        shell = case.start_shell()
        pid = shell.process.pid
        settle()
        before = pss_mib(pid)
        for k in range(WARM_PROJECTS):
            shell.call("browser_tabs", {"project": f"idle-{k}"})
        settle()
        warm_cost = (pss_mib(pid) - before) / WARM_PROJECTS
        browser = Chromium(chromium_path, pages) if chromium_path else None
        rect = {"x": 0, "y": 0, "w": 1360, "h": 860}
        rounds = []
        for n in range(FIRST_TABS + 1):
            project = f"first-{n}"
            shell.call("browser_tabs", {"project": project})
            time.sleep(1.5)

            def ours():
                return loaded_after(pages, f"s{n}", lambda: shell.call(
                    "browser_show", {"project": project, "url": f"{pages.url}?s{n}", **rect}))

            def peer():
                if not browser:
                    return None
                return loaded_after(pages, f"c{n}", lambda: browser.new_tab(f"{pages.url}?c{n}"))

            def floor():
                p = plain_program(pages, 2, "separate")
                try:
                    loads = []
                    for line in p.stdout:
                        key, _, value = line.strip().partition(" ")
                        if key == "load-ms":
                            loads.append(float(value))
                        elif key == "ready":
                            break
                    return loads[1]
                finally:
                    p.stdin.close()
                    p.wait(30)

            sides = [("ours", ours), ("peer", peer), ("floor", floor)]
            sides = sides[n % 3:] + sides[:n % 3]
            got = {name: fn() for name, fn in sides}
            if n:
                rounds.append(got)
        return {"rounds": rounds, "warm MiB": warm_cost}
    finally:
        if browser:
            browser.stop()
        case.doCleanups()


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
    ours = [r["ours"] for r in rounds]
    floor = [r["floor"] for r in rounds]
    to_floor = [r["ours"] / r["floor"] for r in rounds]
    lines = [f"first tab of a project, browser_show to the page's first script, {len(rounds)} "
             f"rounds: shell {spread_ms(ours)}; plain new separate view {spread_ms(floor)}, "
             f"ratio {statistics.median(to_floor):.2f} [{min(to_floor):.2f}–{max(to_floor):.2f}]"]
    record("browser", "first tab of a project against the floor", spread_ms(ours),
           f"plain new view {spread_ms(floor)}", to_floor, "", None)
    if rounds[0]["peer"] is None:
        skipped("browser", "first tab of a project against Chromium", "chromium is not installed")
    else:
        peer = [r["peer"] for r in rounds]
        to_peer = [r["ours"] / r["peer"] for r in rounds]
        met = statistics.median(to_peer) <= 1.0
        record("browser", "first tab of a project against Chromium", spread_ms(ours),
               f"Chromium new tab {spread_ms(peer)}", to_peer, "≤ 1.00", met)
        lines.append(f"  against a new tab of a running Chromium {spread_ms(peer)}: ratio "
                     f"{statistics.median(to_peer):.2f} [{min(to_peer):.2f}–{max(to_peer):.2f}] "
                     f"(goal <= 1.00)")
    record("browser", "memory of a project's waiting web process", f"{first['warm MiB']:.1f} MiB",
           "", None, "", None)
    lines.append(f"memory of a project's waiting web process (Σ Pss, mean of {WARM_PROJECTS}): "
                 f"{first['warm MiB']:.1f} MiB")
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
