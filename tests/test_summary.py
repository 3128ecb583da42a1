"""The summary card of result objects and its console, notebook and text forms."""
import io
import sys
from datetime import datetime, timezone

import attr
import IPython.display
import pandas as pd
import pytest
from pandas.io.formats.style import Styler
from rich.console import Console
from rich.table import Table

import quorl_ai.types as sibling
import quorl_shared
from quorl_shared.types._quorl_type import QuorlType

HIDE = QuorlType._QRL_HIDE_SUMMARY
INFO, WARNING = 20, 30


@attr.s
class Card(QuorlType):
    value = attr.ib(default=None)


@attr.s
class RiskScore(QuorlType):
    title = attr.ib(default=None)
    _secret = attr.ib(default="hidden by its name")
    score = attr.ib(default=None)


@pytest.fixture(autouse=True)
def log_entries(monkeypatch):
    """The stand-in log, empty for each test."""
    monkeypatch.setattr(sibling.Log, "entries", [])
    monkeypatch.setattr(sibling.Log, "calls", [])
    return sibling.Log.entries


def card_of(obj, **kwargs):
    """The card as a list of (key, text) pairs."""
    df = obj.summary(**kwargs)
    return [tuple(row) for row in df.itertuples(index=False)]


def add_entry(owner, text, level=INFO, for_display=True, id="E1"):
    sibling.Log.entries.append(sibling.LogRecord(id, text, level, owner.id, for_display))


# --- field rows ---


FRAME = pd.DataFrame({"a": range(120), "b": range(120), "c": range(120)})

VALUE_TEXTS = [
    pytest.param(None, None, id="None"),
    pytest.param("", None, id="empty text"),
    pytest.param("   ", None, id="blanks"),
    pytest.param([], None, id="empty list"),
    pytest.param(0, "0", id="zero"),
    pytest.param(False, "False", id="False"),
    pytest.param(2.5, "2.5", id="float"),
    pytest.param("  two\nlines   and  more ", "two lines and more", id="text cleaned"),
    pytest.param(datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=timezone.utc),
                 "2024-01-02 03:04:05.000006+00:00", id="datetime"),
    pytest.param(["a", "b"], "a, b", id="string list"),
    pytest.param(["a", 1], "(not displayed)", id="mixed list"),
    pytest.param(("a", "b"), "(not displayed)", id="tuple of texts"),
    pytest.param({"a": 1}, "(not displayed)", id="dict"),
    pytest.param(object(), "(not displayed)", id="other"),
    pytest.param(FRAME, "pandas DataFrame (3x120)", id="DataFrame"),
    pytest.param(sibling.Dataset("D1", "pandas"), "Empty", id="Dataset empty"),
    pytest.param(sibling.Dataset("D1", "pandas", frame=FRAME), "D1 pandas", id="Dataset"),
    pytest.param(sibling.Dataset("D1", "pandas", frame=FRAME, predictions=FRAME),
                 "D1 pandas with predictions", id="Dataset with predictions"),
    pytest.param(sibling.Model("M1", "Credit", "xgboost"), "Model: Credit M1 (xgboost)", id="Model"),
    pytest.param(sibling.Model("M1", "", "xgboost"), "Model:  M1 (xgboost)", id="Model untitled"),
    pytest.param(sibling.Features(["a", "b", "c"]), "3 - See `.features` for detail.", id="Features"),
    pytest.param(sibling.Hyperparameters("depth=3"), "depth=3 - See `.hyperparameters` for detail.",
                 id="Hyperparameters"),
    pytest.param(sibling.Disparity(), "See `.disparity` for detail.", id="Disparity"),
]


@pytest.mark.parametrize("value, text", VALUE_TEXTS)
def test_value_texts(value, text):
    c = Card(value)
    expected = [("id", c.id)] + ([("value", text)] if text is not None else [])
    assert card_of(c) == expected


def test_sibling_class_derived_from_quorl_type_keeps_its_wording(monkeypatch):
    @attr.s
    class Model(QuorlType, sibling.Model):
        title = attr.ib(default="T")
        model_type = attr.ib(default="glm")

    m = Model()
    assert card_of(Card(m))[1] == ("value", f"Model: T {m.id} (glm)")


