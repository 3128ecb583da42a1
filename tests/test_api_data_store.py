"""What is stored, through the REST API: the list of uploads, a preview, the data
given back as a file, deletion of one and of the expired ones, and
`Blob.delete_expired`; served for real, on SQLite and on PostgreSQL (found
through QUORL_TEST_PG_URL, as in test_postgres.py)."""
import datetime as dt
import io
import json
import os
import pickle
import re
import sqlite3
import threading
import urllib.parse

import numpy as np
import pandas as pd
import pytest
import requests
import sqlalchemy as sa

import quorl_shared
import quorl_shared.types
from quorl_shared.types import Blob

PG_URL = os.environ.get("QUORL_TEST_PG_URL")
needs_pg = pytest.mark.skipif(
    not PG_URL,
    reason="QUORL_TEST_PG_URL is not set: no PostgreSQL server for these tests "
           "(bash .ci/postgres.sh starts one and prints the URL)")

ITEM_FIELDS = ["id", "filename", "extension", "content_type", "expires", "size", "expired"]
PREVIEW_FIELDS = ["columns", "dtypes", "rows", "total_rows", "total_columns", "expired"]
PAST, FUTURE = "2001-02-03T04:05:06", "2999-01-01T00:00:00"
FOREIGN = "https://evil.example"


def body(r):
    return json.loads(r.content)


def pickled(data):
    buf = io.BytesIO()
    data.to_pickle(buf)
    return buf.getvalue()


def parquet(frame):
    buf = io.BytesIO()
    frame.to_parquet(buf)
    return buf.getvalue()


class Store:
    """The server and the database its request sessions use."""

    def __init__(self, url, engine):
        self.url, self.engine = url, engine

    def upload(self, name, data, **params):
        r = requests.post(self.url + "/data/upload", files={"file": (name, data, "application/x-test")},
                          params=params, timeout=30)
        assert r.status_code == 200, r.text
        return body(r)["id"]

    def get(self, path, **kw):
        return requests.get(self.url + path, timeout=30, **kw)

    def delete(self, path, **kw):
        return requests.delete(self.url + path, timeout=30, **kw)

    def ids(self):
        with self.engine.connect() as c:
            return set(c.execute(sa.text("SELECT id FROM blob")).scalars())

    def raw(self, blob_id):
        with self.engine.connect() as c:
            return c.execute(sa.text("SELECT data FROM blob WHERE id = :i"), {"i": blob_id}).scalar()

    def insert(self, blob_id, data, expires=None, filename=None):
        """A row as something other than the upload wrote it (raw bytes as stored)."""
        with self.engine.begin() as c:
            c.execute(sa.text("INSERT INTO blob (id, data, expires, filename) VALUES (:i, :d, :e, :f)"),
                      {"i": blob_id, "d": data, "e": expires, "f": filename or blob_id + ".pickle"})

    def session(self):
        return sa.orm.Session(self.engine)


@pytest.fixture(scope="module")
def pg_engine():
    # Only the blob table, as the schema declares it: a whole schema build on
    # the server here would change what later SQLite builds in this process make.
    from quorl_shared import orm

    engine = sa.create_engine(PG_URL)
    orm.metadata.tables["blob"].create(engine, checkfirst=True)
    yield engine
    engine.dispose()


@pytest.fixture(params=["sqlite", pytest.param("postgresql", marks=needs_pg)])
def store(request, api_url, api_db, monkeypatch):
    """An empty blob table behind the running server: the shared SQLite file,
    or PostgreSQL with the request sessions pointed there."""
    if request.param == "sqlite":
        engine = sa.create_engine("sqlite+pysqlite:///" + str(api_db))
    else:
        from quorl_shared._api import _api_shared

        engine = request.getfixturevalue("pg_engine")
        monkeypatch.setattr(_api_shared, "SessionLocal", sa.orm.sessionmaker(bind=engine, autoflush=False))
    with engine.begin() as c:
        c.execute(sa.text("DELETE FROM blob"))
    yield Store(api_url, engine)
    if request.param == "sqlite":
        engine.dispose()


