"""The data routes (uploads stored as blobs, their columns) and the log route, served for real."""
import datetime as dt
import inspect
import io
import json
import os
import pickle
import sqlite3

import dill
import pandas as pd
import pytest
import requests
import sqlalchemy as sa

import quorl_shared
import quorl_shared.types

SUPPORTED = ["parquet", "pickle", "json"]
ANSWER_FIELDS = ["id", "expires", "content_type", "filename", "extension", "uri", "rows", "cols", "column_names"]


def body(r):
    return json.loads(r.content)


@pytest.fixture(scope="module")
def frame():
    return pd.DataFrame({"n": [1, 2, 3], "x": [0.5, 1.5, None], "s": ["a", "b", "c"]})


def to_bytes(frame, kind):
    buf = io.BytesIO()
    if kind == "parquet":
        frame.to_parquet(buf)
    elif kind == "pickle":
        frame.to_pickle(buf)
    elif kind == "csv":
        return frame.to_csv(index=False).encode()
    elif kind == "json":
        return frame.to_json().encode()
    return buf.getvalue()


READERS = {
    "parquet": pd.read_parquet,
    "pickle": pd.read_pickle,
    "csv": pd.read_csv,
    "json": pd.read_json,
}


def upload(url, name, data, content_type="application/octet-stream", **params):
    return requests.post(
        url + "/data/upload", files={"file": (name, data, content_type)}, params=params, timeout=30
    )


def stored_row(db_path, blob_id):
    with sqlite3.connect(db_path) as c:
        c.row_factory = sqlite3.Row
        row = c.execute("SELECT * FROM blob WHERE id = ?", (blob_id,)).fetchone()
    return dict(row) if row else None


def blob_count(db_path):
    with sqlite3.connect(db_path) as c:
        return c.execute("SELECT count(*) FROM blob").fetchone()[0]


# --- shapes -------------------------------------------------------------------


def test_route_functions_introspect_like_python(api_db):
    from quorl_shared._api import _data

    assert _data.SUPPORTED_DATA_TYPE_EXTENSIONS == SUPPORTED
    assert str(inspect.signature(_data.data_upload_supported_types)) == "()"
    assert inspect.iscoroutinefunction(_data.data_upload_supported_types)
    assert str(inspect.signature(_data.get_data_columns)) == (
        "(id: str, session: sqlalchemy.orm.session.Session = Depends(get_db)) -> List[str]"
    )
    sig = inspect.signature(_data.data_upload)
    assert list(sig.parameters) == ["file", "expires", "session"]
    assert sig.parameters["file"].default.description == "Supported file types: parquet, pickle, json"
    assert sig.parameters["expires"].annotation == quorl_shared._api._data.Optional[dt.datetime]
    assert sig.return_annotation is inspect.Signature.empty
    assert not inspect.iscoroutinefunction(_data.data_upload)
    assert inspect.cleandoc(_data.data_upload.__doc__) == (
        "Upload a data file that can be used in any QuorlAi function as a\n"
        "dataframe or series by reference."
    )
    assert _data.get_data_columns.__doc__ == "Get the columns of an uploaded dataframe by its id."

    from quorl_shared._api import _log

    assert inspect.iscoroutinefunction(_log.get_log)
    sig = inspect.signature(_log.get_log)
    assert list(sig.parameters) == ["quorl_id", "max_records", "for_display", "session"]
    assert [p.default for p in list(sig.parameters.values())[:3]] == [None] * 3
    assert _log.get_log.__doc__ == "Gets a filtered log."


def test_schema_document(api_db):
    schema = quorl_shared.app_api.openapi()
    upload_op = schema["paths"]["/data/upload"]["post"]
    assert upload_op["operationId"] == "data-data_upload"
    form = schema["components"]["schemas"][upload_op["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"].split("/")[-1]]
    assert form["properties"]["file"]["description"] == "Supported file types: parquet, pickle, json"
    assert form["required"] == ["file"]
    assert upload_op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"].endswith("/BlobResponse")
    log_op = schema["paths"]["/log"]["get"]
    assert log_op["operationId"] == "logging-get_log"
    assert [p["name"] for p in log_op["parameters"]] == ["quorl_id", "max_records", "for_display"]
    assert schema["paths"]["/log"]["get"]["responses"]["200"]["content"]["application/json"]["schema"] == {}


def test_supported_types(api_url):
    r = requests.get(api_url + "/data/upload/supported-types", timeout=10)
    assert (r.status_code, r.headers["content-type"], body(r)) == (200, "text/javascript; charset=utf-8", SUPPORTED)


