"""The serve entry (`make serve`): the whole service in a process of its own, stopped by Ctrl-C."""
import base64
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
import requests

from conftest import clean_env

SERVE = Path(__file__).resolve().parent.parent / "scripts" / "serve.py"
ID = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,}$")
READY = re.compile(r"QuorlAI service: open (\S+)")


class Served:
    """scripts/serve.py running in a temporary working directory."""

    def __init__(self, cwd, port, **settings):
        self.cwd, self.port = cwd, port
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVE)], cwd=str(cwd),
            env=clean_env(QUORL_APP_HOST="127.0.0.1", QUORL_APP_PORT=port, **settings),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stdout, self.stderr = [], []
        self.readers = [threading.Thread(target=self._read, args=(pipe, kept), daemon=True)
                        for pipe, kept in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr))]
        for reader in self.readers:
            reader.start()

    def _read(self, pipe, kept):
        for line in pipe:
            kept.append(line)
            if kept is self.stdout:
                self.lines.put(line)
        self.lines.put(None)

    def wait_ready(self, timeout=120):
        """The address the process prints once it serves."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError(f"no ready line; stderr:\n{''.join(self.stderr)}")
            if line is None:
                raise AssertionError(f"ended before serving; stderr:\n{''.join(self.stderr)}")
            if match := READY.search(line):
                return match.group(1)

    def interrupt(self, timeout=60):
        """Ctrl-C; returns the exit code once both pipes are drained."""
        self.proc.send_signal(signal.SIGINT)
        return self.finish(timeout)

    def finish(self, timeout=60):
        code = self.proc.wait(timeout=timeout)
        for reader in self.readers:
            reader.join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def serve(tmp_path, free_port):
    made = []

    def start(**settings):
        served = Served(tmp_path, free_port, **settings)
        made.append(served)
        return served

    yield start
    for served in made:
        served.kill()


def assert_no_errors(served):
    text = "".join(served.stdout + served.stderr)
    assert not re.search(r"Traceback|ERROR|Error|Exception|Interrupt", text), text


def refused(url):
    with pytest.raises(requests.ConnectionError):
        requests.get(url, timeout=5)


def test_serves_the_whole_service_until_ctrl_c(serve):
    served = serve(APP_PORT="1")  # only QUORL_-prefixed variables count
    address = served.wait_ready()
    base = f"http://127.0.0.1:{served.port}"
    assert address == base + "/app"

    # The REST routes were loaded before the server started.
    paths = requests.get(base + "/openapi.json", timeout=5).json()["paths"]
    for path in ("/", "/id/new", "/name/new", "/me", "/log", "/data/upload",
                 "/data/upload/supported-types", "/data/{id}/columns", "/time/utc"):
        assert path in paths
    root = requests.get(base + "/", allow_redirects=False, timeout=5)
    assert root.status_code == 307 and root.headers["location"].endswith("/app")
    page = requests.get(base + "/", timeout=5)
    assert page.status_code == 200 and page.url == address + "/" and "QuorlAI" in page.text
    assert ID.match(requests.get(base + "/id/new", timeout=5).json())
    assert requests.get(base + "/log", timeout=5).status_code == 200
    assert requests.get(base + "/data/upload/supported-types", timeout=5).status_code == 200
    assert requests.get(base + "/apidocs/", timeout=5).status_code == 200

    # An idle keep-alive connection (as a browser keeps) does not hold the stop up.
    browser = requests.Session()
    assert browser.get(base + "/time/utc", timeout=5).status_code == 200

    assert served.interrupt() == 0
    assert_no_errors(served)
    refused(base + "/time/utc")
    # The default database is a SQLite file in the working directory.
    assert [p.name for p in served.cwd.iterdir()] == ["quorl-3.2.2.db"]


def test_taken_address_is_reported_without_a_traceback(serve, free_port):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", free_port))
        holder.listen()
        served = serve()
        assert served.finish() == 1
    err = "".join(served.stderr)
    assert "could not start on http://127.0.0.1:" in err and "QUORL_APP_PORT" in err
    assert "Traceback" not in err


@pytest.mark.parametrize(
    "written, status",
    [
        ("123456", 401),  # read as an int: never matches, and the user is told once
        ('"123456"', 200),
        ("@str 123456", 200),
    ],
)
def test_numeric_password_as_written_in_the_environment(serve, written, status):
    served = serve(QUORL_APP_AUTH_USER="alice", QUORL_APP_AUTH_PASSWORD=written)
    base = served.wait_ready().removesuffix("/app")
    token = base64.b64encode(b"alice:123456").decode()
    for _ in range(2):
        me = requests.get(base + "/me", headers={"Authorization": "Basic " + token}, timeout=5)
        assert me.status_code == status
    assert me.json() == ({"username": "alice"} if status == 200 else {"detail": "Incorrect email or password"})

    assert served.interrupt() == 0
    err = "".join(served.stderr)
    notes = [line for line in served.stderr if "APP_AUTH_PASSWORD is set" in line]
    if status == 200:
        assert notes == []
    else:
        (note,) = notes
        assert "read it as int, not text" in note and "QUORL_APP_AUTH_PASSWORD='\"...\"'" in note
        assert "123456" not in err
