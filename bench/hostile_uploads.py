"""Small hostile uploads against a real server: how long each refusal takes,
how much the server's peak memory grows, and how long GET /hello waits while
two of them parse at once.

Run with `make bench` (or `.venv/bin/python bench/hostile_uploads.py`).
Goal: each answers 400 within 1 s, with peak memory growth under 100 MB.
"""
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

import requests

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))
# The hostile pickles are built as the regression tests build them.
import pandas as pd  # noqa: E402
from test_api_pickle_faults import GIB6, Empty, block, declared, frame_of  # noqa: E402
from _common import SERVER, peak_rss_mb  # noqa: E402


CASES = [
    ("BYTEARRAY8 of 6 GiB", declared(b"\x96", 8, GIB6)),
    ("BINBYTES8 of 6 GiB", declared(b"\x8e", 8, GIB6)),
    ("frame of 2**33 columns",
     frame_of([block(Empty((2**33, 0)), slice(0, 2**33, 1))], pd.RangeIndex(2**33), pd.RangeIndex(0))),
]


def reset_peak(pid):
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")


def upload(url, data, fields=None):
    start = time.perf_counter()
    r = requests.post(url + "/data/upload", files={"file": ("h.pickle", data)}, data=fields,
                      timeout=120)
    return r.status_code, time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as tmp:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([sys.executable, "-c", SERVER, os.path.join(tmp, "b.db"), str(port)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, cwd=tmp)
        try:
            url = server.stdout.readline().strip()
            upload(url, CASES[0][1])  # warm-up
            print(f"{'upload':<28} {'status':>6} {'seconds':>9} {'peak growth MB':>15}")
            for name, data in CASES:
                reset_peak(server.pid)
                base = peak_rss_mb(server.pid)
                status, seconds = upload(url, data)
                print(f"{name:<28} {status:>6} {seconds:>9.3f} {peak_rss_mb(server.pid) - base:>15.1f}")

            # Many fields, each under the bound of one field.
            reset_peak(server.pid)
            base = peak_rss_mb(server.pid)
            fields = {f"f{i}": "a" * ((1 << 20) - 100) for i in range(64)}
            status, seconds = upload(url, CASES[0][1], fields)
            print(f"{'64 form fields of 1 MiB':<28} {status:>6} {seconds:>9.3f} "
                  f"{peak_rss_mb(server.pid) - base:>15.1f}")

            # Two at once, and a plain request waiting behind them.
            reset_peak(server.pid)
            base = peak_rss_mb(server.pid)
            results = []
            workers = [threading.Thread(target=lambda d=d: results.append(upload(url, d)))
                       for _, d in CASES[:2]]
            for w in workers:
                w.start()
            start = time.perf_counter()
            hello = requests.get(url + "/hello/bench", timeout=60).status_code
            waited = time.perf_counter() - start
            for w in workers:
                w.join()
            print(f"{'two at once':<28} {'/'.join(str(s) for s, _ in results):>6} "
                  f"{max(t for _, t in results):>9.3f} {peak_rss_mb(server.pid) - base:>15.1f}")
            print(f"GET /hello meanwhile: {hello} in {waited:.3f} s")
        finally:
            server.stdin.close()
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
