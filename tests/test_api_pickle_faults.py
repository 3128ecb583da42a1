"""Damaged pickles that once killed the server, made it allocate gigabytes or
answer 500, or stored frames that could not be used: each is refused with a
400 and stores nothing, and the server goes on answering. Each case is a few
bytes, or built here from pickle's own opcodes."""
import struct

import numpy as np
import pandas as pd
import pytest
import requests
from pandas.core.internals import managers

from test_api_pickle import Call, blob_count, body, dumps, libinternals, made, upload


def refused(api_url, api_db, data, message):
    before = blob_count(api_db)
    r = upload(api_url, "fault.pickle", data)
    assert r.status_code == 400, r.text
    assert body(r)["message"].startswith(message), body(r)
    assert blob_count(api_db) == before
    # The process survived: a plain frame is still stored.
    ok = upload(api_url, "ok.pickle", dumps(pd.DataFrame({"a": [1]})))
    assert ok.status_code == 200, ok.text


def dtype_with_state(state, code="f8"):
    return dumps(Call(np.dtype, code, False, True, state=state))


# Every instruction the guard takes over, with too little on the stack or no
# mark where it needs one. What lies below a MARK is out of reach, as in the
# standard library's unpickler.
STACK = [
    ("reduce-args-only", b")R.", "REDUCE finds too few items"),
    ("reduce-after-mark", b"(()R.", "REDUCE finds too few items"),
    ("reduce-func-below-mark", b"cbuiltins\nset\n(]R.", "REDUCE finds too few items"),
    ("build-state-only", b")b.", "BUILD finds too few items"),
    ("build-after-mark", b"\x80\x02cpandas.core.frame\nDataFrame\n)\x81(}b.", "BUILD finds too few items"),
    ("newobj-args-only", b")\x81.", "NEWOBJ finds too few items"),
    ("newobj-ex-two", b"))\x92.", "NEWOBJ_EX finds too few items"),
    ("setitem-empty", b"K\x01K\x02s.", "SETITEM finds too few items"),
    ("setitem-dict-below-mark", b"}(K\x01K\x02s.", "SETITEM finds too few items"),
    ("setitems-no-mark", b"}u.", "SETITEMS finds no mark"),
    ("setitems-nothing-below", b"(K\x01K\x02u.", "SETITEMS finds nothing to add items to"),
    ("setitems-odd", b"}(K\x01u.", "SETITEMS finds a key without its value"),
    ("append-empty", b"K\x01a.", "APPEND finds too few items"),
    ("append-list-below-mark", b"](K\x01a.", "APPEND finds too few items"),
    ("appends-no-mark", b"]e.", "APPENDS finds no mark"),
    ("appends-nothing-below", b"(K\x01e.", "APPENDS finds nothing to add items to"),
    ("additems-no-mark", b"\x80\x04\x8f\x90.", "ADDITEMS finds no mark"),
    ("additems-nothing-below", b"\x80\x04(K\x01\x90.", "ADDITEMS finds nothing to add items to"),
    ("persistent-id", b"P1\n.", "references to objects outside the pickle"),
    ("binary-persistent-id", b"K\x01Q.", "references to objects outside the pickle"),
    ("next-buffer", b"\x80\x05\x97.", "references to objects outside the pickle"),
    ("readonly-buffer", b"\x80\x05C\x01a\x98.", "references to objects outside the pickle"),
]

# A dtype's state is compared with the plain type's own before numpy sees it.
DTYPE_STATES = [
    ("six-items", dtype_with_state((3, "<", None, None, None, -1))),
    ("six-ints", dtype_with_state((3, "<", 0, 0, 0, 0))),
    ("items-of-any-type", dtype_with_state((1, 2, 3, 4, 5, 6))),
    ("ninth-item-not-metadata", dtype_with_state((3, "<", None, None, None, -1, -1, 0, 0))),
    ("fields", dtype_with_state((3, "<", None, ("a",), {"a": (np.dtype("f8"), 0)}, 8, 1, 0))),
    ("subarray", dtype_with_state((3, "<", (np.dtype("i1"), (2,)), None, None, -1, -1, 0))),
    ("size-changed", dtype_with_state((3, "<", None, None, None, 16, 1, 0))),
    ("order-unknown", dtype_with_state((3, "=", None, None, None, -1, -1, 0))),
    ("date-without-unit", dtype_with_state((3, "<", None, None, None, -1, -1, 0), "M8")),
    ("date-unit-unknown", dtype_with_state((4, "<", None, None, None, -1, -1, 0, ({}, (b"xs", 1, 1, 1))), "M8")),
    ("date-metadata-dict", dtype_with_state((4, "<", None, None, None, -1, -1, 0, ({"k": 1}, (b"ns", 1, 1, 1))), "M8")),
    ("date-count-zero", dtype_with_state((4, "<", None, None, None, -1, -1, 0, ({}, (b"ns", 0, 1, 1))), "M8")),
    ("date-metadata-short", dtype_with_state((4, "<", None, None, None, -1, -1, 0, ({}, (b"ns",))), "M8")),
]


