"""A worker's memory under a burst of large CSV uploads, with several uvicorn workers.

Starts `uvicorn quorl_shared.asgi:app --workers N` against SQLite and, when
QUORL_TEST_PG_URL names a server, PostgreSQL; sends parallel CSV uploads of
1-20 MB at once (numeric and text columns; prefixes of one generated file,
kept under build/ between runs) and samples each worker's /proc status while
they run. Prints per worker: resident memory before, peak (VmHWM) and after a
few idle seconds; the peak of all workers together; the answers, and whether
every upload answered 200 is stored exactly once.

Run with `make bench` (or `.venv/bin/python bench/worker_memory.py [sqlite] [postgresql]`).
Env: MEM_WORKERS (4), MEM_UPLOADS (200), MEM_MIN_MB (1), MEM_MAX_MB (20),
MEM_IDLE_S (5) seconds idle before the after-burst figure; QUORL_TEST_PG_URL.
"""
import http.client
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from _common import HOST, env_num, free_port  # noqa: E402

TIMEOUT = 900.0
ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "bench-worker-memory"


def report(name, value):
    print(f"{name:<52} {value}")


def csv_data(max_mb):
    """One CSV of max_mb MB, made once: an id, floats, integers, a category and free text."""
    path = CACHE / f"upload-{max_mb:g}mb.csv"
    if not path.exists():
        import numpy as np
        import pandas as pd

        rng = np.random.default_rng(15)
        words = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta"])

        def frame(n):
            return pd.DataFrame({
                "id": np.arange(n) + 10**6,
                "x": rng.normal(size=n).round(6),
                "y": rng.uniform(0, 1000, n).round(3),
                "k": rng.integers(0, 10**6, n),
                "cat": words[rng.integers(0, len(words), n)],
                "note": [f"row {i} of {w}" for i, w in zip(range(n), words[rng.integers(0, len(words), n)])],
            })

        per_row = len(frame(10_000).to_csv(index=False)) / 10_000
        CACHE.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(".tmp")
        frame(int(max_mb * 1e6 / per_row) + 100).to_csv(tmp, index=False)
        tmp.rename(path)
    return path.read_bytes()


def prefix_ends(data, sizes):
    """Where each upload's prefix ends: on a line end at about its size."""
    return [data.rindex(b"\n", 0, min(len(data), int(s))) + 1 for s in sizes]


def post(port, data, end, filename):
    boundary = uuid.uuid4().hex
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
            f"Content-Type: text/csv\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    view = memoryview(data)[:end]

    def body():
        yield head
        for i in range(0, end, 1 << 20):
            yield view[i:i + (1 << 20)]
        yield tail

    conn = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT)
    try:
        conn.request("POST", "/data/upload", body=body(),
                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                              "Content-Length": str(len(head) + end + len(tail))})
        r = conn.getresponse()
        raw = r.read()
        return r.status, raw
    except OSError as exc:
        return f"error {type(exc).__name__}", b""
    finally:
        conn.close()


def status_kb(pid):
    """VmRSS and VmHWM of a process in kB (None once it is gone)."""
    try:
        text = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def children(pid):
    out = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            out += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    return out


def worker_pids(supervisor, n, deadline):
    """The supervisor's n worker processes (multiprocessing's helpers left out)."""
    while time.monotonic() < deadline:
        pids = []
        for c in children(supervisor):
            try:
                cmd = pathlib.Path(f"/proc/{c}/cmdline").read_bytes()
            except OSError:
                continue
            if b"resource_tracker" not in cmd:
                pids.append(c)
        if len(pids) == n:
            return sorted(pids)
        time.sleep(0.2)
    raise RuntimeError(f"uvicorn did not start {n} workers")


def wait_serving(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"uvicorn exited with {proc.returncode}")
        try:
            conn = http.client.HTTPConnection(HOST, port, timeout=5)
            conn.request("GET", "/time/utc")
            if conn.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.3)
    raise RuntimeError("uvicorn did not answer")


BUILD = "import quorl_shared._api"


def stored_counts(url):
    import sqlalchemy as sa

    engine = sa.create_engine(url)
    try:
        with engine.connect() as c:
            return dict(c.execute(sa.text("SELECT filename, count(*) FROM blob GROUP BY filename")).all())
    finally:
        engine.dispose()


