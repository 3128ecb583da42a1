"""The database handle quorl_shared._db.Database on SQLite files."""
import inspect
import os
import re
import threading
from typing import Optional

import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.engine import Engine
from sqlalchemy.orm import Session, registry

import quorl_shared
from quorl_shared import _db, orm
from quorl_shared._config import Config
from quorl_shared._db import Database

ID_RE = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,16}$")
URL_NOT_SET = "`DB_URL` not set. It must be set via `set_db()`."
ENGINE_FAILED = "Failed to initialize database engine"


def sqlite_url(path):
    return f"sqlite+pysqlite:///{path}"


def make_db(url=None, **settings):
    return Database(config=Config(DB_ENGINE_URL=url, **settings), version="3.2.2")


def table_counts(db_or_engine, *tables):
    engine = getattr(db_or_engine, "engine", db_or_engine)
    with engine.connect() as conn:
        return [conn.execute(sa.text(f'SELECT COUNT(*) FROM "{t}"')).scalar() for t in tables]


def table_names(engine):
    return sorted(sa.inspect(engine).get_table_names())


@pytest.fixture
def db(tmp_path):
    handle = make_db(sqlite_url(tmp_path / "handle.db"))
    yield handle
    for slot in ("_SESSION", "_ENGINE"):
        value = vars(handle).get(slot)
        if isinstance(value, Session):
            value.close()
        elif isinstance(value, Engine):
            value.dispose()


@pytest.fixture
def statements():
    """SQL statements sent by any engine while the test runs."""
    seen = []

    def record(conn, cursor, statement, *args):
        seen.append(statement)

    sa.event.listen(Engine, "before_cursor_execute", record)
    yield seen
    sa.event.remove(Engine, "before_cursor_execute", record)


class TestClass:
    def test_class_attributes(self):
        assert Database.__bases__ == (object,) and type(Database) is type
        assert Database.__doc__ is None
        assert Database.__module__ == "quorl_shared._db"
        values = {n: Database.__dict__[n] for n in (
            "DB_URL", "FN_LEN", "ENUM_LEN", "LIST_LEN", "STR_LEN", "MED_STR_LEN",
            "LONG_STR_LEN", "ID_LEN", "CONN_URL_SQLITE_IN_MEM", "_ENGINE", "_SESSION")}
        assert values == {
            "DB_URL": None, "FN_LEN": 2000, "ENUM_LEN": 50, "LIST_LEN": 255, "STR_LEN": 50,
            "MED_STR_LEN": 255, "LONG_STR_LEN": 2000, "ID_LEN": 25,
            "CONN_URL_SQLITE_IN_MEM": "sqlite+pysqlite:///:memory:",
            "_ENGINE": None, "_SESSION": None}
        assert Database.__annotations__ == {
            "DB_URL": Optional[str], "FN_LEN": int, "ENUM_LEN": int, "LIST_LEN": int,
            "STR_LEN": int, "MED_STR_LEN": int, "LONG_STR_LEN": int, "ID_LEN": int,
            "_ENGINE": Optional[Engine], "_SESSION": Optional[Session]}

    def test_members_in_declaration_order(self):
        methods = [n for n, v in vars(Database).items()
                   if callable(v) or isinstance(v, (property, staticmethod))]
        assert methods == [
            "__init__", "_determine_default_db", "set_db", "engine", "session", "new_session",
            "conn_url_posgresql", "conn_url_mysql", "conn_url_oracle", "conn_url_mssql",
            "build_schema", "optimize", "sql_to_df"]

    @pytest.mark.parametrize("name,signature", [
        ("__init__", "(self, config: quorl_shared._config.Config, version: str)"),
        ("_determine_default_db", "(self)"),
        ("set_db", "(self, db_url: str) -> None"),
        ("new_session", "(self) -> sqlalchemy.orm.session.Session"),
        ("conn_url_mysql", "(user: str, pw: str, network_path: str, database: str) -> str"),
        ("build_schema", "(self, drop_all_existing: bool = False) -> None"),
        ("optimize", "(self) -> None"),
        ("sql_to_df", "(self, sql: str) -> pandas.core.frame.DataFrame"),
    ])
    def test_signatures(self, name, signature):
        assert str(inspect.signature(getattr(Database, name))) == signature

    @pytest.mark.parametrize("name,doc", [
        ("set_db", "Set the database URL and rebuild the schema if necessary."),
        ("new_session", "Return a new session."),
        ("optimize", "Optimize the current DB."),
        ("sql_to_df", "Execute SQL and return as DataFrame."),
    ])
    def test_docstrings(self, name, doc):
        assert getattr(Database, name).__doc__ == doc

    def test_longer_docstrings(self):
        assert Database.engine.__doc__ == "Return the db engine."
        assert "quorl-[version].db" in Database._determine_default_db.__doc__
        doc = Database.build_schema.__doc__
        assert "drop_all_existing" in doc and "DB_ALWAYS_REBUILD" in doc
        assert "lost" in doc and "every run" in doc

    def test_read_only_properties(self, db):
        for name in ("engine", "session"):
            with pytest.raises(AttributeError):
                setattr(db, name, None)


