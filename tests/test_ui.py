"""The output facade: gated printing, show, tables, stdout suppression, notebooks."""
import datetime as dt
import inspect
import io
import json
import os
import sys

import IPython
import IPython.display
import importlib_resources
import pandas as pd
import pytest
from rich.console import Console
from rich.table import Table

import quorl_shared
from quorl_shared._ui import Ui


@pytest.fixture
def ui():
    """A Ui whose console writes into a buffer; `ui.out()` gives what it printed."""
    u = Ui()
    buffer = io.StringIO()
    u.console = Console(file=buffer, width=100, color_system=None)
    u.out = buffer.getvalue
    return u


@pytest.fixture
def show_output(monkeypatch):
    def set_to(value):
        monkeypatch.setattr(quorl_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", value)

    return set_to


@pytest.fixture
def displayed(monkeypatch):
    """Records what IPython's display is given, instead of showing it: each object,
    or, for a raw MIME bundle, the bundle."""
    shown = []

    def record(*objs, raw=False, **kw):
        assert not raw or all(isinstance(o, dict) for o in objs), objs
        shown.extend(objs)

    monkeypatch.setattr(IPython.display, "display", record)
    return shown


# --- construction and the package ---------------------------------------------


def test_instance_attributes_and_package_exports():
    from quorl_shared._ui._html import Html
    from quorl_shared._ui._ipython import IPython as LogoIPython
    from quorl_shared._ui._logo import Logo

    u = Ui()
    assert isinstance(u.html, Html)
    assert isinstance(u.logo, Logo)
    assert isinstance(u.ipython, LogoIPython)
    assert isinstance(u.console, Console)
    assert u.console is not Ui().console
    assert u.is_in_ipynb is False
    assert Ui.NA_REP == ""
    assert Ui.__doc__ == "UI base class for QuorlAI."
    assert Ui.__module__ == "quorl_shared._ui._ui"
    assert isinstance(quorl_shared.ui, Ui)
    assert quorl_shared._ui.__all__ == ["Ui"]


def test_signatures_and_docs():
    assert str(inspect.signature(Ui.df_to_table)) == (
        "(self, df: pandas.core.frame.DataFrame, rich_table: rich.table.Table, "
        "show_index: bool = True, index_name: Optional[str] = None) -> rich.table.Table"
    )
    assert list(inspect.signature(Ui.print).parameters) == ["self", "text"]
    assert list(inspect.signature(Ui.show).parameters) == ["self", "obj"]
    assert list(inspect.signature(Ui._is_in_ipynb).parameters) == []
    assert Ui.clean_string.__doc__ == "Clean a string for display in the UI."
    assert Ui.init_notebook.__doc__ == "Initialize notebook for QuorlAI look-and-feel."
    assert Ui.suppress_stdout.__doc__ == "Suppress output to stdout from any source."
    assert inspect.isgeneratorfunction(Ui.suppress_stdout.__wrapped__)
    assert isinstance(inspect.getattr_static(Ui, "suppress_stdout"), staticmethod)
    assert isinstance(inspect.getattr_static(Ui, "_is_in_ipynb"), staticmethod)


def test_loading_the_facade_in_a_fresh_interpreter(run_python):
    proc = run_python(
        """
        import sys
        import quorl_shared._ui as u
        loaded = [m in sys.modules for m in (
            "quorl_shared._ui._html", "quorl_shared._ui._ipython", "quorl_shared._ui._logo",
            "quorl_shared.resources", "pandas", "IPython.display", "rich.table")]
        print(u.__all__, all(loaded), "CONFIG" in vars(sys.modules["quorl_shared"]))
        """
    )
    assert proc.stdout.split("\n")[0] == "['Ui'] True True"


# --- the configuration gate ---------------------------------------------------


@pytest.mark.parametrize("method", ["print", "print_debug"])
@pytest.mark.parametrize("setting, prints", [(True, True), (False, False), (None, False), (1, True)])
def test_print_is_gated_by_setting(ui, show_output, method, setting, prints):
    show_output(setting)
    assert getattr(ui, method)("some [bold]text[/bold]") is None
    assert ui.out() == ("some text\n" if prints else "")


def test_print_markdown_is_gated_and_renders_markdown(ui, show_output):
    show_output(False)
    assert ui.print_markdown("# Title") is None
    assert ui.out() == ""
    show_output(True)
    ui.print_markdown("**bold** and `code`")
    assert ui.out().strip() == "bold and code"


def test_setting_is_read_at_each_call(ui, show_output):
    show_output(False)
    ui.print("one")
    show_output(True)
    ui.print("two")
    assert ui.out() == "two\n"
    assert ui._show_console_output() is True


def test_print_passes_any_value(ui, show_output):
    show_output(True)
    ui.print(12345)
    ui.print_debug(["a", 1])
    assert ui.out() == "12345\n['a', 1]\n"


def test_gate_without_config_is_an_import_error(ui, monkeypatch):
    monkeypatch.delattr(quorl_shared, "CONFIG")
    with pytest.raises(ImportError, match="CONFIG"):
        ui.print("x")
    assert ui.out() == ""


# --- clean_string -------------------------------------------------------------


@pytest.mark.parametrize(
    "val, cleaned",
    [
        ("  a\n\nb ", "a b"),
        ("", ""),
        ("a\tb", "a\tb"),
        ("a\rb", "a\rb"),
        ("\n\n  lead and   trail  \n", "lead and trail"),
        ("one\ntwo\n\n\nthree", "one two three"),
        ("\t x \t", "x"),
    ],
)
def test_clean_string(ui, val, cleaned):
    assert ui.clean_string(val) == cleaned


def test_clean_string_needs_text(ui):
    with pytest.raises(AttributeError):
        ui.clean_string(12)


# --- show ---------------------------------------------------------------------


class Showable:
    def __init__(self, show):
        self.show = show

    def __str__(self):
        return "SHOWABLE"


def test_show_calls_the_objects_own_show(ui, show_output):
    show_output(False)
    calls = []
    assert ui.show(Showable(lambda: calls.append(1) or "ignored")) is None
    assert calls == [1]
    assert ui.out() == ""


@pytest.mark.parametrize("attr", [None, False, 0, "", "truthy but not callable"])
def test_show_falls_back_to_console_when_show_is_unusable(ui, attr):
    ui.show(Showable(attr))
    assert ui.out() == "SHOWABLE\n"


class RaisingShow:
    def __init__(self, error):
        self.error = error

    @property
    def show(self):
        raise self.error

    def __str__(self):
        return "RAISING"


def test_show_attribute_errors(ui):
    ui.show(RaisingShow(AttributeError("gone")))
    assert ui.out() == "RAISING\n"
    with pytest.raises(RuntimeError, match="boom"):
        ui.show(RaisingShow(RuntimeError("boom")))


def test_show_errors_of_own_show_propagate(ui):
    def fail():
        raise ValueError("bad show")

    with pytest.raises(ValueError, match="bad show"):
        ui.show(Showable(fail))


def test_show_is_not_gated(ui, show_output):
    show_output(False)
    ui.show("plain text")
    assert ui.out() == "plain text\n"


def test_show_outside_notebook_prints_frames(ui, displayed):
    ui.show(pd.DataFrame({"alpha": [1, 2]}))
    assert "alpha" in ui.out()
    assert displayed == []


def test_show_in_notebook_displays_frame_html_but_prints_series(ui, displayed):
    ui.is_in_ipynb = True
    frame = pd.DataFrame({"alpha": [1, 2]}, index=["x", "y"])
    ui.show(frame)
    assert displayed == [{"text/html": frame.to_html(), "text/plain": str(frame)}]
    assert ui.out() == ""

    ui.show(pd.Series([7, 8], name="beta"))
    assert len(displayed) == 1
    assert "beta" in ui.out()


# --- df_to_table --------------------------------------------------------------


def table_of(table):
    # Headers and cells are rich texts (literal, not markup); compared by their text.
    return [str(c.header) for c in table.columns], [[str(x) for x in c.cells] for c in table.columns]


def test_df_to_table_defaults_number_rows_by_position(ui):
    frame = pd.DataFrame(
        {"a": ["x", "y", "z"], "b": [True, False, None]},
        index=pd.date_range("2024-01-01", periods=3),
    )
    table = Table()
    assert ui.df_to_table(frame, table) is table
    headers, cells = table_of(table)
    assert headers == ["", "a", "b"]
    assert cells == [["0", "1", "2"], ["x", "y", "z"], ["True", "False", "None"]]


def test_df_to_table_after_filtering_keeps_positions(ui):
    frame = pd.DataFrame({"n": [10, 20, 30, 40]})
    headers, cells = table_of(ui.df_to_table(frame[frame.n > 15], Table()))
    assert cells == [["0", "1", "2"], ["20", "30", "40"]]


@pytest.mark.parametrize(
    "index_name, header",
    [(None, ""), ("", ""), (0, ""), ("idx", "idx"), (5, "5"), (dt.date(2024, 1, 2), "2024-01-02")],
)
def test_df_to_table_index_header(ui, index_name, header):
    table = ui.df_to_table(pd.DataFrame({"a": [1]}), Table(), index_name=index_name)
    assert table_of(table)[0] == [header, "a"]


def test_df_to_table_without_index_ignores_index_name(ui):
    table = ui.df_to_table(
        df=pd.DataFrame({1: ["p"], "q": ["r"]}), rich_table=Table(), show_index=False, index_name="idx"
    )
    assert table_of(table) == (["1", "q"], [["p"], ["r"]])


@pytest.mark.parametrize(
    "frame, show_index, expected",
    [
        (pd.DataFrame({"a": [], "b": []}), True, (["", "a", "b"], [[], [], []])),
        (pd.DataFrame(index=[5, 6]), True, ([""], [["0", "1"]])),
        (pd.DataFrame(index=[5, 6]), False, ([], [])),
        (pd.DataFrame({"i": [1, 2], "f": [0.5, 1.5]}), False, (["i", "f"], [["1.0", "2.0"], ["0.5", "1.5"]])),
        (pd.DataFrame({"f": [float("nan")], "s": ["x"]}), False, (["f", "s"], [["nan"], ["x"]])),
    ],
    ids=["no-rows", "no-columns", "no-columns-no-index", "common-dtype", "missing-value"],
)
def test_df_to_table_shapes(ui, frame, show_index, expected):
    table = ui.df_to_table(frame, Table(), show_index=show_index)
    assert table_of(table) == expected
    assert table.row_count == len(frame)


def test_df_to_table_appends_after_existing_columns_and_renders(ui):
    table = Table(title="kept")
    table.add_column("first")
    ui.df_to_table(pd.DataFrame({"a": [1]}), table, False)
    assert table_of(table)[0] == ["first", "a"]
    assert table.title == "kept"


def test_df_to_table_shows_markup_in_data_literally(ui):
    # Console markup in a label or a cell would vanish, fail, or make a link in a notebook.
    texts = ["[bold]b[/bold]", "[/]", "[link=javascript:alert(1)]x[/link]", "a\\", "[1, 2]"]
    frame = pd.DataFrame({t: [t] for t in texts})
    ui.console.print(ui.df_to_table(frame, Table(), show_index=False))
    lines = [[c.strip() for c in line[1:-1].split(line[0])] for line in ui.out().splitlines()
             if line[:1] in "┃│"]
    assert lines == [texts, texts]
    recorder = Console(record=True, width=200, file=io.StringIO())
    recorder.print(ui.df_to_table(frame, Table(), show_index=False))
    html = recorder.export_html()
    assert "<a " not in html and "javascript:alert(1)" in html


def test_df_to_table_errors(ui):
    with pytest.raises(TypeError):
        ui.df_to_table(pd.DataFrame({"a": [1]}))
    with pytest.raises(AttributeError):
        ui.df_to_table(pd.DataFrame({"a": [1]}), object())


# --- suppress_stdout ----------------------------------------------------------


@pytest.mark.parametrize("owner", [Ui, Ui()], ids=["class", "instance"])
def test_suppress_stdout_hides_and_restores(owner, capsys):
    before = sys.stdout
    with owner.suppress_stdout() as value:
        inside = sys.stdout
        print("hidden")
        sys.stderr.write("still seen\n")
    assert value is None
    assert sys.stdout is before
    assert inside.name == os.devnull and inside.closed
    out, err = capsys.readouterr()
    assert out == "" and err == "still seen\n"


def test_suppress_stdout_restores_when_block_raises():
    before = sys.stdout
    error = KeyError("inner")
    with pytest.raises(KeyError) as caught:
        with Ui.suppress_stdout():
            inside = sys.stdout
            raise error
    assert caught.value is error
    assert sys.stdout is before
    assert inside.closed


def test_suppress_stdout_nested_blocks_unwind_in_order():
    before = sys.stdout
    with Ui.suppress_stdout():
        outer = sys.stdout
        with pytest.raises(ValueError):
            with Ui.suppress_stdout():
                assert sys.stdout is not outer
                raise ValueError
        assert sys.stdout is outer and not outer.closed
    assert sys.stdout is before


def test_suppress_stdout_open_failure_changes_nothing(monkeypatch):
    before = sys.stdout
    monkeypatch.setattr(os, "devnull", "/nonexistent-dir/null")
    with pytest.raises(FileNotFoundError):
        with Ui.suppress_stdout():
            pass
    assert sys.stdout is before


# --- notebook detection and style sheet (in process) --------------------------


class FakeShell:
    def __init__(self, config):
        self._config = config

    @property
    def config(self):
        if isinstance(self._config, Exception):
            raise self._config
        return self._config


@pytest.mark.parametrize(
    "shell, expected",
    [
        (None, False),
        (FakeShell({}), False),
        (FakeShell({"TerminalIPythonApp": {}}), False),
        (FakeShell({"IPKernelApp": {}}), True),
        (FakeShell(AttributeError("no config")), False),
    ],
)
def test_is_in_ipynb(monkeypatch, shell, expected):
    monkeypatch.setattr(IPython, "get_ipython", lambda: shell)
    assert Ui._is_in_ipynb() is expected
    assert Ui().is_in_ipynb is expected


def test_is_in_ipynb_other_errors_propagate(monkeypatch):
    monkeypatch.setattr(IPython, "get_ipython", lambda: FakeShell(RuntimeError("broken")))
    with pytest.raises(RuntimeError, match="broken"):
        Ui._is_in_ipynb()


def test_is_in_ipynb_in_a_terminal_ipython_shell(run_python):
    proc = run_python(
        """
        from IPython.terminal.interactiveshell import TerminalInteractiveShell
        TerminalInteractiveShell.instance()
        from quorl_shared._ui._ui import Ui
        print(Ui._is_in_ipynb(), Ui().is_in_ipynb)
        """
    )
    assert proc.stdout.split("\n")[-2] == "False False"


def test_init_notebook_outside_notebook_reads_and_shows_nothing(ui, displayed, monkeypatch):
    def no_reading(*a, **k):
        raise AssertionError("read a file")

    monkeypatch.setattr(importlib_resources, "files", no_reading)
    assert ui.init_notebook() is None
    assert displayed == []


def test_init_notebook_displays_the_style_sheet(ui, displayed):
    css = importlib_resources.files(quorl_shared.resources).joinpath("ipynb.css").read_text()
    ui.is_in_ipynb = True
    assert ui.init_notebook() is None
    # One HTML output; a style sheet has no text, so its text is empty, not the object's repr.
    assert displayed == [{"text/html": "<style>" + css + "</style>", "text/plain": ""}]


def test_style_sheet_fits_in_a_style_element():
    css = importlib_resources.files(quorl_shared.resources).joinpath("ipynb.css").read_text()
    assert "</style" not in css.lower()
    assert css.count("{") == css.count("}") > 0


# --- under a real notebook kernel ---------------------------------------------

NOTEBOOK_CELLS = [
    "import sys\nprint(sys.prefix)",
    "from quorl_shared import ui\nprint(ui.is_in_ipynb, ui._is_in_ipynb())",
    "import pandas as pd\nui.show(pd.DataFrame({'a': [1, 2]}, index=['x', 'y']))",
    "ui.show(pd.Series([7, 8], name='beta'))",
    "ui.init_notebook()",
    "result = ui.logo._ipython_display_()\nassert result is None",
    "ui.logo",
    "ui.show(pd.DataFrame({'alpha': [1.5, None], 'beta': ['x', 'y']}))",
    "from quorl_shared.types import PerfReport\nui.show(PerfReport(name='Kernel Report'))",
]


def only_display(outputs):
    displays = [o for o in outputs if o.output_type == "display_data"]
    assert len(displays) == 1, outputs
    return displays[0].data


def test_kernel_runs_this_interpreter(notebook):
    assert notebook[0][0].text.strip() == sys.prefix


def test_is_in_ipynb_under_kernel(notebook):
    assert notebook[1][0].text.strip() == "True True"


def test_show_in_notebook_displays_frame_as_html(notebook):
    data = only_display(notebook[2])
    frame = pd.DataFrame({"a": [1, 2]}, index=["x", "y"])
    assert data == {"text/html": frame.to_html(), "text/plain": str(frame)}
    mixed = pd.DataFrame({"alpha": [1.5, None], "beta": ["x", "y"]})
    assert only_display(notebook[7]) == {"text/html": mixed.to_html(), "text/plain": str(mixed)}


def test_show_in_notebook_prints_series_through_console(notebook):
    text = json.dumps(notebook[3])
    assert "beta" in text
    assert "dataframe" not in text and "<table" not in text


def test_init_notebook_under_kernel_displays_one_style(notebook):
    css = importlib_resources.files(quorl_shared.resources).joinpath("ipynb.css").read_text()
    assert len(notebook[4]) == 1
    # Nothing to say in text: an empty text, not the display object's repr.
    assert only_display(notebook[4]) == {"text/html": "<style>" + css + "</style>", "text/plain": ""}


@pytest.mark.parametrize("cell", [5, 6], ids=["hook-call", "display-of-logo"])
def test_logo_in_notebook_is_one_markdown_output(notebook, cell):
    from quorl_shared._ui._html import Html

    assert len(notebook[cell]) == 1
    data = only_display(notebook[cell])
    assert data["text/markdown"] == Html.LOGO_SVG
    # Front-ends that show no Markdown get the console's heading.
    assert data["text/plain"].strip() == "QuorlAI"


def test_perf_report_through_show_has_its_panel_as_text(notebook):
    data = only_display(notebook[8])
    assert "Kernel Report" in data["text/plain"] and "Kernel Report" in data["text/html"]


def test_no_display_in_the_kernel_shows_an_address(notebook):
    texts = [o.data.get("text/plain", "") for cell in notebook for o in cell
             if o.output_type in ("display_data", "execute_result")]
    assert texts and not [t for t in texts if " at 0x" in t]
