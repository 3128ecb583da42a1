"""Writes the fuzzers' seed corpus: legitimate uploads that must keep passing.

Each frame is pickled at every protocol (0 to 5) and, where the format can
hold it, written as parquet, CSV and JSON. Run it again after adding a frame:
    .venv/bin/python fuzz/make_corpus.py
The files are small and committed; the pickle dictionary (tokens libFuzzer
splices into inputs) is made from the same pickles.
"""
import datetime as dt
import io
import pathlib
import pickle
import pickletools
import shutil

import numpy as np
import pandas as pd
import pytz

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def frames():
    n = 3
    berlin = pytz.timezone("Europe/Berlin")
    yield "plain", pd.DataFrame(
        {
            "i": np.arange(n, dtype="int64"),
            "i8": np.array([1, -2, 3], dtype="int8"),
            "u": np.array([1, 2, 3], dtype="uint32"),
            "f": [0.5, np.nan, -1e300],
            "f4": np.array([1.5, 2.5, 3.5], dtype="float32"),
            "b": [True, False, True],
            "s": ["a", "bé", ""],
            "o": ["x", 1, None],
        }
    )
    yield "nullable", pd.DataFrame(
        {
            "Int64": pd.array([1, None, 3], dtype="Int64"),
            "UInt8": pd.array([1, None, 3], dtype="UInt8"),
            "Float64": pd.array([1.5, None, 3.0], dtype="Float64"),
            "boolean": pd.array([True, None, False], dtype="boolean"),
            "string": pd.array(["a", None, "c"], dtype="string"),
        }
    )
    yield "categorical", pd.DataFrame(
        {
            "c": pd.Categorical(["a", "b", "a"]),
            "ordered": pd.Categorical([1, 2, 1], categories=[2, 1], ordered=True),
        }
    )
    stamps = pd.date_range("2021-03-27", periods=n, freq="D")
    yield "datetime", pd.DataFrame(
        {
            "naive": stamps,
            "utc": stamps.tz_localize("UTC"),
            "stdlib_utc": stamps.tz_localize(dt.timezone.utc),
            "pytz": stamps.tz_localize(berlin),
            "fixed": stamps.tz_localize(dt.timezone(dt.timedelta(hours=-5))),
            "nat": [pd.NaT, stamps[0], pd.NaT],
        }
    )
    yield "timedelta", pd.DataFrame({"td": pd.to_timedelta([1, 2, None], unit="s")})
    yield "period", pd.DataFrame({"p": pd.period_range("2020-01", periods=n, freq="M")})
    yield "interval", pd.DataFrame({"iv": pd.interval_range(0, n), "ivf": pd.IntervalIndex.from_breaks([0.0, 0.5, 2, 9])})
    yield "scalars", pd.DataFrame(
        {
            "when": [dt.datetime(2020, 1, 1), dt.datetime(2021, 1, 1, tzinfo=pytz.UTC), None],
            "day": [dt.date(2020, 1, 2), None, dt.date(1999, 12, 31)],
            "time": [dt.time(1, 2, 3), None, dt.time(0)],
            "delta": [dt.timedelta(days=1), None, dt.timedelta(0)],
            "ts": [pd.Timestamp("2020-01-01", tz=berlin), pd.NaT, pd.Timestamp(0)],
            "period": [pd.Period("2020Q1"), None, pd.Period("2020-01-01", "D")],
            "iv": [pd.Interval(0, 1), None, pd.Interval(1.5, 2, closed="both")],
            "na": [pd.NA, 1, "x"],
            "bytes": [b"ab", bytearray(b"c"), b""],
            "complex": [1 + 2j, 0j, None],
            "set": [frozenset([1]), {2}, set()],
            "np": [np.int64(3), np.float32(1.5), np.bool_(True)],
        }
    )
    yield "multiindex", pd.DataFrame(
        {"v": [1, 2, 3]},
        index=pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("b", 1)], names=["k", "n"]),
    )
    yield "multicolumns", pd.DataFrame(
        [[1, 2.0], [3, 4.0]], columns=pd.MultiIndex.from_tuples([("x", "a"), ("x", "b")])
    )
    yield "indexes", pd.DataFrame(
        {"v": [1, 2, 3]}, index=pd.Index(["r1", "r2", "r3"], name="row")
    )
    yield "rangeindex", pd.DataFrame({"v": [1, 2, 3]}, index=pd.RangeIndex(10, 16, 2))
    yield "datetimeindex", pd.DataFrame({"v": [1, 2, 3]}, index=pd.date_range("2020", periods=3, tz="UTC"))
    yield "periodindex", pd.DataFrame({"v": [1, 2, 3]}, index=pd.period_range("2020", periods=3, freq="Y"))
    yield "timedeltaindex", pd.DataFrame({"v": [1, 2, 3]}, index=pd.to_timedelta([1, 2, 3], unit="h"))
    yield "categoricalindex", pd.DataFrame({"v": [1, 2, 3]}, index=pd.CategoricalIndex(["a", "b", "a"]))
    yield "intervalindex", pd.DataFrame({"v": [1, 2, 3]}, index=pd.interval_range(0, 3))
    yield "empty", pd.DataFrame()
    yield "nocolumns", pd.DataFrame(index=range(3))
    yield "numericlabels", pd.DataFrame({0: [1], 1.5: ["a"]})
    yield "series", pd.Series([1.5, 2.5, None], name="x")
    yield "series_str", pd.Series(["a", "b"], name="s", index=["i", "j"])
    yield "series_int64", pd.Series(pd.array([1, None], dtype="Int64"), name="n")
    yield "series_dt_tz", pd.Series(pd.date_range("2020", periods=2, tz="Europe/Paris"), name="t")
    yield "series_cat", pd.Series(pd.Categorical(["x", "y"]), name="c")