@pytest.mark.parametrize("data, message", [s[1:] for s in STACK], ids=[s[0] for s in STACK])
def test_instructions_check_the_stack_and_the_mark(api_url, api_db, data, message):
    refused(api_url, api_db, data, "Pickle refused: " + message)


@pytest.mark.parametrize("data", [d[1] for d in DTYPE_STATES], ids=[d[0] for d in DTYPE_STATES])
def test_dtype_states_are_checked_before_numpy_sees_them(api_url, api_db, data):
    refused(api_url, api_db, data, "Pickle refused: inconsistent state for numpy.dtypes.")


def declared(op, width, n, tail=b""):
    return b"\x80\x04" + op + n.to_bytes(width, "little", signed=False) + tail + b"."


GIB6 = 6 << 30
# Past the first MiB the upload is a file on disk, whose read(n) allocates n.
ON_DISK = b"\x80\x04\x8e" + struct.pack("<Q", 2 << 20) + b"\0" * (2 << 20) + b"0"
LENGTHS = [
    ("bytearray8", declared(b"\x96", 8, GIB6), "BYTEARRAY8 declares"),
    ("binbytes8", declared(b"\x8e", 8, GIB6), "BINBYTES8 declares"),
    ("binunicode8", declared(b"\x8d", 8, GIB6), "BINUNICODE8 declares"),
    ("frame", declared(b"\x95", 8, GIB6), "FRAME declares"),
    ("frame-on-disk", ON_DISK + b"\x95" + struct.pack("<Q", GIB6) + b".", "FRAME declares"),
    ("binbytes8-on-disk", ON_DISK + b"\x8e" + struct.pack("<Q", GIB6) + b".", "BINBYTES8 declares"),
    ("binbytes", declared(b"B", 4, 2**32 - 1), "BINBYTES declares"),
    ("binunicode", declared(b"X", 4, 2**32 - 1), "BINUNICODE declares"),
    ("binstring", declared(b"T", 4, 2**31 - 1), "BINSTRING declares"),
    ("binstring-negative", declared(b"T", 4, 2**32 - 1), "BINSTRING declares a negative length"),
    ("long4", declared(b"\x8b", 4, 2**31 - 1), "LONG4 declares"),
    # One byte more than the rest of its frame and of the stream.
    ("in-frame", b"\x80\x04\x95\x0b" + b"\0" * 7 + b"\x8e\x04" + b"\0" * 7 + b"ab.", "BINBYTES8 declares 4 bytes"),
]


@pytest.mark.parametrize("data, message", [c[1:] for c in LENGTHS], ids=[c[0] for c in LENGTHS])
def test_declared_lengths_past_the_stream_are_refused(api_url, api_db, data, message):
    refused(api_url, api_db, data, "Pickle refused: " + message)


class Empty:
    """An array of no items with the given shape."""

    def __init__(self, shape, dtype="f8"):
        self.shape, self.dtype = shape, np.dtype(dtype)

    def __reduce__(self):
        return (np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                (1, self.shape, self.dtype, False, b""))


def frame_of(blocks, columns, index):
    mgr = Call(managers.BlockManager, tuple(blocks), [columns, index])
    return dumps(made(pd.DataFrame, {"_mgr": mgr, "_typ": "dataframe"}))


def block(values, placement):
    return Call(libinternals._unpickle_block, values, placement, 2)


@pytest.mark.parametrize("columns", [2**33, 10**7])
def test_declared_column_counts_are_checked_before_tables_are_made(api_url, api_db, columns):
    # A frame of no rows: its columns are a range and its block holds nothing.
    data = frame_of([block(Empty((columns, 0)), slice(0, columns, 1))], pd.RangeIndex(columns), pd.RangeIndex(0))
    assert len(data) < 1000
    refused(api_url, api_db, data, f"Pickle refused: the frame declares {columns} columns")


