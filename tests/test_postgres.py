"""The schema and the database handle on a real PostgreSQL server.

The server is found through QUORL_TEST_PG_URL (.ci/postgres.sh starts one and
prints the URL); these tests drop and create every schema table there.
"""
import datetime
import os

import pytest
import sqlalchemy as sa
from sqlalchemy.exc import CircularDependencyError, IntegrityError

from quorl_shared import orm
from quorl_shared._config import Config
from quorl_shared._db import Database

from test_orm import CLASS_NAMES, FOREIGN_KEYS, TABLE_OF, check_saves_and_loads

PG_URL = os.environ.get("QUORL_TEST_PG_URL")

pytestmark = pytest.mark.skipif(
    not PG_URL,
    reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for these tests "
           "(bash .ci/postgres.sh starts one and prints the URL)")

CYCLES = {("model", "feature_selection_id"): "feature_selection",
          ("feature_selection", "model_id"): "model",
          ("model", "hyperparameter_tuning_id"): "hyperparameter_tuning",
          ("hyperparameter_tuning", "model_id"): "model"}


def physical_foreign_keys(engine):
    inspector = sa.inspect(engine)
    found = {}
    for table in set(inspector.get_table_names()) & set(TABLE_OF.values()):
        for fk in inspector.get_foreign_keys(table):
            (column,) = fk["constrained_columns"]
            assert fk["referred_columns"] == ["id"]
            found[(table, column)] = fk["referred_table"]
    return found


def counts(engine):
    with engine.connect() as conn:
        return {t: conn.execute(sa.text(f'SELECT COUNT(*) FROM "{t}"')).scalar()
                for t in TABLE_OF.values()}


def store_linked_rows(db):
    """Rows in every table, the two cycles closed in both directions."""
    session = db.new_session()
    data, bench = orm.Dataset(title="d"), orm.Benchmark(name="b")
    model = orm.Model(alias="m", training_data=data, disparity=orm.Disparity(),
                      explanation=orm.Explanation())
    model.save(session)
    selection = orm.FeatureSelection(model=model)
    tuning = orm.HyperparameterTuning(model=model)
    session.add_all([selection, tuning])
    session.commit()
    model.feature_selection, model.hyperparameter_tuning = selection, tuning
    session.add_all([
        orm.Feature(name="f", model=model), orm.Hyperparameter(name="h", model=model),
        orm.FeatureSelectionJournalPerf(feature_selection=selection, epoch_no=1),
        orm.HyperparameterTuningJournalPerf(hyperparameter_tuning=tuning, epoch_no=1),
        orm.HyperparameterTuningEvaluationPerf(hyperparameter_tuning=tuning),
        orm.BenchmarkTestResult(benchmark=bench), orm.Blob(), orm.Log(), orm.User(),
    ])
    session.commit()
    session.close()


@pytest.fixture
def db():
    """A handle on the test server with the schema dropped and built anew."""
    handle = Database(config=Config(DB_ENGINE_URL=PG_URL), version="3.2.2")
    handle.build_schema(True)
    yield handle
    if isinstance(vars(handle).get("_SESSION"), sa.orm.Session):
        handle._SESSION.close()
    handle.engine.dispose()


def test_schema_on_the_server(db):
    inspector = sa.inspect(db.engine)
    # other suites' tables may share the server's database
    assert sorted(orm.metadata.tables) == sorted(TABLE_OF.values())
    assert set(TABLE_OF.values()) <= set(inspector.get_table_names())
    assert physical_foreign_keys(db.engine) == FOREIGN_KEYS
    assert CYCLES.items() <= FOREIGN_KEYS.items()
    for table in TABLE_OF.values():
        expected = [c.name for c in orm.metadata.tables[table].columns]
        assert [c["name"] for c in inspector.get_columns(table)] == expected
    columns = {c["name"]: c for c in inspector.get_columns("log")}
    assert isinstance(columns["datetime"]["type"], sa.TIMESTAMP)
    assert columns["datetime"]["type"].timezone is False
    assert columns["group"]["type"].length == 25
    assert not any(c["nullable"] for c in inspector.get_columns("hyperparameter")
                   if c["name"] in ("id", "name"))