# What parquet, CSV and JSON can carry of the frames above.
TEXT_FRAMES = {"plain", "nullable", "datetime", "timedelta", "numericlabels", "indexes", "empty"}
PARQUET_FRAMES = {"plain", "nullable", "categorical", "datetime", "timedelta", "indexes",
                  "rangeindex", "multiindex", "empty"}


def write(kind, name, data):
    folder = CORPUS / kind
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def dictionary(pickles):
    """Tokens of the seed pickles: opcodes with their short arguments, and names."""
    tokens = set()
    for data in pickles:
        for op, arg, pos in pickletools.genops(data):
            code = op.code.encode("latin1")
            tokens.add(code)
            if isinstance(arg, str) and 0 < len(arg) < 64:
                tokens.add(arg.encode("utf-8", "surrogatepass"))
            if op.name == "GLOBAL":
                tokens.add(code + arg.replace(" ", "\n").encode() + b"\n")
    for proto in range(6):
        tokens.add(b"\x80" + bytes([proto]))
    lines = ['"%s"' % "".join("\\x%02x" % b for b in t) for t in sorted(tokens)]
    (HERE / "pickle.dict").write_text("# Made by make_corpus.py from the seed pickles.\n" + "\n".join(lines) + "\n")


def main():
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    pickles = []
    for name, frame in frames():
        for proto in range(6):
            data = pickle.dumps(frame, protocol=proto)
            pickles.append(data)
            write("pickle", f"p{proto}-{name}.pickle", data)
        if name in PARQUET_FRAMES:
            buf = io.BytesIO()
            # Mixed-type object columns have no parquet type.
            frame.drop(columns=["o"], errors="ignore").to_parquet(buf)
            write("parquet", f"{name}.parquet", buf.getvalue())
        if name in TEXT_FRAMES:
            write("csv", f"{name}.csv", frame.to_csv().encode())
            for orient in ("columns", "records", "split", "table"):
                try:
                    text = frame.to_json(orient=orient, date_format="iso")
                except (ValueError, AttributeError):  # not every frame has every form
                    continue
                write("json", f"{name}-{orient}.json", text.encode())
    write("csv", "quoted.csv", b'a,"b, c"\n"1",2\n"x""y",\n')
    write("csv", "bom.csv", "\ufeffa;b\n1;2\n".encode())
    write("json", "values.json", b'[[1, "a"], [2, null]]')
    dictionary(pickles)
    for kind in sorted(p.name for p in CORPUS.iterdir()):
        files = list((CORPUS / kind).iterdir())
        print(kind, len(files), "files,", sum(f.stat().st_size for f in files), "bytes")


if __name__ == "__main__":
    main()