def test_nested_result_object_shows_its_own_card():
    inner = Card(5)
    c = Card(inner)
    assert card_of(c)[1] == ("value", str(inner))
    assert "\n" in str(inner)


def test_card_frame_shape():
    c = Card(3)
    df = c.summary()
    assert list(df.columns) == [0, 1]
    assert list(df.index) == [0, 1]
    c.id = None
    c.value = None
    empty = c.summary()
    assert empty.shape == (0, 0)


def test_private_and_audit_fields_are_left_out():
    r = RiskScore(title="Loan", score=0.25)
    r.__user__ = "someone"
    keys = [k for k, _ in card_of(r)]
    assert keys == ["id", "title", "score"]
    assert card_of(RiskScore())[0][0] == "id" and len(card_of(RiskScore())) == 1


def test_missing_attribute_reads_as_none():
    c = Card(1)
    del c.value
    assert card_of(c) == [("id", c.id)]


def test_attribute_errors_other_than_missing_pass_through():
    class Broken(Card):
        @property
        def value(self):
            raise KeyError("broken")

        @value.setter
        def value(self, v):
            pass

    with pytest.raises(KeyError, match="broken"):
        Broken().summary()


# --- hidden fields ---


@pytest.mark.parametrize("hidden", [("a",), ("c",), ("a", "c"), ("b", "d")])
def test_hide_marker(hidden):
    names = ["a", "b", "c", "d"]
    ns = {n: attr.ib(default=n.upper(), metadata={HIDE: True} if n in hidden else {}) for n in names}
    cls = attr.make_class("Hiding", ns, bases=(QuorlType,))
    obj = cls()
    shown = [n for n in names if n not in hidden]
    assert list(obj.summary_fields())[6:] == shown
    assert [k for k, _ in card_of(obj)] == ["id"] + shown


def test_falsy_marker_hides_nothing_and_key_follows_the_class():
    @attr.s
    class Marked(QuorlType):
        a = attr.ib(default="x", metadata={HIDE: 0})
        b = attr.ib(default="y", metadata={"own_marker": True})

    assert list(Marked().summary_fields()) == list(Marked().fields_dict())

    @attr.s
    class OwnMarker(Marked):
        _QRL_HIDE_SUMMARY = "own_marker"

    assert [k for k, _ in card_of(OwnMarker())] == ["id", "a"]


def test_summary_fields_is_a_new_mapping():
    c = Card()
    fields = c.summary_fields()
    assert fields == dict(c.fields_dict())
    fields.clear()
    assert list(c.summary_fields()) == list(c.fields_dict())


# --- log rows ---


def test_log_rows_follow_the_id_row():
    r = RiskScore(title="Loan", score=1)
    add_entry(r, "first", INFO, id="L1")
    add_entry(r, "second", WARNING, id="L2")
    add_entry(r, "not for display", INFO, for_display=False)
    sibling.Log.entries.append(sibling.LogRecord("L9", "other owner", INFO, "OTHER", True))
    assert card_of(r) == [("id", r.id), ("info (1)", "first"), ("warning (2)", "second"),
                          ("title", "Loan"), ("score", "1")]
    # Read again after each public field (id, created, updated, title, score),
    # always for display and uncapped.
    assert sibling.Log.calls == [{"quorl_id": r.id, "max_records": None, "for_display": True}] * 5


def test_log_rows_can_be_left_out():
    r = RiskScore(title="Loan")
    add_entry(r, "first")
    assert card_of(r, include_log_summary=False) == [("id", r.id), ("title", "Loan")]
    assert sibling.Log.calls == []


def test_no_log_lookup_without_id(monkeypatch):
    c = Card("v")
    c.id = None
    monkeypatch.delattr(sibling, "Log")
    assert card_of(c) == [("value", "v")]
    c.id = "SET"
    with pytest.raises(ImportError, match="Log"):
        c.summary()


