"""The REST service under a process manager: several workers on one database.

gunicorn with uvicorn workers and `uvicorn --workers` start on an empty
PostgreSQL schema (a fresh one per test, through QUORL_TEST_PG_URL), with and
without --preload; an outage runs on a private PostgreSQL cluster of its own,
since the shared server must never be stopped.
"""
import io
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import quote

import pytest
import requests

from conftest import _free_port, clean_env

PG_URL = os.environ.get("QUORL_TEST_PG_URL")
BIN = Path(sys.executable).parent
GUNICORN = BIN / "gunicorn"
PG_BIN = Path("/usr/lib/postgresql/15/bin")

needs_pg = pytest.mark.skipif(
    not PG_URL, reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for these tests "
                       "(bash .ci/postgres.sh starts one and prints the URL)")
needs_gunicorn = pytest.mark.skipif(not GUNICORN.exists(),
                                    reason="gunicorn is not installed (the serve extra)")

BOOTED = "Application startup complete"
FAILED = re.compile(r"Worker failed to boot|Traceback|Exception in worker")


def with_search_path(url, schema):
    sep = "&" if "?" in url else "?"
    return f"{url}{sep}options={quote(f'-csearch_path={schema}')}"


@pytest.fixture
def pg_schema():
    """A URL on a new, empty schema of the test server; dropped afterwards."""
    import psycopg2

    schema = f"w_{uuid.uuid4().hex[:12]}"
    conn = psycopg2.connect(PG_URL)
    conn.autocommit = True
    conn.cursor().execute(f'CREATE SCHEMA "{schema}"')
    yield with_search_path(PG_URL, schema)
    conn.cursor().execute(f'DROP SCHEMA "{schema}" CASCADE')
    conn.close()


