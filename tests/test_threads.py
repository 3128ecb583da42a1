"""The shared session under threads, on a real server.

An analysis package's routes (one sync, one async) save results through the
package's own cached session and read them back while the importer's thread
saves in a loop; every request must
answer 200 and every acknowledged save must be stored, on SQLite and on
PostgreSQL (found through QUORL_TEST_PG_URL, as in test_postgres.py).
"""
import json
import os
import uuid

import pytest
import sqlalchemy as sa

PG_URL = os.environ.get("QUORL_TEST_PG_URL")
needs_pg = pytest.mark.skipif(
    not PG_URL,
    reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for these tests "
           "(bash .ci/postgres.sh starts one and prints the URL)")

REQUESTS, AT_ONCE = 300, 16

# Runs in its own interpreter: a crash of the process must fail the test, not
# take pytest with it. The routes are what an analysis package would add.
SERVER = """
import json, os, sys, threading
from concurrent.futures import ThreadPoolExecutor

import attr, requests
from sqlalchemy import Column, Float, String, Table

import quorl_shared as q
q.db.set_db(os.environ["THREADS_DB_URL"])
import quorl_shared._api
from quorl_shared.types import Log, LogEntry, QuorlType

TOKEN = os.environ["THREADS_TOKEN"]
REQUESTS, AT_ONCE = int(os.environ["THREADS_REQUESTS"]), int(os.environ["THREADS_AT_ONCE"])


@q.db.mapper_registry.mapped
@attr.s
class Score(QuorlType):
    __table__ = Table("threads_score", q.db.mapper_registry.metadata,
                      *QuorlType.id_columns(), Column("owner", String(25)),
                      Column("value", Float), *QuorlType.common_columns())
    owner = attr.ib()
    value = attr.ib(default=0.0)


Score.__table__.create(q.db.engine, checkfirst=True)


@q.app_api.post("/threads/entry/{n}", tags=["threads"])
def save_entry(n: int):
    entry = LogEntry(f"route {n}", quorl_id=TOKEN + "-r").save()
    assert LogEntry.get(entry.id) is entry
    assert len(Log.get(quorl_id=TOKEN + "-r", max_records=10)) > 0
    return {"id": entry.id, "created": str(entry.created)}


@q.app_api.post("/threads/score/{n}", tags=["threads"])
async def save_score(n: int):
    score = Score(TOKEN, value=float(n)).save()
    return {"id": score.id, "seen": len(score.log())}


stop, saved, importer_errors = threading.Event(), [], []


def importer():
    # The importer's own thread, saving as fast as it can while the routes run.
    n = 0
    while not stop.is_set():
        n += 1
        try:
            saved.append(LogEntry(f"importer {n}", quorl_id=TOKEN + "-i").save().id)
            Log.get(quorl_id=TOKEN + "-i", max_records=5)
            q.db.sql_to_df("SELECT 1 AS one")
        except Exception as error:
            importer_errors.append(repr(error))


def call(n):
    kind = ("entry", "score")[n % 2]
    r = requests.post(f"{base}/threads/{kind}/{n}", timeout=60)
    return {"kind": kind, "status": r.status_code,
            "id": r.json().get("id") if r.status_code == 200 else r.text[:300]}


with q.app.run_in_thread():
    base = q.app.root_url()
    worker = threading.Thread(target=importer)
    worker.start()
    try:
        with ThreadPoolExecutor(AT_ONCE) as pool:
            answers = list(pool.map(call, range(REQUESTS)))
    finally:
        stop.set()
        worker.join()
print(json.dumps({"answers": answers, "importer": saved, "importer_errors": importer_errors}))
"""


def count_ids(url, table, ids):
    engine = sa.create_engine(url)
    try:
        with engine.connect() as conn:
            rows = conn.execute(sa.text(f"SELECT id FROM {table}")).scalars().all()
        return len(set(rows) & set(ids))
    finally:
        engine.dispose()


def rows_of(url, table, column, value):
    engine = sa.create_engine(url)
    try:
        with engine.connect() as conn:
            return conn.execute(sa.text(f"SELECT COUNT(*) FROM {table} WHERE {column} = :v"),
                                {"v": value}).scalar()
    finally:
        engine.dispose()


@pytest.mark.parametrize("database", ["sqlite", pytest.param("postgresql", marks=needs_pg)])
def test_route_saves_and_importer_thread_at_once(database, run_python, free_port, tmp_path):
    url = PG_URL if database == "postgresql" else "sqlite+pysqlite:///" + str(tmp_path / "t.db")
    token = uuid.uuid4().hex[:20]
    proc = run_python(SERVER, check=False, timeout=600, env={
        "QUORL_APP_HOST": "127.0.0.1", "QUORL_APP_PORT": free_port, "THREADS_DB_URL": url,
        "THREADS_TOKEN": token, "THREADS_REQUESTS": REQUESTS, "THREADS_AT_ONCE": AT_ONCE})
    assert proc.returncode == 0, f"server process ended with {proc.returncode}:\n{proc.stderr[-3000:]}"
    result = json.loads(proc.stdout.splitlines()[-1])
    answers = result["answers"]
    failed = [a for a in answers if a["status"] != 200]
    assert failed == [] and len(answers) == REQUESTS, proc.stderr[-3000:]
    assert result["importer_errors"] == []
    assert len(result["importer"]) > 0
    by_kind = {k: [a["id"] for a in answers if a["kind"] == k] for k in ("entry", "score")}
    # Every acknowledged save is stored, once.
    assert count_ids(url, "log", by_kind["entry"]) == len(set(by_kind["entry"])) == REQUESTS // 2
    assert count_ids(url, "threads_score", by_kind["score"]) == len(set(by_kind["score"])) == REQUESTS // 2
    assert count_ids(url, "log", result["importer"]) == len(set(result["importer"]))
    # ... and nothing else: no row of a save that answered otherwise.
    assert rows_of(url, "log", "quorl_id", token + "-r") == REQUESTS // 2
    assert rows_of(url, "threads_score", "owner", token) == REQUESTS // 2
    assert rows_of(url, "log", "quorl_id", token + "-i") == len(result["importer"])
    if database == "postgresql":
        engine = sa.create_engine(url)
        with engine.begin() as conn:
            conn.execute(sa.text("DROP TABLE IF EXISTS threads_score"))
            conn.execute(sa.text("DELETE FROM log WHERE quorl_id LIKE :t"), {"t": token + "%"})
        engine.dispose()
