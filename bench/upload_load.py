"""Uploads under load, against the package's service in a child process.

- latency: a cheap GET /time/utc, polled from its own process, while parallel
  large CSV uploads run; prints its p50/p99/max and the uploads' statuses.
- contention: readers of a large stored blob (GET /data/{id}/columns) and
  uploaders running together; prints the statuses and checks that every
  upload answered 200 is stored exactly once and none answered otherwise is.
- log: the log table filled with many rows (straight into the service's SQLite
  file), then sequential GET /log?max_records=-1 while GET /time/utc is polled;
  prints each heavy answer's time and size, the /time/utc p50/p99/max during
  them, and whether its longest wait stayed under 1 s.

Run with `.venv/bin/python bench/upload_load.py [latency] [contention] [log]`
(latency and contention by default). Loopback only; every phase is bounded in
count and time.
Env: LOAD_UPLOADS (10) parallel uploads of LOAD_UPLOAD_MB (20) MB, LOAD_ROUNDS
(1) each; CONTENTION_SECONDS (30), CONTENTION_READERS (8), CONTENTION_WRITERS
(4), CONTENTION_BLOB_MB (200), CONTENTION_UPLOAD_MB (2); LOG_ROWS (300000) log
rows, LOG_HEAVY (2) heavy reads of them.
"""
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from _common import HOST, env_num, free_port  # noqa: E402

TIMEOUT = 180.0
SERVER_MAX_S = 900


def percentile(xs, q):
    s = sorted(xs)
    return s[min(len(s) - 1, max(0, int(round(q / 100 * len(s) + 0.5)) - 1))] if s else float("nan")


def report(name, value):
    print(f"{name:<52} {value}")


def ms_line(xs):
    return f"{percentile(xs, 50) * 1e3:.1f} / {percentile(xs, 99) * 1e3:.1f} / {max(xs, default=0) * 1e3:.1f}"


# --- child processes ------------------------------------------------------------


def serve():
    """The service until stdin closes (the driver went away) or SERVER_MAX_S."""
    import quorl_shared
    import quorl_shared._api  # noqa: F401  (registers the routes)

    quorl_shared.app.start()
    print("READY", flush=True)
    # The access log goes to stdout, which the driver stops reading here: a
    # full pipe would block the event loop in the middle of a measurement.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    threading.Thread(target=lambda: (time.sleep(SERVER_MAX_S), os._exit(2)), daemon=True).start()
    sys.stdin.read()
    quorl_shared.app.stop()


def probe(port, max_s):
    """GET /time/utc on one keep-alive connection until stdin has a line; prints the latencies."""
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
    conn = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT)
    out, deadline = [], time.monotonic() + max_s
    print("READY", flush=True)
    while not stop.is_set() and time.monotonic() < deadline and len(out) < 1_000_000:
        t = time.perf_counter()
        try:
            conn.request("GET", "/time/utc")
            r = conn.getresponse()
            r.read()
            status = r.status
        except OSError as exc:  # a wait past TIMEOUT is a sample too, not the end of the run
            status = f"error {type(exc).__name__}"
            conn.close()
        out.append((time.monotonic(), time.perf_counter() - t, status))
        time.sleep(0.005)
    print(json.dumps(out), flush=True)


class Child:
    def __init__(self, args, cwd, env):
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args], cwd=cwd, env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "READY":
            self.stop()
            raise RuntimeError(f"child {args[0]} did not start")

    def stop(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
                self.p.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.p.kill()
                self.p.wait()


# --- the driver -------------------------------------------------------------------


def csv_bytes(mb, seed=0):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta", "gamma", "delta"])

    def frame(n):
        return pd.DataFrame({"id": np.arange(n) + 10**6, "x": rng.normal(size=n).round(6),
                             "k": rng.integers(0, 10**6, n), "cat": words[rng.integers(0, 4, n)]})

    per_row = len(frame(10_000).to_csv(index=False)) / 10_000
    return frame(max(100, int(mb * 1e6 / per_row))).to_csv(index=False).encode()


def post(port, data, filename):
    boundary = uuid.uuid4().hex
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    body = head + data + f"\r\n--{boundary}--\r\n".encode()
    conn = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT)
    try:
        t = time.perf_counter()
        conn.request("POST", "/data/upload", body=body,
                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        r = conn.getresponse()
        raw = r.read()
        return r.status, time.perf_counter() - t, raw
    except OSError as exc:
        return f"error {type(exc).__name__}", time.perf_counter() - t, b""
    finally:
        conn.close()


def get(port, path):
    conn = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT)
    try:
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        size = len(r.read())
        return r.status, time.perf_counter() - t, size
    except OSError as exc:
        return f"error {type(exc).__name__}", time.perf_counter() - t, 0
    finally:
        conn.close()