@pytest.fixture(scope="module")
def typed():
    """A frame of the dtypes people store, with a missing value in each column."""
    return pd.DataFrame({
        "int": np.array([1, 2, 3], dtype="int64"),
        "float": [0.5, np.nan, 2.5],
        "text": ["a", None, "c"],
        "flag": [True, False, True],
        "when": pd.to_datetime(["2020-01-02 03:04:05", None, "2021-06-07 00:00:00"]),
        "utc": pd.to_datetime(["2020-01-02 03:04:05", None, "2021-06-07 00:00:00"]).tz_localize("UTC"),
        "nullable": pd.array([1, None, 3], dtype="Int64"),
        "kind": pd.Categorical(["x", "y", None]),
        "string": pd.array(["p", None, "r"], dtype="string"),
        "span": pd.to_timedelta([1, None, 90], unit="s"),
    })


# --- GET /data ------------------------------------------------------------------


def test_list_latest_expiry_first_with_sizes_and_marks(store):
    later = store.upload("later.csv", b"a\n1\n", expires=FUTURE)
    old = store.upload("old.csv", b"a\n1\n", expires=PAST)
    default = store.upload("frame.pickle", pickled(pd.DataFrame({"n": range(100)})))
    store.insert("b-NOEXPIRY", pickle.dumps(pd.DataFrame({"m": [1]})))
    r = store.get("/data")
    items = body(r)
    assert r.status_code == 200
    assert [i["id"] for i in items] == ["b-NOEXPIRY", later, default, old]
    assert all(list(i) == ITEM_FIELDS for i in items)
    by_id = {i["id"]: i for i in items}
    assert [by_id[i]["expired"] for i in ("b-NOEXPIRY", later, default, old)] == [False, False, False, True]
    assert (by_id[old]["expires"], by_id[old]["filename"], by_id[old]["extension"],
            by_id[old]["content_type"]) == (PAST, "old.csv", "csv", "application/x-test")
    assert by_id["b-NOEXPIRY"]["expires"] is None
    # the size is the length of the stored bytes
    for i in items:
        assert i["size"] == len(bytes(store.raw(i["id"]))) > 0


def test_list_reads_no_frame(store):
    """An unreadable row is listed all the same, and no statement reads the data column."""
    garbage = b"\x80\x05not a pickle"
    store.insert("b-GARBAGE", garbage, expires=dt.datetime(2000, 1, 1))
    statements = []
    engines = {store.engine}
    listen = lambda conn, cursor, statement, *a: statements.append(statement)  # noqa: E731
    from quorl_shared._api import _api_shared

    engines.add(_api_shared.SessionLocal.kw["bind"])
    for e in engines:
        sa.event.listen(e, "before_cursor_execute", listen)
    try:
        r = store.get("/data")
    finally:
        for e in engines:
            sa.event.remove(e, "before_cursor_execute", listen)
    assert body(r) == [{"id": "b-GARBAGE", "filename": "b-GARBAGE.pickle", "extension": None,
                        "content_type": None, "expires": "2000-01-01T00:00:00", "size": len(garbage), "expired": True}]
    reads = [s for s in statements if "blob" in s]
    assert reads and all(s.replace("length(blob.data)", "").count("blob.data") == 0 for s in reads), reads


def test_list_pages(store):
    ids = [store.upload(f"f{i}.csv", b"a\n1\n", expires=f"2030-01-0{i + 1}T00:00:00") for i in range(5)]
    expected = ids[::-1]
    assert [i["id"] for i in body(store.get("/data"))] == expected
    pages = [[i["id"] for i in body(store.get("/data", params={"limit": 2, "offset": o}))] for o in (0, 2, 4, 6)]
    assert pages == [expected[0:2], expected[2:4], expected[4:], []]
    assert len(body(store.get("/data", params={"limit": 1000}))) == 5


