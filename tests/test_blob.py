"""Stored data files: blob ids, the Blob table model with its dill column, BlobResponse."""
import datetime as dt
import enum
import inspect
import pickle
import sqlite3

import dill
import pandas as pd
import pydantic
import pytest
import sqlalchemy as sa
from sqlmodel import SQLModel

import quorl_shared
from quorl_shared import orm
from quorl_shared.types import Blob, BlobDataType, BlobResponse
from quorl_shared.types._blob import _get_blob_id

ALPHABET = set("23456789ABCDEFGHIJKLMNPQRSTVWXYZ")
NOT_A_FRAME = "Blob cannot be evaluated as a DataFrame. Blob type: "
NOT_A_SERIES = "Blob cannot be evaluated as a Series. Blob type: "


@pytest.fixture
def db(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handle = quorl_shared.db
    for name in ("DB_URL", "_ENGINE", "_SESSION"):
        monkeypatch.setattr(handle, name, getattr(handle, name))
    handle._SESSION = None
    handle.set_db("sqlite+pysqlite:///" + str(tmp_path / "t.db"))
    handle.path = tmp_path / "t.db"
    yield handle
    handle.session.close()
    handle.engine.dispose()


def store(db, blob):
    db.session.add(blob)
    db.session.commit()
    return blob.id


def load(db, blob_id):
    """The row read back by id through a session of its own, so it is unpickled anew."""
    session = db.new_session()
    try:
        return session.query(Blob).filter(Blob.id == blob_id).one()
    finally:
        session.close()


class Frame(pd.DataFrame):
    pass


# --- ids and the enumeration ------------------------------------------------------


def test_blob_ids():
    ids = [_get_blob_id() for _ in range(50)] + [Blob().id for _ in range(50)]
    assert len(set(ids)) == len(ids)
    for blob_id in ids:
        assert blob_id.startswith("b-")
        assert 10 <= len(blob_id) <= 18
        assert set(blob_id[2:]) <= ALPHABET
    assert _get_blob_id.__doc__ == "Generate a new blob ID."
    assert str(inspect.signature(_get_blob_id)) == "() -> 'str'"


def test_blob_data_type():
    assert issubclass(BlobDataType, str) and issubclass(BlobDataType, enum.Enum)
    assert [(m.name, m.value) for m in BlobDataType] == [
        ("ANY", "any"), ("DATAFRAME", "dataframe"), ("SERIES", "series"),
    ]
    assert BlobDataType("dataframe") is BlobDataType.DATAFRAME
    assert BlobDataType.ANY == "any"
    with pytest.raises(ValueError):
        BlobDataType("table")


# --- the Blob model ---------------------------------------------------------------


def test_blob_defaults():
    blob = Blob()
    assert blob.id.startswith("b-")
    assert (blob.expires, blob.data, blob.content_type, blob.filename, blob.extension) == (None,) * 5
    assert list(Blob.__fields__) == ["id", "expires", "data", "content_type", "filename", "extension"]
    for name in ("uri", "rows", "cols", "column_names"):
        assert not hasattr(blob, name)


def test_blob_is_a_table_model_of_its_own_metadata():
    table = Blob.__table__
    assert table.name == "blob" and Blob.__tablename__ == "blob"
    assert table.metadata is SQLModel.metadata and table.metadata is not orm.metadata
    assert Blob is not orm.Blob
    # The explicit data column is made first, so the declaration lists it first.
    assert sorted(c.name for c in table.columns) == sorted(Blob.__fields__)
    assert [c.name for c in table.columns if c.primary_key] == ["id"]
    assert not table.c.id.nullable and all(c.nullable for c in table.columns if c.name != "id")
    assert isinstance(table.c.data.type, sa.PickleType) and table.c.data.type.pickler is dill
    assert isinstance(table.c.expires.type, sa.DateTime) and not table.c.expires.type.timezone
    assert Blob.__doc__ is None
    assert Blob.__fields__["expires"].type_ is dt.datetime


def frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}, index=[10, 20, 30])