def statuses(results):
    counts = {}
    for s in results:
        counts[s] = counts.get(s, 0) + 1
    return " ".join(f"{k}:{v}" for k, v in sorted(counts.items(), key=str))


def start_probe(port, tmp, env, max_s=600):
    prober = Child(["--probe", str(port), str(max_s)], tmp, env)
    time.sleep(1.0)
    return prober


def stop_probe(prober):
    """The prober's samples: (finished at, seconds, status)."""
    prober.p.stdin.write("stop\n")
    prober.p.stdin.flush()
    samples = json.loads(prober.p.stdout.readline())
    prober.stop()
    return samples


def latency(port, tmp, env):
    n, mb, rounds = env_num("LOAD_UPLOADS", 10, int), env_num("LOAD_UPLOAD_MB", 20.0), env_num("LOAD_ROUNDS", 1, int)
    data = csv_bytes(mb)
    post(port, data[:100_000].rsplit(b"\n", 1)[0], "warm.csv")
    prober = start_probe(port, tmp, env)
    start = time.monotonic()
    results = []

    def uploader(i):
        for r in range(rounds):
            results.append(post(port, data, f"load-{i}-{r}.csv")[:2])

    threads = [threading.Thread(target=uploader, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * rounds + 60)
    end = time.monotonic()
    samples = stop_probe(prober)
    idle = [dt for at, dt, _ in samples if at < start]
    busy = [dt for at, dt, _ in samples if start <= at <= end]
    print(f"latency: {n} parallel uploads of {len(data) / 1e6:.1f} MB CSV x {rounds}, GET /time/utc polled meanwhile")
    report("uploads (status:count)", statuses(s for s, _ in results))
    report("upload seconds (median, max)", f"{percentile([d for _, d in results], 50):.2f} {max(d for _, d in results):.2f}")
    report("GET /time/utc idle p50 / p99 (ms)", f"{percentile(idle, 50) * 1e3:.1f} / {percentile(idle, 99) * 1e3:.1f}")
    report("GET /time/utc under uploads p50 / p99 / max (ms)", ms_line(busy))
    report("GET /time/utc under uploads: requests, non-200", f"{len(busy)} {sum(s != 200 for *_, s in samples)}")


def contention(port, db_path):
    import numpy as np
    import pandas as pd

    seconds = env_num("CONTENTION_SECONDS", 30.0)
    readers, writers = env_num("CONTENTION_READERS", 8, int), env_num("CONTENTION_WRITERS", 4, int)
    blob_mb, upload_mb = env_num("CONTENTION_BLOB_MB", 200.0), env_num("CONTENTION_UPLOAD_MB", 2.0)
    cols = 5
    frame = pd.DataFrame(np.random.default_rng(1).normal(size=(int(blob_mb * 1e6 / 8 / cols), cols)),
                         columns=[f"c{i}" for i in range(cols)])
    status, _, raw = post(port, _pickled(frame), "big.pickle")
    del frame
    if status != 200:
        raise RuntimeError(f"storing the large blob answered {status}: {raw[:200]!r}")
    blob_id = json.loads(raw)["id"]
    data = csv_bytes(upload_mb, seed=2)
    deadline = time.monotonic() + seconds
    reads, uploads = [], []

    def reader():
        while time.monotonic() < deadline and len(reads) < 100_000:
            reads.append(get(port, f"/data/{blob_id}/columns"))

    def writer(i):
        k = 0
        while time.monotonic() < deadline and k < 10_000:
            name = f"w{i}-{k}.csv"
            s, dt, raw = post(port, data, name)
            uploads.append((name, s, dt, raw))
            k += 1

    threads = [threading.Thread(target=reader) for _ in range(readers)]
    threads += [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + TIMEOUT + 60)

    with sqlite3.connect(db_path, timeout=60) as c:
        stored = dict(c.execute("SELECT filename, count(*) FROM blob WHERE filename LIKE 'w%' GROUP BY filename"))
    wrong = [(n, s) for n, s, _, _ in uploads if (stored.get(n, 0) != 1 if s == 200 else stored.get(n, 0) != 0)]
    print(f"contention: {readers} readers of a {blob_mb:.0f} MB blob, {writers} uploaders of {len(data) / 1e6:.1f} MB"
          f" CSV, {seconds:.0f} s")
    report("reads (status:count)", statuses(s for s, *_ in reads))
    report("read seconds p50 / p99",
           f"{percentile([d for _, d, _ in reads], 50):.2f} / {percentile([d for _, d, _ in reads], 99):.2f}")
    report("uploads (status:count)", statuses(s for _, s, _, _ in uploads))
    report("upload seconds p50 / p99",
           f"{percentile([d for *_, d, _ in uploads], 50):.2f} / {percentile([d for *_, d, _ in uploads], 99):.2f}")
    report("answers of 500", sum(s == 500 for s, *_ in reads) + sum(s == 500 for _, s, _, _ in uploads))
    report("uploads whose answer and storage disagree", len(wrong))
    return not wrong


def fill_log(db_path, rows):
    """`rows` entries straight into the service's log table, oldest first."""
    base = time.time() - rows
    when = lambda i: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(base + i)) + ".000000"
    entries = ((f"bench{i:020d}", when(i), f"step {i}: loss {1 / (i + 1):.6f}, rows read {i * 37}",
                20, None, i % 10 == 0, None, "text/markdown", when(i), when(i)) for i in range(rows))
    c = sqlite3.connect(db_path, timeout=60)
    try:
        with c:
            c.executemany('INSERT INTO log (id, datetime, text, log_level, quorl_id, for_display, "group",'
                          " mimetype, created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", entries)
        return c.execute("SELECT count(*) FROM log").fetchone()[0]
    finally:
        c.close()