@pytest.mark.parametrize("params", [{"limit": 0}, {"limit": 1001}, {"limit": -1}, {"offset": -1},
                                    {"limit": "many"}, {"offset": 2**63}])
def test_list_refuses_bad_paging(store, params):
    r = store.get("/data", params=params)
    assert r.status_code == 422
    assert body(r)["detail"][0]["loc"][-1] == next(iter(params))


# --- GET /data/{id}/preview -----------------------------------------------------


def test_preview_is_json_safe_with_dtypes(store, typed):
    blob_id = store.upload("typed.pickle", pickled(typed))
    r = store.get(f"/data/{blob_id}/preview")
    assert r.status_code == 200
    answer = json.loads(r.content, parse_constant=pytest.fail)  # strict JSON: no NaN or Infinity
    assert r.headers["content-type"] == "text/javascript; charset=utf-8"  # as every JSON answer
    assert int(r.headers["content-length"]) == len(r.content)
    assert list(answer) == PREVIEW_FIELDS
    assert answer["columns"] == list(typed.columns)
    assert answer["dtypes"] == [str(d) for d in typed.dtypes] == [
        "int64", "float64", "object", "bool", "datetime64[ns]", "datetime64[ns, UTC]", "Int64",
        "category", "string", "timedelta64[ns]"]
    assert (answer["total_rows"], answer["total_columns"], answer["expired"]) == (3, 10, False)
    assert answer["rows"] == [
        [1, 0.5, "a", True, "2020-01-02T03:04:05", "2020-01-02T03:04:05+00:00", 1, "x", "p", "P0DT0H0M1S"],
        [2, None, None, False, None, None, None, "y", None, None],
        [3, 2.5, "c", True, "2021-06-07T00:00:00", "2021-06-07T00:00:00+00:00", 3, None, "r", "P0DT0H1M30S"],
    ]


@pytest.mark.parametrize(
    "cells, expected",
    [
        ([np.inf, -np.inf, np.nan], ["Infinity", "-Infinity", None]),
        ([np.int64(7), np.float32(0.5), np.bool_(True)], [7, 0.5, True]),
        ([np.datetime64("2020-01-01T00:00"), np.datetime64("NaT"), np.timedelta64(2, "s")],
         ["2020-01-01T00:00:00", None, "P0DT0H0M2S"]),
        ([dt.date(2020, 5, 6), dt.time(7, 8), pd.NaT], ["2020-05-06", "07:08:00", None]),
        ([b"\x00by", 1 + 2j, pd.NA], ["b'\\x00by'", "(1+2j)", None]),
        ([[1, 2], {"k": float("nan")}, (3,)], ["[1, 2]", "{'k': nan}", "(3,)"]),
    ],
)
def test_preview_cells_of_object_columns(store, cells, expected):
    blob_id = store.upload("cells.pickle", pickled(pd.DataFrame({"o": pd.Series(cells, dtype=object)})))
    answer = json.loads(store.get(f"/data/{blob_id}/preview").content)
    assert [row[0] for row in answer["rows"]] == expected


def test_preview_rows_and_bounds(store):
    frame = pd.DataFrame({"n": range(1200), 3: range(1200)})
    blob_id = store.upload("long.pickle", pickled(frame))
    answer = body(store.get(f"/data/{blob_id}/preview"))
    assert answer["columns"] == ["n", "3"]  # labels as text
    assert (len(answer["rows"]), answer["rows"][49], answer["total_rows"]) == (50, [49, 49], 1200)
    assert len(body(store.get(f"/data/{blob_id}/preview", params={"rows": 1000}))["rows"]) == 1000
    assert body(store.get(f"/data/{blob_id}/preview", params={"rows": 1}))["rows"] == [[0, 0]]
    for rows in (0, 1001, -5, "x"):
        assert store.get(f"/data/{blob_id}/preview", params={"rows": rows}).status_code == 422


