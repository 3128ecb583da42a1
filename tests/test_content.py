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


def _join_error(index, kind):
    return TypeError(f"sequence item {index}: expected str instance, {kind} found")


# Entries beside the probe: values that are no text, an empty text, and a
# text that itself inserts a number.
ODD_VALUES = {"int": 5, "none": None, "bytes": b"x", "list": [1], "empty": "", "inner": "x{{int}}"}


@pytest.mark.parametrize(
    "text, outcome",
    [
        ("{{none}}", ""),
        ("a{{none}}b{{none}}", "ab"),
        ("{{empty}}|{{name}}", "|World"),
        ("{{int}}", _join_error(0, "int")),
        ("x{{int}}y", _join_error(1, "int")),
        ("a{{none}}b{{int}}", _join_error(2, "int")),
        ("{{empty}}{{int}}", _join_error(1, "int")),
        ("{{name}}{{list}}{{int}}", _join_error(1, "list")),
        ("{{bytes}}", _join_error(0, "bytes")),
        # The join fails only once every name of the text has been looked up.
        ("{{int}}{{absent}}", KeyError("absent")),
        ("{{int}}{{loop}}", RecursionError),
        # A nested text fails on its own items first.
        ("{{bytes}}{{inner}}", _join_error(1, "int")),
    ],
)
def test_nested_values_that_are_no_text(content, text, outcome):
    content.update(ODD_VALUES, loop="{{loop}}", probe=text)
    if isinstance(outcome, str):
        assert content["probe"] == outcome
        return
    kind = outcome if isinstance(outcome, type) else type(outcome)
    with pytest.raises(kind) as caught:
        content["probe"]
    if not isinstance(outcome, type):
        assert caught.value.args == outcome.args


@pytest.mark.parametrize(
    "outer, inner, expanded",
    [
        ("caf\u00e9 {{x}}", "na\u00efve", "caf\u00e9 na\u00efve"),
        ("{{x}} \u2713", "\u00e9t\u00e9", "\u00e9t\u00e9 \u2713"),
        ("ascii {{x}}!", "\U0001f600 \u20ac", "ascii \U0001f600 \u20ac!"),
        ("\U0001f600{{x}}\u00e9", "plain", "\U0001f600plain\u00e9"),
        ("\u20ac{{x}}", "", "\u20ac"),
        ("{{x}}", "\u00ff\u0100", "\u00ff\u0100"),
    ],
    ids=["latin1", "wide-outer", "wide-inner", "astral-outer", "empty-inner", "exact"],
)
def test_non_ascii_text_round_trips(content, outer, inner, expanded):
    content.update(outer=outer, x=inner)
    result = content["outer"]
    # Equality and hashing fail for a str not built in its narrowest form.
    assert result == expanded and hash(result) == hash(expanded)
    assert {expanded: 1}[result] == 1


@pytest.mark.parametrize("filler", ["x", "\u00e9", "\u20ac", "\U0001f600"], ids=["ascii", "latin1", "ucs2", "ucs4"])
def test_placeholders_at_every_offset(content, filler):
    # Every start and end position a block-wise scan could mishandle.
    for offset in range(70):
        pad = filler * offset
        for text, expanded in [
            (pad + "{{name}}", pad + "World"),
            (pad + "{{name}}" + filler * 40, pad + "World" + filler * 40),
            (pad + "{{{{name}}}}", pad + "{{World}}"),
            (pad + "{{na_me}}{{name", pad + "{{na_me}}{{name"),
            (pad + "{{name}", pad + "{{name}"),
            (pad + "{{", pad + "{{"),
            (pad + "{{ {{name}}", pad + "{{ World"),
        ]:
            content["probe"] = text
            assert content["probe"] == expanded, (offset, text)


def test_same_text_in_two_stores_expands_from_each():
    text = "Hi {{name}}"
    first, second = Content(probe=text), Content(probe=text)
    second["name"] = "Ada"
    assert (first["probe"], second["probe"]) == ("Hi World", "Hi Ada")


def test_many_and_long_texts(content):
    # More distinct texts than any scan cache would keep, and one too long for it.
    for i in range(6000):
        key = "t" + chr(97 + i % 26)
        content[key] = f"{i} {{{{name}}}}"
        assert content[key] == f"{i} World"
    content["long"] = "a" * 300_000 + "{{name}}" + "b"
    assert content["long"] == "a" * 300_000 + "World" + "b"


def test_subclass_lookup_sees_every_nested_name():
    seen = []

    class Recording(Content):
        def __getitem__(self, key):
            seen.append(key)
            return super().__getitem__(key)

    c = Recording(outer="{{hello-world}} {{name}}")
    assert c["outer"] == "Hello, World! World"
    assert seen == ["outer", "hello-world", "name", "name"]


