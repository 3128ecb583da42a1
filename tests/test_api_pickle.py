"""Pickle uploads against a real server: hostile pickles are refused and store
nothing, zone names open no file, and ordinary frames of every protocol pass."""
import copyreg
import datetime as dt
import io
import json
import pickle
import sqlite3

import dill
import numpy as np
import pandas as pd
import pytest
import pytz
import requests
from pandas._libs import arrays as libarrays
from pandas._libs import internals as libinternals
from pandas._libs.tslibs import timestamps as libtimestamps
from pandas.core.indexes import base as ibase
from pandas.core.indexes import datetimes as idatetimes
from pandas.core.internals import managers


def body(r):
    return json.loads(r.content)


def upload(url, name, data):
    return requests.post(url + "/data/upload", files={"file": (name, data)}, timeout=30)


def blob_count(db_path):
    with sqlite3.connect(db_path) as c:
        return c.execute("SELECT count(*) FROM blob").fetchone()[0]


def stored(db_path, blob_id):
    with sqlite3.connect(db_path) as c:
        return dill.loads(c.execute("SELECT data FROM blob WHERE id = ?", (blob_id,)).fetchone()[0])


class Call:
    """Pickles as `func(*args)`, then BUILD with `state` when one is given."""

    def __init__(self, func, *args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        if self.state is None:
            return self.func, self.args
        return self.func, self.args, self.state


class Made(Call):
    """Pickles as NEWOBJ of `cls` with `args` (and BUILD with `state`)."""

    def __init__(self, cls, *args, state=None):
        super().__init__(copyreg.__newobj__, cls, *args, state=state)

    @property
    def __class__(self):  # the pickler checks that NEWOBJ makes the object's own class
        return self.args[0]


def made(cls, state=None):
    return Made(cls, state=state)


def dumps(obj, protocol=2):
    return pickle.dumps(obj, protocol=protocol)


CATEGORICAL_CHECKSUM = pd.Categorical(["a"]).__reduce_ex__(2)[1][1]
OBJECT_DTYPE_STATE = np.dtype("O").__reduce__()[2]


def raw(*parts):
    """A protocol 2 program from opcodes; `("g", module, name)` is a GLOBAL."""
    out = b"\x80\x02"
    for p in parts:
        out += b"c%s\n%s\n" % (p[1].encode(), p[2].encode()) if isinstance(p, tuple) else p
    return out + b"."


EMPTY_ARRAY = [("g", "numpy.core.multiarray", "_reconstruct"), ("g", "numpy", "ndarray"),
               b"K\x00\x85", b"C\x01b", b"\x87R"]
FRAME = dumps(pd.DataFrame({"a": [1, 2]}))

# (id, pickle, start of the refusal). Each shows one class of fault.
HOSTILE = [
    # Uninitialised memory: numpy.ndarray(shape, dtype) is only ever the class
    # argument of _reconstruct, which only makes empty arrays.
    ("ndarray-called", dumps(Call(pd.DataFrame, Call(np.ndarray, (65536,), "u8"))),
     "Pickle refused: numpy.ndarray cannot be called"),
    ("ndarray-newobj", dumps(Made(np.ndarray, (65536,))),
     "Pickle refused: numpy.ndarray cannot be made here"),
    ("reconstruct-with-shape", dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (65536,), b"b")),
     "Pickle refused: numpy arrays are only rebuilt empty"),
    ("frombuffer-short", dumps(Call(np.core.numeric._frombuffer, b"abc", np.dtype("i8"), (4,), "C")),
     "Pickle refused: array data does not match its shape"),
    # numpy itself crashes on an object array whose list is short.
    ("object-array-short-list",
     dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                state=(1, (1000,), np.dtype("O"), False, [1, 2]))),
     "Pickle refused: array data does not match its shape"),
    # A dtype's state sets its flags: an object dtype without "holds
    # references" would read raw bytes as object pointers.
    ("dtype-forged-flags",
     dumps(Call(np.dtype, "O8", False, True, state=OBJECT_DTYPE_STATE[:-1] + (0,))),
     "Pickle refused: inconsistent state for numpy.dtypes.ObjectDType"),
    ("dtype-shared-descriptor", dumps(Call(np.dtype, "f8", False, False)),
     "Pickle refused: unexpected arguments for numpy.dtype"),
    # Objects without their state.
    ("frame-without-state", dumps(made(pd.DataFrame)),
     "Pickle refused: pandas.core.frame.DataFrame was never given its state"),
    ("reconstructor-without-state", dumps(Call(copyreg._reconstructor, pd.DataFrame, object, None), 0),
     "Pickle refused: pandas.core.frame.DataFrame was never given its state"),
    ("array-used-before-state",
     raw(("g", "pandas._libs.internals", "_unpickle_block"), *EMPTY_ARRAY,
         ("g", "builtins", "slice"), b"K\x00K\x01\x86R", b"K\x02\x87R"),
     "Pickle refused: numpy.ndarray is used before it was given its state"),
    ("reconstructor-any-class", dumps(Call(copyreg._reconstructor, np.ndarray, object, None)),
     "Pickle refused: numpy.ndarray cannot be rebuilt here"),
    ("new-index-of-frame", dumps(Call(ibase._new_Index, pd.DataFrame, {})),
     "Pickle refused: pandas.core.frame.DataFrame is not an index class"),
    # State only once, only where it is waited for, only of the right shape.
    ("state-to-a-class", raw(("g", "pandas.core.frame", "DataFrame"), b"}b"),
     "Pickle refused: pandas.core.frame.DataFrame takes no state here"),
    ("frame-attribute-shadowed",
     dumps(made(pd.DataFrame, {"_mgr": pd.DataFrame({"a": [1]})._mgr, "_typ": "dataframe", "take": 1})),
     "Pickle refused: unexpected state for pandas.core.frame.DataFrame"),
    ("class-as-value",
     dumps(made(pd.DataFrame, {"_mgr": pd.DataFrame({"a": [1]})._mgr, "_typ": "dataframe", "attrs": {"f": np.ndarray}})),
     "Pickle refused: numpy.ndarray may not be used as a value"),
    ("setitem-on-frame", FRAME[:-1] + b"K\x01K\x02s.",
     "Pickle refused: items may only be added to a plain dict"),
    ("inst-opcode", b"(cbuiltins\nbytearray\ni.", "Pickle refused: instances made by INST or OBJ"),
    # Inconsistent pandas structures whose positions pandas' C code trusts.
    ("block-outside-columns",
     dumps(Call(managers.BlockManager,
                (Call(libinternals._unpickle_block, np.array([[1]]), slice(5, 6, 1), 2),),
                [pd.Index(["a"]), pd.RangeIndex(1)])),
     "Pickle refused: the blocks do not cover the columns"),
    ("blocks-overlap",
     dumps(Call(managers.BlockManager,
                (Call(libinternals._unpickle_block, np.array([[1]]), slice(0, 1, 1), 2),) * 2,
                [pd.Index(["a", "b"]), pd.RangeIndex(1)])),
     "Pickle refused: the blocks do not cover the columns"),
    ("category-codes-out-of-range",
     dumps(Call(libarrays.__pyx_unpickle_NDArrayBacked, pd.Categorical, CATEGORICAL_CHECKSUM, None,
                state=(pd.CategoricalDtype(["a"]), np.array([5], dtype="i1"), {}))),
     "Pickle refused: category codes out of range"),
    ("multiindex-codes-out-of-range",
     dumps(Call(ibase._new_Index, pd.MultiIndex,
                {"levels": [pd.Index(["a"])], "codes": [np.array([7], dtype="i1")], "names": [None]})),
     "Pickle refused: inconsistent MultiIndex"),
    ("mask-shorter-than-data",
     dumps(made(pd.arrays.IntegerArray, {"_data": np.array([1, 2]), "_mask": np.array([False])})),
     "Pickle refused: inconsistent state for pandas.core.arrays.integer.IntegerArray"),
    ("dates-of-bytes",
     dumps(Call(libarrays.__pyx_unpickle_NDArrayBacked, pd.arrays.DatetimeArray, CATEGORICAL_CHECKSUM, None,
                state=(np.dtype("M8[ns]"), np.array([1], dtype="i1"), {}))),
     "Pickle refused: inconsistent state for pandas.core.arrays.datetimes.DatetimeArray"),
    # Memory and time bombs, and callables outside the list.
    ("array-of-empty-items",
     dumps(Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                state=(1, (10**15,), np.dtype("S0"), False, b""))),
     "Pickle refused: inconsistent state for numpy.ndarray"),
    # One list of 100,000 items, then set(list) 1,000 times by memo reference.
    ("one-list-checked-again-and-again",
     b"\x80\x02]q\x00(" + b"K\x00" * 100_000 + b"ecbuiltins\nset\nq\x01" + b"h\x01h\x00\x85R0" * 1000 + b"h\x00.",
     "Pickle refused: the pickle repeats too much work for its size"),
    ("bytearray-huge", dumps(Call(bytearray, 10**10)), "Pickle refused: unexpected arguments for builtins.bytearray"),
    ("bytes-huge", dumps(Call(bytes, 10**10)), "Pickle refused: unexpected arguments for builtins.bytes"),
    ("range", dumps(Call(set, range(10**9)), 4), "Pickle refused: builtins.range is not allowed"),
    ("object-called", dumps(Call(object)), "Pickle refused: builtins.object cannot be called"),
]


