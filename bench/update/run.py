"""The update benchmark's runner; see `run`."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import update_server as us  # noqa: E402

BUILD = Path(sys.argv[1]).resolve()
BENCH = BUILD / "bench" / "update" / "tavo-bench-update"
ROUNDS = 3
SIZES = (10, 100)  # MB of folder content


def folder(root, megabytes):
    """An application folder of about that size: a program and files of data
    that do not compress, as a program's libraries nearly do not."""
    d = root / f"folder-{megabytes}"
    (d / "resources").mkdir(parents=True)
    program = d / "tavo-office"
    program.write_text("#!/bin/sh\nexit 0\n")
    program.chmod(0o755)
    for i in range(megabytes):
        (d / "resources" / f"part-{i:03d}.bin").write_bytes(os.urandom(1 << 20))
    return d


def installed(root, n):
    d = root / "opt" / f"run-{n}" / "tavo-office"
    d.mkdir(parents=True)
    (d / "tavo-office").write_text("old")
    return d


def main():
    if not BENCH.exists():
        sys.exit(f"update: {BENCH} is not built")
    root = Path(tempfile.mkdtemp(prefix="tavo-bench-update-"))
    try:
        ca = us.TestCA(root / "ca")
        server = us.UpdateServer(ca)
        pubkey_b64 = us.b64(us.TEST_PUB.read_text())
        pubkey_line = us.TEST_PUB.read_text().splitlines()[1]
        results = {}
        runs = 0
        for size in SIZES:
            archive, signature, latest = us.make_release(folder(root, size), "9.0.0",
                                                         root / f"release-{size}")
            path = f"/office/{size}.tar.zst"
            for entry in latest["platforms"].values():
                entry["url"] = server.url(path)
            endpoint = f"/office/{size}.json"
            server.route(path, file=archive)
            server.route(endpoint, body=json.dumps(latest))
            sig = root / f"{size}.minisig"
            sig.write_text(signature)
            ours, base, peaks = [], [], []
            for _ in range(ROUNDS):
                runs += 1
                target = installed(root, runs)
                run = subprocess.run([BENCH, ca.cert, server.url(endpoint), target, pubkey_b64],
                                     capture_output=True, text=True)
                if run.returncode != 0:
                    sys.exit(f"update: the updater failed: {run.stderr.strip()}")
                out = run.stdout.split()
                ours.append(float(out[1]))
                peaks.append(int(out[2]))
                shutil.rmtree(target.parent)

                runs += 1
                work = root / f"base-{runs}"
                (work / "x").mkdir(parents=True)
                start = time.monotonic()
                subprocess.run(["curl", "-s", "--fail", "--cacert", ca.cert, "-o", work / "a",
                                server.url(path)], check=True)
                subprocess.run(["minisign", "-V", "-q", "-P", pubkey_line, "-x", sig, "-m",
                                work / "a"], check=True)
                subprocess.run(["tar", "-x", "-C", work / "x", "-f", work / "a"], check=True)
                base.append(time.monotonic() - start)
                shutil.rmtree(work)
            results[size] = (min(ours), min(base), max(peaks), archive.stat().st_size)
        server.close()
        for size in SIZES:
            o, b, _, length = results[size]
            print(f"update: download + verify + install of a {size} MB folder ({length / 1e6:.0f} MB "
                  f"archive) {o:.3f} s vs curl + minisign + tar {b:.3f} s, ratio {o / b:.2f} "
                  f"(lower is better, goal at most 1.15)")
        small, large = results[SIZES[0]][2], results[SIZES[1]][2]
        print(f"update: updater peak memory {large / 1024:.1f} MiB for {SIZES[1]} MB vs "
              f"{small / 1024:.1f} MiB for {SIZES[0]} MB, ratio {large / small:.2f} (1.00 is flat)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
