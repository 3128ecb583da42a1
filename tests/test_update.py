"""The resource refresh script, against a stand-in for the download library."""
import pathlib

import pytest

NAMES = ["material.icons.css", "materialize.min.css", "materialize.min.js", "polyfill.min.js",
         "tex-mml-chtml.js"]

FAKE_REQUESTS = '''
import os
FAIL_AT = int(os.environ.get("FAKE_FAIL_AT", "0"))
count = 0
class Answer:
    def __init__(self, text):
        self.text = text
def get(url, *args, **kwargs):
    global count
    count += 1
    assert not args and not kwargs
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(url + "\\n")
    if count == FAIL_AT:
        raise ConnectionError("cannot reach " + url)
    return Answer("/* fresh " + url + " */")
'''


@pytest.fixture
def resources_folder():
    """The installed resources folder, restored to its former state afterwards."""
    import quorl_shared.resources

    folder = pathlib.Path(quorl_shared.resources.__path__[0])
    before = {n: (folder / n).read_bytes() for n in NAMES if (folder / n).exists()}
    yield folder
    for n in NAMES:
        if n in before:
            (folder / n).write_bytes(before[n])
        elif (folder / n).exists():
            (folder / n).unlink()


@pytest.fixture
def fake_requests(tmp_path):
    lib = tmp_path / "fakelib"
    lib.mkdir()
    (lib / "requests.py").write_text(FAKE_REQUESTS)
    return lib


def test_import_runs_nothing(run_python, resources_folder):
    out = run_python(
        """
        import json, inspect
        import quorl_shared.resources.__update as u
        import quorl_shared.resources.xlsx
        print(json.dumps({"doc": u.__doc__, "resources": u.resources,
                          "sig": str(inspect.signature(u.update_resources))}))
        """
    ).stdout
    import json

    got = json.loads(out)
    assert got["doc"] == ("This is a private, internal-use, maintenance script to update embedded\n"
                          "resources from primary sources.")
    assert [name for _, name in got["resources"]] == NAMES
    assert all(url.startswith("https://") for url, _ in got["resources"])
    assert "family=Material+Icons" in got["resources"][0][0]
    assert got["resources"][3][0].endswith("/v3/polyfill.min.js?features=es6")
    assert got["resources"][4][0].endswith("/npm/mathjax@3/es5/tex-mml-chtml.js")
    assert got["sig"] == "()"
    assert not any((resources_folder / n).exists() for n in NAMES)


def test_run_as_main_writes_the_five_files(run_python, resources_folder, fake_requests, tmp_path):
    log = tmp_path / "calls.log"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    proc = run_python(
        """
        import runpy, sys
        sys.argv = ["update"]
        runpy.run_module("quorl_shared.resources.__update", run_name="__main__", alter_sys=True)
        """,
        env={"PYTHONPATH": str(fake_requests), "FAKE_LOG": str(log)},
        cwd=elsewhere,
    )
    assert proc.stdout == ""
    urls = log.read_text().split()
    assert len(urls) == 5
    for url, name in zip(urls, NAMES):
        assert (resources_folder / name).read_text() == "/* fresh " + url + " */"
    assert list(elsewhere.iterdir()) == []


def test_dash_m_entry_point(resources_folder, fake_requests, tmp_path):
    import subprocess
    import sys

    from conftest import clean_env

    log = tmp_path / "calls.log"
    proc = subprocess.run(
        [sys.executable, "-m", "quorl_shared.resources.__update"], cwd=tmp_path,
        env=clean_env(PYTHONPATH=str(fake_requests), FAKE_LOG=str(log)),
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert len(log.read_text().split()) == 5
    assert all((resources_folder / n).exists() for n in NAMES)


def test_failed_download_keeps_later_files(run_python, resources_folder, fake_requests, tmp_path):
    for n in NAMES:
        (resources_folder / n).write_text("old " + n)
    proc = run_python(
        """
        import quorl_shared.resources.__update as u
        u.update_resources()
        """,
        env={"PYTHONPATH": str(fake_requests), "FAKE_LOG": str(tmp_path / "log"), "FAKE_FAIL_AT": 3},
        check=False,
    )
    assert proc.returncode != 0 and "ConnectionError" in proc.stderr
    texts = [(resources_folder / n).read_text() for n in NAMES]
    assert texts[0].startswith("/* fresh") and texts[1].startswith("/* fresh")
    assert texts[2:] == ["old " + n for n in NAMES[2:]]