def test_preview_of_a_wide_frame_shows_the_first_thousand_columns(store):
    frame = pd.DataFrame([range(1001)], columns=[f"c{i}" for i in range(1001)])
    answer = body(store.get("/data/" + store.upload("wide.pickle", pickled(frame)) + "/preview"))
    assert (len(answer["columns"]), len(answer["dtypes"]), len(answer["rows"][0])) == (1000, 1000, 1000)
    assert (answer["columns"][-1], answer["rows"][0][-1], answer["total_columns"]) == ("c999", 999, 1001)


def test_preview_of_a_series_empty_frame_and_expired_upload(store):
    series = store.upload("s.pickle", pickled(pd.Series([1.5, None], name="price")), expires=PAST)
    answer = body(store.get(f"/data/{series}/preview"))
    assert answer == {"columns": ["price"], "dtypes": ["float64"], "rows": [[1.5], [None]],
                      "total_rows": 2, "total_columns": 1, "expired": True}
    empty = store.upload("e.pickle", pickled(pd.DataFrame({"a": pd.Series([], dtype="int64")})))
    assert body(store.get(f"/data/{empty}/preview")) == {
        "columns": ["a"], "dtypes": ["int64"], "rows": [], "total_rows": 0, "total_columns": 1,
        "expired": False}
    # the columns route keeps serving an expired upload
    old = store.upload("old.csv", b"a,b\n1,2\n", expires=PAST)
    assert body(store.get("/data/" + old + "/preview"))["expired"] is True
    assert body(store.get(f"/data/{old}/columns")) == ["a", "b"]


def test_preview_and_download_of_what_is_no_frame(store):
    store.insert("b-NOFRAME", pickle.dumps({"not": "a frame"}))
    for path in ("/data/b-NOFRAME/preview", "/data/b-NOFRAME/download"):
        r = store.get(path)
        assert r.status_code == 400
        assert body(r)["message"] == "Blob cannot be evaluated as a DataFrame. Blob type: <class 'dict'>"


# --- GET /data/{id}/download ----------------------------------------------------


DISPOSITION = re.compile(r'attachment; filename="((?:[^"\\]|\\.)*)"; filename\*=UTF-8\'\'([!-~]+)')


def attachment_name(r):
    """The RFC 6266 file name, then its plain ASCII fallback."""
    match = DISPOSITION.fullmatch(r.headers["content-disposition"])
    assert match, r.headers["content-disposition"]
    assert not re.search(r'[^\x20-\x7e]', r.headers["content-disposition"])
    return urllib.parse.unquote(match[2], errors="strict"), match[1]


def test_parquet_download_keeps_the_column_types(store, typed):
    blob_id = store.upload("typed.pickle", pickled(typed))
    r = store.get(f"/data/{blob_id}/download", params={"format": "parquet"})
    assert r.status_code == 200 and r.headers["content-type"] == "application/vnd.apache.parquet"
    assert attachment_name(r) == ("typed.parquet", "typed.parquet")
    back = pd.read_parquet(io.BytesIO(r.content))
    pd.testing.assert_frame_equal(back, typed)
    # uploaded again, it is the same frame
    again = store.upload("typed.parquet", r.content)
    r = store.get(f"/data/{again}/download", params={"format": "parquet"})
    pd.testing.assert_frame_equal(pd.read_parquet(io.BytesIO(r.content)), typed)


