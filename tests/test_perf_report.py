"""The performance report: the model, and the panel that show() prints."""
import inspect
import typing
import io

import pandas as pd
import pydantic
import pytest
from rich.console import Console
from sqlmodel import SQLModel

import quorl_shared
from quorl_shared.types import PerfReport

ALPHABET = set("23456789ABCDEFGHIJKLMNPQRSTVWXYZ")
NOTE_START = "(Timers are available as a collection of pandas dataframes"


@pytest.fixture
def out(monkeypatch):
    """The package's console writes into a buffer; calling the fixture gives what it printed."""
    buffer = io.StringIO()
    monkeypatch.setattr(quorl_shared.ui, "console", Console(file=buffer, width=200, color_system=None))
    return buffer.getvalue


def lines(text):
    """The panel's lines without the frame characters."""
    return [line.strip("│ ").rstrip() for line in text.splitlines()]


def content(text):
    return [line for line in lines(text)[1:-1] if line]


NOTE = (
    "(Timers are available as a collection of pandas dataframes on the `timers` attribute of the "
    "`PerfReport` type.)"
)


# --- the model ------------------------------------------------------------------


def test_defaults():
    report = PerfReport()
    assert set(report.id) <= ALPHABET and 8 <= len(report.id) <= 16
    assert report.name == "Performance Report"
    assert (report.description, report.body, report.timers, report.timers_json) == (None,) * 4
    assert PerfReport().id != report.id
    assert list(PerfReport.__fields__) == ["id", "name", "description", "body", "timers", "timers_json"]


def test_class_shape():
    assert issubclass(PerfReport, SQLModel) and not hasattr(PerfReport, "__table__")
    assert PerfReport.__doc__ == "Performance report."
    assert PerfReport.Config.__qualname__ == "PerfReport.Config"
    assert PerfReport.Config.__bases__ == (object,)
    assert PerfReport.Config.arbitrary_types_allowed is True
    # Annotations are real objects here, not texts.
    assert PerfReport.__fields__["timers"].outer_type_ == typing.Dict[str, pd.DataFrame]
    assert PerfReport.__fields__["timers"].allow_none
    for name, doc in [
        ("show", "Display the performance report in a context-aware manner."),
        ("__ipython_display__", "Display the performance report in a Jupyter notebook."),
    ]:
        method = getattr(PerfReport, name)
        assert method.__doc__ == doc
        assert str(inspect.signature(method)) == "(self) -> None"
        assert name not in PerfReport.__fields__


def test_timers_hold_frames():
    timer = pd.DataFrame({"step": ["a"], "seconds": [1.5]})
    report = PerfReport(timers={"fit": timer})
    pd.testing.assert_frame_equal(report.timers["fit"], timer)


@pytest.mark.parametrize(
    "kwargs",
    [dict(timers={"fit": [1, 2]}), dict(timers=[pd.DataFrame()]), dict(name=None), dict(description=["x"])],
    ids=["timer-not-a-frame", "timers-not-a-mapping", "name-none", "description-list"],
)
def test_wrong_values_are_refused(kwargs):
    with pytest.raises(pydantic.ValidationError):
        PerfReport(**kwargs)


# --- show -----------------------------------------------------------------------


def test_show_of_an_empty_report(out):
    assert PerfReport().show() is None
    text = out()
    assert "Performance Report" in lines(text)[0]
    assert " ".join(content(text)) == NOTE


@pytest.mark.parametrize("value", [None, ""])
def test_empty_description_and_body_are_left_out(out, value):
    PerfReport(description=value, body=value, timers={}).show()
    assert " ".join(content(out())) == NOTE


def test_description_is_centred_and_body_is_markdown(out):
    PerfReport(name="Run 7", description="short", body="# Heading\n\nSome **bold** words").show()
    text = out()
    assert "Run 7" in lines(text)[0]
    rows = content(text)
    assert rows[0] == "short"
    described = next(line for line in text.splitlines() if "short" in line)
    left, right = described.index("short"), len(described) - described.index("short") - len("short")
    assert abs(left - right) <= 2
    assert "Heading" in rows[1] and "#" not in rows[1]
    assert "Some bold words" in rows
    assert rows[-1] == NOTE


def test_labels_that_look_like_console_markup_show_as_written(out):
    odd = ["[bold]name[/bold]", "[/]", "[link=javascript:alert(1)]go[/link]"]
    PerfReport(name=odd[0], description=odd[1], timers={odd[2]: pd.DataFrame({odd[1]: [odd[0]]})}).show()
    text = out()
    assert odd[0] in lines(text)[0]
    rows = content(text)
    assert rows[0] == odd[1] and rows[1] == odd[2]
    assert odd[1] in text.split(odd[2])[1] and odd[0] in text.split(odd[2])[1]


def test_timers_are_tables_in_order_and_other_values_passed_over(out):
    report = PerfReport(
        timers={
            "second": pd.DataFrame({"phase": ["load", "fit"], "seconds": [0.5, 2.25]}, index=[10, 20]),
            "first": pd.DataFrame({"epoch": [1], "ms": [7]}),
        },
        timers_json='{"secret": "hidden-json"}',
    )
    report.timers = {"second": report.timers["second"], "skipped": "not a frame", "first": report.timers["first"]}
    report.show()
    text = out()
    assert text.index("second") < text.index("phase") < text.index("first") < text.index("epoch")
    assert text.index("epoch") < text.index(NOTE_START)
    for cell in ("load", "fit", "0.5", "2.25", "ms", "7"):
        assert cell in text
    # No row-number column: neither positions nor index labels are shown.
    load_row = next(line for line in lines(text) if "load" in line)
    assert load_row.split()[0].strip("│") == "load"
    assert "10" not in text and "20" not in text
    for hidden in ("skipped", "not a frame", "hidden-json", report.id):
        assert hidden not in text


def test_show_uses_the_ui_table_builder(out, monkeypatch):
    calls = []
    original = quorl_shared.ui.df_to_table

    def spy(**kwargs):
        calls.append(kwargs)
        return original(**kwargs)

    monkeypatch.setattr(quorl_shared.ui, "df_to_table", spy)
    frame = pd.DataFrame({"a": [1]})
    PerfReport(timers={"t": frame}).show()
    assert len(calls) == 1
    assert calls[0]["df"] is frame and calls[0]["show_index"] is False
    assert str(calls[0]["rich_table"].title) == "t" and calls[0]["rich_table"].expand is True


def test_show_ignores_the_console_output_setting(out, monkeypatch):
    monkeypatch.setattr(quorl_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    PerfReport(description="still shown").show()
    assert "still shown" in out()


@pytest.mark.parametrize("hook", ["__ipython_display__", "_ipython_display_"])
def test_notebook_hooks_print_the_same_panel(out, hook):
    report = PerfReport(description="d", body="b", timers={"t": pd.DataFrame({"a": [1]})})
    report.show()
    shown = out()
    assert getattr(report, hook)() is None
    assert out() == shown * 2


def test_show_reads_the_current_fields_each_time(out):
    report = PerfReport(description="before")
    report.show()
    report.description = "after"
    report.show()
    text = out()
    assert text.count("before") == 1 and text.count("after") == 1
