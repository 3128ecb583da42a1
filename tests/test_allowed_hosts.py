"""Host names and page origins admitted besides this machine's own
(APP_ALLOWED_HOSTS, APP_ALLOWED_ORIGINS), and the headers every answer
carries; served for real in a fresh interpreter per combination of settings."""
import json
import subprocess
import sys
import textwrap

import pytest

import quorl_shared

from conftest import clean_env

# Serves app_api on loopback (the Host check applies to socket requests only)
# and sends each case; prints, per case, the status, the detail and the
# headers the tests look at.
SERVE = """
    import json, socket, sys, requests
    import quorl_shared as q
    from fastapi.responses import PlainTextResponse
    from quorl_shared._app import App
    from quorl_shared._config import Config

    def boom():
        raise RuntimeError("boom")

    def framed():
        return PlainTextResponse("x", headers={"X-Frame-Options": "DENY"})

    q.app_api.add_api_route("/boom", boom, tags=["test"])
    q.app_api.add_api_route("/framed", framed, tags=["test"])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    app = App(api=q.app_api, config=Config(APP_HOST="127.0.0.1", APP_PORT=port))
    results = []
    with app.run_in_thread():
        for method, path, headers in json.loads(sys.argv[1]):
            headers = {k: v.format(port=port) for k, v in headers.items()}
            r = requests.request(method, app.root_url() + path, headers=headers, timeout=10)
            try:
                detail = r.json()
                detail = detail.get("detail") if isinstance(detail, dict) else None
            except ValueError:
                detail = None
            seen = {k.lower(): v for k, v in r.headers.items()}
            results.append({"status": r.status_code, "detail": detail, "headers": seen,
                            "frame": r.raw.headers.getlist("x-frame-options")})
    print(json.dumps({"hosts": q.app_api.user_middleware[1].options["hosts"], "results": results}))
"""


def serve(cwd, cases, **settings):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SERVE), json.dumps([c[:3] for c in cases])],
        cwd=cwd, env=clean_env(**settings), capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


TEAM = {
    "QUORL_APP_ALLOWED_HOSTS": '["team-host.example", "*.team.example", "192.0.2.7", "2001:DB8::1"]',
    "QUORL_APP_ALLOWED_ORIGINS": '["https://team-host.example", "https://*.team.example", '
                                 '"http://team-host.example:8080", "https://[2001:db8::1]:443"]',
}

DELETE_PREFLIGHT = {"Access-Control-Request-Method": "DELETE", "Access-Control-Request-Headers": "X-Thing"}

