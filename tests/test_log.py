"""Log levels, log entries and the log list: query, text, console and notebook renderings."""
import datetime as dt
import getpass
import inspect
import io
import logging
import platform
import random
from html import unescape

import attr
import IPython.display
import pandas as pd
import pytest
import sqlalchemy as sa
from rich.console import Console
from rich.table import Table

import quorl_shared
from quorl_shared import orm
from quorl_shared._db import Database
from quorl_shared.types import Log, LogEntry, LogLevel

URL_NOT_SET = "`DB_URL` not set. It must be set via `set_db()`."
T0 = dt.datetime(2024, 1, 1, 12, 0, 0)


def point_db_at(handle, monkeypatch, path):
    """Point a Database at a new SQLite file with a fresh cached session; restored afterwards."""
    for name in ("DB_URL", "_ENGINE", "_SESSION"):
        monkeypatch.setattr(handle, name, getattr(handle, name))
    handle._SESSION = None
    handle.set_db("sqlite+pysqlite:///" + str(path))
    return handle


@pytest.fixture
def db(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handle = point_db_at(quorl_shared.db, monkeypatch, tmp_path / "t.db")
    yield handle
    handle.session.close()
    handle.engine.dispose()


def add_rows(session, rows):
    """Insert log rows through the schema's own class, in the given order."""
    session.add_all([orm.Log(**row) for row in rows])
    session.commit()


def entry(text="done", level=LogLevel.INFO, when=T0, **kw):
    e = LogEntry(text, level, **kw)
    e.datetime = when
    return e


def render(renderable, width=120):
    buffer = io.StringIO()
    Console(file=buffer, width=width, color_system=None).print(renderable)
    return buffer.getvalue()


@pytest.fixture
def displayed(monkeypatch):
    """Records the MIME bundles given to IPython's display, which must come raw."""
    shown = []

    def record(*objs, raw=False, **kw):
        assert raw is True and all(isinstance(o, dict) for o in objs), objs
        shown.extend(objs)

    monkeypatch.setattr(IPython.display, "display", record)
    return shown


# --- LogLevel -------------------------------------------------------------------


def test_log_level_members_and_values():
    assert [(m.name, m.value) for m in LogLevel] == [
        ("VERBOSE", 5), ("DEBUG", 10), ("INFO", 20), ("WARNING", 30), ("ERROR", 40), ("CRITICAL", 50),
    ]
    for name in ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"):
        assert LogLevel[name] == getattr(logging, name)
    assert LogLevel.__doc__ == "Enum class denoting log level."
    assert LogLevel.__module__ == "quorl_shared.types._log_level"


@pytest.mark.parametrize("member, text", [(m, str(m.value)) for m in LogLevel])
def test_log_level_text_is_its_number(member, text):
    assert str(member) == text
    assert format(member, "") == text
    assert f"{member}" == text


def test_log_level_is_an_int_enum():
    assert LogLevel(5) is LogLevel.VERBOSE
    assert LogLevel(20) is LogLevel.INFO
    assert LogLevel.INFO == 20
    assert LogLevel.DEBUG < LogLevel.INFO < LogLevel.WARNING
    assert sorted([LogLevel.ERROR, 25, LogLevel.DEBUG]) == [10, 25, 40]
    assert LogLevel.WARNING.name == "WARNING"
    assert inspect.signature(LogLevel.__str__) == inspect.signature(lambda self: None).replace(
        return_annotation=str
    )


@pytest.mark.parametrize("value", [25, None, "INFO"])
def test_log_level_lookup_of_a_non_member_fails(value):
    with pytest.raises(ValueError):
        LogLevel(value)


# --- LogEntry: construction and text --------------------------------------------


def test_entry_defaults():
    before = dt.datetime.now()
    e = LogEntry("hello")
    after = dt.datetime.now()
    assert e.text == "hello"
    assert e.log_level is LogLevel.INFO
    assert e.quorl_id is None and e.for_display is False and e.group is None
    assert e.mimetype == "text/markdown" == LogEntry.MIME_MARKDOWN
    assert before <= e.datetime <= after and e.datetime.tzinfo is None
    assert e.created is None and e.updated is None and e.__user__ is None
    assert e.__node__ == platform.node() and e.__version__ == "3.2.2"
    assert e.id != LogEntry("hello").id


def test_entry_constructor_takes_its_own_fields_in_order():
    assert list(inspect.signature(LogEntry).parameters) == [
        "text", "log_level", "quorl_id", "for_display", "group", "mimetype",
    ]
    e = LogEntry("t", LogLevel.ERROR, "Q1", True, "g", "text/plain")
    assert (e.text, e.log_level, e.quorl_id, e.for_display, e.group, e.mimetype) == (
        "t", LogLevel.ERROR, "Q1", True, "g", "text/plain",
    )
    # No converter: a plain number stays a number.
    assert type(LogEntry("t", log_level=30).log_level) is int
    with pytest.raises(TypeError):
        LogEntry()
    with pytest.raises(TypeError):
        LogEntry("t", datetime=T0)


def test_entry_fields_follow_the_base_fields():
    assert [a.name for a in attr.fields(LogEntry)] == [
        "id", "created", "updated", "__user__", "__node__", "__version__",
        "datetime", "text", "log_level", "quorl_id", "for_display", "group", "mimetype",
    ]
    # The mapping's own state entry comes first; the fields follow in their order.
    names = [n for n in LogEntry("x").__dict__ if n != "_sa_instance_state"]
    assert names == [a.name for a in attr.fields(LogEntry)]
    assert LogEntry.__mro__[1] is quorl_shared.types.QuorlType
    assert LogEntry.__doc__ == "Log entry."
    assert quorl_shared.types._log_entry.__doc__ == "This module contains a dataclass for log entries."


@pytest.mark.parametrize(
    "when, level, text, expected",
    [
        (dt.datetime(2024, 1, 2, 3, 4, 5, 6), LogLevel.ERROR, "done", "2024-01-02 03:04:05.000006 | 40 | done"),
        (dt.datetime(2024, 1, 2, 3, 4, 5), 25, "odd", "2024-01-02 03:04:05 | 25 | odd"),
        (dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc), LogLevel.VERBOSE, "z", "2024-01-02 00:00:00+00:00 | 5 | z"),
        (None, None, None, "None | None | None"),
    ],
)
def test_entry_text(when, level, text, expected):
    e = LogEntry(text, level)
    e.datetime = when
    assert str(e) == expected


