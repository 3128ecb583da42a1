"""What an upload holds on to once it is over: its turn to parse and store, and
(on PostgreSQL) the connection whose driver buffer grew to its size.

Each case runs in a fresh interpreter, so that the routes are loaded on the
database the case names and faults injected there stay there.
"""
import json
import os

import pytest

PG_URL = os.environ.get("QUORL_TEST_PG_URL")

# Uploads through the in-process client; a few through a session whose insert
# fails. Prints one JSON line: each upload's status and the pool's detach
# count after it, then what the database holds for each file name.
SNIPPET = r"""
import io, json, sys
import numpy as np, pandas as pd, sqlalchemy as sa
from sqlalchemy import event
import quorl_shared, quorl_shared._api
from quorl_shared._api._api_shared import get_db
from starlette.testclient import TestClient

engine = quorl_shared.db.engine
detached = []
event.listen(engine, "detach", lambda *a: detached.append(1))

def csv(mb):
    n = int(mb * 1e6 / 30)
    return pd.DataFrame({"k": np.arange(n), "x": np.linspace(0, 1, n),
                         "s": np.array(["alpha", "beta"])[np.arange(n) % 2]}).to_csv(index=False).encode()

class FailingInsert(sa.orm.Session):
    def execute(self, statement, *args, **kwargs):
        if getattr(statement, "is_insert", False):
            raise sa.exc.OperationalError("INSERT", {}, Exception("injected"))
        return super().execute(statement, *args, **kwargs)

def failing_db():
    session = FailingInsert(bind=engine)
    try:
        yield session
    finally:
        session.close()

client = TestClient(quorl_shared.app_api, base_url="http://127.0.0.1", raise_server_exceptions=False)
out = []
for name, mb, fail in json.loads(sys.argv[1]):
    if fail:
        quorl_shared.app_api.dependency_overrides[get_db] = failing_db
    r = client.post("/data/upload", files={"file": (name, csv(mb), "text/csv")})
    quorl_shared.app_api.dependency_overrides.clear()
    ok = r.status_code == 200
    columns = client.get(f"/data/{r.json()['id']}/columns").json() if ok else None
    out.append([name, r.status_code, len(detached), columns])
with engine.connect() as c:
    stored = dict(c.execute(sa.text("SELECT filename, count(*) FROM blob GROUP BY filename")).all())
print(json.dumps({"uploads": out, "stored": stored}))
"""


def run_uploads(run_python, url, uploads):
    code = "import sys; sys.argv[1:] = [%r]\n" % json.dumps(uploads) + SNIPPET
    proc = run_python(code, env={"QUORL_DB_ENGINE_URL": url, "QUORL_DB_ALWAYS_REBUILD": "true",
                                 "QUORL_APP_HOST": "127.0.0.1"}, timeout=300)
    return json.loads(proc.stdout.strip().splitlines()[-1])


BACKENDS = [
    pytest.param("sqlite", id="sqlite"),
    pytest.param("postgresql", id="postgresql", marks=pytest.mark.skipif(
        not PG_URL, reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for this case")),
]


def url_of(backend, tmp_path):
    return PG_URL if backend == "postgresql" else "sqlite+pysqlite:///" + str(tmp_path / "mem.db")


@pytest.mark.parametrize("backend", BACKENDS)
def test_failed_stores_give_back_their_turn(run_python, tmp_path, backend):
    # More failures than uploads may work at once: a turn kept by a failed
    # store would leave the last upload waiting for ever. The injected error
    # reads as a lost connection, hence 503.
    uploads = [[f"fail-{i}.csv", 0.2, True] for i in range(3)] + [["after.csv", 0.2, False]]
    result = run_uploads(run_python, url_of(backend, tmp_path), uploads)
    assert [u[1] for u in result["uploads"]] == [503, 503, 503, 200]
    assert result["uploads"][-1][3] == ["k", "x", "s"]
    assert result["stored"] == {"after.csv": 1}


@pytest.mark.skipif(not PG_URL, reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for this case")
def test_postgresql_connection_of_a_large_upload_is_not_pooled(run_python):
    # 10 MB of this CSV pickles to about 6 MB: past the size whose connection is let go.
    uploads = [["small.csv", 0.5, False], ["large.csv", 10, False], ["again.csv", 0.5, False]]
    result = run_uploads(run_python, PG_URL, uploads)
    # Detach count after each upload: only the large one's connection is let go,
    # and the next upload is served by a fresh one.
    assert [(name, status, detached) for name, status, detached, _ in result["uploads"]] == [
        ("small.csv", 200, 0), ("large.csv", 200, 1), ("again.csv", 200, 1)]
    assert all(columns == ["k", "x", "s"] for *_, columns in result["uploads"])
    assert result["stored"] == {"small.csv": 1, "large.csv": 1, "again.csv": 1}


def test_sqlite_connections_are_kept_whatever_the_size(run_python, tmp_path):
    result = run_uploads(run_python, url_of("sqlite", tmp_path), [["large.csv", 10, False]])
    assert [(u[1], u[2]) for u in result["uploads"]] == [(200, 0)]
    assert result["stored"] == {"large.csv": 1}