# --- uploads ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, kind, extension",
    [
        ("frame.parquet", "parquet", "parquet"),
        ("frame.pickle", "pickle", "pickle"),
        ("frame.csv", "csv", "csv"),
        ("report.CSV", "csv", "csv"),
        ("my.data.JSON", "json", "json"),
    ],
)
def test_upload_stores_the_frame(api_url, api_db, frame, name, kind, extension):
    data = to_bytes(frame, kind)
    expected = READERS[kind](io.BytesIO(data))
    before = dt.datetime.utcnow()
    r = upload(api_url, name, data, content_type="application/x-test")
    after = dt.datetime.utcnow()
    assert (r.status_code, r.headers["content-type"]) == (200, "text/javascript; charset=utf-8"), r.text
    answer = body(r)
    assert list(answer) == ANSWER_FIELDS
    assert answer["id"].startswith("b-") and 10 <= len(answer["id"]) <= 18
    assert answer["content_type"] == "application/x-test"
    assert (answer["filename"], answer["extension"], answer["uri"]) == (name, extension, "")
    assert answer["column_names"] == [str(c) for c in expected.columns]
    assert answer["cols"] == len(expected.columns) and answer["rows"] == len(expected)
    expires = dt.datetime.fromisoformat(answer["expires"])
    year = dt.timedelta(days=365)
    assert before + year <= expires <= after + year

    row = stored_row(api_db, answer["id"])
    assert (row["filename"], row["extension"], row["content_type"]) == (name, extension, "application/x-test")
    assert [row[c] for c in ("uri", "rows", "cols", "column_names")] == [None] * 4
    pd.testing.assert_frame_equal(dill.loads(row["data"]), expected)

    cols = requests.get(api_url + f"/data/{answer['id']}/columns", timeout=10)
    assert (cols.status_code, cols.headers["content-type"]) == (200, "text/javascript; charset=utf-8")
    assert body(cols) == answer["column_names"]


def test_given_expiry_is_stored_and_answered(api_url, api_db, frame):
    r = upload(api_url, "f.csv", to_bytes(frame, "csv"), expires="2030-01-02T03:04:05")
    answer = body(r)
    assert answer["expires"] == "2030-01-02T03:04:05"
    assert stored_row(api_db, answer["id"])["expires"].startswith("2030-01-02 03:04:05")


def test_past_expiry_is_still_served(api_url, frame):
    answer = body(upload(api_url, "old.csv", to_bytes(frame, "csv"), expires="2001-01-01T00:00:00"))
    r = requests.get(api_url + f"/data/{answer['id']}/columns", timeout=10)
    assert body(r) == ["n", "x", "s"]


def test_two_uploads_are_two_blobs(api_url, api_db, frame):
    data = to_bytes(frame, "parquet")
    before = blob_count(api_db)
    ids = {body(upload(api_url, "same.parquet", data))["id"] for _ in range(2)}
    assert len(ids) == 2 and blob_count(api_db) == before + 2