def test_entry_to_dict():
    e = entry("done", LogLevel.ERROR, dt.datetime(2024, 1, 2, 3, 4, 5, 6), group="g")
    d = e.to_dict()
    assert list(d.items()) == [
        ("datetime", dt.datetime(2024, 1, 2, 3, 4, 5, 6)),
        ("log_level", "ERROR"),
        ("text", "done"),
        ("quorl_id", None),
        ("for_display", False),
    ]
    assert d["datetime"] is e.datetime
    d["text"] = "changed"
    assert e.text == "done"


@pytest.mark.parametrize("level", [25, None])
def test_entry_to_dict_refuses_a_non_member_level(level):
    e = entry(level=level)
    with pytest.raises(ValueError):
        e.to_dict()
    assert "| " + str(level) + " |" in str(e)


# --- LogEntry: the mapping ------------------------------------------------------


def test_entry_table_declaration():
    table = LogEntry.__table__
    assert table.name == "log"
    assert table.metadata is quorl_shared.db.mapper_registry.metadata
    assert table.metadata is not orm.metadata
    columns = list(table.columns)
    assert [c.name for c in columns] == [
        "id", "datetime", "text", "log_level", "quorl_id", "for_display", "group", "mimetype",
        "created", "updated", "__user__", "__node__", "__version__",
    ]
    kinds = {c.name: (type(c.type), getattr(c.type, "length", None)) for c in columns}
    assert kinds == {
        "id": (sa.String, 25), "datetime": (sa.DateTime, None), "text": (sa.String, None),
        "log_level": (sa.Integer, None), "quorl_id": (sa.String, 25), "for_display": (sa.Boolean, None),
        "group": (sa.String, 25), "mimetype": (sa.String, 25), "created": (sa.DateTime, None),
        "updated": (sa.DateTime, None), "__user__": (sa.String, 50), "__node__": (sa.String, 50),
        "__version__": (sa.String, 50),
    }
    assert [c.name for c in columns if c.primary_key] == ["id"]
    assert all(c.nullable for c in columns[1:])
    assert all(table.c[n].type.timezone for n in ("datetime", "created", "updated"))
    id_default = table.c.id.default.arg
    assert getattr(id_default, "__wrapped__", id_default) is quorl_shared.types.get_new_id
    assert str(table.c.datetime.default.arg) == "now()"
    assert table.c.__user__.default.arg == getpass.getuser() == table.c.__user__.onupdate.arg
    assert table.c.__node__.default.arg == platform.node()
    assert table.c.__version__.onupdate.arg == "3.2.2"
    assert not table.indexes and not table.foreign_keys
    assert sa.inspect(LogEntry).local_table is table