class TestConstruction:
    @pytest.mark.parametrize("setting", [None, ""])
    def test_default_url_names_the_version(self, setting, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        db = make_db(setting)
        assert db.DB_URL == "sqlite+pysqlite:///quorl-3.2.2.db"
        assert Database(config=Config(), version="9.9").DB_URL == "sqlite+pysqlite:///quorl-9.9.db"
        assert os.listdir(tmp_path) == []

    def test_configured_url_is_taken_unchanged(self):
        db = make_db("postgresql://u:p@nowhere:1/x?opt=1")
        assert db.DB_URL == "postgresql://u:p@nowhere:1/x?opt=1"
        assert vars(db).get("_ENGINE") is None and vars(db).get("_SESSION") is None

    def test_instance_state(self, tmp_path):
        config = Config(DB_ENGINE_URL=sqlite_url(tmp_path / "x.db"))
        first = Database(config=config, version="3.2.2")
        second = Database(config, "3.2.2")
        assert first.config is config and first.version == "3.2.2"
        assert isinstance(first.mapper_registry, registry)
        assert first.mapper_registry is not second.mapper_registry
        assert list(first.mapper_registry.metadata.tables) == []
        assert os.listdir(tmp_path) == []

    def test_url_setting_is_read_once(self, tmp_path):
        config = Config(DB_ENGINE_URL=sqlite_url(tmp_path / "a.db"))
        db = Database(config=config, version="3.2.2")
        config.DB_ENGINE_URL = sqlite_url(tmp_path / "b.db")
        db.engine.dispose()
        assert os.listdir(tmp_path) == ["a.db"]


class TestEngine:
    def test_first_read_builds_schema_once(self, db, monkeypatch):
        calls = []
        real = db.build_schema
        monkeypatch.setattr(db, "build_schema", lambda *a: calls.append(a) or real(*a))
        engine = db.engine
        assert isinstance(engine, Engine) and db.engine is engine
        assert calls == [(False,)]
        assert len(table_names(engine)) == 18

    def test_missing_url_fails_even_with_an_engine(self, db):
        db.engine
        for missing in (None, ""):
            db.DB_URL = missing
            with pytest.raises(Exception) as err:
                db.engine
            assert type(err.value) is Exception and str(err.value) == URL_NOT_SET

    # sqlite: the URL's text names it (connect_args); server: its dialect is no
    # SQLite one (the pool's budget and pre-ping).
    @pytest.mark.parametrize("url,sqlite,server", [
        ("sqlite+pysqlite:///file.db", True, False),
        ("sqlite://", True, False),
        ("postgresql://u:p@h/my_sqlite_db", True, True),
        ("SQLITE:///file.db", False, True),
        ("postgresql://u:p@h/db", False, True),
        ("no url at all", False, True),
    ])
    def test_engine_options_follow_the_url(self, url, sqlite, server, monkeypatch):
        calls = []

        def recorder(*args, **kwargs):
            calls.append((args, kwargs))
            return sa.create_engine("sqlite://")

        monkeypatch.setattr(_db, "create_engine", recorder)
        db = make_db(url, DB_ECHO=True, DB_POOL_SIZE=3, DB_MAX_OVERFLOW=0)
        db.engine
        expected = {"echo": True, "connect_args": {"check_same_thread": False} if sqlite else {}}
        if server:
            expected.update(pool_size=3, max_overflow=0, pool_pre_ping=True)
        assert calls == [((url,), expected)]

    def test_sqlite_connections_work_across_threads(self, db):
        orm.User(username="main").save(db.session)
        found = []
        thread = threading.Thread(
            target=lambda: found.append(db.sql_to_df('SELECT username FROM "user"')))
        thread.start()
        thread.join()
        assert found[0]["username"].tolist() == ["main"]

    def test_settings_are_read_at_each_engine_creation(self, tmp_path):
        db = make_db(sqlite_url(tmp_path / "a.db"))
        assert db.engine.echo is False
        db.config.DB_ECHO = True
        db.set_db(sqlite_url(tmp_path / "b.db"))
        assert db.engine.echo is True

    def test_refused_url_leaves_no_engine(self, db):
        db.engine
        former = db.session
        with pytest.raises(sa.exc.ArgumentError):
            db.set_db("not a url")
        assert db.DB_URL == "not a url" and db._ENGINE is None
        with pytest.raises(sa.exc.ArgumentError):
            db.engine
        assert db.session is former

    def test_failed_schema_build_keeps_the_engine(self, db, monkeypatch):
        def fail(*args):
            raise RuntimeError("no server")

        monkeypatch.setattr(db, "build_schema", fail)
        with pytest.raises(RuntimeError, match="no server"):
            db.engine
        engine = db._ENGINE
        assert isinstance(engine, Engine) and db.engine is engine


class TestSessions:
    def test_cached_session(self, db):
        session = db.session
        assert isinstance(session, Session) and session.bind is db.engine
        assert session.expire_on_commit is False and session.autoflush is True
        seen = []
        threads = [threading.Thread(target=lambda: seen.append(db.session)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(s is session for s in seen) and db.session is session

    def test_new_sessions(self, db):
        first, second = db.new_session(), db.new_session()
        assert first is not second and first is not db.session
        assert first.bind is second.bind is db.engine
        assert first.expire_on_commit is False
        first.close()
        second.close()

    def test_objects_keep_values_after_commit(self, db, statements):
        row = orm.User(username="kept")
        row.save(db.session)
        statements.clear()
        assert row.username == "kept" and row.email is None and ID_RE.match(row.id)
        assert statements == []

    def test_first_session_read_makes_engine_and_schema(self, db):
        assert db.session.bind is db._ENGINE
        assert len(table_names(db._ENGINE)) == 18


class TestSetDb:
    def test_switch_keeps_the_cached_session(self, db, tmp_path):
        orm.User(username="first").save(db.session)
        former_engine, session = db.engine, db.session
        db.set_db(sqlite_url(tmp_path / "second.db"))
        assert db.engine is not former_engine
        assert db.session is session and session.bind is former_engine
        assert db.sql_to_df('SELECT username FROM "user"')["username"].tolist() == ["first"]
        fresh = db.new_session()
        assert fresh.bind is db.engine
        assert fresh.scalars(sa.select(orm.User)).all() == []
        assert len(table_names(db.engine)) == 18
        fresh.close()
        former_engine.dispose()

    def test_session_first_read_after_switch_binds_the_new_engine(self, db, tmp_path):
        db.engine
        db.set_db(sqlite_url(tmp_path / "second.db"))
        assert db.session.bind is db.engine
        assert db.DB_URL.endswith("second.db")

    def test_same_url_makes_a_new_engine(self, db):
        first = db.engine
        db.set_db(db.DB_URL)
        assert db.engine is not first
        first.dispose()

    @pytest.mark.parametrize("url", [None, ""])
    def test_empty_url(self, db, url):
        with pytest.raises(Exception, match="^`DB_URL` not set") as err:
            db.set_db(url)
        assert type(err.value) is Exception and db.DB_URL == url
        with pytest.raises(Exception, match="^`DB_URL` not set"):
            db.new_session()
        assert db.optimize() is None

    def test_value_that_is_no_engine(self, db, monkeypatch):
        monkeypatch.setattr(_db, "create_engine", lambda *a, **k: "not an engine")
        monkeypatch.setattr(db, "build_schema", lambda *a: None)
        with pytest.raises(Exception) as err:
            db.set_db("sqlite://")
        assert type(err.value) is Exception and str(err.value) == ENGINE_FAILED
        assert db.DB_URL == "sqlite://" and db._ENGINE == "not an engine"

    def test_always_rebuild_empties_the_same_url(self, db):
        orm.User(username="gone").save(db.session)
        db.session.close()
        db.config.DB_ALWAYS_REBUILD = True
        db.set_db(db.DB_URL)
        assert table_counts(db, "user") == [0]
        assert len(table_names(db.engine)) == 18


class TestBuildSchema:
    @pytest.mark.parametrize("flag,dropped", [
        (False, False), (True, True), (1, True), (1.0, True), ("yes", False), (2, False),
        (None, False),
    ])
    def test_drop_only_for_values_equal_to_true(self, db, flag, dropped):
        orm.Dataset(title="row").save(db.session)
        db.session.close()
        assert db.build_schema(flag) is None
        assert table_counts(db, "dataset") == [0 if dropped else 1]
        assert len(table_names(db.engine)) == 18

    def test_default_creates_only_missing_tables(self, db):
        orm.Log(text="kept").save(db.session)
        db.session.close()
        with db.engine.begin() as conn:
            conn.execute(sa.text('DROP TABLE "user"'))
        db.build_schema()
        assert table_counts(db, "log", "user") == [1, 0]

    def test_rebuild_on_a_handle_without_engine(self, tmp_path, statements):
        url = sqlite_url(tmp_path / "rebuild.db")
        make_db(url).engine.dispose()
        engine = sa.create_engine(url)
        with engine.begin() as conn:
            conn.execute(sa.text("INSERT INTO blob (id) VALUES ('b1')"))
        engine.dispose()
        db = make_db(url)
        statements.clear()
        db.build_schema(True)
        assert table_counts(db, "blob") == [0]
        drops = [s for s in statements if s.lstrip().startswith("DROP TABLE")]
        assert len(drops) == 18
        db.engine.dispose()

    def test_only_the_schema_tables_are_touched(self, db):
        extra = sa.Table("extra", db.mapper_registry.metadata, sa.Column("id", sa.Integer,
                                                                          primary_key=True))
        with db.engine.begin() as conn:
            conn.execute(sa.text("CREATE TABLE other (x INTEGER)"))
        db.build_schema(True)
        names = table_names(db.engine)
        assert "other" in names and extra.name not in names and len(names) == 19

    def test_schema_module_loaded_by_first_build(self, run_python):
        proc = run_python("""
            import sys, os
            import quorl_shared
            from quorl_shared._db import Database
            assert "quorl_shared.orm" not in sys.modules
            db = Database(config=quorl_shared.CONFIG, version="3.2.2")
            assert "quorl_shared.orm" not in sys.modules and os.listdir(".") == []
            db.build_schema()
            print("quorl_shared.orm" in sys.modules, os.listdir("."))
        """)
        assert proc.stdout.split() == ["True", "['quorl-3.2.2.db']"]


class TestOptimize:
    def test_vacuum_shrinks_the_file(self, db, tmp_path, statements):
        path = tmp_path / "handle.db"
        session = db.new_session()
        session.add_all([orm.Blob(data=os.urandom(50_000)) for _ in range(40)])
        session.commit()
        session.query(orm.Blob).delete()
        session.commit()
        session.close()
        before = path.stat().st_size
        statements.clear()
        assert db.optimize() is None
        assert statements == ["VACUUM"]
        assert path.stat().st_size < before / 10

    def test_makes_the_engine_and_schema_first(self, tmp_path, statements):
        db = make_db(sqlite_url(tmp_path / "fresh.db"))
        db.optimize()
        assert statements[-1] == "VACUUM"
        assert len(table_names(db._ENGINE)) == 18
        db.engine.dispose()

    def test_server_url_sends_nothing(self, statements):
        db = make_db("postgresql://u:p@127.0.0.1:1/none")
        assert db.optimize() is None
        assert db._ENGINE is None and statements == []

    def test_failing_vacuum_propagates_and_keeps_the_engine(self, db):
        engine = db.engine
        # An explicit BEGIN for every block: SQLite refuses VACUUM inside it.
        begin = lambda conn: conn.exec_driver_sql("BEGIN")
        sa.event.listen(engine, "begin", begin)
        try:
            with pytest.raises(sa.exc.OperationalError, match="within a transaction"):
                db.optimize()
        finally:
            sa.event.remove(engine, "begin", begin)
        assert db.engine is engine
        assert db.optimize() is None


class TestSqlToDf:
    def test_reads_a_data_frame(self, db):
        orm.Feature(name="a", monotonicity=1).save(db.session)
        orm.Feature(name="b", monotonicity=-1).save(db.session)
        frame = db.sql_to_df("SELECT name, monotonicity FROM feature ORDER BY name")
        assert isinstance(frame, pd.DataFrame)
        assert frame.to_dict("list") == {"name": ["a", "b"], "monotonicity": [1, -1]}

    def test_error_propagates_and_session_stays(self, db):
        session = db.session
        with pytest.raises(Exception, match="no such table"):
            db.sql_to_df("SELECT * FROM missing")
        assert db.session is session


def all_at_once(count, target):
    """Run `target` in `count` threads released together; their results."""
    barrier, results, errors = threading.Barrier(count), [], []

    def run():
        barrier.wait()
        try:
            results.append(target())
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)
    return results


class TestThreads:
    def test_session_lock(self, db):
        lock = db.session_lock
        assert type(lock) is type(threading.RLock())
        assert make_db().session_lock is not lock
        with lock:  # the package's own uses take it again in the same thread
            assert db.session.bind is db.engine

    def test_first_engine_reads_at_once_make_one_engine(self, db, monkeypatch):
        made, builds = [], []
        real_create, real_build = _db.create_engine, db.build_schema

        def slow_create(*args, **kwargs):
            threading.Event().wait(0.05)  # widens the window between test and store
            made.append(real_create(*args, **kwargs))
            return made[-1]

        monkeypatch.setattr(_db, "create_engine", slow_create)
        monkeypatch.setattr(db, "build_schema", lambda *a: builds.append(a) or real_build(*a))
        engines = all_at_once(8, lambda: db.engine)
        assert len(made) == 1 and builds == [(False,)]
        assert all(e is made[0] for e in engines)

    def test_first_session_reads_at_once_make_one_session(self, db, monkeypatch):
        made = []

        def slow_session(**kwargs):
            threading.Event().wait(0.05)
            made.append(Session(**kwargs))
            return made[-1]

        monkeypatch.setattr(_db, "Session", slow_session)
        sessions = all_at_once(8, lambda: db.session)
        assert len(made) == 1 and all(s is made[0] for s in sessions)

    def test_schema_builds_at_once_each_finish(self, db):
        db.engine
        all_at_once(4, lambda: db.build_schema(True))
        assert len(table_names(db.engine)) == 18

    def test_handle_waits_for_a_caller_holding_the_lock(self, db):
        db.engine
        done = threading.Event()
        worker = threading.Thread(target=lambda: (db.build_schema(True), done.set()))
        with db.session_lock:
            worker.start()
            # It cannot finish while the lock is held, and waits without the GIL:
            # this thread goes on running meanwhile.
            assert not done.wait(0.2)
            assert sum(range(100000)) > 0
        worker.join(60)
        assert done.is_set()


class TestUrlBuilders:
    @pytest.mark.parametrize("name,prefix,dialect", [
        ("conn_url_posgresql", "postgresql://", "PostgreSQL connection URL."),
        ("conn_url_mysql", "mysql://", "MySQL/MariaDB connection URL."),
        ("conn_url_oracle", "oracle://", "Oracle connection URL."),
        ("conn_url_mssql", "mssql+pymssql://", "pymssql"),
    ])
    def test_builders(self, db, name, prefix, dialect):
        build = getattr(Database, name)
        assert build("scott", "tiger", "10.0.0.1:5432", "db") == (
            f"{prefix}scott:tiger@10.0.0.1:5432/db")
        assert getattr(db, name)("u", "", "host", "d") == f"{prefix}u:@host/d"
        assert build("", "", "", "") == f"{prefix}:@/"
        odd = ("us@r", "p:w/d%", "h st", "n/a?")
        assert build(*odd) == f"{prefix}us@r:p:w/d%@h st/n/a?"
        assert build(1, 2.5, None, True) == f"{prefix}1:2.5@None/True"
        doc = build.__doc__
        assert doc.startswith("Convenience fn for creation of") and dialect in doc
        for arg in ("user", "pw", "network_path", "database"):
            assert arg in doc
        assert isinstance(vars(Database)[name], staticmethod)


class TestPackageDb:
    def test_package_handle(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        db = quorl_shared.db
        assert isinstance(db, Database) and db.config is quorl_shared.CONFIG
        assert db.version == "3.2.2"
        # put the package's handle back as it was afterwards
        for slot in ("DB_URL", "_ENGINE", "_SESSION"):
            monkeypatch.setattr(db, slot, getattr(db, slot))
        monkeypatch.setattr(db, "_SESSION", None)
        db.set_db(sqlite_url(tmp_path / "package.db"))
        orm.Benchmark(name="pkg").save(db.session)
        assert db.sql_to_df("SELECT name FROM benchmark")["name"].tolist() == ["pkg"]
        db.session.close()
        db.engine.dispose()
        assert os.listdir(tmp_path) == ["package.db"]


class TestFreshInterpreter:
    def test_import_touches_no_database(self, run_python):
        proc = run_python("""
            import os, sys
            import quorl_shared
            db = quorl_shared.db
            print(db.DB_URL, "quorl_shared.orm" in sys.modules, db._ENGINE, db._SESSION,
                  os.listdir("."))
        """)
        assert proc.stdout.split() == [
            "sqlite+pysqlite:///quorl-3.2.2.db", "False", "None", "None", "[]"]

    def test_first_use_makes_the_default_file(self, run_python, tmp_path):
        run_python("""
            import quorl_shared
            from quorl_shared import orm
            orm.User(username="u").save(quorl_shared.db.session)
        """)
        assert os.listdir(tmp_path) == ["quorl-3.2.2.db"]
        engine = sa.create_engine(sqlite_url(tmp_path / "quorl-3.2.2.db"))
        assert table_counts(engine, "user") == [1]
        engine.dispose()

    def test_settings_from_the_environment(self, run_python, tmp_path):
        url = sqlite_url(tmp_path / "configured.db")
        code = """
            import quorl_shared
            from quorl_shared import orm
            db = quorl_shared.db
            echo = db.engine.echo
            print("RESULT", db.DB_URL == {url!r}, echo)
            orm.Log(text="t").save(db.session)
        """.format(url=url)
        def result(proc):
            return [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT")]

        proc = run_python(code, env={"QUORL_DB_ENGINE_URL": url})
        assert result(proc) == ["RESULT True False"] and "INSERT" not in proc.stdout
        proc = run_python(code, env={"QUORL_DB_ENGINE_URL": url, "QUORL_DB_ECHO": "true"})
        assert result(proc) == ["RESULT True True"] and "INSERT INTO log" in proc.stdout
        engine = sa.create_engine(url)
        assert table_counts(engine, "log") == [2]
        run_python("import quorl_shared; quorl_shared.db.engine",
                   env={"QUORL_DB_ENGINE_URL": url, "QUORL_DB_ALWAYS_REBUILD": "true"})
        assert table_counts(engine, "log") == [0]
        engine.dispose()
        assert os.listdir(tmp_path) == ["configured.db"]