class MakesFolder:
    """A pickle that would create a folder when loaded without restriction."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


class CallsGetattr:
    def __reduce__(self):
        return (getattr, ("text", "upper"))


def multi_index_parquet():
    buf = io.BytesIO()
    pd.DataFrame({("a", "b"): [1], ("a", "c"): [2]}).to_parquet(buf)
    return buf.getvalue()


def reversed_intervals_parquet():
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.Table.from_pandas(pd.DataFrame({"i": pd.arrays.IntervalArray.from_arrays([0, 1], [1, 2])}))
    kind = table.column("i").type
    ends = pa.StructArray.from_arrays([pa.array([5, 1]), pa.array([1, 2])], names=["left", "right"])
    buf = io.BytesIO()
    pq.write_table(table.set_column(0, "i", pa.ExtensionArray.from_storage(kind, ends)), buf)
    return buf.getvalue()


REFUSALS = [
    ("data", b"n\n1\n", "Unsupported file type: data"),
    ("archive.tar.gz", b"x", "Unsupported file type: gz"),
    ("frame.xlsx", b"x", "Unsupported file type: xlsx"),
    ("data.", b"x", "File must have a supported extension: ['parquet', 'pickle', 'json'] "),
    ("", b"x", "File must have a supported extension: ['parquet', 'pickle', 'json'] "),
    ("evil.pickle", "make-folder", "Pickle refused: posix.mkdir "),
    ("getattr.pickle", pickle.dumps(CallsGetattr()), "Pickle refused: builtins.getattr "),
    ("list.pickle", pickle.dumps([1, 2]), "File must hold a data frame or a series, not <class 'list'>"),
    ("bad.pickle", b"garbage", "File could not be read as a pickle: "),
    # a stream cut short raises an error without text; its class name stands in
    ("cut.pickle", b"\x80\x04", "File could not be read as a pickle: EOFError"),
    ("bad.parquet", b"garbage", None),
    ("bad.json", b"{garbage", None),
    ("empty.csv", b"", "No columns to parse from file"),
    ("multi.parquet", multi_index_parquet(), "Column labels must be text or numbers: "),
    ("intervals.parquet", reversed_intervals_parquet(), "left side of interval must be <= right side"),
]


@pytest.mark.parametrize("name, data, message", REFUSALS, ids=[r[0] or "no-name" for r in REFUSALS])
def test_refused_uploads_store_nothing(api_url, api_db, tmp_path, name, data, message):
    marker = tmp_path / "made-by-pickle"
    if data == "make-folder":
        data = pickle.dumps(MakesFolder(str(marker)))
    before = blob_count(api_db)
    r = upload(api_url, name, data)
    assert (r.status_code, r.headers["content-type"]) == (400, "text/javascript; charset=utf-8"), r.text
    answer = body(r)
    assert list(answer) == ["message"] and isinstance(answer["message"], str) and answer["message"]
    if message is not None:
        assert answer["message"].startswith(message)
    assert blob_count(api_db) == before
    assert not marker.exists()


@pytest.mark.parametrize(
    "files, params",
    [(None, {}), ({"file": ("f.csv", b"n\n1\n")}, {"expires": "not a date"})],
    ids=["no-file", "bad-expires"],
)
def test_malformed_requests_are_validation_errors(api_url, api_db, files, params):
    before = blob_count(api_db)
    r = requests.post(api_url + "/data/upload", files=files, params=params, timeout=10)
    assert (r.status_code, r.headers["content-type"]) == (422, "text/javascript; charset=utf-8")
    assert "detail" in body(r)
    assert blob_count(api_db) == before


@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_pickled_frames_of_common_dtypes_are_admitted(api_url, api_db, protocol):
    idx = pd.date_range("2024-01-31", periods=3, freq="M")
    frame = pd.DataFrame(
        {
            "int": [1, 2, 3],
            "nullable": pd.array([1, None, 3], dtype="Int64"),
            "flag": pd.array([True, None, False], dtype="boolean"),
            "text": pd.array(["a", None, "c"], dtype="string"),
            "cat": pd.Categorical(["x", "y", "x"]),
            "when": idx,
            "utc": idx.tz_localize("UTC"),
            "delta": pd.to_timedelta([1, 2, 3], unit="h"),
            "period": pd.period_range("2024-01", periods=3, freq="M"),
            "interval": pd.interval_range(0, 3),
            "objects": [dt.date(2024, 1, 1), b"raw", 1 + 2j],
        },
        index=pd.Index(["r1", "r2", "r3"], name="row"),
    )
    r = upload(api_url, "typed.pickle", pickle.dumps(frame, protocol=protocol))
    assert r.status_code == 200, r.text
    row = stored_row(api_db, body(r)["id"])
    pd.testing.assert_frame_equal(dill.loads(row["data"]), frame)


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_parquet_dates_of_every_unit_load_and_show(api_url, api_db, unit):
    import pyarrow as pa
    import pyarrow.parquet as pq

    buf = io.BytesIO()
    pq.write_table(pa.table({
        "t": pa.array([0, 10**10], type=pa.timestamp(unit)),
        "z": pa.array([0, 10**10], type=pa.timestamp(unit, tz="Asia/Tokyo")),
        "d": pa.array([0, 10**10], type=pa.duration(unit)),
        "day": pa.array([0, 10**5], type=pa.date32()),
    }), buf)
    r = upload(api_url, "dates.parquet", buf.getvalue())
    assert r.status_code == 200, r.text
    loaded = dill.loads(stored_row(api_db, body(r)["id"])["data"])
    repr(loaded)
    repr(loaded.head())
    assert loaded["t"].dtype.kind == "M" and loaded["d"].dtype.kind == "m"


def test_series_upload_has_rows_but_no_columns(api_url, api_db):
    series = pd.Series([1.5, 2.5], name="s", index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]))
    r = upload(api_url, "series.pickle", pickle.dumps(series))
    answer = body(r)
    assert r.status_code == 200
    assert (answer["rows"], answer["cols"], answer["column_names"]) == (2, None, None)
    pd.testing.assert_series_equal(dill.loads(stored_row(api_db, answer["id"])["data"]), series)
    cols = requests.get(api_url + f"/data/{answer['id']}/columns", timeout=10)
    assert cols.status_code == 400
    assert body(cols) == {
        "message": "Blob cannot be evaluated as a DataFrame. Blob type: <class 'pandas.core.series.Series'>"
    }


# --- columns of a stored blob -------------------------------------------------


def test_unknown_blob_is_404(api_url):
    r = requests.get(api_url + "/data/b-NOSUCHBLOB/columns", timeout=10)
    assert (r.status_code, r.headers["content-type"]) == (404, "text/javascript; charset=utf-8")
    assert body(r) == {"detail": "Data with id b-NOSUCHBLOB not found"}


def test_blob_that_is_no_frame_is_400(api_url, api_db):
    from quorl_shared._api import _api_shared

    with _api_shared.SessionLocal() as session:
        blob = quorl_shared.types.Blob(data={"not": "a frame"})
        blob_id = blob.id
        session.add(blob)
        session.commit()
    r = requests.get(api_url + f"/data/{blob_id}/columns", timeout=10)
    assert r.status_code == 400
    assert body(r) == {"message": "Blob cannot be evaluated as a DataFrame. Blob type: <class 'dict'>"}


# --- the log ------------------------------------------------------------------

LOG = sa.table(
    "log", sa.column("id"), sa.column("datetime"), sa.column("text"), sa.column("log_level"),
    sa.column("quorl_id"), sa.column("for_display"),
)
START = dt.datetime(2024, 1, 2, 3, 4, 5)
N = 250


def entry(i):
    return {
        "id": f"e{i:03d}",
        "datetime": START + dt.timedelta(seconds=i),
        "text": f"entry {i}",
        "log_level": 20,
        "quorl_id": "q-even" if i % 2 == 0 else "q-odd",
        "for_display": i % 3 == 0,
    }


@pytest.fixture
def log_engine(api_db):
    from quorl_shared._api import _api_shared

    engine = _api_shared.SessionLocal.kw["bind"]
    with engine.begin() as c:
        c.execute(sa.delete(LOG))
    yield engine
    with engine.begin() as c:
        c.execute(sa.delete(LOG))


@pytest.fixture
def log_rows(log_engine):
    rows = [entry(i) for i in range(N)]
    # inserted newest first, so the answer's order comes from the query
    with log_engine.begin() as c:
        c.execute(sa.insert(LOG), rows[::-1])
    return rows


def texts(r):
    return [e["text"] for e in body(r)]


@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, range(200)),
        ({"max_records": 0}, range(200)),
        ({"max_records": 5}, range(5)),
        ({"max_records": -1}, range(N)),  # a negative cap reaches the query; SQLite takes it as none
        ({"max_records": 1000}, range(N)),
        ({"quorl_id": ""}, range(200)),
        ({"quorl_id": "q-odd"}, range(1, N, 2)),
        ({"quorl_id": "q-none"}, []),
        ({"for_display": "false"}, [i for i in range(N) if i % 3][:200]),
        ({"for_display": "true", "quorl_id": "q-even", "max_records": 3}, [0, 6, 12]),
    ],
)
def test_log_filters_and_cap(api_url, log_rows, params, expected):
    r = requests.get(api_url + "/log", params=params, timeout=10)
    assert (r.status_code, r.headers["content-type"]) == (200, "text/javascript; charset=utf-8")
    assert texts(r) == [f"entry {i}" for i in expected]


def test_log_entries_as_json(api_url, log_rows):
    (first,) = body(requests.get(api_url + "/log", params={"max_records": 1}, timeout=10))
    assert (first["id"], first["text"], first["log_level"]) == ("e000", "entry 0", 20)
    assert (first["quorl_id"], first["for_display"]) == ("q-even", True)
    assert dt.datetime.fromisoformat(first["datetime"]).replace(tzinfo=None) == START


def test_log_cap_is_read_at_each_request(api_url, log_rows, monkeypatch):
    monkeypatch.setattr(quorl_shared.types.Log, "MAX_RECORDS", 0)
    assert len(body(requests.get(api_url + "/log", timeout=10))) == N
    monkeypatch.setattr(quorl_shared.types.Log, "MAX_RECORDS", 7)
    assert texts(requests.get(api_url + "/log", timeout=10)) == [f"entry {i}" for i in range(7)]


def test_empty_log(api_url, log_engine):
    r = requests.get(api_url + "/log", timeout=10)
    assert (r.status_code, body(r)) == (200, [])


@pytest.mark.parametrize("params", [{"max_records": "many"}, {"for_display": "maybe"}])
def test_log_validation(api_url, log_engine, params):
    r = requests.get(api_url + "/log", params=params, timeout=10)
    assert (r.status_code, r.headers["content-type"]) == (422, "text/javascript; charset=utf-8")