def test_saved_entry_takes_database_defaults_and_reads_back(db):
    e = entry("done", LogLevel.ERROR, dt.datetime(2024, 1, 2, 3, 4, 5, 6), quorl_id="Q1")
    db.session.add(e)
    db.session.commit()
    assert isinstance(e.created, dt.datetime) and isinstance(e.updated, dt.datetime)
    assert e.__user__ == getpass.getuser()
    assert e.datetime == dt.datetime(2024, 1, 2, 3, 4, 5, 6)

    other = db.new_session()
    try:
        back = other.get(LogEntry, e.id)
        assert back is not e
        assert type(back.log_level) is int and back.log_level == 40
        assert str(back) == "2024-01-02 03:04:05.000006 | 40 | done"
        assert (back.quorl_id, back.for_display, back.mimetype, back.__node__, back.__version__) == (
            "Q1", False, "text/markdown", platform.node(), "3.2.2",
        )
    finally:
        other.close()


# --- Log.get and Log.tail -------------------------------------------------------


@pytest.fixture
def log_rows(db):
    """250 rows, inserted out of time order: owners Q0/Q1/Q2, every third row for display."""
    rows = [
        dict(datetime=T0 + dt.timedelta(minutes=i), text=f"e{i}", log_level=20,
             quorl_id=f"Q{i % 3}", for_display=(i % 3 == 0))
        for i in range(250)
    ]
    shuffled = rows[:]
    random.Random(7).shuffle(shuffled)
    add_rows(db.session, shuffled)
    return rows


def texts(log):
    return [e.text for e in log]


def test_get_returns_the_oldest_capped_ascending(log_rows):
    log = Log.get()
    assert type(log) is Log
    assert all(type(e) is LogEntry for e in log)
    assert texts(log) == [f"e{i}" for i in range(200)]


@pytest.mark.parametrize("cap, expected", [(None, 200), (0, 200), (5, 5), (1000, 250)])
def test_get_cap(log_rows, cap, expected):
    assert texts(Log.get(max_records=cap)) == [f"e{i}" for i in range(expected)]


@pytest.mark.parametrize(
    "kwargs, keep",
    [
        (dict(quorl_id=""), lambda i: True),
        (dict(quorl_id=None), lambda i: True),
        (dict(quorl_id="Q1"), lambda i: i % 3 == 1),
        (dict(quorl_id="nobody"), lambda i: False),
        (dict(for_display=False), lambda i: i % 3 != 0),
        (dict(for_display=True), lambda i: i % 3 == 0),
        (dict(for_display=1), lambda i: True),
        (dict(for_display="yes"), lambda i: True),
        (dict(quorl_id="Q0", for_display=False), lambda i: False),
        (dict(quorl_id="Q2", for_display=False), lambda i: i % 3 == 2),
    ],
)
def test_get_filters(log_rows, kwargs, keep):
    expected = [f"e{i}" for i in range(250) if keep(i)][:200]
    assert texts(Log.get(max_records=None, **kwargs)) == expected


