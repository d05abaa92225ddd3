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
import harness  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
COUNTS = (1, 5, 10)
PICTURES = 15  # pairs of page pictures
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

        pairs = []
        for n in range(PICTURES + 1):
            if n % 2:
                base, mine = plain(), ours()
            else:
                mine, base = ours(), plain()
            if n:
                pairs.append((mine, base))
        return pairs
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


def spread_ms(values):
    return f"{statistics.median(values):.1f} ms ({min(values):.1f}-{max(values):.1f})"


def snapshot_line(pairs):
    """The command's round trip against the work it cannot avoid: the bare
    snapshot, the JPEG encoding of its pixels and the base64 text (goal 1.2),
    as the median of the pairs' ratios."""
    ours = [mine for mine, _ in pairs]
    plain = {k: [base[k] for _, base in pairs] for k in ("snapshot-ms", "jpeg-ms", "base64-ms")}
    floors = [sum(base.values()) for _, base in pairs]
    ratios = [mine / floor for mine, floor in zip(ours, floors)]
    return (f"browser_snapshot of 1360x860 over {len(pairs)} alternating pairs, round trip in "
            f"the page: {spread_ms(ours)}; bare snapshot {spread_ms(plain['snapshot-ms'])} + "
            f"JPEG q75 {spread_ms(plain['jpeg-ms'])} + base64 {spread_ms(plain['base64-ms'])} "
            f"= {spread_ms(floors)}; ratio {statistics.median(ratios):.2f} "
            f"[{min(ratios):.2f}–{max(ratios):.2f}] (goal <= 1.20)")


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
    print(snapshot_line(ours["snapshot"]))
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