def run(backend, url, data, sizes):
    workers, idle_s = env_num("MEM_WORKERS", 4, int), env_num("MEM_IDLE_S", 5.0)
    ends = prefix_ends(data, sizes)
    tmp = tempfile.mkdtemp(prefix="quorl-worker-memory-")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("QUORL")}
    env.update(QUORL_APP_HOST=HOST, QUORL_APP_PORT=str(port), QUORL_DB_ENGINE_URL=url)
    proc = None
    log = open(os.path.join(tmp, "uvicorn.log"), "w")
    try:
        # One process builds the schema on an empty database before the workers start.
        subprocess.run([sys.executable, "-c", BUILD], cwd=tmp, check=True, capture_output=True, text=True,
                       env={**env, "QUORL_DB_ALWAYS_REBUILD": "true"})
        proc = subprocess.Popen([sys.executable, "-m", "uvicorn", "quorl_shared.asgi:app", "--host", HOST, "--port", str(port),
                                 "--workers", str(workers), "--no-access-log", "--log-level", "warning"],
                                cwd=tmp, env=env, start_new_session=True, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        pids = worker_pids(proc.pid, workers, deadline)
        wait_serving(port, proc, deadline)
        time.sleep(1.0)
        before = {p: status_kb(p)[0] for p in pids}

        samples, stop = [], threading.Event()

        def sampler():
            while not stop.is_set():
                row = [status_kb(p) for p in pids]
                samples.append(sum(r[0] for r in row if r))
                time.sleep(0.05)

        results = [None] * len(ends)
        go = threading.Barrier(len(ends) + 1)

        def uploader(i):
            go.wait()
            results[i] = post(port, data, ends[i], f"mem-{i}.csv")

        sampling = threading.Thread(target=sampler)
        sampling.start()
        threads = [threading.Thread(target=uploader, args=(i,)) for i in range(len(ends))]
        for t in threads:
            t.start()
        start = time.monotonic()
        go.wait()
        for t in threads:
            t.join(TIMEOUT + 60)
        burst_s = time.monotonic() - start
        time.sleep(idle_s)
        stop.set()
        sampling.join()
        final = {p: status_kb(p) for p in pids}
        gone = [p for p, s in final.items() if s is None]

        counts = stored_counts(url)
        wrong = [i for i, (s, _) in enumerate(results)
                 if counts.get(f"mem-{i}.csv", 0) != (1 if s == 200 else 0)]
        answers = {}
        for s, _ in results:
            answers[s] = answers.get(s, 0) + 1
        bad = next((raw[:200] for s, raw in results if s != 200), b"")

        mb = lambda kb: f"{kb / 1024:.0f}"
        print(f"{backend}: {workers} workers, {len(ends)} parallel CSV uploads of "
              f"{min(ends) / 1e6:.1f}-{max(ends) / 1e6:.1f} MB ({sum(ends) / 1e6:.0f} MB in all), "
              f"{burst_s:.1f} s; after the burst {idle_s:g} s idle")
        report("answers (status:count)", " ".join(f"{k}:{v}" for k, v in sorted(answers.items(), key=str)))
        if bad:
            report("first answer that is not 200", bad)
        report("uploads whose answer and storage disagree", len(wrong))
        for p in pids:
            rss, hwm = final[p] if final[p] else (0, 0)
            report(f"worker {p}: MB before / peak / after", f"{mb(before[p])} / {mb(hwm)} / {mb(rss)}")
        live = [s for s in final.values() if s]
        report("largest worker peak (MB)", mb(max(h for _, h in live)) if live else "-")
        report("all workers: peak together (MB)", mb(max(samples, default=0)))
        report("all workers: before / after the burst (MB)", f"{mb(sum(before.values()))} / {mb(sum(r for r, _ in live))}")
        if gone:
            report("workers that died", len(gone))
        return not wrong and not gone and answers.get(200) == len(ends)
    finally:
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        log.close()
        if sys.exc_info()[0] is not None:
            print(pathlib.Path(tmp, "uvicorn.log").read_text()[-4000:], file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    wanted = sys.argv[1:] or ["sqlite", "postgresql"]
    n = env_num("MEM_UPLOADS", 200, int)
    lo, hi = env_num("MEM_MIN_MB", 1.0), env_num("MEM_MAX_MB", 20.0)
    data = csv_data(hi)
    # Sizes spread evenly over the range, in a fixed shuffled order.
    order = sorted(range(n), key=lambda i: (i * 7919) % n)
    sizes = [(lo + (hi - lo) * k / max(1, n - 1)) * 1e6 for k in order]
    ok = True
    for backend in wanted:
        if backend == "sqlite":
            db = tempfile.mkdtemp(prefix="quorl-worker-memory-db-")
            try:
                ok = run("sqlite", "sqlite+pysqlite:///" + os.path.join(db, "mem.db"), data, sizes) and ok
            finally:
                shutil.rmtree(db, ignore_errors=True)
        elif backend == "postgresql":
            url = os.environ.get("QUORL_TEST_PG_URL")
            if not url:
                print("postgresql: skipped, QUORL_TEST_PG_URL is not set")
                continue
            ok = run("postgresql", url, data, sizes) and ok
        else:
            raise SystemExit(f"unknown backend {backend}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
