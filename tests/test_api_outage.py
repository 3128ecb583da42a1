"""Which database failures answer 503 (try again) and which stay server errors.

The request sessions are pointed at a database in each state; the real
outage, on a stopped server, is in test_workers.py.
"""
import logging
import sqlite3

import pytest
import sqlalchemy as sa
from fastapi.testclient import TestClient
from sqlalchemy.orm import sessionmaker

from conftest import _free_port


@pytest.fixture
def client(api_db):
    import quorl_shared

    return TestClient(quorl_shared.app_api, raise_server_exceptions=False)


@pytest.fixture
def sessions_on(monkeypatch):
    from quorl_shared._api import _api_shared

    def point(engine):
        monkeypatch.setattr(_api_shared, "SessionLocal", sessionmaker(bind=engine))
        return engine

    return point


@pytest.fixture
def warnings_logged():
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("uvicorn.error")
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)


def refused_server():
    return sa.create_engine(f"postgresql://nobody@127.0.0.1:{_free_port()}/none",
                            pool_pre_ping=True)


def locked_sqlite(tmp_path):
    path = tmp_path / "locked.db"
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("CREATE TABLE log (id TEXT)")
    holder.execute("BEGIN EXCLUSIVE")
    return sa.create_engine(f"sqlite:///{path}", connect_args={"timeout": 0.05}), holder


def exhausted_pool(tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'pool.db'}", poolclass=sa.pool.QueuePool,
                              pool_size=1, max_overflow=0, pool_timeout=0.05)
    return engine, engine.connect()


SERVER_REFUSES = lambda tmp_path: (refused_server(), None)  # noqa: E731


# The columns route answers SQLite's busy database itself (a 503 of its own).
@pytest.mark.parametrize("make,path", [
    (SERVER_REFUSES, "/log"),
    (SERVER_REFUSES, "/data/b-none/columns"),
    (locked_sqlite, "/log"),
    (exhausted_pool, "/log"),
    (exhausted_pool, "/data/b-none/columns"),
], ids=["refused-log", "refused-columns", "sqlite-locked-log", "pool-exhausted-log",
        "pool-exhausted-columns"])
def test_unreachable_database_answers_503(client, sessions_on, warnings_logged, tmp_path, make,
                                          path):
    engine, held = make(tmp_path)
    sessions_on(engine)
    answer = client.get(path)
    assert answer.status_code == 503, answer.text
    assert answer.headers["Retry-After"] == "5"
    assert answer.json() == {"detail": "The database cannot be reached; nothing was stored. "
                                       "Try again later."}
    (record,) = warnings_logged
    line = record.getMessage()
    assert "\n" not in line and "answered 503" in line and repr(path) in line
    assert record.exc_info is None
    if held is not None:
        held.close()
    engine.dispose()


def test_upload_during_an_outage_stores_nothing(client, sessions_on, api_db):
    sessions_on(refused_server())
    before = sa.create_engine(f"sqlite:///{api_db}")
    with before.connect() as conn:
        count = conn.execute(sa.text("SELECT count(*) FROM blob")).scalar()
    answer = client.post("/data/upload", files={"file": ("t.csv", b"a\n1\n", "text/csv")})
    assert answer.status_code == 503 and answer.headers["Retry-After"] == "5"
    with before.connect() as conn:
        assert conn.execute(sa.text("SELECT count(*) FROM blob")).scalar() == count
    before.dispose()


def test_faults_of_the_statement_stay_server_errors(client, sessions_on, warnings_logged,
                                                    tmp_path):
    # An empty SQLite file: "no such table" is an OperationalError, but no outage.
    engine = sessions_on(sa.create_engine(f"sqlite:///{tmp_path / 'empty.db'}"))
    assert client.get("/log").status_code == 500
    assert warnings_logged == []
    engine.dispose()
