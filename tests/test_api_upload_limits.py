"""Uploads that cannot be stored are refused whole, and a busy database never
turns a stored upload into a failure (or a failure into a stored upload)."""
import io
import pickle
import sqlite3
import threading

import dill
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import requests
import sqlalchemy as sa

from test_api_data import blob_count, body, stored_row, upload

TOO_LARGE = "File is too large to store: "


def assert_refused(r, db_path, before, *prefixes):
    assert (r.status_code, r.headers["content-type"]) == (400, "text/javascript; charset=utf-8"), r.text
    message = body(r)["message"]
    assert message.startswith(prefixes), message
    assert blob_count(db_path) == before


@pytest.fixture(scope="module")
def parquet_bomb():
    """A few kilobytes of parquet that decode to 150 million integers."""
    chunk = pa.table({"n": pa.array(np.zeros(10_000_000, dtype=np.int64))})
    buf = io.BytesIO()
    with pq.ParquetWriter(buf, chunk.schema, compression="zstd") as writer:
        for _ in range(15):
            writer.write_table(chunk, row_group_size=10_000_000)
    assert len(buf.getvalue()) < 16_000
    return buf.getvalue()


def test_parquet_bomb_is_refused_from_its_footer(api_url, api_db, parquet_bomb):
    before = blob_count(api_db)
    r = upload(api_url, "bomb.parquet", parquet_bomb)
    assert_refused(r, api_db, before, TOO_LARGE + "the parquet file decodes to at least 1200000000 bytes")
    # the server is still there and still stores ordinary files
    assert upload(api_url, "after.csv", b"n\n1\n").status_code == 200


class Forged(pickle.Pickler):
    """Pickles one frame with a state of our choosing."""

    def __init__(self, file, frame, state):
        super().__init__(file, protocol=4)
        self.frame, self.state = frame, state

    def reducer_override(self, obj):
        if obj is not self.frame:
            return NotImplemented
        func, args = obj.__reduce_ex__(4)[:2]
        return func, args, self.state


def frame_with_reduce_ex_attribute():
    frame = pd.DataFrame({"n": [1, 2]})
    state = dict(frame.__reduce_ex__(4)[2], __reduce_ex__=1)
    buf = io.BytesIO()
    Forged(buf, frame, state).dump(frame)
    return buf.getvalue()


def frame_with_deep_cell(depth=50_000):
    # Unpickling nests lists without recursion; pickling them again recurses.
    raw = pickle.dumps(pd.DataFrame({"o": ["NESTMARK", "b"]}), protocol=2)
    mark = b"X\x08\x00\x00\x00NESTMARK"
    assert raw.count(mark) == 1
    return raw.replace(mark, b"]" * depth + b"a" * (depth - 1))


@pytest.mark.parametrize(
    "make", [frame_with_reduce_ex_attribute, frame_with_deep_cell], ids=["reduce-ex-attribute", "deep-cell"]
)
def test_frames_that_cannot_be_pickled_again_store_nothing(api_url, api_db, make):
    before = blob_count(api_db)
    r = upload(api_url, "forged.pickle", make())
    # refused when stored, or already when read
    assert_refused(
        r, api_db, before, "File could not be stored: its data cannot be pickled", "Pickle refused: ",
        "File could not be read as a pickle: ",
    )
    assert upload(api_url, "after.csv", b"n\n1\n").status_code == 200


def csv_of(rows):
    return pd.DataFrame({"n": range(rows), "x": np.arange(rows) / 2}).to_csv(index=False).encode()


def parquet_of(rows):
    buf = io.BytesIO()
    pd.DataFrame({"n": range(rows), "x": np.arange(rows) / 2}).to_parquet(buf)
    return buf.getvalue()


# 1000 rows of two 8-byte columns: 16000 bytes of arrays (plus the index).
@pytest.mark.parametrize(
    "bound, limit, name, data, message",
    [
        ("_MAX_FRAME_BYTES", 10_000, "big.csv", csv_of(1000), "its data takes 16"),
        ("_MAX_FRAME_BYTES", 10_000, "big.parquet", parquet_of(1000), "the parquet file decodes to at least "),
        ("_MAX_FRAME_BYTES", 10_000, "big.pickle", pickle.dumps(pd.DataFrame({"n": range(1000), "x": 0.5})), "its data takes 16"),
        ("_MAX_PICKLE_BYTES", 10_000, "big.csv", csv_of(1000), "its data pickles to "),
    ],
    ids=["frame-csv", "frame-parquet-footer", "frame-pickle", "pickle-length"],
)
def test_data_over_a_bound_is_refused_before_it_is_stored(
    api_url, api_db, monkeypatch, bound, limit, name, data, message
):
    from quorl_shared._api import _data

    monkeypatch.setattr(_data, bound, limit)
    before = blob_count(api_db)
    r = upload(api_url, name, data)
    assert_refused(r, api_db, before, TOO_LARGE + message)
    assert body(r)["message"].endswith(f"the limit is {limit} bytes")
    monkeypatch.undo()
    assert upload(api_url, name, data).status_code == 200


@pytest.mark.parametrize(
    "name, data",
    [("latin1.csv", "n,s\n1,caf\u00e9\n".encode("latin-1")), ("latin1.json", '{"s": {"0": "caf\u00e9"}}'.encode("latin-1"))],
)
def test_text_that_is_not_utf8_is_named_as_such(api_url, api_db, name, data):
    before = blob_count(api_db)
    assert_refused(upload(api_url, name, data), api_db, before, "File is not valid UTF-8 text: ")