def test_new_rows_from_a_later_read_go_last():
    class GrowingLog(list):
        calls = 0

        @staticmethod
        def get(**kwargs):
            GrowingLog.calls += 1
            return [sibling.LogRecord(f"L{i}", f"entry {i}", INFO, "X") for i in range(GrowingLog.calls)]

    r = RiskScore(title="t")
    mp = pytest.MonkeyPatch()
    mp.setattr(sibling, "Log", GrowingLog)
    try:
        keys = [k for k, _ in card_of(r)]
    finally:
        mp.undo()
    # One more entry at each read: id, created, updated, title, score (None).
    assert keys == ["id", "info (1)", "info (2)", "info (3)", "title", "info (4)", "info (5)"]


@pytest.mark.parametrize("length, shown", [(255, None), (256, 255), (1000, 255)])
def test_long_log_texts_are_cut(length, shown):
    c = Card()
    add_entry(c, "x" * length, id="LOG1")
    text = dict(card_of(c))["info (1)"]
    if shown is None:
        assert text == "x" * length
    else:
        assert text == "x" * shown + "... [See .log(), ID: LOG1.]"


def test_truncation_warn_directly():
    warn = QuorlType._QuorlType__truncation_warn
    assert warn("abcdef", limit=3) == "abc... [See .log(), ID: None.]"
    assert warn("abc", "ID", 3) == "abc"
    with pytest.raises(TypeError):
        warn(42)


@pytest.mark.parametrize("level, error", [(25, ValueError), (None, ValueError)])
def test_unknown_level_fails(level, error):
    c = Card()
    add_entry(c, "odd", level)
    with pytest.raises(error):
        c.summary()


# --- sibling package missing ---


@pytest.mark.parametrize("missing", ["module", "Dataset", "Disparity", "Features",
                                     "Hyperparameters", "Model"])
def test_missing_sibling_fails_every_form(monkeypatch, missing):
    if missing == "module":
        monkeypatch.setitem(sys.modules, "quorl_ai.types", None)
    else:
        monkeypatch.delattr(sibling, missing)
    c = Card(1)
    for form in (c.summary, lambda: str(c), c.__rich__, c.summary_styled, c._ipython_display_,
                 c.show):
        with pytest.raises(ImportError):
            form()
    assert sibling.Log.calls == []


# --- small helpers ---


@pytest.mark.parametrize("obj, expected", [
    ([], True), (["a", "b"], True), (["a", 1], False), (("a",), False), ("ab", False),
    (None, False), ([b"a"], False),
])
def test_is_string_list(obj, expected):
    assert QuorlType()._is_string_list(obj) is expected


def test_object_title():
    assert RiskScore()._QuorlType__object_title() == "Risk Score"
    assert QuorlType()._QuorlType__object_title() == "Quorl Type"


# --- display ---


@pytest.fixture
def displayed(monkeypatch):
    """Records the MIME bundles given to IPython's display, which must come raw."""
    shown = []

    def record(*objs, raw=False, **kw):
        assert raw is True and all(isinstance(o, dict) for o in objs), objs
        shown.extend(objs)

    monkeypatch.setattr(IPython.display, "display", record)
    return shown


@pytest.fixture
def fixed_uuid(monkeypatch):
    """Every Styler gets the same table id, so two renderings compare byte for byte."""
    import pandas.io.formats.style_render as style_render
    import uuid

    monkeypatch.setattr(style_render, "uuid4", lambda: uuid.UUID(int=0xABCDE))


def console_text(obj):
    """What a plain 80-column console prints for obj, without the padding at line ends."""
    out = io.StringIO()
    Console(file=out, width=80, color_system=None).print(obj)
    return "\n".join(line.rstrip() for line in out.getvalue().splitlines())


def test_rich_table():
    r = RiskScore(title="Loan")
    add_entry(r, "logged")
    table = r.__rich__()
    assert isinstance(table, Table)
    assert table.title == "Risk Score" and not table.show_header and table.expand
    assert len(table.columns) == 2
    cells = [[str(cell) for cell in col.cells] for col in table.columns]
    assert cells == [["id", "info (1)", "title"], [r.id, "logged", "Loan"]]
    out = io.StringIO()
    Console(file=out, width=80).print(r)
    text = out.getvalue()
    assert "Risk Score" in text and "logged" in text and r.id in text


