"""The fuzzers' seed corpus (fuzz/corpus) through a real server: every
legitimate frame, of every pickle protocol and reader, is stored and reads back
equal to what was written; the few forms the service refuses by design answer
400 with their reason."""
import io
import json
import pathlib
import pickle

import dill
import pandas as pd
import pytest
import requests

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus"

# Refused by design, with the start of the reason.
REFUSED = {
    "multicolumns": "Column labels must be text or numbers",
    # read_json takes labels that look like numbers for dates
    "numericlabels-": "Column labels must be text or numbers",
}
# read_json reads the default orient: these files are only seeds of other
# shapes, stored or refused alike.
EITHER = ("-split.json", "-table.json")


def refusal(path):
    for part, reason in REFUSED.items():
        if part in path.name:
            return reason
    return None


def files(kind):
    return sorted((CORPUS / kind).iterdir())


def expected(path):
    """What pandas itself reads from the file (the corpus is ours: plain pickle is fine here)."""
    data = path.read_bytes()
    kind = path.parent.name
    if kind == "pickle":
        return pickle.loads(data)
    if kind == "parquet":
        return pd.read_parquet(io.BytesIO(data))
    if kind == "csv":
        return pd.read_csv(io.BytesIO(data))
    return pd.read_json(io.BytesIO(data))


def stored(db_path, blob_id):
    import sqlite3

    with sqlite3.connect(db_path) as c:
        return dill.loads(c.execute("SELECT data FROM blob WHERE id = ?", (blob_id,)).fetchone()[0])


@pytest.mark.parametrize(
    "path", [p for kind in ("pickle", "parquet", "csv", "json") for p in files(kind)],
    ids=lambda p: f"{p.parent.name}/{p.name}",
)
def test_seed_is_stored_as_written(api_url, api_db, path):
    r = requests.post(api_url + "/data/upload", files={"file": (path.name, path.read_bytes())}, timeout=60)
    reason = refusal(path)
    if path.name.endswith(EITHER):
        assert r.status_code in (200, 400), r.text
        return
    if reason is not None:
        assert r.status_code == 400, r.text
        assert json.loads(r.content)["message"].startswith(reason)
        return
    assert r.status_code == 200, r.text
    frame = stored(api_db, r.json()["id"])
    want = expected(path)
    if isinstance(want, pd.Series):
        pd.testing.assert_series_equal(frame, want)
    else:
        pd.testing.assert_frame_equal(frame, want)
    assert r.json()["rows"] == len(want)
    repr(frame)