@pytest.mark.parametrize("fmt, media_type, read", [
    ("csv", "text/csv; charset=utf-8", pd.read_csv),
    ("json", "application/json; charset=utf-8", pd.read_json),
])
def test_text_downloads_read_back(store, fmt, media_type, read):
    frame = pd.DataFrame({"n": [1, 2, 3], "x": [0.5, None, 1.5], "s": ["a", "b", "é"]})
    blob_id = store.upload("plain.parquet", parquet(frame))
    r = store.get(f"/data/{blob_id}/download", params={"format": fmt})
    assert (r.status_code, r.headers["content-type"]) == (200, media_type)
    assert attachment_name(r)[0] == f"plain.{fmt}"
    pd.testing.assert_frame_equal(read(io.BytesIO(r.content)), frame)
    # what comes back is what the upload reads
    again = store.upload(f"again.{fmt}", r.content)
    assert body(store.get(f"/data/{again}/preview"))["rows"] == [[1, 0.5, "a"], [2, None, "b"], [3, 1.5, "é"]]


@pytest.mark.parametrize("fmt, read", [("csv", lambda b: pd.read_csv(b, index_col=0)),
                                       ("json", lambda b: pd.read_json(b, orient="split")),
                                       ("parquet", pd.read_parquet)])
def test_downloads_keep_an_index_and_repeated_values(store, fmt, read):
    frame = pd.DataFrame({"v": [1, 2, 3]}, index=pd.Index(["k", "k", "m"], name="key"))
    blob_id = store.upload("indexed.pickle", pickled(frame))
    back = read(io.BytesIO(store.get(f"/data/{blob_id}/download", params={"format": fmt}).content))
    pd.testing.assert_frame_equal(back, frame, check_names=fmt != "json")


@pytest.fixture
def small_slices(monkeypatch):
    """Text downloads written a few cells at a time, so that every frame spans many slices."""
    from quorl_shared._api import _data_store

    monkeypatch.setattr(_data_store, "_DOWNLOAD_SLICE_CELLS", 5)


SLICED = {
    "unique": pd.DataFrame({"n": range(7), "x/y": [0.5, None, 2, 3, 4, 5, 6], "é": list("abcdefg"),
                            "when": pd.date_range("2020-01-01", periods=7, freq="H")}),
    "repeated index": pd.DataFrame({"v": range(5), "w": list("abcde")}, index=[1, 1, 2, 3, 3]),
    "repeated labels": pd.DataFrame([[1, 2, 3]] * 4, columns=["a", "a", "b"]),
    "date index": pd.DataFrame({"v": [1.5, 2.5, 3.5]}, index=pd.date_range("2021-03-04", periods=3, name="day")),
    "one column": pd.DataFrame({"v": range(3)}),
    "no rows": pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="object")}),
}


