"""The logo in its text, SVG and notebook forms (notebook display: see test_ui.py)."""
import io
import locale
import os
import shutil
import xml.etree.ElementTree as ET

import pytest
from IPython.display import Markdown
from rich.console import Console

import quorl_shared
from quorl_shared._ui._html import Html
from quorl_shared._ui._ipython import IPython
from quorl_shared._ui._logo import Logo

SVG_NS = "{http://www.w3.org/2000/svg}"


def logo_file():
    folder = os.path.join(os.path.dirname(quorl_shared.__file__), "resources")
    return os.path.join(folder, "logo.svg")


def test_the_three_forms_share_one_text():
    with open(logo_file(), encoding=locale.getpreferredencoding(False)) as f:
        content = f.read()
    assert Html.LOGO_SVG == content
    assert Logo.HTML is Html.LOGO_SVG
    assert IPython.logo.data is Html.LOGO_SVG
    assert quorl_shared.ui.logo.HTML is Html.LOGO_SVG
    assert quorl_shared.ui.html.LOGO_SVG is Html.LOGO_SVG


def test_notebook_form_is_an_ipython_markdown_object():
    assert type(IPython.logo) is Markdown


def test_logo_file_is_svg_that_survives_markdown():
    svg = Html.LOGO_SVG
    root = ET.fromstring(svg)
    assert root.tag == SVG_NS + "svg"
    assert root.get("viewBox")
    assert root.find(SVG_NS + "title").text == "QuorlAI"
    # A notebook renders the markup as Markdown: an HTML block ends at a blank
    # line, and an XML declaration would show as text.
    assert svg.lstrip().startswith("<svg")
    assert not any(line.strip() == "" for line in svg.strip().splitlines())


def test_logo_text_takes_the_colour_of_the_text_around_it():
    # A fixed dark fill vanishes on a dark theme (see test_notebook_page.py for the contrast).
    root = ET.fromstring(Html.LOGO_SVG)
    assert "quorl-logo" in root.get("class").split()
    texts = list(root.iter(SVG_NS + "text")) + list(root.iter(SVG_NS + "tspan"))
    assert texts and root.find(SVG_NS + "text").get("fill") == "currentColor"
    assert [t.get("fill") for t in texts[1:]] == [None] * (len(texts) - 1)


@pytest.mark.parametrize("cls", [Html, IPython, Logo])
def test_forms_are_plain_classes_without_arguments(cls):
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "quorl_shared._ui._" + cls.__name__.lower()
    cls()
    with pytest.raises(TypeError):
        cls(1)


def test_calling_the_logo_returns_itself():
    logo = quorl_shared.ui.logo
    assert logo() is logo
    assert str(logo) == "QuorlAI" == Logo.TEXT


def test_text_form_is_looked_up_through_the_instance():
    class Renamed(Logo):
        TEXT = "Other"

    logo = Logo()
    logo.TEXT = "Mine"
    assert str(logo) == "Mine"
    assert str(Renamed()) == "Other"
    assert str(Logo()) == "QuorlAI"


def test_rich_hook_prints_heading_through_its_own_console(capsys, monkeypatch):
    monkeypatch.setattr(quorl_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    assert Logo().__rich__() is None
    out = capsys.readouterr().out
    assert out.strip() == "QuorlAI"


def test_rich_hook_heading_uses_instance_text(capsys):
    logo = Logo()
    logo.TEXT = "Report"
    logo.__rich__()
    assert capsys.readouterr().out.strip() == "Report"


def test_printing_on_another_console_draws_through_the_hooks_console(capsys):
    buffer = io.StringIO()
    Console(file=buffer, color_system=None).print(Logo())
    assert capsys.readouterr().out.strip() == "QuorlAI"
    assert "QuorlAI" not in buffer.getvalue()


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package in tmp_path, imported first from there."""
    shutil.copytree(os.path.dirname(quorl_shared.__file__), tmp_path / "quorl_shared")
    return tmp_path / "quorl_shared" / "resources" / "logo.svg"


def test_logo_is_read_from_the_file_once(run_python, package_copy):
    package_copy.write_text("<svg>first</svg>")
    proc = run_python(
        f"""
        import pathlib
        import quorl_shared
        from quorl_shared._ui._logo import Logo
        assert quorl_shared.__file__.startswith({str(package_copy.parents[2])!r})
        pathlib.Path({str(package_copy)!r}).write_text("<svg>second</svg>")
        import quorl_shared._ui._html as h
        print(Logo.HTML, h.Html.LOGO_SVG, quorl_shared.ui.ipython.logo.data)
        """,
        cwd=package_copy.parents[2],
    )
    assert proc.stdout.strip() == "<svg>first</svg> " * 2 + "<svg>first</svg>"


def test_missing_logo_fails_the_package_import(run_python, package_copy):
    package_copy.unlink()
    proc = run_python(
        """
        try:
            import quorl_shared
        except FileNotFoundError as e:
            print("FileNotFoundError", e.filename.endswith("logo.svg"))
        """,
        cwd=package_copy.parents[2],
    )
    assert proc.stdout.strip() == "FileNotFoundError True"
