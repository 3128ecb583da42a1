"""The report content store: defaults, placeholder expansion, loading snippet files."""
import inspect
import operator
import pathlib
from typing import Dict, Union

import pytest

import quorl_shared
from quorl_shared._content import Content
from quorl_shared._ui import Ui

DEFAULTS = {
    "test": "This is test content *with markup*.",
    "name": "World",
    "hello-world": "Hello, {{name}}!",
}


@pytest.fixture
def content():
    return Content()


# --- the class and its package ------------------------------------------------


def test_class_shape():
    assert Content.__mro__[1] is dict
    assert Content.__orig_bases__ == (Dict[str, str],)
    assert Content.__module__ == "quorl_shared._content._content"
    assert quorl_shared._content.__all__ == ["Content", "default"]
    assert isinstance(quorl_shared.content, Content)
    assert str(inspect.signature(Content.load_dir)) == "(self, path: Union[str, pathlib.Path])"
    assert inspect.signature(Content.load_file).parameters["path"].annotation == Union[str, pathlib.Path]
    assert str(inspect.signature(Content.__getitem__)) == "(self, key: str) -> str"
    assert list(inspect.signature(Content.__init__).parameters) == ["self", "args", "kwargs"]
    assert Content.load_dir.__doc__ == "Load content from a directory"
    assert Content.load_file.__doc__ == "Load content from a file"
    assert Content._set_default_content.__doc__ == (
        "This represents onboard, default content available to all users."
    )


def test_loading_the_module_loads_ui_and_plotly(run_python):
    proc = run_python(
        """
        import sys
        import quorl_shared._content as c
        print(all(m in sys.modules for m in (
            "quorl_shared._content.default", "quorl_shared._ui._ui", "plotly.io",
            "plotly.graph_objects")), c.Content.__name__, c.default.__name__)
        """
    )
    assert proc.stdout.split("\n")[0] == "True Content quorl_shared._content.default"


# --- construction -------------------------------------------------------------


def test_new_store_holds_exactly_the_defaults(content):
    assert dict(content) == DEFAULTS
    assert list(content) == ["test", "name", "hello-world"]
    assert isinstance(content._ui, Ui)
    assert content._ui is not quorl_shared.ui


@pytest.mark.parametrize(
    "args, kwargs, extra",
    [
        (({"name": "Mars", "a": "1"},), {}, {"a": "1"}),
        (([("b", "2"), ("name", "Venus")],), {}, {"b": "2"}),
        ((), {"name": "Pluto", "c": "3"}, {"c": "3"}),
        (({"d": "4"},), {"e": "5"}, {"d": "4", "e": "5"}),
    ],
)
def test_defaults_win_over_constructor_entries(args, kwargs, extra):
    c = Content(*args, **kwargs)
    assert dict(c) == {**extra, **DEFAULTS}
    assert c["hello-world"] == "Hello, World!"


def test_constructor_errors_are_the_dict_errors():
    with pytest.raises(TypeError):
        Content(1)
    with pytest.raises(ValueError):
        Content(["abc"])


def test_set_default_content_restores_defaults(content):
    content["name"] = "changed"
    content["other"] = "kept"
    assert content._set_default_content() is None
    assert dict(content) == {**DEFAULTS, "other": "kept"}


# --- item lookup --------------------------------------------------------------


def test_lookup_expands_while_dict_operations_stay_raw(content):
    assert content["hello-world"] == "Hello, World!"
    assert content.get("hello-world") == "Hello, {{name}}!"
    assert "Hello, {{name}}!" in content.values()
    assert dict(content.items())["hello-world"] == "Hello, {{name}}!"
    copy = content.copy()
    assert type(copy) is dict and copy["hello-world"] == "Hello, {{name}}!"
    assert operator.getitem(content, "hello-world") == "Hello, World!"
    assert content.pop("hello-world") == "Hello, {{name}}!"


def test_expansion_happens_at_each_lookup_and_recursively(content):
    content["name"] = "Ada"
    assert content["hello-world"] == "Hello, Ada!"
    content["name"] = "{{test}}"
    assert content["hello-world"] == "Hello, This is test content *with markup*.!"
    assert content.get("name") == "{{test}}"


@pytest.mark.parametrize(
    "text, expanded",
    [
        ("{{name}}", "World"),
        ("{{name}} and {{name}}", "World and World"),
        ("{{ name }}", "{{ name }}"),
        ("{{name1}}", "{{name1}}"),
        ("{{my_name}}", "{{my_name}}"),
        ("{{na.me}}", "{{na.me}}"),
        ("{name}", "{name}"),
        ("{{}}", "{{}}"),
        ("{{{name}}}", "{World}"),
        ("{{hello-world}}?", "Hello, World!?"),
        ("no placeholders", "no placeholders"),
        ("", ""),
    ],
)
def test_placeholder_forms(content, text, expanded):
    content["probe"] = text
    assert content["probe"] == expanded


def test_inserted_text_is_literal(content):
    content["name"] = r"\1 \g<0> \n"
    assert content["hello-world"] == "Hello, \\1 \\g<0> \\n!"


def test_non_text_values_come_back_as_they_are(content):
    value = ["{{name}}"]
    content["list"] = value
    assert content["list"] is value
    content["none"] = None
    assert content["none"] is None


def test_text_subclass_is_expanded(content):
    class Snippet(str):
        pass

    content["sub"] = Snippet("Hi {{name}}")
    assert content["sub"] == "Hi World"


def test_missing_names_raise_key_error(content):
    with pytest.raises(KeyError) as caught:
        content["absent"]
    assert caught.value.args == ("absent",)
    content["outer"] = "a {{middle}}"
    content["middle"] = "b {{deep-missing}}"
    with pytest.raises(KeyError) as caught:
        content["outer"]
    assert caught.value.args == ("deep-missing",)


