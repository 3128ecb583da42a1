"""The REST package: import behaviour, request sessions, service routes, the ValueError handler."""
import asyncio
import contextlib
import inspect
import json
import re

import pytest
import requests
from fastapi.routing import APIRoute

import quorl_shared
import quorl_shared.types

ALL = [
    "app_redirect", "get_current_user", "get_db", "get_log", "get_name_slug", "get_new_id",
    "say_hello", "data_upload", "data_upload_supported_types",
]
ID_RE = re.compile(r"[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,16}")
SLUG_RE = re.compile(r"[a-z0-9]+(-[a-z0-9]+)+")


def body(r):
    return json.loads(r.content)

# path, method, tag, function name, coroutine?
ROUTES = [
    ("/name/new", "GET", "utilities", "get_name_slug", False),
    ("/id/new", "GET", "utilities", "get_new_id", False),
    ("/", "GET", "navigation", "app_redirect", True),
    ("/hello/{name}", "GET", "utilities", "say_hello", True),
    ("/me", "GET", "users", "get_current_user", False),
    ("/data/upload/supported-types", "GET", "data", "data_upload_supported_types", True),
    ("/data/{id}/columns", "GET", "data", "get_data_columns", False),
    ("/data/upload", "POST", "data", "data_upload", False),
    ("/log", "GET", "logging", "get_log", True),
    # what is stored: listed, previewed, given back, deleted
    ("/data", "GET", "data", "list_data", False),
    ("/data", "DELETE", "data", "delete_expired_data", False),
    ("/data/{id}/preview", "GET", "data", "preview_data", False),
    ("/data/{id}/download", "GET", "data", "download_data", False),
    ("/data/{id}", "DELETE", "data", "delete_data", False),
]


# --- what importing the package does (fresh interpreters) --------------------


def test_import_opens_the_default_database_and_registers_the_routes(run_python, tmp_path):
    proc = run_python(
        """
        import json, os, sys
        from fastapi.routing import APIRoute
        import quorl_shared as q
        before = os.path.exists("quorl-3.2.2.db")
        loaded_before = "quorl_shared.types" in sys.modules
        import quorl_shared._api as api
        routes = [(r.path, sorted(r.methods), r.tags, r.unique_id)
                  for r in q.app_api.routes if isinstance(r, APIRoute)]
        print(json.dumps({
            "before": before, "after": os.path.exists("quorl-3.2.2.db"),
            "types_before": loaded_before, "types_after": "quorl_shared.types" in sys.modules,
            "all": api.__all__, "routes": routes,
            "hidden": [hasattr(api, n) for n in ("get_data_columns", "value_error_exception_handler")],
            "same": api.get_new_id is sys.modules["quorl_shared.types"].get_new_id,
            "handler": q.app_api.exception_handlers.get(ValueError).__name__,
        }))
        """
    )
    r = json.loads(proc.stdout.splitlines()[-1])
    assert (r["before"], r["after"]) == (False, True)
    assert (r["types_before"], r["types_after"]) == (False, True)
    assert r["all"] == ALL
    assert r["hidden"] == [False, False]
    assert r["same"] is True
    assert r["handler"] == "value_error_exception_handler"
    assert r["routes"] == [["/time/utc", ["GET"], ["utilities"], "utilities-get_system_date"]] + [
        [path, [method], [tag], f"{tag}-{name}"] for path, method, tag, name, _ in ROUTES
    ]
    assert (tmp_path / "quorl-3.2.2.db").exists()


def test_failed_database_leaves_only_the_service_routes(run_python):
    proc = run_python(
        """
        import json, sys
        from fastapi.routing import APIRoute
        import quorl_shared as q
        try:
            import quorl_shared._api
            error = None
        except Exception as e:
            error = [type(e).__name__, str(e)]
        print(json.dumps({
            "error": error,
            "paths": [r.path for r in q.app_api.routes if isinstance(r, APIRoute)],
            "package": "quorl_shared._api" in sys.modules,
            "service": "quorl_shared._api._api" in sys.modules,
            "handler": ValueError in q.app_api.exception_handlers,
        }))
        """,
        env={"QUORL_DB_ENGINE_URL": "nosuchdialect://nowhere"},
    )
    r = json.loads(proc.stdout.splitlines()[-1])
    assert r["error"] is not None
    assert r["paths"] == ["/time/utc", "/name/new", "/id/new", "/", "/hello/{name}", "/me"]
    assert (r["package"], r["service"], r["handler"]) == (False, True, True)