def test_block_placements_are_counted_before_they_are_listed(api_url, api_db):
    data = frame_of([block(Empty((2**40, 1)), slice(0, 2**40, 1))], pd.Index(["a"]), pd.RangeIndex(1))
    refused(api_url, api_db, data, "Pickle refused: ")


@pytest.mark.parametrize("shape", [(2**40, 2**40, 0), (0,) * 33])
def test_arrays_of_no_items_with_vast_axes_are_refused(api_url, api_db, shape):
    data = frame_of([block(Empty(shape), slice(0, 1, 1))], pd.Index(["a"]), pd.RangeIndex(0))
    refused(api_url, api_db, data, "Pickle refused: inconsistent state for numpy.ndarray")


def test_wide_frames_of_no_rows_within_the_bound_are_stored(api_url, api_db):
    frame = pd.DataFrame(np.zeros((0, 1000)))
    r = upload(api_url, "wide.pickle", dumps(frame, 4))
    assert r.status_code == 200, r.text
    assert body(r)["cols"] == 1000


def test_server_answers_after_every_fault(api_url):
    assert requests.get(api_url + "/data/upload/supported-types", timeout=10).status_code == 200


# --- labels and names that cannot be hashed -----------------------------------

def with_column_label(label):
    frame = pd.DataFrame({"a": [1], "b": [2]})
    columns = pd.Index(["a", "b"], dtype=object)
    columns._data[0] = label  # pandas refuses such labels when asked; a pickle just holds them
    frame.columns = columns
    return frame


UNHASHABLE = {"list": [1], "dict": {"k": 1}, "set": {1}, "tuple-holding-a-list": (1, [2])}


@pytest.mark.parametrize("label", UNHASHABLE.values(), ids=UNHASHABLE.keys())
def test_unhashable_column_labels_answer_400(api_url, api_db, label):
    refused(api_url, api_db, dumps(with_column_label(label)), "Column labels must be text or numbers: ")


@pytest.mark.parametrize("label", UNHASHABLE.values(), ids=UNHASHABLE.keys())
def test_unhashable_series_names_answer_400(api_url, api_db, label):
    series = pd.Series([1, 2])
    object.__setattr__(series, "_name", label)
    refused(api_url, api_db, dumps(series), "Pickle refused: a series name must be hashable")


# --- nothing is stored that fails once loaded ---------------------------------

def shows(data):
    repr(data)
    repr(data.head())


def stored_or_refused(api_url, api_db, data):
    """Either a 400 that stores nothing, or a stored frame that loads and shows."""
    before = blob_count(api_db)
    r = upload(api_url, "usable.pickle", data)
    if r.status_code == 400:
        assert blob_count(api_db) == before
        return None
    assert r.status_code == 200, r.text
    from test_api_pickle import stored
    loaded = stored(api_db, body(r)["id"])
    shows(loaded)
    return loaded


def backed(cls, values, dtype=None):
    from test_api_pickle import CATEGORICAL_CHECKSUM, libarrays
    return Call(libarrays.__pyx_unpickle_NDArrayBacked, cls, CATEGORICAL_CHECKSUM, None,
                state=(values.dtype if dtype is None else dtype, values, {}))


UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "10s"]
HELD = {"s", "ms", "us", "ns"}


@pytest.mark.parametrize("kind", ["M8", "m8"])
@pytest.mark.parametrize("unit", UNITS)
def test_only_units_pandas_holds_are_stored(api_url, api_db, kind, unit):
    cls = pd.arrays.DatetimeArray if kind == "M8" else pd.arrays.TimedeltaArray
    values = np.array([[0, 10**6]], dtype=f"{kind}[{unit}]")
    data = frame_of([block(backed(cls, values), slice(0, 1, 1))], pd.Index(["t"]), pd.RangeIndex(2))
    if unit in HELD:
        loaded = stored_or_refused(api_url, api_db, data)
        assert loaded is not None and str(loaded["t"].dtype) == f"{'datetime64' if kind == 'M8' else 'timedelta64'}[{unit}]"
    else:
        refused(api_url, api_db, data, "Pickle refused: ")


@pytest.mark.parametrize("unit", ["Y", "D", "as"])
def test_plain_date_arrays_of_other_units_store_a_usable_frame(api_url, api_db, unit):
    # Given as a plain numpy block, pandas converts the unit itself, or the upload is refused.
    values = np.array([[0, 1]], dtype=f"M8[{unit}]")
    stored_or_refused(api_url, api_db,
                      frame_of([block(values, slice(0, 1, 1))], pd.Index(["t"]), pd.RangeIndex(2)))


