"""Shared fixtures: fresh interpreters, clean settings environment, free ports."""
import os
import shutil
import socket
import subprocess
import sys
import textwrap

import pytest

STAND_INS = os.path.join(os.path.dirname(__file__), "stand_ins")
# Stand-ins for platform packages that are not installed here.
if STAND_INS not in sys.path:
    sys.path.insert(0, STAND_INS)


def clean_env(**extra):
    """The process environment without any QUORL* variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("QUORL")}
    env.pop("SETTINGS_FILE_FOR_DYNACONF", None)
    env.pop("ENV_FOR_DYNACONF", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (STAND_INS, env.get("PYTHONPATH")) if p)
    env.update({k: str(v) for k, v in extra.items()})
    return env



def run_notebook(cells, tmp_path_factory):
    """Run code cells in a real kernel of this interpreter.

    Returns each cell's outputs and the notebook's working directory.
    """
    import json

    import nbformat
    from jupyter_client.kernelspec import KernelSpecManager
    from jupyter_client.manager import AsyncKernelManager
    from nbclient import NotebookClient

    specs = tmp_path_factory.mktemp("kernels")
    (specs / "quorl-test").mkdir()
    (specs / "quorl-test" / "kernel.json").write_text(
        json.dumps(
            {
                "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                "display_name": "quorl test",
                "language": "python",
            }
        )
    )
    km = AsyncKernelManager(
        kernel_name="quorl-test", kernel_spec_manager=KernelSpecManager(kernel_dirs=[str(specs)])
    )
    nb = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    workdir = tmp_path_factory.mktemp("notebook")
    client = NotebookClient(nb, km=km, timeout=120, resources={"metadata": {"path": str(workdir)}})
    client.execute(env=clean_env())
    return [cell.outputs for cell in nb.cells], workdir

@pytest.fixture(scope="module")
def notebook(request, tmp_path_factory):
    """Runs the test module's NOTEBOOK_CELLS once in a kernel of this interpreter; gives each
    cell's outputs."""
    return run_notebook(request.module.NOTEBOOK_CELLS, tmp_path_factory)[0]


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter in a temporary working directory.

    Returns the completed process; fails the test when it exits non-zero
    unless check=False is given.
    """

    def run(code, *, env=None, cwd=None, check=True, timeout=120):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=str(cwd or tmp_path),
            env=clean_env(**(env or {})),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            raise AssertionError(
                f"snippet failed ({proc.returncode}):\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
            )
        return proc

    return run


@pytest.fixture
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def api_db(tmp_path_factory):
    """The REST routes, loaded on a temporary SQLite database.

    Importing quorl_shared._api opens the database, so `db` is pointed at the
    temporary file first (never the default file in the working directory).
    Returns the path of the database file.
    """
    import quorl_shared

    path = tmp_path_factory.mktemp("api") / "api.db"
    quorl_shared.db.set_db("sqlite+pysqlite:///" + str(path))
    import quorl_shared._api  # noqa: F401  (registers the routes)

    return path


@pytest.fixture(scope="session")
def api_url(api_db):
    """Base URL of a real server on a free loopback port serving `app_api`."""
    import quorl_shared
    from quorl_shared._app import App
    from quorl_shared._config import Config

    app = App(api=quorl_shared.app_api, config=Config(APP_HOST="127.0.0.1", APP_PORT=_free_port()))
    app.start()
    yield app.root_url()
    app.stop()


@pytest.fixture(scope="module")
def browser():
    """Debian's Chromium, headless, driven by Playwright (the browser tests skip without it)."""
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("Debian's chromium is not installed: run `bash .ci/chromium.sh` to install it")
    from playwright.sync_api import sync_playwright
    with sync_playwright() as pw:
        launched = pw.chromium.launch(executable_path=chromium, args=["--disable-dev-shm-usage"])
        yield launched
        launched.close()