def test_request_sessions_over_http(run_python, free_port):
    """Sessions are closed however the route ends, uncommitted work is dropped,
    ValueErrors answer 400, and set_db does not reach the request sessions."""
    proc = run_python(
        """
        import json, sqlalchemy as sa, requests
        from fastapi import Depends
        from sqlalchemy.orm import Session
        import quorl_shared as q
        q.db.set_db("sqlite+pysqlite:///first.db")
        import quorl_shared._api
        from quorl_shared._api import _api_shared, get_db

        made, closed = [], []
        real = _api_shared.SessionLocal

        def recording():
            s = real()
            made.append(id(s))
            close = s.close
            def spy():
                closed.append(id(s))
                close()
            s.close = spy
            return s

        _api_shared.SessionLocal = recording

        class Odd(ValueError):
            pass

        def write(session):
            session.execute(sa.text("INSERT INTO blob (id) VALUES (:id)"), {"id": "b-uncommitted"})

        @q.app_api.get("/t/value-error", tags=["t"])
        def value_error(session: Session = Depends(get_db)):
            write(session)
            raise ValueError("after write", "second")

        @q.app_api.get("/t/subclass", tags=["t"])
        async def subclass(session: Session = Depends(get_db)):
            raise Odd("odd")

        @q.app_api.get("/t/bare", tags=["t"])
        def bare():
            raise ValueError()

        @q.app_api.get("/t/other", tags=["t"])
        def other(session: Session = Depends(get_db)):
            write(session)
            raise RuntimeError("boom")

        @q.app_api.get("/t/url", tags=["t"])
        def url(session: Session = Depends(get_db)):
            return str(session.get_bind().url)

        q.db.set_db("sqlite+pysqlite:///second.db")
        out = {}
        with q.app.run_in_thread():
            base = q.app.root_url()
            for path in ["/t/value-error", "/t/subclass", "/t/bare", "/t/other", "/t/url", "/t/url"]:
                r = requests.get(base + path, timeout=10)
                out.setdefault(path, []).append(
                    {"status": r.status_code, "type": r.headers["content-type"], "body": r.text})
        with sa.create_engine("sqlite:///first.db").connect() as c:
            out["stored"] = c.execute(sa.text("SELECT count(*) FROM blob")).scalar()
        out["made"], out["closed"] = len(made), sorted(closed) == sorted(made)
        out["distinct"] = len(set(made)) == len(made)
        print(json.dumps(out))
        """,
        env={"QUORL_APP_HOST": "127.0.0.1", "QUORL_APP_PORT": free_port},
    )
    r = json.loads(proc.stdout.splitlines()[-1])
    assert r["/t/value-error"] == [{"status": 400, "type": "text/javascript; charset=utf-8", "body": '{"message":"after write"}'}]
    assert r["/t/subclass"][0]["body"] == '{"message":"odd"}'
    assert r["/t/bare"][0] == {"status": 400, "type": "text/javascript; charset=utf-8", "body": '{"message":""}'}
    assert r["/t/other"][0]["status"] == 500
    assert [u["body"] for u in r["/t/url"]] == ['"sqlite+pysqlite:///first.db"'] * 2
    assert r["stored"] == 0
    # value-error, subclass, other and two url requests each had their own session, all closed
    assert r["made"] == 5 and r["closed"] and r["distinct"]


# --- request sessions in process ---------------------------------------------


class Spy:
    def __init__(self):
        self.closed = 0

    def close(self):
        self.closed += 1


@pytest.fixture
def spy_sessions(api_db, monkeypatch):
    from quorl_shared._api import _api_shared

    made = []

    def factory():
        made.append(Spy())
        return made[-1]

    monkeypatch.setattr(_api_shared, "SessionLocal", factory)
    return made


def test_session_factory(api_db):
    from quorl_shared._api import _api_shared

    assert _api_shared.SessionLocal.kw["bind"] is quorl_shared.db.engine
    s = _api_shared.SessionLocal()
    try:
        assert (s.autoflush, s.autocommit, s.expire_on_commit) == (False, False, True)
        assert not s.in_transaction()
    finally:
        s.close()
    assert not hasattr(_api_shared, "__all__") and _api_shared.__doc__ is None