@pytest.mark.parametrize(
    "data, frame_ok, series_ok",
    [
        (None, False, False),
        (frame(), True, False),
        (Frame({"a": [1]}), True, False),
        (pd.Series([1, 2]), False, True),
        ({"a": [1]}, False, False),
    ],
    ids=["none", "frame", "frame-subclass", "series", "dict"],
)
def test_as_dataframe_and_as_series(data, frame_ok, series_ok):
    blob = Blob(data=data)
    for method, ok, refusal in ((blob.as_dataframe, frame_ok, NOT_A_FRAME), (blob.as_series, series_ok, NOT_A_SERIES)):
        if ok:
            assert method() is data
        else:
            with pytest.raises(ValueError) as info:
                method()
            assert str(info.value) == refusal + str(type(data))
            assert info.value.args == (refusal + str(type(data)),)
    assert blob.data is data


def test_method_signatures_and_docs():
    assert str(inspect.signature(Blob.as_dataframe)) == "(self) -> 'pd.DataFrame'"
    assert str(inspect.signature(Blob.as_series)) == "(self) -> 'pd.Series'"
    assert Blob.as_dataframe.__doc__ == "Attempt to return the blob as a pandas DataFrame."
    assert Blob.as_series.__doc__ == "Attempt to return the blob as a pandas Series."
    assert "as_dataframe" not in Blob.__fields__


# --- storage ----------------------------------------------------------------------


def test_frame_round_trip(db):
    original = frame()
    blob = Blob(data=original, content_type="text/csv", filename="t.csv", extension="csv",
                expires=dt.datetime(2000, 1, 1))
    blob_id = store(db, blob)
    back = load(db, blob_id)
    assert back is not blob
    pd.testing.assert_frame_equal(back.as_dataframe(), original)
    assert back.as_dataframe() is not original
    # Long expired, still there.
    assert (back.expires, back.content_type, back.filename, back.extension) == (
        dt.datetime(2000, 1, 1), "text/csv", "t.csv", "csv",
    )


def test_series_round_trip(db):
    blob_id = store(db, Blob(data=pd.Series([1.5, 2.5], name="s")))
    pd.testing.assert_series_equal(load(db, blob_id).as_series(), pd.Series([1.5, 2.5], name="s"))


def test_data_is_pickled_with_dill(db):
    # The standard pickler refuses a lambda; dill does not.
    with pytest.raises(Exception):
        pickle.dumps(lambda x: x + 1)
    blob_id = store(db, Blob(data=lambda x: x + 1))
    assert load(db, blob_id).data(41) == 42
    raw = sqlite3.connect(db.path).execute("select data from blob where id = ?", (blob_id,)).fetchone()[0]
    assert dill.loads(raw)(1) == 2


def test_rows_leave_the_other_columns_empty(db):
    blob_id = store(db, Blob(data=frame(), filename="t.csv"))
    connection = sqlite3.connect(db.path)
    connection.row_factory = sqlite3.Row
    row = connection.execute("select * from blob where id = ?", (blob_id,)).fetchone()
    for name in ("__user__", "__node__", "__version__", "uri", "rows", "cols", "column_names"):
        assert row[name] is None
    assert row["filename"] == "t.csv"
    # The schema's own class reads the same row.
    assert db.new_session().get(orm.Blob, blob_id).filename == "t.csv"


# --- BlobResponse -------------------------------------------------------------------


def test_blob_response():
    response = BlobResponse(id="b-1")
    assert response.dict() == {
        "id": "b-1", "expires": None, "content_type": None, "filename": None, "extension": None,
        "uri": None, "rows": None, "cols": None, "column_names": None,
    }
    assert not hasattr(BlobResponse, "__table__")
    full = BlobResponse(id="b-2", expires="2024-01-02T03:04:05", rows="3", cols=2, column_names=["a", "b"])
    assert full.expires == dt.datetime(2024, 1, 2, 3, 4, 5) and full.rows == 3
    assert BlobResponse.__doc__ is None


@pytest.mark.parametrize(
    "kwargs",
    [dict(), dict(id="b-1", rows="many"), dict(id="b-1", column_names="a,b"), dict(id="b-1", expires="soon")],
    ids=["no-id", "rows", "column-names", "expires"],
)
def test_blob_response_refuses_bad_values(kwargs):
    with pytest.raises(pydantic.ValidationError):
        BlobResponse(**kwargs)
