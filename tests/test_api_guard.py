"""The service against pages of other sites, foreign Host names, malformed
parameters and one heavy request, served for real on loopback."""
import datetime as dt
import json
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from urllib.parse import urlsplit

import pytest
import requests
import sqlalchemy as sa

import quorl_shared
import quorl_shared.types

from conftest import clean_env

CSV = b"a,b\n1,2\n3,4\n"


def body(r):
    return json.loads(r.content)


def blob_count(db_path):
    with sqlite3.connect(db_path) as c:
        return c.execute("SELECT count(*) FROM blob").fetchone()[0]


def cors_headers(r):
    return {k.lower(): v for k, v in r.headers.items() if k.lower().startswith("access-control-")}


def port_of(url):
    return urlsplit(url).port


# --- Host and Origin ------------------------------------------------------------

# (method, path, extra headers; "{port}" is the server's port) -> status
GUARD_CASES = [
    # Host: the service's own names, any port, any letter case
    ("GET", "/time/utc", {}, 200),
    ("GET", "/time/utc", {"Host": "localhost"}, 200),
    ("GET", "/time/utc", {"Host": "LocalHost:{port}"}, 200),
    ("GET", "/time/utc", {"Host": "127.0.0.1:1"}, 200),
    ("GET", "/time/utc", {"Host": "[::1]:{port}"}, 200),
    # foreign or malformed Host names (DNS rebinding)
    ("GET", "/time/utc", {"Host": "evil.example"}, 400),
    ("GET", "/time/utc", {"Host": "evil.example:{port}"}, 400),
    ("GET", "/time/utc", {"Host": "localhost.evil.example"}, 400),
    ("GET", "/time/utc", {"Host": "127.0.0.1.nip.io:{port}"}, 400),
    ("GET", "/time/utc", {"Host": "localhost:80x"}, 400),
    ("GET", "/time/utc", {"Host": "[::1"}, 400),
    ("GET", "/app/", {"Host": "evil.example"}, 400),
    # pages of this machine, any port and scheme
    ("GET", "/time/utc", {"Origin": "http://localhost:8888"}, 200),
    ("GET", "/time/utc", {"Origin": "http://127.0.0.1:5000"}, 200),
    ("GET", "/time/utc", {"Origin": "http://[::1]:9"}, 200),
    ("GET", "/time/utc", {"Origin": "https://localhost"}, 200),
    ("GET", "/time/utc", {"Origin": "http://127.0.0.1:{port}"}, 200),
    # pages of other sites, however they look
    ("GET", "/time/utc", {"Origin": "https://evil.example"}, 403),
    ("GET", "/time/utc", {"Origin": "null"}, 403),
    ("GET", "/time/utc", {"Origin": "http://localhost.evil.example"}, 403),
    ("GET", "/time/utc", {"Origin": "http://127.0.0.1.evil.example:8888"}, 403),
    ("GET", "/time/utc", {"Origin": "http://localhost:8888/x"}, 403),
    ("GET", "/time/utc", {"Origin": "ftp://localhost"}, 403),
    ("GET", "/app/", {"Origin": "https://evil.example"}, 403),
    ("HEAD", "/time/utc", {"Origin": "https://evil.example"}, 403),
    # no Origin: a browser's cross-site request of a changing method is refused
    ("GET", "/time/utc", {"Sec-Fetch-Site": "cross-site"}, 200),
    ("GET", "/time/utc", {"Sec-Fetch-Site": "same-site"}, 200),
]


@pytest.mark.parametrize("method, path, headers, status", GUARD_CASES)
def test_host_and_origin(api_url, method, path, headers, status):
    port = port_of(api_url)
    headers = {k: v.format(port=port) for k, v in headers.items()}
    r = requests.request(method, api_url + path, headers=headers, timeout=10)
    assert r.status_code == status
    if status != 200:
        assert cors_headers(r) == {}
        if method != "HEAD":
            detail = body(r)["detail"]
            assert (headers.get("Origin") or headers.get("Host") or "Cross-site") in detail


def test_loopback_pages_read_with_credentials(api_url):
    for origin in ["http://localhost:8888", "http://127.0.0.1:5000", "http://[::1]:9"]:
        r = requests.get(api_url + "/hello/x", headers={"Origin": origin, "Cookie": "session=1"}, timeout=10)
        assert (r.status_code, body(r)) == (200, {"Hello": "x"})
        cors = cors_headers(r)
        assert cors["access-control-allow-origin"] == origin
        assert cors["access-control-allow-credentials"] == "true"
        assert "origin" in r.headers["vary"].lower()