def test_get_db_is_a_generator_function(api_db):
    from quorl_shared._api import get_db

    assert inspect.isgeneratorfunction(get_db) and not inspect.iscoroutinefunction(get_db)
    assert str(inspect.signature(get_db)) == "()"
    assert get_db.__module__ == "quorl_shared._api._api_shared"


@pytest.mark.parametrize("end", ["resume", "close", "throw", "contextmanager", "contextmanager-raise"])
def test_get_db_closes_however_it_ends(spy_sessions, end):
    from quorl_shared._api import get_db

    if end.startswith("contextmanager"):
        error = KeyError("route failed")
        with pytest.raises(KeyError) if end.endswith("raise") else contextlib.nullcontext() as caught:
            with contextlib.contextmanager(get_db)() as session:
                assert session is spy_sessions[0] and session.closed == 0
                if end.endswith("raise"):
                    raise error
        if caught:
            assert caught.value is error
    else:
        gen = get_db()
        assert spy_sessions == []  # nothing happens before the first next()
        session = next(gen)
        assert session is spy_sessions[0] and session.closed == 0
        if end == "resume":
            with pytest.raises(StopIteration):
                next(gen)
        elif end == "close":
            gen.close()
        else:
            error = ValueError("thrown in")
            with pytest.raises(ValueError) as caught:
                gen.throw(error)
            assert caught.value is error
    assert [s.closed for s in spy_sessions] == [1]


def test_each_request_gets_its_own_session(spy_sessions):
    from quorl_shared._api import get_db

    gens = [get_db(), get_db()]
    first, second = (next(g) for g in gens)
    assert first is not second
    for g in gens:
        g.close()
    assert [s.closed for s in spy_sessions] == [1, 1]


def test_unstarted_get_db_makes_no_session(spy_sessions):
    from quorl_shared._api import get_db

    get_db().close()
    assert spy_sessions == []


# --- the service routes -----------------------------------------------------


def test_route_functions_introspect_like_python(api_db):
    from quorl_shared._api import _api

    expected = {
        "app_redirect": (True, "()", None),
        "say_hello": (True, "(name: str = 'World')", "Say hello to confirm API communication."),
        "get_current_user": (False, "(username: str = Depends(verify_username))", None),
        "value_error_exception_handler": (
            True, "(request: starlette.requests.Request, exc: ValueError)", None),
    }
    for name, (coroutine, sig, doc) in expected.items():
        fn = getattr(_api, name)
        assert inspect.iscoroutinefunction(fn) is coroutine, name
        assert str(inspect.signature(fn)) == sig, name
        assert fn.__doc__ == doc, name
        assert fn.__module__ == "quorl_shared._api._api"
    assert _api.get_new_id is quorl_shared.types.get_new_id


def test_schema_document(api_db):
    routes = {(r.path, tuple(r.methods)[0]): r for r in quorl_shared.app_api.routes if isinstance(r, APIRoute)}
    for path, method, tag, name, coroutine in ROUTES:
        route = routes[(path, method)]
        assert route.unique_id == f"{tag}-{name}"
        assert route.endpoint.__name__ == name
        assert inspect.iscoroutinefunction(route.endpoint) is coroutine, name
    descriptions = {(p, m): r.description for (p, m), r in routes.items()}
    assert descriptions[("/id/new", "GET")].startswith("Returns alphanumeric non-sequential unique ID")
    assert descriptions[("/name/new", "GET")].startswith("Returns and easy to understand")
    assert descriptions[("/hello/{name}", "GET")] == "Say hello to confirm API communication."
    schema = quorl_shared.app_api.openapi()
    assert schema["paths"]["/me"]["get"]["operationId"] == "users-get_current_user"
    assert "security" not in schema["paths"]["/me"]["get"]
    assert "securitySchemes" not in schema.get("components", {})


