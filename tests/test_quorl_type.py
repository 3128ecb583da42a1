"""QuorlType: fields, column builders, persistence and exports."""
import getpass
import inspect
import json
import platform
import re
import typing
from abc import ABC, ABCMeta
from datetime import datetime, timezone

import os

import attr
import dill
import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy import Column, DateTime, Float, String, Table
from sqlalchemy.orm import registry
from sqlalchemy.orm.exc import UnmappedInstanceError

import quorl_shared
from quorl_shared.types import _quorl_type
from quorl_shared.types._quorl_type import QuorlType

BASE_FIELDS = ["id", "created", "updated", "__user__", "__node__", "__version__"]
COMMON = ["created", "updated", "__user__", "__node__", "__version__"]
ID_RE = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,}$")

# Mapped on a registry of its own, so the package's registry stays as it is.
test_registry = registry()


@test_registry.mapped
@attr.s
class Result(QuorlType):
    __table__ = Table(
        "qt_result",
        test_registry.metadata,
        *QuorlType.id_columns(),
        Column("name", String(50)),
        Column("score", Float),
        *QuorlType.common_columns(),
    )
    name = attr.ib()
    score = attr.ib(default=None)


# Mapped onto a table that no database here has.
absent_registry = registry()


@absent_registry.mapped
@attr.s
class Unstored(QuorlType):
    __table__ = Table("qt_absent", absent_registry.metadata, *QuorlType.id_columns(),
                      Column("name", String(50)), *QuorlType.common_columns())
    name = attr.ib()


@attr.s
class Plain(QuorlType):
    text = attr.ib()
    count = attr.ib(default=0)
    tags = attr.ib(factory=list)


@attr.s
class Inner:
    a = attr.ib(default=1)
    b = attr.ib(default=2)


@pytest.fixture
def sqlite_db(tmp_path, monkeypatch):
    """The package's db on a fresh SQLite file, with the result table built."""
    db = quorl_shared.db
    for name in ("DB_URL", "_ENGINE", "_SESSION"):
        monkeypatch.setattr(db, name, getattr(db, name))
    db._SESSION = None
    db.set_db("sqlite+pysqlite:///" + str(tmp_path / "results.db"))
    test_registry.metadata.create_all(db.engine)
    yield db
    if db._SESSION is not None:
        db._SESSION.close()
    db.engine.dispose()


PG_URL = os.environ.get("QUORL_TEST_PG_URL")