def intervals(left, right):
    left, right = np.array(left), np.array(right)
    array = pd.arrays.IntervalArray.from_arrays(np.zeros(2, left.dtype), np.ones(2, left.dtype))
    array._left, array._right = left, right  # as a forged pickle holds them
    return array


@pytest.mark.parametrize("left, right", [([5, 1], [1, 2]), ([0.0, np.nan], [1.0, 2.0])],
                         ids=["left-above-right", "missing-on-one-side"])
def test_inconsistent_intervals_are_refused(api_url, api_db, left, right):
    refused(api_url, api_db, dumps(pd.DataFrame({"i": intervals(left, right)})),
            "Pickle refused: inconsistent intervals: ")


SERIES_STATE = pd.Series([1, 2], name="x").__reduce_ex__(2)[2]
NAMELESS = [
    ("no-name", {k: v for k, v in SERIES_STATE.items() if k != "_name"},
     "Pickle refused: a series must have exactly one name"),
    ("two-names", {**SERIES_STATE, "name": "y"}, "Pickle refused: a series must have exactly one name"),
    # Its own list of what to pickle next: without "_name", the stored form loses the name.
    ("metadata-without-name", {**SERIES_STATE, "_metadata": []},
     "Pickle refused: inconsistent state for pandas.core.series.Series"),
]


@pytest.mark.parametrize("state, message", [n[1:] for n in NAMELESS], ids=[n[0] for n in NAMELESS])
def test_series_without_its_name_is_refused(api_url, api_db, state, message):
    refused(api_url, api_db, dumps(made(pd.Series, state)), message)


def test_zero_columns_of_vast_rows_load_and_show(api_url, api_db):
    data = frame_of([], pd.Index([]), pd.RangeIndex(10**18))
    loaded = stored_or_refused(api_url, api_db, data)
    assert loaded is None or loaded.shape == (10**18, 0)


# pandas crashed showing zoned dates of a coarser unit before its first
# transition (the earliest nanosecond date, in 1677).
ZONED = [("year-1", "s", -62135596800, False), ("year-1", "ms", -62135596800000, False),
         ("year-1600", "us", -11676096000000000, False), ("year-2024", "s", 1704034800, True),
         ("year-3000", "s", 32503647600, True), ("not-a-time", "s", np.iinfo("i8").min, True)]


@pytest.mark.parametrize("unit, value, kept", [z[1:] for z in ZONED], ids=[f"{z[0]}-{z[1]}" for z in ZONED])
def test_zoned_dates_before_1677_are_refused(api_url, api_db, unit, value, kept):
    values = np.array([[value]], dtype="i8").view(f"M8[{unit}]")
    dtype = pd.DatetimeTZDtype(unit=unit, tz="Asia/Tokyo")
    data = frame_of([block(backed(pd.arrays.DatetimeArray, values, dtype), slice(0, 1, 1))],
                    pd.Index(["t"]), pd.RangeIndex(1))
    if kept:
        assert stored_or_refused(api_url, api_db, data) is not None
    else:
        refused(api_url, api_db, data, "Pickle refused: zoned dates before the year 1677 are not accepted")


PAST_UNICODE = np.array([0x110000], dtype="<u4").tobytes()
TEXT_DATA = {
    "array": Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                  state=(1, (1,), np.dtype("<U1"), False, PAST_UNICODE)),
    "array-big-endian": Call(np.core.multiarray._reconstruct, np.ndarray, (0,), b"b",
                             state=(1, (1,), np.dtype(">U1"), False, PAST_UNICODE[::-1])),
    "frombuffer": Call(np.core.numeric._frombuffer, PAST_UNICODE, np.dtype("U1"), (1,), "C"),
    "scalar": Call(np.core.multiarray.scalar, np.dtype("U1"), PAST_UNICODE),
}


@pytest.mark.parametrize("carrier", TEXT_DATA.values(), ids=TEXT_DATA.keys())
def test_text_data_past_unicode_is_refused(api_url, api_db, carrier):
    from test_api_pickle import ibase
    data = dumps(Call(pd.DataFrame, Call(ibase._new_Index, pd.Index, {"data": carrier})))
    refused(api_url, api_db, data, "Pickle refused: text data holds a code point past U+10FFFF")