@pytest.mark.parametrize(
    "path, status, check",
    [
        ("/hello/World", 200, lambda r: body(r) == {"Hello": "World"}),
        ("/hello/caf%C3%A9%20au%20lait", 200, lambda r: body(r) == {"Hello": "café au lait"}),
        # the charset is named, so requests decodes the text as UTF-8
        ("/hello/ni%C3%B1o", 200, lambda r: r.json() == {"Hello": "niño"} and "niño" in r.text),
        ("/hello/123", 200, lambda r: body(r) == {"Hello": "123"}),
        ("/hello/", 404, lambda r: "detail" in body(r)),
        ("/id/new", 200, lambda r: ID_RE.fullmatch(body(r))),
        ("/name/new", 200, lambda r: SLUG_RE.fullmatch(body(r)) and body(r) == body(r).lower()),
    ],
)
def test_service_routes(api_url, path, status, check):
    r = requests.get(api_url + path, timeout=10)
    assert r.status_code == status
    assert r.headers["content-type"] == "text/javascript; charset=utf-8"
    assert check(r), r.text


def test_fresh_identifiers_and_names(api_url):
    for path in ("/id/new", "/name/new"):
        values = {body(requests.get(api_url + path, timeout=10)) for _ in range(5)}
        assert len(values) > 1


def test_root_redirects_to_the_app(api_url):
    r = requests.get(api_url + "/", allow_redirects=False, timeout=10)
    assert r.status_code == 307
    assert r.headers["location"] == "/app"


@pytest.mark.parametrize(
    "settings, auth, status, expected",
    [
        (("ada", "s3cret"), ("ada", "s3cret"), 200, {"username": "ada"}),
        (("ada", "pa:ss"), ("ada", "pa:ss"), 200, {"username": "ada"}),
        (("ada", "s3cret"), ("ada", "wrong"), 401, {"detail": "Incorrect email or password"}),
        (("ada", "s3cret"), ("Ada", "s3cret"), 401, {"detail": "Incorrect email or password"}),
        ((None, None), ("ada", "s3cret"), 401, {"detail": "Incorrect email or password"}),
        (("ada", "s3cret"), None, 401, None),
    ],
    ids=["right", "colon-in-password", "wrong-password", "case", "unset", "no-credentials"],
)
def test_me(api_url, monkeypatch, settings, auth, status, expected):
    monkeypatch.setattr(quorl_shared.CONFIG, "APP_AUTH_USER", settings[0])
    monkeypatch.setattr(quorl_shared.CONFIG, "APP_AUTH_PASSWORD", settings[1])
    r = requests.get(api_url + "/me", auth=auth, timeout=10)
    assert r.status_code == status
    assert r.headers["content-type"] == "text/javascript; charset=utf-8"
    if expected is not None:
        assert json.loads(r.content) == expected
    if status == 401:
        assert r.headers["www-authenticate"] == "Basic"


@pytest.mark.parametrize(
    "exc, message",
    [
        (ValueError("text"), "text"),
        (ValueError("first", "second"), "first"),
        (ValueError(7), 7),
        (UnicodeError("a subclass"), "a subclass"),
        (ValueError(), ""),
    ],
)
def test_value_error_handler(api_db, exc, message):
    from quorl_shared._api import _api

    response = asyncio.run(_api.value_error_exception_handler(None, exc))
    assert response.status_code == 400
    assert json.loads(response.body) == {"message": message}
    assert quorl_shared.app_api.exception_handlers[ValueError] is _api.value_error_exception_handler


def test_handler_applies_when_the_host_served_before_importing(run_python, tmp_path, free_port):
    out = run_python(
        """
        import json, requests
        import quorl_shared as q
        with q.app.run_in_thread():
            base = q.app.root_url()
            first = requests.get(base + "/time/utc", timeout=10).status_code
            import quorl_shared._api

            @q.app_api.get("/t/refuse", tags=["t"])
            def refuse():
                raise ValueError("no such thing")

            r = requests.get(base + "/t/refuse", timeout=10)
        print(json.dumps([first, r.status_code, json.loads(r.content)]))
        """,
        env={"QUORL_APP_HOST": "127.0.0.1", "QUORL_APP_PORT": free_port,
             "QUORL_DB_ENGINE_URL": "sqlite+pysqlite:///" + str(tmp_path / "served.db")},
    ).stdout
    assert json.loads(out.splitlines()[-1]) == [200, 400, {"message": "no such thing"}]
