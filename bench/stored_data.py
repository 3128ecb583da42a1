"""What is stored, against a real server: GET /data over many uploads, the
preview and each download of one large frame, the server's peak memory, and
how long GET /hello waits while two large downloads run.

Run with `make bench` (or `.venv/bin/python bench/stored_data.py`).
Goal: a preview of 1000 rows within 2 s; GET /hello within 0.5 s during two
large downloads or previews. (On SQLite the list's time grows with what is
stored: each row's text columns sit after its data in the file.)
"""
import io
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import requests
from _common import SERVER, free_port, peak_rss_mb  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def hello_wait(url, path, params):
    """The longest GET /hello while two requests of `path` run."""
    heavy = [threading.Thread(target=requests.get, args=(url + path,), kwargs={"params": params, "timeout": 600})
             for _ in range(2)]
    for t in heavy:
        t.start()
    time.sleep(0.05)
    waits = []
    while any(t.is_alive() for t in heavy):
        _, seconds = timed(lambda: requests.get(url + "/hello/x", timeout=60))
        waits.append(seconds)
        time.sleep(0.02)
    for t in heavy:
        t.join()
    return max(waits or [0])


def pickled(frame):
    buf = io.BytesIO()
    frame.to_pickle(buf)
    return buf.getvalue()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        server = subprocess.Popen([sys.executable, "-c", SERVER, str(pathlib.Path(tmp) / "b.db"), str(free_port())],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            url = server.stdout.readline().strip()
            # The access log goes on to the pipe: drained, or the server blocks on it.
            threading.Thread(target=server.stdout.read, daemon=True).start()
            rng = np.random.default_rng(0)
            medium = pickled(pd.DataFrame(rng.random((20_000, 10))).add_prefix("c"))
            for i in range(200):
                requests.post(url + "/data/upload", files={"file": (f"m{i}.pkl", medium)}, timeout=60)
            r, seconds = timed(lambda: requests.get(url + "/data", params={"limit": 1000}, timeout=60))
            print(f"{'GET /data, 200 uploads of 1.6 MB':<44} {seconds * 1e3:10.1f} ms  ({len(r.json())} items)")

            large = pd.DataFrame(rng.random((2_000_000, 10))).add_prefix("c")
            large["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(len(large)), unit="s")
            r = requests.post(url + "/data/upload", files={"file": ("large.pkl", pickled(large))}, timeout=600)
            blob = r.json()["id"]
            print(f"{'server peak memory after the upload':<44} {peak_rss_mb(server.pid):10.0f} MB")
            _, seconds = timed(lambda: requests.get(f"{url}/data/{blob}/preview", params={"rows": 1000}, timeout=600))
            print(f"{'preview, 1000 rows of 2M x 11':<44} {seconds:10.2f} s")
            for fmt in ("parquet", "csv", "json"):
                r, seconds = timed(lambda: requests.get(f"{url}/data/{blob}/download", params={"format": fmt},
                                                        timeout=600))
                print(f"{'download ' + fmt:<44} {seconds:10.2f} s  ({len(r.content) / 1e6:.0f} MB)")
            print(f"{'server peak memory after the downloads':<44} {peak_rss_mb(server.pid):10.0f} MB")

            for fmt in ("csv", "json"):
                print(f"{'GET /hello during two ' + fmt + ' downloads, worst':<44} "
                      f"{hello_wait(url, f'/data/{blob}/download', {'format': fmt}) * 1e3:10.1f} ms")
            wide = pd.DataFrame(rng.random((1000, 1000))).add_prefix("c")
            r = requests.post(url + "/data/upload", files={"file": ("wide.pkl", pickled(wide))}, timeout=600)
            wide_id = r.json()["id"]
            _, seconds = timed(lambda: requests.get(f"{url}/data/{wide_id}/preview", params={"rows": 1000}, timeout=600))
            print(f"{'preview, 1000 rows of 1000 x 1000':<44} {seconds:10.2f} s")
            print(f"{'GET /hello during two such previews, worst':<44} "
                  f"{hello_wait(url, f'/data/{wide_id}/preview', {'rows': 1000}) * 1e3:10.1f} ms")
        finally:
            server.stdin.close()
            server.wait(60)


if __name__ == "__main__":
    main()