def test_answer_is_what_the_database_holds_and_no_stored_data_is_read(api_url, api_db):
    from quorl_shared._api import _api_shared

    statements = []

    def record(conn, cursor, statement, *args):
        statements.append(statement)

    engine = _api_shared.SessionLocal.kw["bind"]
    sa.event.listen(engine, "before_cursor_execute", record)
    try:
        # A zone the column cannot hold: the answer carries the stored, naive value.
        r = upload(api_url, "zoned.csv", b"n\n1\n2\n", content_type="text/csv", expires="2030-01-02T03:04:05+02:00")
    finally:
        sa.event.remove(engine, "before_cursor_execute", record)
    assert r.status_code == 200, r.text
    answer = body(r)
    row = stored_row(api_db, answer["id"])
    assert answer["expires"] == "2030-01-02T03:04:05"
    assert row["expires"].startswith("2030-01-02 03:04:05")
    assert [answer[k] for k in ("id", "filename", "content_type", "extension")] == [
        row[k] for k in ("id", "filename", "content_type", "extension")
    ]
    assert (answer["rows"], answer["cols"], answer["column_names"]) == (2, 1, ["n"])
    # stored as the data column itself pickles: dill at the highest protocol
    assert row["data"] == dill.dumps(dill.loads(row["data"]), pickle.HIGHEST_PROTOCOL)
    reads = [s for s in statements if s.lstrip().upper().startswith("SELECT")]
    assert reads and not [s for s in reads if "blob.data" in s], statements


def test_busy_database_answers_503_and_nothing_half_stored(api_url, api_db):
    """Uploads while another connection holds the database: every 200 is stored
    exactly once, every other answer is a 503 and stored nowhere."""
    frame_csv = b"n\n1\n"

    def run(names, results):
        def one(name):
            results[name] = upload(api_url, name, frame_csv)

        threads = [threading.Thread(target=one, args=(n,)) for n in names]
        for t in threads:
            t.start()
        return threads

    results = {}
    holder = sqlite3.connect(api_db, timeout=30, isolation_level=None)
    try:
        # A reader mid-transaction lets the insert through but not the commit; a
        # writer holding the file lets neither through.
        holder.execute("BEGIN")
        holder.execute("SELECT count(*) FROM blob").fetchone()
        blocked = run([f"shared-{i}.csv" for i in range(3)], results)
        for t in blocked:
            t.join(60)
        holder.execute("COMMIT")
        holder.execute("BEGIN EXCLUSIVE")
        blocked = run([f"exclusive-{i}.csv" for i in range(3)], results)
        columns = requests.get(api_url + "/data/b-ANY/columns", timeout=60)
        for t in blocked:
            t.join(60)
        holder.execute("COMMIT")
    finally:
        holder.close()
    free = run([f"free-{i}.csv" for i in range(3)], results)
    for t in free:
        t.join(60)

    assert columns.status_code == 503 and "busy" in body(columns)["detail"]
    assert columns.headers["retry-after"] == "5"
    with sqlite3.connect(api_db) as c:
        stored = {
            name: c.execute("SELECT count(*) FROM blob WHERE filename = ?", (name,)).fetchone()[0]
            for name in results
        }
    for name, r in results.items():
        if r.status_code == 200:
            assert stored.get(name) == 1 and stored_row(api_db, body(r)["id"])["filename"] == name
        else:
            assert r.status_code == 503 and stored[name] == 0, (name, r.status_code, r.text)
            assert "nothing was stored" in body(r)["detail"]
    statuses = {name.split("-")[0]: set() for name in results}
    for name, r in results.items():
        statuses[name.split("-")[0]].add(r.status_code)
    assert statuses == {"shared": {503}, "exclusive": {503}, "free": {200}}


def text_cells():
    rng = np.random.default_rng(3)
    words = [f"w{i}" for i in range(400)]  # past 256 memo entries: long memo references
    cells = [words[i] for i in rng.integers(0, 400, 3000)]
    cells += ["caf\u00e9", "\U0001f600", "\udcff", "", "x" * 255, "\u00e9" * 128, "y" * 256, "z" * 70_000]
    cells += [None, 1, 2.5, ["nested", ["w1", "caf\u00e9"]], ("t", "w2"), {"k": "w3"}]
    return cells


@pytest.mark.parametrize(
    "name, make",
    [
        ("cells.pickle", lambda: pickle.dumps(pd.DataFrame({"o": text_cells(), "n": range(len(text_cells()))}))),
        ("series.pickle", lambda: pickle.dumps(pd.Series(text_cells(), name="s"))),
        ("words.csv", lambda: pd.DataFrame({"w": [f"w{i % 700}" for i in range(20_000)], "n": range(20_000)})
         .to_csv(index=False).encode()),
    ],
)
def test_stored_pickle_is_exactly_what_dill_writes(api_url, api_db, name, make):
    data = make()
    expected = pickle.loads(data) if name.endswith("pickle") else pd.read_csv(io.BytesIO(data))
    r = upload(api_url, name, data)
    assert r.status_code == 200, r.text
    assert stored_row(api_db, body(r)["id"])["data"] == dill.dumps(expected, pickle.HIGHEST_PROTOCOL)
