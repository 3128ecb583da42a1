"""The types package: its exports, the load order of its modules, and what loading touches."""
import json

import pytest

import quorl_shared
import quorl_shared.types as types

ALL = [
    "Blob", "BlobDataType", "BlobResponse", "Log", "LogEntry", "LogLevel", "PerfReport",
    "QuorlType", "get_name_slug", "get_new_id",
]
FINISH_ORDER = [
    "quorl_shared.types._types_shared",
    "quorl_shared.types._blob",
    "quorl_shared.types._log_level",
    "quorl_shared.types._quorl_type",
    "quorl_shared.types._log_entry",
    "quorl_shared.types._log",
    "quorl_shared.types._perf_report",
    "quorl_shared.types",
]


def test_all_lists_the_ten_names_in_order():
    assert types.__all__ == ALL
    assert type(types.__all__) is list
    namespace = {}
    exec("from quorl_shared.types import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)


@pytest.mark.parametrize(
    "name, module",
    [
        ("Blob", "_blob"), ("BlobDataType", "_blob"), ("BlobResponse", "_blob"), ("Log", "_log"),
        ("LogEntry", "_log_entry"), ("LogLevel", "_log_level"), ("PerfReport", "_perf_report"),
        ("QuorlType", "_quorl_type"), ("get_name_slug", "_types_shared"), ("get_new_id", "_types_shared"),
    ],
)
def test_names_are_the_modules_own_objects(name, module):
    defining = getattr(types, module)
    assert getattr(types, name) is getattr(defining, name)
    assert defining.__name__ == "quorl_shared.types." + module
    if name[0].isupper():
        assert getattr(types, name).__module__ == defining.__name__


def test_blob_and_log_are_not_the_schema_classes():
    from quorl_shared import orm

    assert types.Blob is not orm.Blob and types.Log is not orm.Log


def test_first_import_loads_every_module_and_touches_no_database(run_python, tmp_path):
    out = run_python(
        """
        import json, os, sys
        import quorl_shared
        before = {m for m in sys.modules if m.startswith("quorl_shared.types")}
        registry = quorl_shared.db.mapper_registry
        import quorl_shared.types._quorl_type
        print(json.dumps({
            "before": sorted(before),
            "finished": [m for m in sys.modules if m.startswith("quorl_shared.types")],
            "orm_loaded": "quorl_shared.orm" in sys.modules,
            "engine": quorl_shared.db._ENGINE is None,
            "session": quorl_shared.db._SESSION is None,
            "same_registry": quorl_shared.db.mapper_registry is registry,
            "mapped": sorted(m.class_.__name__ for m in registry.mappers),
            "tables": sorted(registry.metadata.tables),
            "files": os.listdir("."),
        }))
        """
    ).stdout
    state = json.loads(out)
    assert state["before"] == []
    assert state["finished"] == FINISH_ORDER
    assert state["engine"] and state["session"] and state["same_registry"]
    assert state["orm_loaded"] is False
    assert state["mapped"] == ["LogEntry"] and state["tables"] == ["log"]
    assert state["files"] == []
    assert not (tmp_path / "quorl-3.2.2.db").exists()


def test_second_import_returns_the_same_objects(run_python):
    run_python(
        """
        import importlib
        import quorl_shared
        import quorl_shared.types as t
        first = (t, t.LogEntry, t._blob, t.Blob)
        again = importlib.import_module("quorl_shared.types")
        assert (again, again.LogEntry, again._blob, again.Blob) == first
        from quorl_shared.types import Log
        assert Log is first[0].Log
        assert len(quorl_shared.db.mapper_registry.mappers) == 1
        """
    )


@pytest.mark.parametrize("missing", ["db", "ui"])
def test_import_before_the_root_has_its_singletons_fails(run_python, missing):
    proc = run_python(
        f"""
        import quorl_shared
        del quorl_shared.{missing}
        import quorl_shared.types
        """,
        check=False,
    )
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr
    assert f"cannot import name '{missing}'" in proc.stderr


# --- result types shown as cell values under a real notebook kernel --------------

NOTEBOOK_CELLS = [
    "from quorl_shared.types import Log, LogEntry, LogLevel, PerfReport\n"
    "Log([LogEntry('kernel entry', LogLevel.WARNING, quorl_id='Q9')])",
    "PerfReport(name='Kernel Report', description='from the kernel')",
]


@pytest.fixture(scope="module")
def notebook(tmp_path_factory):
    """Runs the cells above once in a kernel of this interpreter; gives each cell's outputs."""
    from conftest import run_notebook

    return run_notebook(NOTEBOOK_CELLS, tmp_path_factory)


def test_log_as_cell_value_displays_the_styled_table(notebook):
    outputs, workdir = notebook
    log_outputs = outputs[0]
    assert [o.output_type for o in log_outputs] == ["display_data"]
    html = log_outputs[0].data["text/html"]
    assert "kernel entry" in html and "WARNING" in html and "Q9" in html
    assert "width: 100%;" in html and "text-align: left;" in html
    assert list(workdir.iterdir()) == []


def test_perf_report_as_cell_value_prints_its_panel(notebook):
    outputs, _ = notebook
    text = json.dumps([dict(o) for o in outputs[1]])
    assert "Kernel Report" in text and "from the kernel" in text
    assert "execute_result" not in text
