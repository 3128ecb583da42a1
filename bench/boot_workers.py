"""Start N workers at once on an empty database, several times; count those that boot and serve.

    .venv/bin/python bench/boot_workers.py [--workers 8] [--tries 5]

PostgreSQL through QUORL_TEST_PG_URL (a fresh schema per try), and a fresh
SQLite file per try; gunicorn's uvicorn workers and `uvicorn --workers`.
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import _free_port  # noqa: E402
from test_workers import BOOTED, FAILED, Server, gunicorn, uvicorn, with_search_path  # noqa: E402


def one_try(command, url, workers, cwd):
    port = _free_port()
    server = Server(command(port), cwd, url, port)
    try:
        try:
            server.wait_booted(workers, timeout=120)
        except AssertionError:
            pass
        text = server.text()
        booted, failed = text.count(BOOTED), bool(FAILED.search(text))
        ok = sum(requests.get(server.url("/log"), timeout=30).status_code == 200 for _ in range(20)) \
            if server.proc.poll() is None else 0
        return booted, failed, ok
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--tries", type=int, default=5)
    args = parser.parse_args()
    pg = os.environ.get("QUORL_TEST_PG_URL")
    import psycopg2

    for name, command in (("gunicorn", gunicorn(args.workers)), ("uvicorn", uvicorn(args.workers))):
        for backend in ("postgresql", "sqlite"):
            if backend == "postgresql" and not pg:
                continue
            results = []
            for i in range(args.tries):
                with tempfile.TemporaryDirectory() as cwd:
                    if backend == "sqlite":
                        url = f"sqlite+pysqlite:///{cwd}/team.db"
                        results.append(one_try(command, url, args.workers, cwd))
                        continue
                    schema = f"boot_{os.getpid()}_{i}"
                    conn = psycopg2.connect(pg)
                    conn.autocommit = True
                    conn.cursor().execute(f'CREATE SCHEMA "{schema}"')
                    try:
                        results.append(one_try(command, with_search_path(pg, schema),
                                               args.workers, cwd))
                    finally:
                        conn.cursor().execute(f'DROP SCHEMA "{schema}" CASCADE')
                        conn.close()
            good = sum(b == args.workers and not f and ok == 20 for b, f, ok in results)
            print(f"{name:9s} {backend:10s} {args.workers} workers: {good}/{args.tries} tries all "
                  f"booted and served; booted per try {[b for b, _, _ in results]}", flush=True)


if __name__ == "__main__":
    main()