def test_tail_ignores_owners_and_flags(log_rows):
    assert texts(Log.tail(5)) == ["e0", "e1", "e2", "e3", "e4"]
    assert len(Log.tail()) == 200


@pytest.mark.parametrize("value, expected", [(0, 250), (3, 3)])
def test_max_records_is_read_at_each_call(log_rows, monkeypatch, value, expected):
    monkeypatch.setattr(Log, "MAX_RECORDS", value)
    assert len(Log.get()) == expected
    assert len(Log.tail()) == expected


def test_get_sees_new_entries_and_returns_session_objects(db):
    assert Log.get() == []
    e = entry("first")
    db.session.add(e)
    db.session.commit()
    got = Log.get()
    assert len(got) == 1 and got[0] is e
    add_rows(db.session, [dict(datetime=T0 - dt.timedelta(days=1), text="older", log_level=10)])
    assert texts(Log.get()) == ["older", "first"]


def test_get_takes_db_from_the_package_at_call_time(db, tmp_path, monkeypatch):
    other = Database(quorl_shared.CONFIG, "3.2.2")
    other.set_db("sqlite+pysqlite:///" + str(tmp_path / "other.db"))
    add_rows(other.session, [dict(datetime=T0, text="elsewhere", log_level=20)])
    add_rows(db.session, [dict(datetime=T0, text="here", log_level=20)])
    assert texts(Log.get()) == ["here"]
    monkeypatch.setattr(quorl_shared, "db", other)
    try:
        assert texts(Log.get()) == ["elsewhere"]
    finally:
        other.session.close()
        other.engine.dispose()


def test_get_without_a_database_url_fails(monkeypatch):
    handle = quorl_shared.db
    monkeypatch.setattr(handle, "DB_URL", None)
    monkeypatch.setattr(handle, "_ENGINE", None)
    monkeypatch.setattr(handle, "_SESSION", None)
    with pytest.raises(Exception) as info:
        Log.get()
    assert str(info.value) == URL_NOT_SET


def test_get_and_tail_signatures_and_docs():
    assert str(inspect.signature(Log.get)) == (
        "(quorl_id: Optional[str] = None, max_records: Optional[int] = None, "
        "for_display: Optional[bool] = None) -> 'Log'"
    )
    assert str(inspect.signature(Log.tail)) == "(max_records: Optional[int] = None) -> 'Log'"
    assert Log.get.__doc__ == "A filtered, real-time, `Log` collection of `LogEntry`\n        records."
    assert Log.tail.__doc__ == "An unfiltered real-time tail of the current global log."
    assert isinstance(inspect.getattr_static(Log, "get"), staticmethod)
    assert isinstance(inspect.getattr_static(Log, "tail"), staticmethod)


# --- Log: the list and its renderings --------------------------------------------


def test_log_is_a_list_of_entries():
    assert issubclass(Log, list)
    assert Log.__doc__ == "A Collection of `LogEntry` Records"
    assert Log.MAX_RECORDS == 200
    assert Log() == []
    items = [entry("a"), entry("b")]
    log = Log(items)
    assert list(log) == items
    log.append(entry("c"))
    assert len(log) == 3 and isinstance(log[:2], list)


def test_log_text():
    assert str(Log()) == ""
    log = Log([entry("one", LogLevel.INFO, T0), entry("two", 40, dt.datetime(2024, 1, 1, 12, 0, 0, 5))])
    assert str(log) == "2024-01-01 12:00:00 | INFO | one\n2024-01-01 12:00:00.000005 | ERROR | two\n"
    missing = entry(None, LogLevel.DEBUG, None)
    assert str(Log([missing])) == "None | DEBUG | None\n"


def test_log_to_dataframe():
    empty = Log().to_dataframe()
    assert isinstance(empty, pd.DataFrame) and empty.shape == (0, 0)
    frame = Log([entry("one", LogLevel.WARNING, T0, quorl_id="Q1"), entry("two")]).to_dataframe()
    assert list(frame.columns) == ["datetime", "log_level", "text", "quorl_id", "for_display"]
    assert list(frame.index) == [0, 1]
    assert frame.iloc[0].tolist() == [pd.Timestamp(T0), "WARNING", "one", "Q1", False]