@pytest.mark.parametrize("data, message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_pickles_are_refused_and_store_nothing(api_url, api_db, data, message):
    before = blob_count(api_db)
    r = upload(api_url, "hostile.pickle", data)
    assert r.status_code == 400, r.text
    assert body(r)["message"].startswith(message), body(r)
    assert blob_count(api_db) == before


def tz_dtype(zone):
    return made(pd.DatetimeTZDtype, {"tz": zone, "unit": "ns"})


# Every place a pickle could hand pandas a zone name (or a dtype text naming one).
ZONE_CARRIERS = {
    "dtype-state": lambda zone: tz_dtype(zone),
    "timestamp": lambda zone: Call(libtimestamps._unpickle_timestamp, 0, None, zone, 10),
    "pytz": lambda zone: Call(pytz._p, zone),
    "index-dtype-text": lambda zone: Call(ibase._new_Index, pd.Index, {"data": np.array([0]), "dtype": f"datetime64[ns, {zone}]"}),
    "datetime-index-tz": lambda zone: Call(idatetimes._new_DatetimeIndex, pd.DatetimeIndex,
                                           {"data": pd.date_range("2024", periods=1)._data, "tz": zone}),
}


@pytest.mark.parametrize("carrier", ZONE_CARRIERS)
def test_zone_names_open_no_file(api_url, api_db, tmp_path, carrier):
    existing = tmp_path / "zone"
    existing.write_bytes(b"TZif2" + b"\0" * 100)
    answers = []
    for path in (existing, tmp_path / "missing"):
        before = blob_count(api_db)
        r = upload(api_url, "zone.pickle", dumps(ZONE_CARRIERS[carrier](f"dateutil/{path}")))
        assert r.status_code == 400 and blob_count(api_db) == before
        answers.append(body(r)["message"].replace(str(path), "<path>"))
    assert answers[0] == answers[1]
    assert answers[0].startswith("Pickle refused: ")


def test_unknown_zone_name_is_refused(api_url, api_db):
    r = upload(api_url, "zone.pickle", dumps(tz_dtype("Europe/Nowhere")))
    assert (r.status_code, body(r)) == (400, {"message": "Pickle refused: the time zone is not a known zone name"})


def test_cached_properties_in_a_state_are_dropped(api_url, api_db):
    # pandas pickles cached properties with some arrays; a forged cache must
    # not decide what the array claims to be.
    arr = made(pd.arrays.FloatingArray, {"_data": np.array([1.5]), "_mask": np.array([False]),
                                         "_cache": {"dtype": pd.Int64Dtype()}})
    mgr = Call(managers.BlockManager, (Call(libinternals._unpickle_block, arr, slice(0, 1, 1), 2),),
               [pd.Index(["x"]), pd.RangeIndex(1)])
    r = upload(api_url, "cache.pickle", dumps(made(pd.DataFrame, {"_mgr": mgr, "_typ": "dataframe"})))
    assert r.status_code == 200, r.text
    assert str(stored(api_db, body(r)["id"])["x"].dtype) == "Float64"


# --- legitimate frames --------------------------------------------------------

WHEN = pd.date_range("2024-03-30", periods=3, freq="D")
FRAMES = {
    "plain": pd.DataFrame({"i": [1, 2, 3], "f": [0.5, None, 2.5], "s": ["a", "b", None], "b": [True, False, True]}),
    "nullable": pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"), "u": pd.array([1, 2, None], dtype="UInt8")}),
    "categorical": pd.DataFrame({"c": pd.Categorical(["x", "y", "x"]), "o": pd.Categorical([1, 2, 1], ordered=True)}),
    "dates": pd.DataFrame({"naive": WHEN, "utc": WHEN.tz_localize("UTC"), "berlin": WHEN.tz_localize("Europe/Berlin"),
                           "tokyo": WHEN.tz_localize("Asia/Tokyo").as_unit("s")}),
    "date-index": pd.DataFrame({"v": [1, 2, 3]}, index=WHEN.tz_localize("Europe/Berlin")),
    "wide": pd.DataFrame(np.arange(24, dtype="i4").reshape(2, 12)),
    "objects": pd.DataFrame({"o": [pd.Timestamp("2024-01-01", tz="Europe/Berlin"), dt.date(2024, 1, 1), b"raw"]}),
}


@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4, 5, "to_pickle"])
@pytest.mark.parametrize("name", FRAMES)
def test_frames_of_every_protocol_are_stored(api_url, api_db, name, protocol):
    frame = FRAMES[name]
    if protocol == "to_pickle":
        buf = io.BytesIO()
        frame.to_pickle(buf)
        data = buf.getvalue()
    else:
        data = pickle.dumps(frame, protocol=protocol)
    r = upload(api_url, f"{name}.pickle", data)
    assert r.status_code == 200, r.text
    answer = body(r)
    assert answer["column_names"] == [str(c) for c in frame.columns] and answer["rows"] == len(frame)
    pd.testing.assert_frame_equal(stored(api_db, answer["id"]), frame)


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_series_upload(api_url, api_db, protocol):
    series = pd.Series(WHEN.tz_localize("Europe/Berlin"), name="when")
    r = upload(api_url, "series.pickle", pickle.dumps(series, protocol=protocol))
    assert r.status_code == 200, r.text
    answer = body(r)
    assert (answer["rows"], answer["column_names"]) == (3, None)
    pd.testing.assert_series_equal(stored(api_db, answer["id"]), series)
