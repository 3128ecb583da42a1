"""The tests run on a temporary SQLite database, or on the PostgreSQL
database named by QUORL_TEST_PG_URL."""
import os
import sys
from pathlib import Path

import pytest

STAND_INS = str(Path(__file__).parent / "stand_ins")
sys.path.insert(0, STAND_INS)  # quorl_ai.types, for the summary card


@pytest.fixture(scope="session")
def db_url(tmp_path_factory):
    return os.environ.get("QUORL_TEST_PG_URL") or (
        "sqlite+pysqlite:///" + str(tmp_path_factory.mktemp("db") / "churn.db"))


@pytest.fixture(scope="session")
def client(db_url):
    from fastapi.testclient import TestClient
    from quorl_shared import app_api, db

    # Before quorl_shared._api is imported: it opens the database once.
    db.set_db(db_url)
    import churn_report.api  # noqa: F401  (adds the routes, creates the table)

    yield TestClient(app_api)
    # A server's database outlives the tests: leave it without the package's tables.
    churn_report.metadata.drop_all(db.engine)