def table_cells(table):
    return [[str(cell) for cell in column.cells] for column in table.columns]


def test_log_table():
    empty = Log()._log_table()
    assert isinstance(empty, Table)
    assert empty.title == "Log" and empty.expand is True
    assert [c.header for c in empty.columns] == ["Date", "Quorl ID", "Level", "Entry"]
    assert empty.row_count == 0

    log = Log([entry("one", LogLevel.ERROR, dt.datetime(2024, 1, 2, 3, 4, 5, 6)),
               entry(None, LogLevel.INFO, None, quorl_id="Q1")])
    table = log._log_table()
    assert table.row_count == 2
    assert table_cells(table) == [
        ["2024-01-02 03:04:05.000006", "None"], ["", "Q1"], ["ERROR", "INFO"], ["one", ""],
    ]
    assert log._log_table() is not table


@pytest.mark.parametrize("text", ["see [docs](https://example.org) now", "closing [/bold] tag", "[red]alarm[/red]"])
def test_log_table_shows_texts_literally(text):
    table = Log([entry(text, quorl_id="[Q1]")])._log_table()
    assert table_cells(table)[1:] == [["[Q1]"], ["INFO"], [text]]
    out = render(table, width=200)
    assert text in out and "[Q1]" in out


def test_rich_prints_the_table():
    log = Log([entry("hello there", LogLevel.CRITICAL, T0, quorl_id="Q7")])
    assert isinstance(log.__rich__(), Table)
    out = render(log)
    assert "Log" in out.splitlines()[0]
    for text in ("Date", "Quorl ID", "Level", "Entry", "2024-01-01 12:00:00", "Q7", "CRITICAL", "hello there"):
        assert text in out