def test_the_dependency_alone_cannot_drop_the_cycles(db):
    # Why the rebuild goes through the server's own constraint names.
    with pytest.raises(CircularDependencyError):
        orm.metadata.drop_all(db.engine)
    assert set(TABLE_OF.values()) <= set(sa.inspect(db.engine).get_table_names())


@pytest.mark.parametrize("flag", [True, 1])
def test_rebuild_by_build_schema(db, flag):
    store_linked_rows(db)
    assert set(counts(db.engine).values()) == {1}
    db.build_schema(flag)
    assert set(counts(db.engine).values()) == {0}
    assert physical_foreign_keys(db.engine) == FOREIGN_KEYS


def test_a_sqlite_database_built_after_a_rebuild_keeps_every_reference(db, tmp_path):
    # The server's rebuild adds and drops the cycles' constraints by ALTER; the
    # package's one metadata must still create them inline elsewhere.
    db.build_schema(True)
    other = Database(config=Config(DB_ENGINE_URL=f"sqlite:///{tmp_path / 'after.db'}"),
                     version="3.2.2")
    other.build_schema()
    try:
        assert physical_foreign_keys(other.engine) == FOREIGN_KEYS
    finally:
        other.engine.dispose()


def test_rebuild_of_a_partial_schema(db):
    with db.engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE feature CASCADE"))
        conn.execute(sa.text("DROP TABLE model CASCADE"))
    db.build_schema(True)
    assert physical_foreign_keys(db.engine) == FOREIGN_KEYS


def test_rebuild_leaves_other_tables_alone(db):
    with db.engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE quorl_other (x INTEGER)"))
    try:
        db.build_schema(True)
        assert "quorl_other" in sa.inspect(db.engine).get_table_names()
    finally:
        with db.engine.begin() as conn:
            conn.execute(sa.text("DROP TABLE quorl_other"))


def test_rebuild_by_setting(db):
    store_linked_rows(db)
    db.config.DB_ALWAYS_REBUILD = True
    db.set_db(PG_URL)
    assert set(counts(db.engine).values()) == {0}
    assert physical_foreign_keys(db.engine) == FOREIGN_KEYS


def test_rebuild_by_setting_at_package_import(db, run_python):
    store_linked_rows(db)
    db.engine.dispose()
    run_python("import quorl_shared; quorl_shared.db.engine",
               env={"QUORL_DB_ENGINE_URL": PG_URL, "QUORL_DB_ALWAYS_REBUILD": "true"})
    assert set(counts(db.engine).values()) == {0}
    assert physical_foreign_keys(db.engine) == FOREIGN_KEYS


def test_no_rebuild_keeps_rows(db, run_python):
    store_linked_rows(db)
    run_python("import quorl_shared; quorl_shared.db.engine",
               env={"QUORL_DB_ENGINE_URL": PG_URL})
    assert set(counts(db.engine).values()) == {1}


@pytest.mark.parametrize("cls_name", CLASS_NAMES)
def test_every_table_saves_and_loads(db, cls_name):
    check_saves_and_loads(db, cls_name)


def test_references_are_enforced(db):
    session = db.new_session()
    with pytest.raises(IntegrityError):
        orm.Feature(name="f", model_id="NO-SUCH-MODEL").save(session)
    session.rollback()
    session.close()


def test_keyword_names_and_handle_operations(db):
    orm.User(username="kw").save(db.session)
    orm.Benchmark(end=datetime.datetime(2024, 1, 2, 3, 4, 5)).save(db.session)
    assert db.sql_to_df('SELECT username FROM "user"')["username"].tolist() == ["kw"]
    assert db.sql_to_df('SELECT "end" FROM benchmark')["end"][0] == datetime.datetime(
        2024, 1, 2, 3, 4, 5)
    engine = db.engine
    assert db.optimize() is None and db.engine is engine


def test_widths_are_enforced_by_the_server(db):
    session = db.new_session()
    with pytest.raises(sa.exc.DataError):
        orm.Dataset(title="t" * 51).save(session)
    session.rollback()
    session.close()