@pytest.mark.parametrize(
    "origin, allowed",
    [("http://localhost:8888", True), ("http://127.0.0.1:1", True),
     ("https://evil.example", False), ("null", False)],
)
def test_preflight(api_url, origin, allowed):
    r = requests.options(api_url + "/data/upload", timeout=10, headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "X-Thing", "Cookie": "session=1"})
    cors = cors_headers(r)
    if allowed:
        assert r.status_code == 200
        assert cors["access-control-allow-origin"] == origin
        assert cors["access-control-allow-credentials"] == "true"
        assert "POST" in cors["access-control-allow-methods"]
        assert cors["access-control-allow-headers"].lower() == "x-thing"
    else:
        assert (r.status_code, cors) == (403, {})


@pytest.mark.parametrize(
    "headers, status",
    [
        ({"Origin": "https://evil.example"}, 403),
        ({"Origin": "null"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Host": "evil.example"}, 400),
        ({"Origin": "http://localhost:8888"}, 200),
        ({"Origin": "http://127.0.0.1:8888", "Sec-Fetch-Site": "cross-site"}, 200),
        ({}, 200),
    ],
)
def test_upload_from_other_sites_stores_nothing(api_url, api_db, headers, status):
    before = blob_count(api_db)
    r = requests.post(api_url + "/data/upload", files={"file": ("t.csv", CSV, "text/csv")},
                      headers=headers, timeout=30)
    assert r.status_code == status
    assert blob_count(api_db) == before + (status == 200)
    if "Origin" in headers and status == 200:
        assert cors_headers(r)["access-control-allow-origin"] == headers["Origin"]


REMOTE_SERVER = """
    import json, socket, sys, requests
    import quorl_shared as q
    from quorl_shared._app import App
    from quorl_shared._config import Config

    options = q.app_api.user_middleware[1].options
    # the guard was made from APP_HOST; the server itself still binds loopback only
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    app = App(api=q.app_api, config=Config(APP_HOST="127.0.0.1", APP_PORT=port))
    cases = json.loads(sys.argv[1])
    statuses = []
    with app.run_in_thread():
        for headers in cases:
            headers = {k: v.format(port=port) for k, v in headers.items()}
            r = requests.get(app.root_url() + "/time/utc", headers=headers, timeout=10)
            statuses.append([r.status_code, r.headers.get("access-control-allow-origin")])
    print(json.dumps({"hosts": options["hosts"], "statuses": statuses}))
"""

REMOTE_CASES = [
    ({"Host": "workstation.example:{port}"}, [200, None]),
    ({"Host": "192.0.2.7:{port}"}, [200, None]),
    # the service's own pages, under the name the client used
    ({"Host": "workstation.example:{port}", "Origin": "http://workstation.example:{port}"}, [200, None]),
    ({"Host": "workstation.example:{port}", "Origin": "http://workstation.example:1"}, [403, None]),
    ({"Origin": "https://evil.example"}, [403, None]),
    ({"Origin": "http://localhost:8888"}, [200, "http://localhost:8888"]),
]


def test_remote_access_drops_the_host_check_only(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(REMOTE_SERVER), json.dumps([c for c, _ in REMOTE_CASES])],
        cwd=tmp_path, env=clean_env(QUORL_APP_HOST="0.0.0.0"), capture_output=True, text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["hosts"] is None
    assert out["statuses"] == [expected for _, expected in REMOTE_CASES]


HOSTS_OF = """
    import json, quorl_shared as q
    print(json.dumps(q.app_api.user_middleware[1].options["hosts"]))
"""

LOOPBACK = ["localhost", "127.0.0.1", "[::1]"]


@pytest.mark.parametrize(
    "app_host, hosts",
    [
        ("LOCALHOST", LOOPBACK),
        ("127.0.0.2", LOOPBACK + ["127.0.0.2"]),
        ("::1", LOOPBACK),
        ("notebook.localhost", LOOPBACK + ["notebook.localhost"]),
        ("0.0.0.0", None),
        ("::", None),
        ("192.0.2.7", None),
        ("workstation.example", None),
    ],
)
def test_which_app_host_is_loopback(run_python, app_host, hosts):
    out = run_python(HOSTS_OF, env={"QUORL_APP_HOST": app_host}).stdout
    assert json.loads(out.splitlines()[-1]) == hosts


# --- malformed input ------------------------------------------------------------


@pytest.mark.parametrize(
    "max_records, status",
    [
        (2**63, 422),
        (-(2**63) - 1, 422),
        (10**40, 422),
        (2**63 - 1, 200),
        (-(2**63), 200),  # negative caps reach the query unchanged
    ],
)
def test_log_cap_outside_64_bits_is_a_validation_error(api_url, max_records, status):
    r = requests.get(api_url + "/log", params={"max_records": max_records}, timeout=10)
    assert (r.status_code, r.headers["content-type"]) == (status, "text/javascript; charset=utf-8")
    if status == 422:
        assert body(r)["detail"][0]["loc"] == ["query", "max_records"]


@pytest.mark.parametrize(
    "path",
    ["/app/" + "a" * 256, "/app/" + "a" * 300 + "/", "/app/" + "a" * 300 + "/index.html",
     "/apidocs/" + "b" * 1000, "/app/" + "/".join(["c" * 250] * 20)],
)
def test_over_long_static_names_are_missing(api_url, path):
    r = requests.get(api_url + path, timeout=10)
    assert r.status_code == 404


# --- a heavy log read beside cheap requests ------------------------------------------


@pytest.fixture
def big_log(api_db):
    """A log table of many rows, written straight through the driver."""
    from quorl_shared._api import _api_shared

    engine = _api_shared.SessionLocal.kw["bind"]

    def fill(n):
        start = dt.datetime(2024, 1, 2, 3, 4, 5)
        raw = engine.raw_connection()
        try:
            raw.cursor().executemany(
                "INSERT INTO log (id, datetime, text, log_level, quorl_id, for_display)"
                " VALUES (?, ?, ?, ?, ?, ?)",
                ((f"e{i:06d}", start + dt.timedelta(seconds=i), f"entry {i} \u00e9", 20,
                  "q-even" if i % 2 == 0 else None, i % 3 == 0) for i in range(n)),
            )
            raw.commit()
        finally:
            raw.close()

    with engine.begin() as c:
        c.execute(sa.text("DELETE FROM log"))
    yield fill
    with engine.begin() as c:
        c.execute(sa.text("DELETE FROM log"))


def test_large_log_answers_as_the_framework_encodes_it(api_url, big_log):
    from fastapi.encoders import jsonable_encoder
    from fastapi.responses import JSONResponse

    from quorl_shared._api import _api_shared

    big_log(2345)  # more than one encoding slice, the last one short
    r = requests.get(api_url + "/log", params={"max_records": -1}, timeout=30)
    with _api_shared.SessionLocal() as session:
        rows = session.query(quorl_shared.types.LogEntry).order_by(quorl_shared.types.LogEntry.datetime).all()
        expected = JSONResponse(jsonable_encoder(rows))
    assert (r.status_code, r.headers["content-type"]) == (200, "text/javascript; charset=utf-8")
    assert r.content == expected.body
    assert int(r.headers["content-length"]) == len(expected.body)


def test_cheap_requests_complete_while_a_heavy_log_read_runs(api_url, big_log):
    big_log(60_000)
    done = threading.Event()  # the server has answered the heavy request
    answer = {}

    def heavy():
        try:
            # the answer's head leaves once the server has built the whole answer
            answer["log"] = requests.get(api_url + "/log", params={"max_records": -1},
                                         timeout=300, stream=True)
        finally:
            done.set()

    thread = threading.Thread(target=heavy)
    thread.start()
    try:
        time.sleep(0.3)  # lets the heavy request reach the server first
        assert not done.is_set(), "the heavy request ended too soon to show anything"
        for _ in range(3):
            r = requests.get(api_url + "/time/utc", timeout=300)
            assert r.status_code == 200
            assert not done.is_set(), "/time/utc waited for the heavy /log"
    finally:
        thread.join(300)
        # read to the end, also after a failure: an open answer would hold up the server's stop
        entries = body(answer["log"]) if "log" in answer else None
    assert answer["log"].status_code == 200
    assert len(entries) == 60_000