class Server:
    """A server command in a temporary working directory, its log kept."""

    def __init__(self, argv, cwd, db_url, port, **settings):
        self.port = port
        self.log = Path(cwd) / "server.log"
        self._file = open(self.log, "w")
        self.proc = subprocess.Popen(
            argv, cwd=cwd, stdout=self._file, stderr=subprocess.STDOUT,
            env=clean_env(QUORL_DB_ENGINE_URL=db_url, QUORL_APP_HOST="127.0.0.1", **settings))

    def text(self):
        return self.log.read_text()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def wait_booted(self, workers, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.text()
            if text.count(BOOTED) >= workers or self.proc.poll() is not None:
                break
            time.sleep(0.2)
        text = self.text()
        assert not FAILED.search(text), text
        assert text.count(BOOTED) == workers, text
        return text

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._file.close()


def gunicorn(workers, *extra):
    return lambda port: [str(GUNICORN), "-k", "uvicorn.workers.UvicornWorker", "-w", str(workers),
                         "-b", f"127.0.0.1:{port}", "--no-control-socket", *extra,
                         "quorl_shared.asgi:app"]


def uvicorn(workers):
    return lambda port: [str(BIN / "uvicorn"), "quorl_shared.asgi:app", "--workers", str(workers),
                         "--host", "127.0.0.1", "--port", str(port)]


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(command, db_url, **settings):
        port = _free_port()
        server = Server(command(port), str(tmp_path), db_url, port, **settings)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def upload(server, rows):
    frame = "a,b\n" + "".join(f"{i},x{i}\n" for i in range(rows))
    return requests.post(server.url("/data/upload"), timeout=60,
                         files={"file": ("t.csv", io.BytesIO(frame.encode()), "text/csv")})


def serves(server, requests_at_once=16):
    """Reads and uploads at once; every answer 200, every upload stored."""
    def one(i):
        if i % 2:
            return requests.get(server.url("/log"), timeout=60)
        return upload(server, i + 1)

    with ThreadPoolExecutor(requests_at_once) as pool:
        answers = list(pool.map(one, range(requests_at_once * 2)))
    assert [a.status_code for a in answers] == [200] * len(answers), [a.text for a in answers]
    for i, answer in enumerate(answers[::2]):
        blob = answer.json()
        assert blob["rows"] == 2 * i + 1
        columns = requests.get(server.url(f"/data/{blob['id']}/columns"), timeout=60)
        assert columns.status_code == 200 and columns.json() == ["a", "b"]


WORKERS = 4


@needs_pg
@needs_gunicorn
@pytest.mark.parametrize("command", [gunicorn(WORKERS), uvicorn(WORKERS),
                                     gunicorn(WORKERS, "--preload")],
                         ids=["gunicorn", "uvicorn", "gunicorn-preload"])
def test_workers_boot_together_on_an_empty_database(serve, pg_schema, command):
    server = serve(command, pg_schema)
    server.wait_booted(WORKERS)
    serves(server)


@needs_gunicorn
def test_workers_boot_together_on_an_empty_sqlite_file(serve, tmp_path):
    server = serve(gunicorn(WORKERS), f"sqlite+pysqlite:///{tmp_path / 'team.db'}")
    server.wait_booted(WORKERS)
    serves(server, requests_at_once=4)


@needs_pg
@needs_gunicorn
def test_rebuild_at_every_start_is_serialized(serve, pg_schema):
    # Each worker drops every table and builds them again, one after another.
    server = serve(gunicorn(WORKERS), pg_schema, QUORL_DB_ALWAYS_REBUILD="true")
    server.wait_booted(WORKERS)
    serves(server, requests_at_once=4)


# --- an outage, on a private cluster --------------------------------------------

def private_cluster_reason():
    if os.geteuid() != 0:
        return "a private PostgreSQL cluster needs root (initdb runs as the postgres user)"
    if not (PG_BIN / "initdb").exists():
        return f"no PostgreSQL binaries in {PG_BIN}"
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        return "no postgres user"
    return None


class Cluster:
    """A throw-away PostgreSQL cluster on a free port, owned by postgres."""

    def __init__(self, root):
        self.root = Path(root)
        self.data, self.socket = self.root / "data", self.root / "socket"
        self.socket.mkdir()
        shutil.chown(self.root, "postgres")
        shutil.chown(self.socket, "postgres")
        self.port = _free_port()
        self.as_postgres(PG_BIN / "initdb", "-D", self.data, "-A", "trust", "-U", "postgres")
        self.start()

    def as_postgres(self, *argv):
        subprocess.run(["runuser", "-u", "postgres", "--", *map(str, argv)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def start(self):
        self.as_postgres(PG_BIN / "pg_ctl", "-D", self.data, "-w", "-l", self.root / "pg.log",
                         "-o", f"-p {self.port} -k {self.socket} -c listen_addresses=127.0.0.1",
                         "start")

    def stop(self):
        self.as_postgres(PG_BIN / "pg_ctl", "-D", self.data, "-w", "-m", "fast", "stop")

    @property
    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"


@pytest.fixture
def cluster():
    reason = private_cluster_reason()
    if reason:
        pytest.skip(reason)
    root = tempfile.mkdtemp(prefix="quorl-pg-")
    made = Cluster(root)
    yield made
    try:
        made.stop()
    except subprocess.CalledProcessError:
        pass
    shutil.rmtree(root, ignore_errors=True)


@needs_gunicorn
def test_an_outage_answers_503_then_recovers(serve, cluster):
    server = serve(gunicorn(2), cluster.url)
    server.wait_booted(2)
    assert upload(server, 3).status_code == 200

    cluster.stop()
    failed = [upload(server, 3), requests.get(server.url("/log"), timeout=60),
              requests.get(server.url("/log"), timeout=60)]
    for answer in failed:
        assert answer.status_code == 503, answer.text
        assert answer.headers["Retry-After"] == "5"
        assert "database" in answer.json()["detail"]
    text = server.text()
    assert text.count("answered 503") == len(failed), text
    assert "Traceback" not in text

    cluster.start()
    assert requests.get(server.url("/log"), timeout=60).status_code == 200
    assert upload(server, 4).status_code == 200
    import sqlalchemy as sa
    engine = sa.create_engine(cluster.url)
    with engine.connect() as conn:
        rows = conn.execute(sa.text("SELECT count(*) FROM blob")).scalar()
    engine.dispose()
    assert rows == 2  # the upload during the outage stored nothing
