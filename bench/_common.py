"""What the benchmarks share: ports, settings from the environment, a server
process's peak memory, and a server on a SQLite file of its own."""
import os
import pathlib
import socket

HOST = "127.0.0.1"

# The whole local service in a child process: argv[1] the SQLite file,
# argv[2] the port. It prints its root URL, then serves until stdin closes.
SERVER = """
import sys
import quorl_shared as q
q.db.set_db("sqlite+pysqlite:///" + sys.argv[1])
import quorl_shared._api
from quorl_shared._app import App
from quorl_shared._config import Config
app = App(api=q.app_api, config=Config(APP_HOST="127.0.0.1", APP_PORT=int(sys.argv[2])))
with app.run_in_thread():
    print(app.root_url(), flush=True)
    sys.stdin.read()
"""


def env_num(name, default, kind=float):
    raw = os.environ.get(name)
    return default if raw in (None, "") else kind(raw)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def peak_rss_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")
