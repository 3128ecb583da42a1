"""The fuzz targets: the upload route itself, called in process.

`upload(data, extension)` runs the route's function with the bytes as the
uploaded file, as the web service does, but with a stand-in database session
that keeps the row instead of writing it (the insert is the one step that does
not depend on the upload). An upload may end in exactly two ways:

- refused: a ValueError (the service answers 400) or an HTTPException below 500;
- stored: the row's pickle loads back, with the column's own unpickler, into a
  frame or series that prints and whose head and columns can be taken (what a
  later request does with it).

Anything else escapes: an exception of another class (a 500), a crash of the
process, a hang. The runner (run.py) turns each into a saved input.
"""
import io
import os
import tempfile

KINDS = ("pickle", "parquet", "csv", "json")


class Finding(Exception):
    """An outcome the service must never give for any upload."""


class _Kept:
    """A stand-in session: the insert is kept, the read-back returns it."""

    def __init__(self):
        self.params = None

    def execute(self, statement, params=None):
        if params is not None and "p_data" in params:
            self.params = params
        return self

    def one(self):
        p = self.params
        return (p["p_id"], p["p_expires"], p["p_content_type"], p["p_extension"], p["p_filename"])

    def commit(self):
        pass

    def rollback(self):
        pass

    def close(self):
        pass


class Route:
    def __init__(self):
        import quorl_shared

        # Importing the routes opens the database: a scratch file, never the
        # default one in the working directory.
        scratch = tempfile.mkdtemp(prefix="quorl-fuzz-")
        quorl_shared.db.set_db("sqlite+pysqlite:///" + os.path.join(scratch, "fuzz.db"))
        import pandas as pd
        from fastapi import HTTPException, UploadFile
        from quorl_shared._api import _data
        from quorl_shared.types import Blob

        self.data_upload = _data.data_upload
        self.UploadFile = UploadFile
        self.HTTPException = HTTPException
        self.loads = Blob.__table__.c.data.type.pickler.loads
        self.kinds = (pd.DataFrame, pd.Series)
        # A fixed layout: fitting to the terminal's width costs more than the upload.
        pd.set_option("display.max_columns", 20)
        pd.set_option("display.width", 100)

    def __call__(self, data, extension):
        """Returns the stored frame, or None when the upload was refused."""
        session = _Kept()
        file = self.UploadFile(io.BytesIO(data), filename="upload." + extension)
        try:
            answer = self.data_upload(file=file, expires=None, session=session)
        except ValueError:
            return None
        except self.HTTPException as e:
            if e.status_code < 500:
                return None
            raise Finding(f"answered {e.status_code}: {e.detail}") from e
        if session.params is None:
            raise Finding("answered 200 without storing a row")
        stored = self.loads(session.params["p_data"])
        if not isinstance(stored, self.kinds):
            raise Finding(f"stored a {type(stored).__name__}")
        # What a later request does with the stored frame: its first rows
        # show every column's formatting.
        repr(stored.head())
        if isinstance(stored, self.kinds[0]):
            list(stored.columns)
        if answer.rows != len(stored):
            raise Finding(f"answered {answer.rows} rows, stored {len(stored)}")
        return stored


_route = None


def route():
    global _route
    if _route is None:
        _route = Route()
    return _route