@pytest.mark.parametrize("text", ["see [docs](https://example.org) now", "closing [/bold] tag",
                                  "[red]alarm[/red]"])
def test_rich_table_shows_texts_literally(text):
    r = RiskScore(title=text)
    add_entry(r, text)
    out = io.StringIO()
    Console(file=out, width=200).print(r)
    assert out.getvalue().count(text) == 2


def test_show_on_console_ignores_the_output_setting(monkeypatch, capsys, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", False)
    monkeypatch.setattr(quorl_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    r = RiskScore(title="Loan")
    assert r.show() is None
    out = capsys.readouterr().out
    assert "Risk Score" in out and "Loan" in out and r.id in out
    assert displayed == []


@pytest.mark.parametrize("hook", ["show", "_ipython_display_"])
def test_notebook_display_has_the_card_as_html_and_as_console_text(monkeypatch, capsys, displayed,
                                                                     fixed_uuid, hook):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", True)
    r = RiskScore(title="Loan", score=3)
    add_entry(r, "logged [red]alarm[/red]")
    assert getattr(r, hook)() is None
    assert capsys.readouterr().out == ""
    assert len(displayed) == 1
    bundle = displayed[0]
    assert set(bundle) == {"text/plain", "text/html"}
    assert bundle["text/html"] == r.summary_styled().to_html()
    text = bundle["text/plain"]
    assert text == console_text(r)
    assert text.splitlines()[0].strip() == "Risk Score"
    rows = [[cell.strip() for cell in line.split("│")[1:3]]
            for line in text.splitlines() if line.startswith("│")]
    assert rows == [["id", r.id], ["info (1)", "logged [red]alarm[/red]"], ["title", "Loan"],
                    ["score", "3"]]
    assert " at 0x" not in text


def test_notebook_hook_outside_notebook(monkeypatch, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", False)
    Card(1)._ipython_display_()
    assert len(displayed) == 1 and "Card" in displayed[0]["text/plain"]
    assert "<caption>Card</caption>" in displayed[0]["text/html"]


def test_notebook_display_follows_the_styler_render_option(monkeypatch, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", True)
    with pd.option_context("styler.render.repr", "latex"):
        Card("v").show()
    assert set(displayed[0]) == {"text/plain", "text/latex"}
    assert "\\caption{Card}" in displayed[0]["text/latex"]


def test_summary_styled():
    r = RiskScore(title="Loan")
    styled = r.summary_styled()
    assert isinstance(styled, Styler)
    assert styled.data.equals(r.summary())
    assert styled.caption == "Risk Score"
    assert styled.hide_index_ == [True]
    assert styled.table_styles == [
        {"selector": ".col1", "props": [("text-align", "left")]},
        {"selector": "th", "props": [("display", "none"), ("hidden", "true")]},
    ]
    html = styled.to_html()
    assert "text-align: left" in html and "display: none" in html and "Risk Score" in html


HOSTILE = [
    '<img src=x onerror="document.title=\'INJECTED\'">',
    "<script>document.title='INJECTED'</script>",
    "<b>bold</b> & <i>italic</i>",
    "</td></tr></table><p>outside</p>",
]


@pytest.mark.parametrize("text", HOSTILE)
def test_styled_card_escapes_field_values_and_log_texts(text):
    from html.parser import HTMLParser

    class Cells(HTMLParser):
        def __init__(self):
            super().__init__()
            self.tags, self.cells, self.open = [], [], False

        def handle_starttag(self, tag, attrs):
            self.tags.append(tag)
            if tag == "td":
                self.open = True
                self.cells.append("")

        def handle_endtag(self, tag):
            self.open = self.open and tag != "td"

        def handle_data(self, data):
            if self.open:
                self.cells[-1] += data

    r = RiskScore(title=text, score=3)
    add_entry(r, text)
    styled = r.summary_styled()
    assert list(styled.data[1]) == [r.id, text, text, "3"]
    page = Cells()
    page.feed(styled.to_html())
    # Only the table's own markup: no tag from a value, and each value a cell's whole text.
    assert set(page.tags) <= {"style", "table", "caption", "thead", "tbody", "tr", "th", "td"}
    assert page.cells == ["id", r.id, "info (1)", text, "title", text, "score", "3"]
    assert 'class="quorl-table quorl-card"' in styled.to_html()


def test_text_form():
    r = RiskScore(title="Loan", score=3)
    add_entry(r, "note")
    assert str(r) == str(r.summary())
    assert "info (1)" in str(r) and "note" in str(r)


def test_display_builds_afresh(monkeypatch, displayed):
    monkeypatch.setattr(quorl_shared.ui, "is_in_ipynb", True)
    c = Card("before")
    c.show()
    c.value = "after"
    c.show()
    texts = [b["text/plain"] for b in displayed]
    assert "before" in texts[0] and "after" not in texts[0]
    assert "after" in texts[1] and "before" not in texts[1]
    assert ">before<" in displayed[0]["text/html"] and ">after<" in displayed[1]["text/html"]


def test_naive_datetime_without_microseconds():
    assert dict(card_of(Card(datetime(2024, 5, 6, 7, 8, 9))))["value"] == "2024-05-06 07:08:09"


# --- under a real notebook kernel ---

NOTEBOOK_CELLS = [
    "import attr\n"
    "import quorl_ai.types as sibling\n"
    "from quorl_shared import ui\n"
    "from quorl_shared.types import LogEntry, LogLevel\n"
    "from quorl_shared.types._quorl_type import QuorlType\n"
    "@attr.s\n"
    "class RiskScore(QuorlType):\n"
    "    title = attr.ib(default=None)\n"
    "    score = attr.ib(default=None)\n"
    "r = RiskScore(title='Loan', score=3)\n"
    "sibling.Log.entries.append(sibling.LogRecord('E1', 'kernel note', 20, r.id))\n"
    "print(r.id)",
    "r",
    "r.show()",
    "ui.show(r)",
    "LogEntry('kernel entry', LogLevel.WARNING, quorl_id='Q9')",
]


def card_rows(text):
    return [[cell.strip() for cell in line.split("│")[1:3]]
            for line in text.splitlines() if line.startswith("│")]


@pytest.mark.parametrize("cell", [1, 2, 3], ids=["cell value", "show", "ui.show"])
def test_card_in_a_kernel_has_text_beside_its_html(notebook, cell):
    object_id = notebook[0][0].text.strip()
    assert [o.output_type for o in notebook[cell]] == ["display_data"]
    data = notebook[cell][0].data
    text, html = data["text/plain"], data["text/html"]
    assert text.splitlines()[0].strip() == "Risk Score"
    assert card_rows(text) == [["id", object_id], ["info (1)", "kernel note"], ["title", "Loan"],
                               ["score", "3"]]
    assert "Styler" not in text and " at 0x" not in text
    assert "<caption>Risk Score</caption>" in html and ">kernel note<" in html
    assert "text-align: left;" in html and "display: none;" in html


def test_log_entry_card_in_a_kernel(notebook):
    data = notebook[4][0].data
    text = data["text/plain"]
    assert text.splitlines()[0].strip() == "Log Entry"
    rows = dict(card_rows(text))
    assert rows["text"] == "kernel entry" and rows["quorl_id"] == "Q9"
    assert " at 0x" not in text and "<caption>Log Entry</caption>" in data["text/html"]


def test_card_without_the_sibling_package_says_what_needs_it(run_python):
    proc = run_python(
        """
        import quorl_shared.types as t
        try:
            print(t.QuorlType())
        except ModuleNotFoundError as e:
            print(e.name, "|", " ".join(e.__notes__))
        """,
        env={"PYTHONPATH": ""},
    )
    name, note = proc.stdout.strip().split(" | ")
    assert name in ("quorl_ai", "quorl_ai.types")
    assert "summary card" in note and "quorl_ai.types" in note and "stand-in" in note