def test_placeholder_cycles_hit_the_recursion_limit(content):
    content["loop"] = "{{loop}}"
    content["ping"] = "{{pong}}"
    content["pong"] = "x{{ping}}"
    for key in ("loop", "ping"):
        with pytest.raises(RecursionError):
            content[key]


def test_cycle_under_a_raised_recursion_limit_still_raises(run_python):
    # Each level of expansion counts against the limit, so the error comes
    # before the C stack is exhausted.
    proc = run_python(
        """
        import sys
        from quorl_shared._content import Content
        sys.setrecursionlimit(12000)
        c = Content(loop="{{loop}}")
        try:
            c["loop"]
        except RecursionError as e:
            print("RecursionError")
        """
    )
    assert proc.stdout.strip() == "RecursionError"


def test_subclass_lookup_is_used_for_inserted_names():
    class Upper(Content):
        def __getitem__(self, key):
            return super().__getitem__(key).upper()

    c = Upper()
    assert c["hello-world"] == "HELLO, WORLD!"


# --- loading files ------------------------------------------------------------


@pytest.fixture
def snippets(tmp_path):
    folder = tmp_path / "snippets"
    folder.mkdir()
    (folder / "intro.md").write_text("# Intro for {{name}}\n", encoding="utf-8")
    (folder / "a.b.md").write_text("dotted", encoding="utf-8")
    (folder / ".hidden.md").write_text("hidden", encoding="utf-8")
    (folder / "hello-world.md").write_text("Replaced {{name}}", encoding="utf-8")
    (folder / "my_notes_2.md").write_text("underscored", encoding="utf-8")
    (folder / "upper.MD").write_text("not loaded", encoding="utf-8")
    (folder / "plain.txt").write_text("not loaded", encoding="utf-8")
    (folder / "sub").mkdir()
    (folder / "sub" / "deep.md").write_text("not loaded", encoding="utf-8")
    return folder


@pytest.mark.parametrize("as_text", [False, True], ids=["path", "str"])
def test_load_dir_reads_md_files_directly_inside(content, snippets, as_text):
    assert content.load_dir(str(snippets) if as_text else snippets) is None
    assert dict(content) == {
        **DEFAULTS,
        "intro": "# Intro for {{name}}\n",
        "a.b": "dotted",
        ".hidden": "hidden",
        "hello-world": "Replaced {{name}}",
        "my_notes_2": "underscored",
    }
    assert content["hello-world"] == "Replaced World"
    assert content["my_notes_2"] == "underscored"
    content["probe"] = "{{my_notes_2}}"
    assert content["probe"] == "{{my_notes_2}}"


def test_load_dir_without_md_files_changes_nothing(content, tmp_path):
    (tmp_path / "readme.txt").write_text("x")
    content.load_dir(tmp_path)
    assert dict(content) == DEFAULTS


def test_load_file_accepts_any_extension(content, tmp_path):
    for name, stem in [("notes.txt", "notes"), ("README", "README"), ("report.md", "report")]:
        (tmp_path / name).write_text(f"from {name}", encoding="utf-8")
        assert content.load_file(str(tmp_path / name)) is None
        assert content[stem] == f"from {name}"


@pytest.mark.parametrize(
    "raw, stored",
    [
        (b"\xef\xbb\xbfwith bom", "\ufeffwith bom"),
        (b"one\r\ntwo\rthree\n", "one\ntwo\nthree\n"),
        ("caf\u00e9 \u2713".encode("utf-8"), "caf\u00e9 \u2713"),
    ],
    ids=["bom", "line-ends", "utf-8"],
)
def test_files_are_read_as_utf8_text(content, tmp_path, raw, stored):
    (tmp_path / "s.md").write_bytes(raw)
    content.load_file(tmp_path / "s.md")
    assert content.get("s") == stored
    content.pop("s")
    content.load_dir(tmp_path)
    assert content.get("s") == stored


@pytest.mark.parametrize("method", ["load_dir", "load_file"])
def test_missing_path(content, tmp_path, method):
    missing = tmp_path / "nope"
    with pytest.raises(FileNotFoundError) as caught:
        getattr(content, method)(str(missing) + "/")
    assert str(caught.value) == f"Path {missing} does not exist"


def test_wrong_kind_of_path(content, tmp_path):
    file = tmp_path / "f.md"
    file.write_text("x")
    with pytest.raises(ValueError) as caught:
        content.load_dir(file)
    assert str(caught.value) == f"Path {file} is not a directory"
    with pytest.raises(ValueError) as caught:
        content.load_file(str(tmp_path) + "/")
    assert str(caught.value) == f"Path {tmp_path} is not a file"
    assert dict(content) == DEFAULTS


@pytest.mark.parametrize("method", ["load_dir", "load_file"])
def test_path_that_cannot_be_made(content, method):
    with pytest.raises(TypeError):
        getattr(content, method)(42)


def test_invalid_utf8_fails_and_keeps_what_was_stored(content, tmp_path):
    (tmp_path / "bad.md").write_bytes(b"\xff\xfe not utf-8")
    with pytest.raises(UnicodeDecodeError):
        content.load_file(tmp_path / "bad.md")
    (tmp_path / "good.md").write_text("fine")
    with pytest.raises(UnicodeDecodeError):
        content.load_dir(tmp_path)
    assert "bad" not in content
    assert set(content) <= set(DEFAULTS) | {"good"}


def test_md_named_folder_fails_the_folder_load(content, tmp_path):
    (tmp_path / "folder.md").mkdir()
    with pytest.raises(IsADirectoryError):
        content.load_dir(tmp_path)