@pytest.fixture(params=["sqlite", pytest.param("postgresql", marks=pytest.mark.skipif(
    not PG_URL, reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for this case"))])
def shared_db(request, tmp_path, monkeypatch):
    """The package's db with the result table built, on SQLite and on PostgreSQL."""
    if request.param == "sqlite":
        yield request.getfixturevalue("sqlite_db")
        return
    db = quorl_shared.db
    for name in ("DB_URL", "_ENGINE", "_SESSION"):
        monkeypatch.setattr(db, name, getattr(db, name))
    db._SESSION = None
    db.set_db(PG_URL)
    Result.__table__.drop(db.engine, checkfirst=True)
    test_registry.metadata.create_all(db.engine)
    yield db
    if db._SESSION is not None:
        db._SESSION.close()
    Result.__table__.drop(db.engine, checkfirst=True)
    db.engine.dispose()


@pytest.fixture
def sent(shared_db):
    """SQL statements the shared engine sends while the test runs."""
    seen = []

    def record(conn, cursor, statement, *args):
        seen.append(statement)

    sa.event.listen(shared_db.engine, "before_cursor_execute", record)
    yield seen
    sa.event.remove(shared_db.engine, "before_cursor_execute", record)


@pytest.fixture(autouse=True)
def no_default_db_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    yield
    assert not (tmp_path / "quorl-3.2.2.db").exists()


# --- the class and its fields ---


def test_module_bindings():
    types_shared = __import__("quorl_shared.types._types_shared", fromlist=["x"])
    log_level = __import__("quorl_shared.types._log_level", fromlist=["x"])
    assert _quorl_type.__version__ == "3.2.2"
    assert _quorl_type.db is quorl_shared.db
    assert _quorl_type.ui is quorl_shared.ui
    assert _quorl_type.get_new_id is types_shared.get_new_id
    assert _quorl_type.LogLevel is log_level.LogLevel
    assert isinstance(_quorl_type.T, typing.TypeVar) and _quorl_type.T.__name__ == "T"
    assert _quorl_type.T.__bound__ is None
    assert _quorl_type.annotations.compiler_flag  # from __future__ import annotations


def test_class_shape():
    assert type(QuorlType) is ABCMeta
    assert QuorlType.__bases__ == (ABC,)
    assert QuorlType.__module__ == "quorl_shared.types._quorl_type"
    assert attr.has(QuorlType)
    assert "__init__" not in vars(ABC)
    assert QuorlType._QRL_SUMMARY_ORDER == "_qrl_summary_order"
    assert QuorlType._QRL_SUMMARY_GROUP == "_qrl_summary_group"
    assert QuorlType._QRL_HIDE_SUMMARY == "_qrl_hide_summary"
    fields = attr.fields(QuorlType)
    assert [f.name for f in fields] == BASE_FIELDS
    assert all(not f.init and f.validator is None and f.converter is None and not f.metadata
               for f in fields)
    assert all(f.repr and f.eq and f.order for f in fields)
    assert [f.type for f in fields] == ["str", "Optional[datetime]", "Optional[datetime]",
                                        "Optional[str]", "Optional[str]", "Optional[str]"]
    # The class-private members keep their mangled names.
    assert callable(QuorlType._QuorlType__truncation_warn)
    assert callable(QuorlType._QuorlType__object_title)
    assert isinstance(inspect.getattr_static(QuorlType, "get"), classmethod)
    assert isinstance(inspect.getattr_static(QuorlType, "_json_serialize_non_default"), staticmethod)
    assert str(inspect.signature(QuorlType.log)) == (
        "(self, for_display: 'Optional[bool]' = None, max_records: 'Optional[int]' = None)"
        " -> 'Log'")
    assert str(inspect.signature(QuorlType.save)) == "(self) -> 'T'"
    assert str(inspect.signature(QuorlType.get)) == "(id: 'str') -> 'Optional[T]'"


def test_new_object_defaults():
    q = QuorlType()
    assert ID_RE.match(q.id)
    assert (q.created, q.updated, q.__user__) == (None, None, None)
    assert q.__node__ == platform.node()
    assert q.__version__ == "3.2.2"
    assert list(vars(q)) == BASE_FIELDS
    with pytest.raises(TypeError):
        QuorlType(1)
    with pytest.raises(TypeError):
        QuorlType(id="X")


def test_node_is_looked_up_for_each_object(monkeypatch):
    monkeypatch.setattr(platform, "node", lambda: "elsewhere")
    assert QuorlType().__node__ == "elsewhere"


def test_equality_and_hashing():
    a, b = QuorlType(), QuorlType()
    assert a.id != b.id and a != b
    b.id = a.id
    assert a == b and not a < b
    twin = Plain("x")
    for name in BASE_FIELDS:
        setattr(twin, name, getattr(a, name))
    assert a != twin  # another class never compares equal
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    assert "QuorlType(id=" in repr(a) and "__version__='3.2.2'" in repr(a)


def test_subclass_fields_and_constructor():
    sig = inspect.signature(Plain)
    assert list(sig.parameters) == ["text", "count", "tags"]
    p = Plain("hello", count=3)
    assert list(vars(p)) == BASE_FIELDS + ["text", "count", "tags"]
    assert list(p.fields_dict()) == BASE_FIELDS + ["text", "count", "tags"]
    assert p.fields_dict() == attr.fields_dict(Plain)
    assert list(QuorlType().fields_dict()) == BASE_FIELDS
    with pytest.raises(TypeError):
        Plain()


def test_validate_runs_field_validators():
    @attr.s
    class Checked(QuorlType):
        score = attr.ib(validator=attr.validators.instance_of(int))

    c = Checked(1)
    assert c.validate() is None
    c.score = "high"
    with pytest.raises(TypeError, match="score"):
        c.validate()
    assert QuorlType().validate() is None


# --- column builders ---


def test_id_columns():
    (col,) = QuorlType.id_columns()
    assert col.name == "id" and col.primary_key
    assert isinstance(col.type, String) and col.type.length == 25
    assert col.default.is_callable and col.onupdate is None
    assert ID_RE.match(col.default.arg(None))


def test_common_columns(monkeypatch):
    monkeypatch.setattr(getpass, "getuser", lambda: "alice")
    monkeypatch.setattr(platform, "node", lambda: "box")
    cols = QuorlType.common_columns()
    assert [c.name for c in cols] == COMMON
    created, updated, user, node, version = cols
    for c in (created, updated):
        assert isinstance(c.type, DateTime) and c.type.timezone
        assert c.default.is_clause_element and c.default.arg.name == "now"
    assert created.onupdate is None
    assert updated.onupdate.is_clause_element and updated.onupdate.arg.name == "now"
    for c, text in ((user, "alice"), (node, "box"), (version, "3.2.2")):
        assert isinstance(c.type, String) and c.type.length == 50
        assert c.default.arg == text and c.onupdate.arg == text
    assert all(c.nullable and not c.primary_key for c in cols)
    # Texts are fixed when the builder runs.
    monkeypatch.setattr(getpass, "getuser", lambda: "bob")
    assert QuorlType.common_columns()[2].default.arg == "bob"
    assert user.default.arg == "alice"


def test_builders_make_new_columns_each_call():
    first, second = QuorlType.common_columns(), QuorlType.common_columns()
    assert all(a is not b for a, b in zip(first, second))
    assert QuorlType.id_columns()[0] is not QuorlType.id_columns()[0]


def test_column_lists():
    assert QuorlType.common_columns_list() == COMMON
    assert QuorlType.all_persist_columns_list() == COMMON + ["id"]

    class Keyed(QuorlType):
        @classmethod
        def id_columns(cls):
            return [Column("key_a", String(5)), Column("key_b", String(5))]

    assert Keyed.all_persist_columns_list() == COMMON + ["key_a", "key_b"]


def test_user_lookup_failure_passes_through(monkeypatch):
    def no_user():
        raise OSError("no user name")

    monkeypatch.setattr(getpass, "getuser", no_user)
    for builder in (QuorlType.common_columns, QuorlType.common_columns_list,
                    QuorlType.all_persist_columns_list):
        with pytest.raises(OSError, match="no user name"):
            builder()


# --- persistence ---


def test_save_inserts_with_column_defaults(sqlite_db):
    r = Result("first", score=0.5)
    assert r.save() is r
    row = sqlite_db.engine.execute(
        Result.__table__.select().where(Result.__table__.c.id == r.id)).one()
    assert row.name == "first" and row.score == 0.5
    assert row.created is not None and row.updated is not None
    assert row["__user__"] == getpass.getuser()
    assert row["__node__"] == platform.node()
    assert row["__version__"] == "3.2.2"


def test_save_again_writes_nothing_new(sqlite_db):
    r = Result("once").save()
    statements = []
    from sqlalchemy import event

    listener = lambda *args: statements.append(args[2])  # noqa: E731
    event.listen(sqlite_db.engine, "before_cursor_execute", listener)
    try:
        assert r.save() is r
    finally:
        event.remove(sqlite_db.engine, "before_cursor_execute", listener)
    assert not [s for s in statements if s.lstrip().upper().startswith(("INSERT", "UPDATE"))]


def test_update_writes_changed_field(sqlite_db):
    r = Result("before").save()
    r.name = "after"
    r.save()
    row = sqlite_db.engine.execute(Result.__table__.select()).one()
    assert row.name == "after" and row["__user__"] == getpass.getuser()


def test_get(sqlite_db):
    r = Result("kept", score=2.0).save()
    assert Result.get(r.id) is r
    assert Result.get("NOSUCHID") is None
    sqlite_db.session.expunge_all()
    fresh = Result.get(r.id)
    assert fresh is not r
    assert (fresh.id, fresh.name, fresh.score) == (r.id, "kept", 2.0)
    assert fresh.created is not None


def test_save_unmapped_class_passes_error_through(sqlite_db):
    with pytest.raises(UnmappedInstanceError):
        Plain("loose").save()
    # Refused before anything was pending: the shared session still works.
    r = Result("next").save()
    assert Result.get(r.id) is r


def test_log_asks_log_get_for_this_object(monkeypatch):
    log_module = __import__("quorl_shared.types._log", fromlist=["x"])
    calls = []

    class FakeLog:
        @staticmethod
        def get(**kwargs):
            calls.append(kwargs)
            return ["entries"]

    monkeypatch.setattr(log_module, "Log", FakeLog, raising=False)
    q = QuorlType()
    assert q.log() == ["entries"]
    assert q.log(for_display=True, max_records=5) == ["entries"]
    assert calls == [
        {"quorl_id": q.id, "for_display": None, "max_records": None},
        {"quorl_id": q.id, "for_display": True, "max_records": 5},
    ]


def test_log_reads_stored_entries(sqlite_db):
    types = pytest.importorskip("quorl_shared.types")
    if not hasattr(types, "Log"):
        pytest.skip("quorl_shared.types.Log is not built on this branch")
    q = QuorlType()
    assert list(q.log()) == []
    first = types.LogEntry("one", quorl_id=q.id, for_display=True).save()
    types.LogEntry("other object", quorl_id="ELSEWHERE").save()
    second = types.LogEntry("two", quorl_id=q.id).save()
    got = q.log()
    assert isinstance(got, types.Log)
    assert [e.text for e in got] == [first.text, second.text]
    assert [e.text for e in q.log(for_display=True)] == ["one"]


def store_row_behind_the_session(db, id):
    with db.engine.begin() as conn:
        conn.execute(Result.__table__.insert().values(id=id, name="elsewhere"))


FAILURES = {
    "missing table": (lambda db: Unstored("x"), sa.exc.DBAPIError),
    "duplicate key": (lambda db: taken_id(db), sa.exc.IntegrityError),
}


def taken_id(db):
    r = Result("duplicate")
    store_row_behind_the_session(db, r.id)
    return r


@pytest.mark.parametrize("failure", FAILURES)
def test_failed_save_raises_its_own_error_and_the_next_save_works(shared_db, sent, failure):
    make, error = FAILURES[failure]
    kept = Result("kept", score=1.0).save()
    doomed = make(shared_db)
    for _ in range(2):  # the same failure again is the same error, not PendingRollbackError
        with pytest.raises(error):
            doomed.save()
    sent.clear()
    # Objects the session held keep their values and stay its own, with no query.
    assert (kept.name, kept.score) == ("kept", 1.0) and kept.created is not None
    assert Result.get(kept.id) is kept
    assert sent == []
    after = Result("after").save()
    assert Result.get(after.id) is after
    with shared_db.engine.connect() as conn:
        names = conn.execute(sa.select(Result.__table__.c.name)).scalars().all()
    assert sorted(names) == (["after", "elsewhere", "kept"] if failure == "duplicate key"
                             else ["after", "kept"])


def test_failed_update_leaves_the_object_as_stored(shared_db):
    r = Result("stored", score=1.0).save()
    store_row_behind_the_session(shared_db, "TAKENID")
    r.id = "TAKENID"
    with pytest.raises(sa.exc.IntegrityError):
        r.save()
    # Loaded again under the lock, not later on whichever thread reads it.
    assert not sa.inspect(r).expired_attributes
    assert (r.name, r.score) == ("stored", 1.0) and r.id != "TAKENID"
    assert Result("next").save().name == "next"


def test_failed_save_in_a_transaction_the_caller_opened(shared_db):
    kept = Result("kept").save()
    shared_db.session.execute(sa.select(Result.__table__.c.id)).all()  # begins a transaction
    with pytest.raises(sa.exc.DBAPIError):
        Unstored("x").save()
    assert not sa.inspect(kept).expired_attributes and kept.name == "kept"
    assert Result("next").save().name == "next"


def test_failed_load_leaves_the_session_usable(shared_db):
    kept = Result("kept").save()
    with pytest.raises(sa.exc.DBAPIError):
        Unstored.get("NOSUCHID")
    assert Result.get(kept.id) is kept and kept.name == "kept"
    assert Result("next").save().name == "next"


def test_save_leaves_nothing_to_load_later(shared_db, sent):
    # Values the database chose are read back at once, under the lock.
    r = Result("fresh").save()
    assert not sa.inspect(r).expired_attributes
    sent.clear()
    assert r.created is not None and r.updated is not None
    assert sent == []
    assert not shared_db.session.in_transaction()


def test_loads_end_the_transaction_they_open(shared_db):
    r = Result("read").save()
    shared_db.session.expunge_all()
    assert Result.get(r.id).name == "read"
    assert not shared_db.session.in_transaction()


# --- exports ---


@pytest.mark.parametrize("as_text", [True, False], ids=["str", "Path"])
def test_to_pickle(tmp_path, as_text):
    p = Plain("pickled", count=2, tags=["a"])
    target = tmp_path / "obj.pkl"
    assert p.to_pickle(str(target) if as_text else target) is None
    with open(target, "rb") as f:
        back = dill.load(f)
    assert back == p and back is not p
    assert target.read_bytes() == dill.dumps(p)


def test_to_pickle_of_a_class_defined_in_main(run_python, tmp_path):
    # A notebook's own result types live in __main__, so dill pickles the
    # class by value, its field defaults and factories included.
    run_python("""
        import attr, dill
        from quorl_shared.types import QuorlType, LogEntry

        @attr.s
        class Notebook(QuorlType):
            value = attr.ib(default=3)

        for obj in (Notebook(), LogEntry("note")):
            obj.to_pickle("obj.pkl")
            with open("obj.pkl", "rb") as f:
                back = dill.load(f)
            assert (back.id, back.__node__) == (obj.id, obj.__node__)
        assert type(back).__name__ == "LogEntry"
    """)


def test_to_pickle_refuses_other_paths(tmp_path):
    with pytest.raises(ValueError, match=r"^`path` must be of type Path or str\.$"):
        QuorlType().to_pickle(7)
    assert list(tmp_path.iterdir()) == []


def test_to_pickle_failure_keeps_existing_file(tmp_path):
    target = tmp_path / "obj.pkl"
    target.write_bytes(b"earlier export")
    p = Plain("unpicklable", tags=[(i for i in range(3))])
    with pytest.raises(TypeError):
        p.to_pickle(target)
    assert target.read_bytes() == b"earlier export"


def test_to_pickle_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        QuorlType().to_pickle(tmp_path / "absent" / "obj.pkl")


def test_to_dict_is_the_attribute_dictionary():
    p = Plain("x")
    d = p.to_dict()
    assert d is p.to_dict() and d is vars(p)
    assert list(d) == BASE_FIELDS + ["text", "count", "tags"]
    d["count"] = 9
    assert p.count == 9
    p.extra = "later"
    assert list(p.to_dict())[-1] == "extra"


def test_to_tuple():
    p = Plain("x", count=Inner())
    t = p.to_tuple()
    assert t == (p.id, None, None, None, platform.node(), "3.2.2", "x", (1, 2), [])
    p.extra = "not a field"
    assert len(p.to_tuple()) == 9


def test_to_json_plain_object():
    q = QuorlType()
    text = q.to_json()
    assert "\n" not in text
    assert list(json.loads(text)) == BASE_FIELDS
    assert json.loads(text) == {"id": q.id, "created": None, "updated": None, "__user__": None,
                                "__node__": platform.node(), "__version__": "3.2.2"}
    assert text == json.dumps(vars(q))
    q.created = datetime(2024, 1, 2, tzinfo=timezone.utc)
    assert json.loads(q.to_json())["created"] is None


def test_to_json_values():
    p = Plain("héllo", count=2.5, tags=["a", ("b", 1), {"k": None}])
    p.frame = pd.DataFrame({"a": [1]})
    p.nested = QuorlType()
    out = p.to_json()
    assert out.isascii() and "h\\u00e9llo" in out
    loaded = json.loads(out)
    assert loaded["tags"] == ["a", ["b", 1], {"k": None}]
    assert loaded["frame"] is None and loaded["nested"] is None
    pretty = p.to_json(indent=2)
    assert json.loads(pretty) == loaded
    assert pretty.splitlines()[1].startswith('  "id": ')


def test_to_json_of_mapped_object_nulls_the_state(sqlite_db):
    r = Result("mapped").save()
    loaded = json.loads(r.to_json())
    assert loaded["name"] == "mapped"
    assert loaded["_sa_instance_state"] is None


def test_to_json_path(tmp_path):
    q = QuorlType()
    assert q.to_json(path="") == q.to_json()
    assert list(tmp_path.iterdir()) == []
    target = tmp_path / "obj.json"
    text = q.to_json(indent=2, path=target)
    assert target.read_text() == text and not text.endswith("\n")
    target.write_text("much longer earlier content" * 10)
    q.to_json(path=str(target))
    assert target.read_text() == q.to_json()


def test_to_json_encoding_error_writes_nothing(tmp_path):
    p = Plain("x", tags=[{(1, 2): "tuple key"}])
    target = tmp_path / "obj.json"
    with pytest.raises(TypeError):
        p.to_json(path=target)
    assert not target.exists()


def test_json_serialize_non_default():
    for value in (object(), datetime.now(), QuorlType(), None):
        assert QuorlType._json_serialize_non_default(value) is None


def test_to_dataframe():
    q = QuorlType()
    df = q.to_dataframe()
    assert list(df.columns) == BASE_FIELDS
    assert list(df.index) == [0]
    assert df.loc[0, "id"] == q.id and df.loc[0, "created"] is None
    p = Plain("x", tags=["a", "b"])
    df = p.to_dataframe()
    assert df.shape == (1, 9) and df.loc[0, "tags"] == ["a", "b"]


# --- loading ---


def test_import_creates_no_database(run_python, tmp_path):
    run_python("""
        import os
        import quorl_shared.types._quorl_type as m
        assert m.QuorlType().__version__ == "3.2.2"
        assert not os.listdir(".")
    """)
    assert not (tmp_path / "quorl-3.2.2.db").exists()


def test_import_before_root_finishes_fails(run_python):
    proc = run_python("""
        import sys
        seen = []

        def hook(event, args):
            if event == "import" and args[0] == "quorl_shared._utilities" and not seen:
                seen.append(None)
                try:
                    import quorl_shared.types._quorl_type
                except ImportError as e:
                    seen.append(type(e).__name__)

        sys.addaudithook(hook)
        import quorl_shared
        print(seen[-1])
    """)
    assert proc.stdout.strip() in ("ImportError", "ModuleNotFoundError")