@pytest.mark.parametrize("name", list(SLICED))
def test_text_downloads_written_in_slices_are_pandas_own(store, small_slices, name):
    frame = SLICED[name]
    blob_id = store.upload("f.pickle", pickled(frame))
    csv = store.get(f"/data/{blob_id}/download", params={"format": "csv"}).content
    default_index = isinstance(frame.index, pd.RangeIndex) and frame.index.start == 0
    assert csv.decode() == frame.to_csv(index=not default_index, chunksize=max(1, 5 // len(frame.columns)))
    r = store.get(f"/data/{blob_id}/download", params={"format": "json"})
    unique = frame.index.is_unique and frame.columns.is_unique
    assert json.loads(r.content) == json.loads(frame.to_json(orient="columns" if unique else "split",
                                                             date_format="iso"))


@pytest.mark.parametrize("fmt, read", [("csv", pd.read_csv), ("parquet", pd.read_parquet),
                                       ("json", pd.read_json)])
def test_downloads_of_many_pieces(store, fmt, read):
    """Several megabytes, sent a piece at a time with the whole length declared."""
    frame = pd.DataFrame(np.random.default_rng(1).random((120_000, 4))).add_prefix("c")
    blob_id = store.upload("big.pickle", pickled(frame))
    r = store.get(f"/data/{blob_id}/download", params={"format": fmt})
    assert r.status_code == 200 and "chunked" not in r.headers.get("transfer-encoding", "")
    assert int(r.headers["content-length"]) == len(r.content) > 2 * 2**20
    pd.testing.assert_frame_equal(read(io.BytesIO(r.content)), frame, check_exact=fmt == "parquet")


def test_downloads_of_a_series_and_of_number_labels(store):
    series = store.upload("s.pickle", pickled(pd.Series([1, 2], name="n")))
    back = pd.read_parquet(io.BytesIO(store.get(f"/data/{series}/download", params={"format": "parquet"}).content))
    pd.testing.assert_frame_equal(back, pd.DataFrame({"n": [1, 2]}))
    numbered = store.upload("num.pickle", pickled(pd.DataFrame({0: [1], "b": [2]})))
    back = pd.read_parquet(io.BytesIO(store.get(f"/data/{numbered}/download", params={"format": "parquet"}).content))
    assert list(back.columns) == ["0", "b"]


def test_download_that_the_format_cannot_hold_is_400(store):
    blob_id = store.upload("dup.pickle", pickled(pd.DataFrame([[1, 2]], columns=["a", "a"])))
    r = store.get(f"/data/{blob_id}/download", params={"format": "parquet"})
    assert r.status_code == 400
    assert body(r)["message"].startswith(f"Data with id {blob_id} cannot be written as parquet: ")


@pytest.mark.parametrize(
    "filename, ascii_name, full_name",
    [
        ("report.final.CSV", "report.final.json", "report.final.json"),
        ("noextension", "noextension.json", "noextension.json"),
        ("tab\there.csv", "tab_here.json", "tab_here.json"),
        ("../../etc/passwd.csv", "passwd.json", "passwd.json"),
        ("C:\\Users\\me\\sales.csv", "sales.json", "sales.json"),
        ('quo"te; x=1.csv', "quo_te; x=1.json", 'quo"te; x=1.json'),
        ("données é.csv", "donn_es _.json", "données é.json"),
        ("naïve\r\nX-Injected: 1.csv", "na_ve__X-Injected: 1.json", "naïve__X-Injected: 1.json"),
        (".csv", "{id}.json", "{id}.json"),
    ],
)
def test_download_file_names(store, filename, ascii_name, full_name):
    blob_id = "b-NAMED"
    store.insert(blob_id, pickle.dumps(pd.DataFrame({"a": [1]})), filename=filename)
    r = store.get(f"/data/{blob_id}/download", params={"format": "json"})
    assert r.status_code == 200 and "x-injected" not in {k.lower() for k in r.headers}
    assert attachment_name(r) == (full_name.format(id=blob_id), ascii_name.format(id=blob_id))


def test_download_refusals(store):
    blob_id = store.upload("a.csv", b"a\n1\n")
    r = store.get(f"/data/{blob_id}/download", params={"format": "xlsx"})
    assert r.status_code == 422 and body(r)["detail"][0]["loc"] == ["query", "format"]
    assert attachment_name(store.get(f"/data/{blob_id}/download"))[0] == "a.csv"  # csv unless asked
    r = store.get("/data/b-MISSING/download", params={"format": "csv"})
    assert (r.status_code, body(r)) == (404, {"detail": "Data with id b-MISSING not found"})


# --- DELETE ---------------------------------------------------------------------


def test_delete_one_then_404(store):
    keep, gone = store.upload("keep.csv", b"a\n1\n"), store.upload("gone.csv", b"a\n1\n")
    r = store.delete(f"/data/{gone}")
    assert (r.status_code, r.content) == (204, b"")
    assert store.ids() == {keep}
    missing = {"detail": f"Data with id {gone} not found"}
    for r in (store.delete(f"/data/{gone}"), store.get(f"/data/{gone}/preview"),
              store.get(f"/data/{gone}/columns"), store.get(f"/data/{gone}/download")):
        assert (r.status_code, body(r)) == (404, missing)


def test_delete_expired_only(store):
    old = [store.upload(f"old{i}.csv", b"a\n1\n", expires=PAST) for i in range(3)]
    live = {store.upload("live.csv", b"a\n1\n"), store.upload("later.csv", b"a\n1\n", expires=FUTURE)}
    store.insert("b-NOEXPIRY", pickle.dumps(pd.DataFrame({"m": [1]})))
    live.add("b-NOEXPIRY")
    # the bulk delete never means "everything"
    for params in ({}, {"expired": "false"}, {"expired": "0"}):
        r = store.delete("/data", params=params)
        assert r.status_code == 400 and "expired=true" in body(r)["message"], params
    assert store.ids() == live | set(old)
    assert store.delete("/data", params={"expired": "maybe"}).status_code == 422
    r = store.delete("/data", params={"expired": "true"})
    assert (r.status_code, body(r)) == (200, {"deleted": 3})
    assert store.ids() == live
    assert body(store.delete("/data", params={"expired": "true"})) == {"deleted": 0}
    assert {i["id"] for i in body(store.get("/data"))} == live


def test_blob_delete_expired_with_a_given_session(store):
    store.upload("old.csv", b"a\n1\n", expires=PAST)
    live = store.upload("live.csv", b"a\n1\n")
    with store.session() as session:
        held = session.get(Blob, live)
        assert Blob.delete_expired(session=session) == 1
        assert not session.in_transaction() and held.filename == "live.csv"
    assert store.ids() == {live}


def test_blob_delete_expired_on_the_shared_session(api_db):
    engine = sa.create_engine("sqlite+pysqlite:///" + str(api_db))
    with engine.begin() as c:
        c.execute(sa.text("DELETE FROM blob"))
    db = quorl_shared.db
    session = db.session
    old = Blob(data=pd.DataFrame({"a": [1]}), expires=dt.datetime(2000, 1, 1), filename="old")
    live = Blob(data=pd.DataFrame({"a": [1]}), expires=dt.datetime(2999, 1, 1), filename="live")
    with db.session_lock:
        session.add_all([old, live])
        session.commit()
    assert Blob.delete_expired() == 1
    # the deleted one has left the shared session: later commits do not trip on it
    assert old not in session and live in session
    with db.session_lock:
        live.filename = "renamed"
        session.commit()
    with engine.connect() as c:
        assert c.execute(sa.text("SELECT id, filename FROM blob")).all() == [(live.id, "renamed")]
    assert Blob.delete_expired() == 0
    engine.dispose()


def test_blob_delete_expired_from_threads(api_db):
    """Notebook threads purging at once through the shared session."""
    engine = sa.create_engine("sqlite+pysqlite:///" + str(api_db))
    with engine.begin() as c:
        c.execute(sa.text("DELETE FROM blob"))
        for i in range(40):
            c.execute(sa.text("INSERT INTO blob (id, expires) VALUES (:i, :e)"),
                      {"i": f"b-T{i}", "e": dt.datetime(2000, 1, 1)})
    counts, errors = [], []

    def purge():
        try:
            counts.append(Blob.delete_expired())
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))

    threads = [threading.Thread(target=purge) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and sum(counts) == 40
    engine.dispose()


# --- .pkl -----------------------------------------------------------------------


def test_pkl_is_read_as_a_pickle(store):
    frame = pd.DataFrame({"a": [1, 2]})
    blob_id = store.upload("Frame.PKL", pickled(frame))
    assert [i["extension"] for i in body(store.get("/data"))] == ["pkl"]
    assert body(store.get(f"/data/{blob_id}/preview"))["rows"] == [[1], [2]]
    assert body(store.get("/data/upload/supported-types")) == ["parquet", "pickle", "json"]


def test_hostile_pkl_is_refused_as_a_pickle_is(store):
    class Evil:
        def __reduce__(self):
            return (os.system, ("true",))

    payload = pickle.dumps(Evil())
    answers = {}
    for name in ("evil.pkl", "evil.pickle"):
        r = requests.post(store.url + "/data/upload", files={"file": (name, payload)}, timeout=30)
        answers[name] = (r.status_code, body(r)["message"])
    assert answers["evil.pkl"] == answers["evil.pickle"] and answers["evil.pkl"][0] == 400
    assert store.ids() == set()


# --- a busy database ------------------------------------------------------------


def test_busy_sqlite_answers_503(api_url, api_db):
    engine = sa.create_engine("sqlite+pysqlite:///" + str(api_db))
    with engine.begin() as c:
        c.execute(sa.text("DELETE FROM blob"))
        c.execute(sa.text("INSERT INTO blob (id, expires) VALUES ('b-BUSY', '2000-01-01 00:00:00')"))
    engine.dispose()
    holder = sqlite3.connect(api_db, timeout=30, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        answers = [requests.get(api_url + "/data", timeout=60),
                   requests.get(api_url + "/data/b-BUSY/preview", timeout=60),
                   requests.delete(api_url + "/data/b-BUSY", timeout=60),
                   requests.delete(api_url + "/data", params={"expired": "true"}, timeout=60)]
    finally:
        holder.execute("COMMIT")
        holder.close()
    for r in answers:
        assert r.status_code == 503 and "busy" in body(r)["detail"], (r.request.url, r.text)
    with sqlite3.connect(api_db) as c:
        assert c.execute("SELECT id FROM blob").fetchall() == [("b-BUSY",)]


# --- pages of other sites -------------------------------------------------------


READS = [("GET", "/data", {}), ("GET", "/data/{id}/preview", {}),
         ("GET", "/data/{id}/download", {"format": "parquet"}), ("GET", "/data/{id}/columns", {})]
DELETES = [("DELETE", "/data/{id}", {}), ("DELETE", "/data", {"expired": "true"})]
FOREIGN_HEADERS = [{"Origin": FOREIGN}, {"Origin": "null"}, {"Host": "evil.example"}]


# A browser's cross-site request without an Origin is refused for a changing
# method only (a plain link may still be followed).
@pytest.mark.parametrize("method, path, params, headers",
                         [r + (h,) for r in READS + DELETES for h in FOREIGN_HEADERS]
                         + [r + ({"Sec-Fetch-Site": "cross-site"},) for r in DELETES])
def test_foreign_pages_can_neither_read_nor_delete(store, method, path, params, headers):
    blob_id = store.upload("secret.csv", b"a\n1\n", expires=PAST)
    r = requests.request(method, store.url + path.format(id=blob_id), params=params, headers=headers, timeout=30)
    assert r.status_code == (400 if "Host" in headers else 403)
    assert b"secret" not in r.content and not any(k.lower().startswith("access-control-") for k in r.headers)
    assert store.ids() == {blob_id}


@pytest.mark.parametrize("origin, allowed", [(FOREIGN, False), ("null", False), ("http://localhost:8888", True)])
@pytest.mark.parametrize("path", ["/data/{id}", "/data"])
def test_delete_preflight(store, origin, allowed, path):
    blob_id = store.upload("secret.csv", b"a\n1\n", expires=PAST)
    r = requests.options(store.url + path.format(id=blob_id), timeout=30, headers={
        "Origin": origin, "Access-Control-Request-Method": "DELETE"})
    cors = {k.lower(): v for k, v in r.headers.items() if k.lower().startswith("access-control-")}
    if allowed:
        assert r.status_code == 200 and cors["access-control-allow-origin"] == origin
        assert "DELETE" in cors["access-control-allow-methods"]
    else:
        assert (r.status_code, cors) == (403, {})
    assert store.ids() == {blob_id}


def test_a_page_of_this_machine_lists_and_deletes(store):
    blob_id = store.upload("mine.csv", b"a\n1\n")
    origin = {"Origin": "http://localhost:8888"}
    r = store.get("/data", headers=origin)
    assert r.status_code == 200 and r.headers["access-control-allow-origin"] == origin["Origin"]
    assert store.delete(f"/data/{blob_id}", headers=origin).status_code == 204
