"""Plot embedding of the content store: temporary image files and inline images."""
import base64
import inspect
import os
import re
import stat
import tempfile

import plotly.graph_objects as go
import plotly.io as pio
import pytest

from quorl_shared._content import Content

EMBEDDED = re.compile(r'<img src="data:(?P<media>[^;"]+);base64,(?P<data>[A-Za-z0-9+/]*={0,2})" />')


@pytest.fixture(scope="module")
def figure():
    return go.Figure(go.Bar(x=["a", "b", "c"], y=[3, 1, 2]), layout={"width": 200, "height": 150})


@pytest.fixture
def exports(monkeypatch, tmp_path):
    """Records every image the export hands back; temp files go to a test folder."""
    made = []
    real = pio.to_image

    def recording(*args, **kwargs):
        image = real(*args, **kwargs)
        made.append((args, kwargs, image))
        return image

    monkeypatch.setattr(pio, "to_image", recording)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return made


@pytest.fixture
def content():
    return Content()


def test_method_shapes():
    names = [n for n in Content.__dict__ if not n.startswith("__") or n in ("__init__", "__getitem__")]
    assert names[names.index("load_file") + 1:] == [
        "add_plot_as_embedded", "add_plot_as_local_path", "plot_to_local_path", "plot_to_embedded_img",
    ]
    for name in ("add_plot_as_embedded", "add_plot_as_local_path"):
        sig = inspect.signature(getattr(Content, name))
        assert list(sig.parameters) == ["self", "key", "plot"]
        assert sig.parameters["key"].annotation is str
        assert sig.parameters["plot"].annotation is go.Figure
    for name in ("plot_to_local_path", "plot_to_embedded_img"):
        sig = inspect.signature(getattr(Content, name))
        assert list(sig.parameters) == ["self", "plot", "format"]
        assert sig.parameters["plot"].annotation is go.Figure
        assert sig.parameters["format"].annotation is str
        assert sig.parameters["format"].default == "png"
    assert Content.add_plot_as_embedded.__doc__ == (
        "Convert a plotly figure to an embeddable HTML IMG and add to\n        dict."
    )
    assert Content.add_plot_as_local_path.__doc__ == (
        "Convert a plotly figure to a local image file and add to dict."
    )
    assert Content.plot_to_local_path.__doc__ == (
        "Convert a plotly figure to a local temp image file on the\n        file system."
    )
    assert Content.plot_to_embedded_img.__doc__ == "Convert a plotly figure to an embeddable HTML IMG."


@pytest.mark.parametrize("fmt, magic", [(None, b"\x89PNG\r\n\x1a\n"), ("svg", b"<svg")])
def test_local_path_holds_exactly_the_export(content, figure, exports, tmp_path, fmt, magic):
    path = content.plot_to_local_path(figure) if fmt is None else content.plot_to_local_path(figure, fmt)
    (args, kwargs, image), = exports
    assert args == (figure,) and kwargs == {"format": fmt or "png"}
    assert os.path.isabs(path)
    assert os.path.dirname(path) == str(tmp_path)
    name = os.path.basename(path)
    assert name.startswith(tempfile.gettempprefix()) and name.endswith("." + (fmt or "png"))
    with open(path, "rb") as f:
        assert f.read() == image
    assert image.startswith(magic)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_each_call_makes_a_new_file(content, figure, exports):
    first = content.plot_to_local_path(figure)
    second = content.plot_to_local_path(figure)
    assert first != second
    assert os.path.exists(first) and os.path.exists(second)


def test_add_plot_as_local_path_stores_file_markup(content, figure, exports, tmp_path):
    content["plot"] = "old"
    assert content.add_plot_as_local_path("plot", figure) is None
    (path,) = [str(p) for p in tmp_path.iterdir()]
    assert content.get("plot") == f"<div><img src='file://{path}' /></div>"
    assert content["plot"] == content.get("plot")
    assert content.get("plot").startswith("<div><img src='file:///")
    with open(path, "rb") as f:
        assert f.read() == exports[0][2]


@pytest.mark.parametrize(
    "fmt, media",
    [(None, "image/png"), ("svg", "image/svg+xml"), ("jpeg", "image/jpeg"), ("webp", "image/webp")],
)
def test_embedded_img_decodes_to_the_export(content, figure, exports, tmp_path, fmt, media):
    markup = content.plot_to_embedded_img(figure) if fmt is None else content.plot_to_embedded_img(figure, fmt)
    match = EMBEDDED.fullmatch(markup)
    assert match, markup
    assert match["media"] == media
    assert base64.b64decode(match["data"], validate=True) == exports[0][2]
    assert list(tmp_path.iterdir()) == []


def test_add_plot_as_embedded_stores_div_with_png(content, figure, exports):
    assert content.add_plot_as_embedded("chart", figure) is None
    (args, kwargs, image), = exports
    assert kwargs == {"format": "png"}
    stored = content.get("chart")
    assert stored.startswith("<div>") and stored.endswith("</div>")
    match = EMBEDDED.fullmatch(stored[len("<div>"):-len("</div>")])
    assert match and match["media"] == "image/png"
    assert base64.b64decode(match["data"], validate=True) == image
    content["report"] = "# Report\n{{chart}}"
    assert content["report"] == "# Report\n" + stored


@pytest.mark.parametrize(
    "call",
    [
        lambda c, f: c.plot_to_local_path(f, "bmp"),
        lambda c, f: c.plot_to_embedded_img(f, "bmp"),
        lambda c, f: c.add_plot_as_embedded("k", {"data": "not a figure"}),
        lambda c, f: c.add_plot_as_local_path("k", {"data": "not a figure"}),
    ],
    ids=["local-format", "embedded-format", "add-embedded-bad-figure", "add-local-bad-figure"],
)
def test_export_errors_create_and_store_nothing(content, figure, exports, tmp_path, call):
    with pytest.raises(ValueError):
        call(content, figure)
    assert list(tmp_path.iterdir()) == []
    assert "k" not in content


def test_methods_work_on_the_shared_store(figure, exports):
    import quorl_shared

    quorl_shared.content.add_plot_as_embedded("__test_plot", figure)
    try:
        assert quorl_shared.content["__test_plot"].startswith('<div><img src="data:image/png;base64,')
    finally:
        del quorl_shared.content["__test_plot"]