# (method, path, headers, status, the Origin the CORS answer names or None)
TEAM_CASES = [
    # listed names: any port, any letter case, the absolute form with its dot
    ("GET", "/time/utc", {"Host": "team-host.example"}, 200, None),
    ("GET", "/time/utc", {"Host": "team-host.example:8000"}, 200, None),
    ("GET", "/time/utc", {"Host": "TEAM-Host.Example"}, 200, None),
    ("GET", "/time/utc", {"Host": "team-host.example.:8000"}, 200, None),
    ("GET", "/time/utc", {"Host": "team-host.example.."}, 400, None),
    ("GET", "/time/utc", {"Host": "team-host.example:80x"}, 400, None),
    # *.team.example: any name below it, however deep, never the domain itself
    ("GET", "/time/utc", {"Host": "app.team.example"}, 200, None),
    ("GET", "/time/utc", {"Host": "a.b.team.example:443"}, 200, None),
    ("GET", "/time/utc", {"Host": "App.Team.Example"}, 200, None),
    ("GET", "/time/utc", {"Host": "team.example"}, 400, None),
    ("GET", "/time/utc", {"Host": ".team.example"}, 400, None),
    ("GET", "/time/utc", {"Host": "a..team.example"}, 400, None),
    ("GET", "/time/utc", {"Host": "x y.team.example"}, 400, None),
    ("GET", "/time/utc", {"Host": "evilteam.example"}, 400, None),
    ("GET", "/time/utc", {"Host": "app.team.example.evil.example"}, 400, None),
    ("GET", "/time/utc", {"Host": "teamXexample"}, 400, None),
    # IP literals, IPv6 in any spelling of the same address
    ("GET", "/time/utc", {"Host": "192.0.2.7:8000"}, 200, None),
    ("GET", "/time/utc", {"Host": "192.0.2.8"}, 400, None),
    ("GET", "/time/utc", {"Host": "[2001:db8::1]:8000"}, 200, None),
    ("GET", "/time/utc", {"Host": "[2001:0DB8:0::1]"}, 200, None),
    ("GET", "/time/utc", {"Host": "[2001:db8::2]"}, 400, None),
    # this machine's names still
    ("GET", "/time/utc", {"Host": "localhost:1"}, 200, None),
    ("GET", "/time/utc", {"Host": "evil.example"}, 400, None),
    ("GET", "/app/", {"Host": "evil.example"}, 400, None),
    # origins: listed, by pattern, and all that look like them
    ("GET", "/time/utc", {"Origin": "https://team-host.example"}, 200, "https://team-host.example"),
    ("GET", "/time/utc", {"Origin": "https://app.team.example"}, 200, "https://app.team.example"),
    ("GET", "/time/utc", {"Origin": "https://a.b.team.example"}, 200, "https://a.b.team.example"),
    ("GET", "/time/utc", {"Origin": "http://team-host.example:8080"}, 200, "http://team-host.example:8080"),
    ("GET", "/time/utc", {"Origin": "https://[2001:db8::1]"}, 200, "https://[2001:db8::1]"),
    ("GET", "/time/utc", {"Origin": "http://localhost:8888"}, 200, "http://localhost:8888"),
    ("GET", "/time/utc", {"Origin": "https://team.example"}, 403, None),
    ("GET", "/time/utc", {"Origin": "http://app.team.example"}, 403, None),
    ("GET", "/time/utc", {"Origin": "http://team-host.example"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://app.team.example:8443"}, 403, None),
    ("GET", "/time/utc", {"Origin": "http://team-host.example:8081"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://team-hostXexample"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://app.teamXexample"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://team-host.example.evil.example"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://evil.example/https://team-host.example"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://team-host.example/"}, 403, None),
    ("GET", "/time/utc", {"Origin": "null"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://evil.example"}, 403, None),
    # the service's own pages under a listed name need no CORS
    ("GET", "/time/utc", {"Host": "team-host.example:{port}", "Origin": "http://team-host.example:{port}"}, 200, None),
    ("GET", "/time/utc", {"Host": "app.team.example", "Origin": "https://app.team.example"}, 200, "https://app.team.example"),
    # preflights
    ("OPTIONS", "/data/abc", {"Origin": "https://app.team.example", **DELETE_PREFLIGHT}, 200, "https://app.team.example"),
    ("OPTIONS", "/data/abc", {"Origin": "http://team-host.example:8080", **DELETE_PREFLIGHT}, 200, "http://team-host.example:8080"),
    ("OPTIONS", "/data/abc", {"Origin": "https://evil.example", **DELETE_PREFLIGHT}, 403, None),
    ("OPTIONS", "/data/abc", {"Origin": "https://team.example", **DELETE_PREFLIGHT}, 403, None),
    # answers of every kind, for the headers below
    ("GET", "/app/", {}, 200, None),
    ("GET", "/app/app.js", {}, 200, None),
    ("GET", "/apidocs/", {}, 200, None),
    ("GET", "/docs", {}, 200, None),
    ("GET", "/openapi.json", {}, 200, None),
    ("GET", "/no/such/page", {}, 404, None),
    ("POST", "/time/utc", {}, 405, None),
    ("GET", "/boom", {}, 500, None),
]


@pytest.fixture(scope="module")
def team(tmp_path_factory):
    out = serve(tmp_path_factory.mktemp("team"), TEAM_CASES, **TEAM)
    return dict(zip([json.dumps(c[:3]) for c in TEAM_CASES], out["results"])), out["hosts"]


def result_of(served, case):
    return served[0][json.dumps(case[:3])]


@pytest.mark.parametrize("case", TEAM_CASES, ids=lambda c: f"{c[0]} {c[1]} {c[2]}")
def test_team_hosts_and_origins(team, case):
    method, path, headers, status, cors_origin = case
    got = result_of(team, case)
    assert got["status"] == status, got
    seen = got["headers"]
    assert seen.get("access-control-allow-origin") == cors_origin
    if cors_origin:
        assert seen["access-control-allow-credentials"] == "true"
        if method == "OPTIONS":
            assert "DELETE" in seen["access-control-allow-methods"]
            assert seen["access-control-allow-headers"].lower() == "x-thing"
        else:
            assert "origin" in seen["vary"].lower()
    if status in (400, 403):
        # today's refusals, with today's texts
        assert not any(k.startswith("access-control-") for k in seen)
        detail = got["detail"]
        if status == 400:
            assert detail.startswith(f"Host {headers['Host']!r} is not a name of this service")
            assert "*.team.example" in detail and "team-host.example" in detail
        else:
            assert detail.startswith(f"Requests from pages of {headers['Origin']!r} are refused")
    # every answer, refusals, errors and static files included
    assert seen["x-content-type-options"] == "nosniff"
    assert got["frame"] == ["SAMEORIGIN"]


def test_team_names_in_the_guard(team):
    assert team[1] == ["localhost", "127.0.0.1", "[::1]", "team-host.example", "*.team.example",
                       "192.0.2.7", "[2001:db8::1]"]


def test_an_answer_keeps_its_own_frame_rule(tmp_path):
    out = serve(tmp_path, [("GET", "/framed", {})])
    (got,) = out["results"]
    assert got["frame"] == ["DENY"]
    assert got["headers"]["x-content-type-options"] == "nosniff"


# The text forms an environment variable gives: "*" is any Host; origins
# still pass only when listed.
ANY_HOST_CASES = [
    ("GET", "/time/utc", {"Host": "anything.example:{port}"}, 200, None),
    ("GET", "/time/utc", {"Host": "192.0.2.99"}, 200, None),
    ("GET", "/time/utc", {"Host": "anything.example", "Origin": "http://anything.example"}, 200, None),
    ("GET", "/time/utc", {"Origin": "https://x.team.example"}, 200, "https://x.team.example"),
    ("GET", "/time/utc", {"Origin": "https://team-host.example"}, 200, "https://team-host.example"),
    ("GET", "/time/utc", {"Origin": "https://evil.example"}, 403, None),
    ("GET", "/time/utc", {"Origin": "https://team.example"}, 403, None),
]


def test_any_host_from_text_settings(tmp_path):
    out = serve(tmp_path, ANY_HOST_CASES, QUORL_APP_ALLOWED_HOSTS="*",
                QUORL_APP_ALLOWED_ORIGINS="https://team-host.example, https://*.team.example")
    assert out["hosts"] is None
    got = [[r["status"], r["headers"].get("access-control-allow-origin")] for r in out["results"]]
    assert got == [[status, origin] for *_, status, origin in ANY_HOST_CASES]


HOSTS_OF = """
    import json, quorl_shared as q
    print(json.dumps(q.app_api.user_middleware[1].options["hosts"]))
"""

LOOPBACK = ["localhost", "127.0.0.1", "[::1]"]


@pytest.mark.parametrize(
    "env, hosts",
    [
        # a gunicorn-style bind: the service's names come from the list alone
        ({"QUORL_APP_HOST": "0.0.0.0", "QUORL_APP_ALLOWED_HOSTS": '["team-host.example"]'},
         LOOPBACK + ["team-host.example"]),
        # spelled as they are compared, each once
        ({"QUORL_APP_HOST": "192.0.2.7",
          "QUORL_APP_ALLOWED_HOSTS": '["Team-Host.Example.", " localhost ", "::1", "192.0.2.7", "*.Team.Example"]'},
         LOOPBACK + ["192.0.2.7", "team-host.example", "*.team.example"]),
    ],
)
def test_names_the_guard_answers_to(run_python, env, hosts):
    out = run_python(HOSTS_OF, env=env).stdout
    assert json.loads(out.splitlines()[-1]) == hosts


def guard(**options):
    return quorl_shared._HostOriginGuard(
        lambda scope, receive, send: None, **{"hosts": LOOPBACK, "allow_credentials": True,
                                              "allow_methods": ["*"], "allow_headers": ["*"], **options})


@pytest.mark.parametrize(
    "hosts, message",
    [
        (["team-host.example:8000"], "'team-host.example:8000' is not a host name"),
        (["*team.example"], "'*team.example' is not a host name"),
        (["team.*.example"], "is not a host name"),
        (["*."], "is not a host name"),
        (["a..b"], "is not a host name"),
        ([""], "'' is not a host name"),
        (["http://team-host.example"], "is not a host name"),
        (["[::g]"], "is not a host name"),
        (["team host"], "is not a host name"),
        ([42], "must be a list of texts; 42 is a int"),
        ({"team-host.example": 1}, "must be a list of texts, such as"),
    ],
)
def test_malformed_host_entries_are_refused(hosts, message):
    with pytest.raises(ValueError, match="APP_ALLOWED_HOSTS") as err:
        guard(hosts=hosts)
    assert message in str(err.value)


@pytest.mark.parametrize(
    "origin, message",
    [
        ("*", "cannot hold '*': the service admits origins with credentials"),
        ("null", "cannot hold 'null'"),
        ("team-host.example", "'team-host.example' is not an origin"),
        ("ftp://team-host.example", "is not an origin"),
        ("https://team-host.example/app", "is not an origin"),
        ("https://team-host.example?x=1", "is not an origin"),
        ("https://user@team-host.example", "is not an origin"),
        ("https://team-host.example:0", "is not an origin"),
        ("https://team-host.example:65536", "is not an origin"),
        ("https://team-host.example:", "is not an origin"),
        ("https://team-host.example:x", "is not an origin"),
        ("https://", "is not an origin"),
        ("http", "is not an origin"),
        ("https://*", "is not an origin"),
        ("https://*.", "is not an origin"),
        ("http://[::g]", "is not an origin"),
    ],
)
def test_malformed_origins_are_refused(origin, message):
    with pytest.raises(ValueError, match="APP_ALLOWED_ORIGINS") as err:
        guard(allowed_origins=[origin])
    assert message in str(err.value)


def test_origin_patterns_match_literally():
    g = guard(allowed_origins=["https://a.b.example", "https://*.c-d.example", "http://e.example:80",
                               "HTTPS://F.Example:8443/"])
    for origin, admitted in [
        ("https://a.b.example", True), ("https://aXb.example", False), ("https://a.bXexample", False),
        ("https://x.c-d.example", True), ("https://x.c-dXexample", False), ("https://c-d.example", False),
        ("http://e.example", True), ("http://e.example:80", False),
        ("https://f.example:8443", True), ("https://f.example", False),
    ]:
        assert bool(g.origins.fullmatch(origin)) is admitted, origin


def test_a_wrong_setting_fails_the_import(run_python):
    proc = run_python("import quorl_shared", env={"QUORL_APP_ALLOWED_ORIGINS": "*"}, check=False)
    assert proc.returncode != 0
    assert "ValueError: APP_ALLOWED_ORIGINS cannot hold '*'" in proc.stderr


def status_of(app, host):
    """The status a guard answers for a raw Host value, called as a socket server would."""
    import asyncio

    sent = []

    async def receive():
        return {"type": "http.request", "body": b""}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "method": "GET", "path": "/", "root_path": "", "query_string": b"",
             "headers": [(b"host", host)], "server": ("127.0.0.1", 8000)}
    asyncio.run(app(scope, receive, send))
    return sent[0]["status"]


async def answer_ok(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b""})


@pytest.mark.parametrize(
    "host, status",
    [
        (b"[::1]", 200),
        (b"app.team.example", 200),
        # bytes no HTTP parser should pass on, and the guard must not read past
        (b"[::1\x00]", 400),
        (b"[::1\x00x]:8000", 400),
        (b"127.0.0.1\x00.evil.example", 400),
        (b"a\x00.team.example", 400),
        (b"team-host.example\x00", 400),
        (b"\xff.team.example", 400),
        (b"", 400),
    ],
)
def test_raw_host_values(host, status):
    app = quorl_shared._HostOriginGuard(answer_ok, hosts=LOOPBACK + ["team-host.example", "*.team.example"],
                                        allow_credentials=True, allow_methods=["*"], allow_headers=["*"])
    assert status_of(app, host) == status
