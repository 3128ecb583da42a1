"""What the fuzzers found, replayed against a real server.

Every input saved under fuzz/regressions/<reader>/ (the folder names
the reader) once crashed the service, hung it or made it answer 500. Each must
now be answered 200 or 400, store nothing when refused, and leave the service
answering."""
import json
import pathlib
import pickle

import pandas as pd
import pytest
import requests

from test_api_pickle import blob_count, stored, upload

REGRESSIONS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "regressions"
FOUND = sorted(p for p in REGRESSIONS.glob("*/*") if p.is_file())


@pytest.mark.parametrize("path", FOUND, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_found_input_is_answered(api_url, api_db, path):
    before = blob_count(api_db)
    r = upload(api_url, "found." + path.parent.name, path.read_bytes())
    assert r.status_code in (200, 400), r.text
    if r.status_code == 400:
        assert json.loads(r.content)["message"]
        assert blob_count(api_db) == before
    else:
        columns = requests.get(api_url + f"/data/{r.json()['id']}/columns", timeout=30)
        assert columns.status_code == 200, columns.text
        repr(stored(api_db, r.json()["id"]))
    assert requests.get(api_url + "/hello/fuzz", timeout=30).status_code == 200


def nullable_frame():
    return pd.DataFrame(
        {
            "Int64": pd.array([1, None], dtype="Int64"),
            "UInt8": pd.array([2, None], dtype="UInt8"),
            "Float32": pd.array([1.5, None], dtype="Float32"),
            "boolean": pd.array([True, None], dtype="boolean"),
        }
    )


@pytest.mark.parametrize("protocol", range(6))
def test_nullable_dtypes_with_computed_caches_are_stored(api_url, api_db, protocol):
    # pandas fills a dtype's cached properties on first use (a to_csv does);
    # the dtype then pickles them as its state.
    frame = nullable_frame()
    frame.to_csv()
    assert "_cache" in frame["Int64"].dtype.__dict__
    r = upload(api_url, "cached.pickle", pickle.dumps(frame, protocol=protocol))
    assert r.status_code == 200, r.text
    pd.testing.assert_frame_equal(stored(api_db, r.json()["id"]), frame)
    series = frame["Int64"].rename("n")
    r = upload(api_url, "cached.pickle", pickle.dumps(series, protocol=protocol))
    assert r.status_code == 200, r.text
    pd.testing.assert_series_equal(stored(api_db, r.json()["id"]), series)


def test_a_dtype_cache_from_the_upload_is_not_believed(api_url, api_db):
    frame = nullable_frame()
    dtype = frame["Int64"].dtype
    frame.to_csv()
    # The cache claims the integers are objects; pandas would trust it.
    real = dict(dtype.__dict__["_cache"])
    dtype.__dict__["_cache"].update(numpy_dtype=pd.api.types.pandas_dtype("O"), kind="O")
    try:
        data = pickle.dumps(frame, protocol=2)
    finally:
        dtype.__dict__["_cache"].clear()
        dtype.__dict__["_cache"].update(real)
    r = upload(api_url, "lying.pickle", data)
    assert r.status_code == 200, r.text
    kept = stored(api_db, r.json()["id"])
    assert kept["Int64"].dtype.numpy_dtype == "int64"
    assert kept["Int64"].sum() == 1