def test_show_outside_a_notebook_prints_to_a_new_console(capsys, monkeypatch, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", False)
    monkeypatch.setattr(quorl_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    log = Log([entry("hello", LogLevel.INFO, T0)])
    assert log.show() is None
    out = capsys.readouterr().out
    assert "Log" in out and "Entry" in out and "hello" in out and "INFO" in out
    assert displayed == []


def test_show_in_a_notebook_displays_the_styled_frame_and_the_console_table(capsys, monkeypatch,
                                                                           displayed):
    import pandas.io.formats.style_render as style_render
    import uuid

    # One table id for every Styler, so the displayed HTML can be compared byte for byte.
    monkeypatch.setattr(style_render, "uuid4", lambda: uuid.UUID(int=0xABCDE))
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", True)
    log = Log([entry("hello", LogLevel.INFO, T0, quorl_id="Q1"),
               entry("[b]bye[/b]", LogLevel.ERROR, T0 + dt.timedelta(seconds=1))])
    assert log.show() is None
    assert capsys.readouterr().out == ""
    assert len(displayed) == 1
    bundle = displayed[0]
    assert set(bundle) == {"text/plain", "text/html"}

    # The two table styles, values escaped, and the class that the package's stylesheet styles.
    styled = (log.to_dataframe().style.format(escape="html")
              .format_index(escape="html", axis=0).format_index(escape="html", axis=1)
              .set_table_attributes('class="quorl-table quorl-log"')
              .set_table_styles([{"selector": "table", "props": "width:100%;"},
                                 {"selector": "thead", "props": "text-align:left;"}]))
    assert bundle["text/html"] == styled.to_html()
    assert "width: 100%;" in bundle["text/html"] and "text-align: left;" in bundle["text/html"]

    text = bundle["text/plain"]
    assert text == "\n".join(line.rstrip() for line in render(log._log_table(), width=80).splitlines())
    lines = text.splitlines()
    assert lines[0].strip() == "Log"
    cells = [[c.strip() for c in line[1:-1].split(line[0])] for line in lines if line[:1] in "┃│"]
    assert cells == [
        ["Date", "Quorl ID", "Level", "Entry"],
        ["2024-01-01 12:00:00", "Q1", "INFO", "hello"],
        ["2024-01-01 12:00:01", "", "ERROR", "[b]bye[/b]"],
    ]
    assert " at 0x" not in text


@pytest.mark.parametrize("text", [
    '<img src=x onerror="document.title=\'INJECTED\'">',
    "<script>alert(1)</script>",
    "<b>bold</b> & <i>co</i>",
    "</td></tr></table><div>out</div>",
])
def test_show_in_a_notebook_escapes_log_texts(monkeypatch, displayed, text):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", True)
    Log([entry(text, quorl_id=text)]).show()
    html = displayed[0]["text/html"]
    assert unescape(html).count(text) == 2
    for tag in ("<img", "<script", "<b>", "<i>", "<div"):
        assert tag not in html
    assert html.count("</table>") == 1


def test_show_takes_ui_from_the_package_at_call_time(monkeypatch, displayed):
    class NotebookUi:
        is_in_ipynb = True

    monkeypatch.setattr(quorl_shared, "ui", NotebookUi())
    Log([entry()]).show()
    assert len(displayed) == 1


def test_ipython_hook_shows(monkeypatch, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", True)
    assert Log([entry()])._ipython_display_() is None
    assert len(displayed) == 1
    assert Log._ipython_display_.__doc__ == "Display guidance for IPython."


@pytest.mark.parametrize("notebook", [False, True])
@pytest.mark.parametrize(
    "render_log",
    [str, lambda log: log._log_table(), lambda log: log.__rich__(), lambda log: log.to_dataframe(),
     lambda log: log.show()],
    ids=["str", "_log_table", "__rich__", "to_dataframe", "show"],
)
def test_renderings_refuse_a_non_member_level(render_log, notebook, capsys, monkeypatch, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", notebook)
    log = Log([entry("fine"), entry("odd", 25)])
    with pytest.raises(ValueError):
        render_log(log)
    assert capsys.readouterr().out == ""
    assert displayed == []


def test_module_names():
    mod = quorl_shared.types._log
    assert mod.LogEntry is LogEntry and mod.LogLevel is LogLevel
    assert mod.Console is Console and mod.Table is Table and mod.pd is pd
    assert mod.display is IPython.display
    assert Log.__module__ == "quorl_shared.types._log"
    assert Log.__orig_bases__[0].__args__ == (LogEntry,)


# --- under a real notebook kernel -------------------------------------------------

NOTEBOOK_CELLS = [
    "import datetime as dt\n"
    "from quorl_shared import ui\n"
    "from quorl_shared.types import Log, LogEntry, LogLevel\n"
    "def entry(text, level, second, **kw):\n"
    "    e = LogEntry(text, level, **kw)\n"
    "    e.datetime = dt.datetime(2024, 1, 1, 12, 0, second)\n"
    "    return e\n"
    "log = Log([entry('kernel entry', LogLevel.WARNING, 0, quorl_id='Q9'),\n"
    "           entry('second one', LogLevel.INFO, 1)])",
    "log",
    "log.show()",
    "ui.show(log)",
]


@pytest.mark.parametrize("cell", [1, 2, 3], ids=["cell value", "show", "ui.show"])
def test_log_in_a_kernel_has_the_console_table_as_text(notebook, cell):
    assert [o.output_type for o in notebook[cell]] == ["display_data"]
    data = notebook[cell][0].data
    text, html = data["text/plain"], data["text/html"]
    lines = text.splitlines()
    assert lines[0].strip() == "Log"
    cells = [[c.strip() for c in line[1:-1].split(line[0])] for line in lines if line[:1] in "┃│"]
    assert cells == [
        ["Date", "Quorl ID", "Level", "Entry"],
        ["2024-01-01 12:00:00", "Q9", "WARNING", "kernel entry"],
        ["2024-01-01 12:00:01", "", "INFO", "second one"],
    ]
    assert "Styler" not in text and " at 0x" not in text
    assert ">kernel entry<" in html and ">WARNING<" in html
    assert "width: 100%;" in html and "text-align: left;" in html