def test_subclass_missing_hook_and_a_lookup_replaced_later():
    class Defaulting(Content):
        def __missing__(self, key):
            return f"<{key}>"

    d = Defaulting(outer="{{nope}} {{name}}")
    assert d["outer"] == "<nope> World"

    class Later(Content):
        pass

    c = Later(outer="{{name}}")
    assert c["outer"] == "World"
    Later.__getitem__ = lambda self, key: "X" if key == "name" else Content.__getitem__(self, key)
    assert c["outer"] == "X"


def test_lookup_called_on_other_objects():
    # A plain dict's own lookup gives the inserted text as it is stored.
    assert Content.__getitem__({"a": "{{b}}", "b": "{{c}}"}, "a") == "{{c}}"
    with pytest.raises(TypeError) as caught:
        Content.__getitem__(1, "x")
    assert "'dict'" in str(caught.value)


def test_nesting_goes_as_deep_as_the_recursion_limit(run_python):
    proc = run_python(
        """
        import sys
        from quorl_shared._content import Content
        sys.setrecursionlimit(1000)

        def chain(depth):
            c = Content({"k" + "a" * i: "{{k" + "a" * (i + 1) + "}}" for i in range(depth)})
            c["k" + "a" * depth] = "end"
            return c

        print(chain(900)["k"])
        try:
            chain(1100)["k"]
        except RecursionError:
            print("RecursionError")
        """
    )
    assert proc.stdout.split() == ["end", "RecursionError"]


def test_cycles_end_in_recursion_error_under_any_limit(run_python):
    # With a huge limit the C stack must not run out first, on the main
    # thread or on a thread with a small stack.
    proc = run_python(
        """
        import sys, threading
        from quorl_shared._content import Content
        sys.setrecursionlimit(10**6)

        class Upper(Content):
            def __getitem__(self, key):
                return super().__getitem__(key).upper()

        class Missing(Content):
            def __missing__(self, key):
                return self[key]

        stores = [Content(start="{{start}}"), Content(start="x{{pong}}", pong="{{start}}"),
                  Upper(start="{{start}}"), Missing(start="{{a}}")]

        def run():
            for c in stores:
                try:
                    c["start"]
                    print("no error")
                except RecursionError:
                    print("RecursionError")

        run()
        threading.stack_size(512 * 1024)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        """
    )
    assert proc.stdout.split() == ["RecursionError"] * 8


# --- display in IPython -------------------------------------------------------


BROKEN = {"broken": "Hi {{missing}}", "loop": "{{loop}}", "hello": "Hello, {{name}}!"}


def test_pretty_printing_shows_stored_snippets(content):
    from IPython.lib.pretty import pretty

    content.update(BROKEN, number=5)
    # Not expanded: a missing name or a cycle does not stop the display.
    assert pretty(content) == pretty(dict(content.items()))
    assert "'broken': 'Hi {{missing}}'" in pretty(content)
    assert "'hello': 'Hello, {{name}}!'" in pretty(content)
    # Every other operation stays as it was.
    assert repr(content) == repr(dict(content.items()))
    assert content["hello"] == "Hello, World!"
    with pytest.raises(KeyError):
        content["broken"]


def test_pretty_printing_of_nested_and_self_referring_stores():
    from IPython.lib.pretty import pretty

    inner = Content(**BROKEN)
    outer = Content(inner=inner)
    outer["self"] = outer
    text = pretty(outer)
    assert "'self': {...}" in text and "'broken': 'Hi {{missing}}'" in text
    assert pretty(Content()) == pretty(dict(Content().items()))


def test_pretty_printing_ignores_a_subclass_lookup():
    from IPython.lib.pretty import pretty

    class Strict(Content):
        def __getitem__(self, key):
            raise AssertionError("looked up " + key)

    assert "'broken': 'Hi {{missing}}'" in pretty(Strict(**BROKEN))


NOTEBOOK_CELLS = [
    "import quorl_shared as q\n"
    "q.content['broken'] = 'Hi {{missing}}'\n"
    "q.content",
    "try:\n    q.content['broken']\nexcept KeyError as e:\n    print('KeyError', e)",
]


def test_content_as_a_cell_value_in_a_kernel(notebook):
    shown, failed = notebook
    assert [o.output_type for o in shown] == ["execute_result"]
    text = shown[0].data["text/plain"]
    assert "'broken': 'Hi {{missing}}'" in text and "'hello-world': 'Hello, {{name}}!'" in text
    # The lookup itself still expands, and still fails on the missing name.
    assert failed[0].text.strip() == "KeyError 'missing'"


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