def log_read(port, tmp, env, db_path):
    rows, heavy = env_num("LOG_ROWS", 300_000, int), env_num("LOG_HEAVY", 2, int)
    t = time.perf_counter()
    stored = fill_log(db_path, rows)
    fill_s = time.perf_counter() - t
    get(port, "/log?max_records=10")
    prober = start_probe(port, tmp, env)
    results = []
    for _ in range(heavy):
        start = time.monotonic()
        status, seconds, size = get(port, "/log?max_records=-1")
        results.append((start, time.monotonic(), status, seconds, size))
    samples = stop_probe(prober)
    # A probe counts if it was waiting at any time during a heavy read.
    busy = [dt for at, dt, _ in samples if any(at >= a and at - dt <= b for a, b, *_ in results)]
    worst = max(busy, default=0)
    print(f"log: {stored} log rows (filled in {fill_s:.1f} s), {heavy} x GET /log?max_records=-1,"
          " GET /time/utc polled meanwhile")
    for i, (*_, status, seconds, size) in enumerate(results):
        report(f"GET /log #{i + 1}: status, seconds, MB", f"{status} {seconds:.2f} {size / 1e6:.1f}")
    report("GET /time/utc during /log p50 / p99 / max (ms)", ms_line(busy))
    report("GET /time/utc during /log: requests, non-200", f"{len(busy)} {sum(s != 200 for *_, s in samples)}")
    held = bool(busy) and worst < 1.0
    report("longest GET /time/utc wait under 1 s", f"{'yes' if held else 'no'} ({worst:.2f} s)")
    return held and all(r[2] == 200 for r in results)


def _pickled(frame):
    import io

    buf = io.BytesIO()
    frame.to_pickle(buf)
    return buf.getvalue()


def main():
    phases = sys.argv[1:] or ["latency", "contention"]
    tmp = tempfile.mkdtemp(prefix="quorl-upload-load-")
    port = free_port()
    db_path = os.path.join(tmp, "load.db")
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("QUORL")}
    env.update(QUORL_APP_HOST=HOST, QUORL_APP_PORT=str(port), QUORL_DB_ENGINE_URL="sqlite+pysqlite:///" + db_path)
    server = None
    ok = True
    try:
        server = Child(["--serve"], tmp, env)
        for phase in phases:
            if phase == "latency":
                latency(port, tmp, env)
            elif phase == "contention":
                ok = contention(port, db_path) and ok
            elif phase == "log":
                ok = log_read(port, tmp, env, db_path) and ok
            else:
                raise RuntimeError(f"unknown phase {phase}")
    finally:
        if server:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve()
    elif sys.argv[1:2] == ["--probe"]:
        probe(int(sys.argv[2]), float(sys.argv[3]))
    else:
        main()
