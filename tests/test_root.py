"""The package root: start-up order, singletons, exports, the REST application."""
import json

import pytest

EXPORTS = ["app", "app_api", "CONFIG", "content", "db", "ui", "utilities", "__version__"]

LOAD_ORDER = [
    "quorl_shared",
    "quorl_shared.const",
    "quorl_shared._app",
    "quorl_shared._app._app",
    "quorl_shared._config",
    "quorl_shared._app._auth_static_files",
    "quorl_shared._content",
    "quorl_shared._content.default",
    "quorl_shared._content._content",
    "quorl_shared._ui",
    "quorl_shared._ui._ui",
    "quorl_shared.resources",
    "quorl_shared._ui._html",
    "quorl_shared._ui._ipython",
    "quorl_shared._ui._logo",
    "quorl_shared._db",
    "quorl_shared._utilities",
]


def test_import_state_in_a_fresh_interpreter(run_python, tmp_path):
    out = run_python(
        """
        import json, os, sys, threading
        first_loads = []
        def record(event, args):
            # A parent package always loads before its children.
            if event == "import":
                parts = args[0].split(".")
                for i in range(1, len(parts) + 1):
                    name = ".".join(parts[:i])
                    if name not in first_loads:
                        first_loads.append(name)
        sys.addaudithook(record)
        import quorl_shared as q
        def sockets():
            n = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
                except OSError:
                    pass
            return n
        print(json.dumps({
            "version": q.__version__,
            "all": q.__all__,
            "title": q.app_api.title,
            "api_version": q.app_api.version,
            "description": q.app_api.description,
            "contact": list(q.app_api.contact.items()),
            "loaded": [m for m in first_loads if m.startswith("quorl_shared")],
            "modules": sorted(m for m in sys.modules if m.startswith("quorl_shared")),
            "threads": threading.active_count(),
            "sockets": sockets(),
            "files": os.listdir("."),
            "started": q.app.started,
        }))
        """
    ).stdout
    state = json.loads(out)
    assert state["version"] == "3.2.2"
    assert state["all"] == EXPORTS
    assert state["title"] == "QuorlAI REST API"
    assert state["api_version"] == "3.2.2"
    assert state["description"] == "QuorlAI Data Science Library"
    assert [k for k, _ in state["contact"]] == ["email", "url"]
    assert state["contact"][1][1].startswith("https://")
    assert state["loaded"] == LOAD_ORDER
    assert state["modules"] == sorted(LOAD_ORDER)
    assert state["threads"] == 1
    assert state["sockets"] == 0
    assert state["files"] == []
    assert state["started"] is False


def test_root_attributes_in_binding_order(run_python):
    out = run_python(
        """
        import json, quorl_shared as q
        print(json.dumps([k for k in vars(q) if not k.startswith("__") or k in ("__version__", "__all__")]))
        """
    ).stdout
    names = [n for n in json.loads(out) if n in ROOT_TABLE]
    assert names == ROOT_TABLE


ROOT_TABLE = [
    "FastAPI", "CORSMiddleware", "APIRoute", "const", "App", "Config", "Content", "Database",
    "Ui", "Utilities", "__version__", "CONFIG", "ui", "_custom_generate_unique_id", "app_api",
    "add_content_type_header", "app", "db", "utilities", "content", "__all__",
]


def test_second_import_gives_the_same_singletons():
    import importlib

    import quorl_shared as first

    again = importlib.import_module("quorl_shared")
    assert again is first
    for name in ["CONFIG", "ui", "app_api", "app", "db", "utilities", "content"]:
        assert getattr(again, name) is getattr(first, name)


def test_singleton_kinds():
    import quorl_shared as q
    from quorl_shared._app import App
    from quorl_shared._config import Config
    from quorl_shared._content import Content
    from quorl_shared._db import Database
    from quorl_shared._ui._ui import Ui
    from quorl_shared._utilities import Utilities

    kinds = {"CONFIG": Config, "ui": Ui, "app": App, "db": Database,
             "utilities": Utilities, "content": Content}
    for name, cls in kinds.items():
        assert type(getattr(q, name)) is cls, name
    assert q.app.api is q.app_api
    assert q.app.quorl_config is q.CONFIG
    assert q.ui is not q.content._ui


def test_constants_module():
    from quorl_shared import const

    assert const.PRODUCT_NAME == "QuorlAI"
    assert const.PRODUCT_DESCRIPTION == "QuorlAI Data Science Library"
    assert const.DEFAULT_RANDOM_STATE == 41421
    assert const.__annotations__ == {"DEFAULT_RANDOM_STATE": int}
    assert const.PRODUCT_URL.startswith("https://")
    assert "@" in const.SUPPORT_EMAIL
    assert const.__doc__ is None


def test_failed_import_leaves_no_package_behind(run_python, tmp_path):
    missing = tmp_path / "no-such-folder"
    out = run_python(
        """
        import json, sys
        errors = []
        for _ in range(2):
            try:
                import quorl_shared
            except RuntimeError as e:
                errors.append(str(e))
        print(json.dumps({"errors": errors, "loaded": "quorl_shared" in sys.modules}))
        """,
        env={"QUORL_APP_PATH": str(missing)},
    ).stdout
    state = json.loads(out)
    assert len(state["errors"]) == 2  # the body runs again on the second import
    assert str(missing) in state["errors"][0]
    assert state["loaded"] is False


class TestOperationIds:
    def test_time_route_and_schema_contact(self):
        import quorl_shared as q

        # The framework caches the document; drop it so routes added later still appear.
        try:
            schema = q.app_api.openapi()
        finally:
            q.app_api.openapi_schema = None
        assert schema["paths"]["/time/utc"]["get"]["operationId"] == "utilities-get_system_date"
        assert schema["paths"]["/time/utc"]["get"]["responses"]["200"]["content"] == {
            "application/json": {"schema": {}}}
        # The framework's schema model orders the contact fields itself.
        assert schema["info"]["contact"] == dict(q.app_api.contact)
        assert list(q.app_api.contact) == ["email", "url"]

    def test_first_tag_and_route_name(self):
        from fastapi import FastAPI
        from fastapi.routing import APIRoute

        import quorl_shared as q

        app = FastAPI(generate_unique_id_function=q._custom_generate_unique_id)

        @app.get("/two", tags=["first", "second"])
        def handler():
            return {}

        @app.get("/named", tags=["x"], name="other")
        def handler2():
            return {}

        ids = {r.path: r.unique_id for r in app.routes if isinstance(r, APIRoute)}
        assert ids == {"/two": "first-handler", "/named": "x-other"}

    def test_route_without_tags_is_refused(self):
        from fastapi import FastAPI

        import quorl_shared as q

        app = FastAPI(generate_unique_id_function=q._custom_generate_unique_id)
        before = len(app.routes)
        with pytest.raises(IndexError, match=r"Route GET /untagged .* has no tags: .*tags=\[...\] or an operation_id"):
            app.get("/untagged")(lambda: {})
        assert len(app.routes) == before
        assert "/untagged" not in [r.path for r in app.routes]

    def test_signature(self):
        import inspect

        from fastapi.routing import APIRoute

        import quorl_shared as q

        sig = inspect.signature(q._custom_generate_unique_id)
        assert list(sig.parameters) == ["route"]
        assert sig.parameters["route"].annotation is APIRoute
        assert sig.return_annotation is str


def test_middleware_order_and_kind():
    import inspect

    from starlette.middleware.base import BaseHTTPMiddleware

    import quorl_shared as q

    assert inspect.iscoroutinefunction(q.add_content_type_header)
    assert list(inspect.signature(q.add_content_type_header).parameters) == ["request", "call_next"]
    stack = q.app_api.user_middleware
    # Added later sits outside: the content-type middleware wraps the guard.
    assert [m.cls for m in stack] == [BaseHTTPMiddleware, q._HostOriginGuard]
    assert stack[0].options["dispatch"] is q.add_content_type_header
    options = dict(stack[1].options)
    assert options.pop("hosts") == ("localhost", "127.0.0.1", "[::1]")
    assert options.pop("allowed_origins") == []
    assert options == {"allow_credentials": True, "allow_methods": ["*"], "allow_headers": ["*"]}


def test_served_answers(run_python, free_port):
    """A real server: relabelled JSON, other types untouched, CORS, /time/utc, mounts."""
    out = run_python(
        """
        import datetime, json, requests
        from fastapi.responses import HTMLResponse, JSONResponse, PlainTextResponse, Response
        import quorl_shared as q

        api = q.app_api

        @api.get("/t/map", tags=["t"])
        def as_map():
            return {"a": 1}

        @api.get("/t/charset", tags=["t"])
        def charset():
            return JSONResponse({"b": 2}, media_type="application/json; charset=utf-8")

        @api.get("/t/html", tags=["t"], response_class=HTMLResponse)
        def html():
            return "<p>x</p>"

        @api.get("/t/text", tags=["t"], response_class=PlainTextResponse)
        def text():
            return "plain"

        @api.get("/t/bare", tags=["t"])
        def bare():
            return Response(status_code=204)

        result = {}
        with q.app.run_in_thread():
            base = q.app.root_url()
            def get(path, **kw):
                r = requests.get(base + path, timeout=10, **kw)
                return {"status": r.status_code, "type": r.headers.get("content-type"), "body": r.text}
            for p in ["/t/map", "/t/charset", "/t/html", "/t/text", "/t/bare", "/missing",
                      "/time/utc", "/app/", "/apidocs/", "/docs", "/openapi.json"]:
                result[p] = get(p)
            pre = requests.options(base + "/t/map", headers={
                "Origin": "http://localhost:8888", "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": "X-Thing"}, timeout=10)
            result["preflight"] = {"status": pre.status_code, "headers": dict(pre.headers), "body": pre.text}
            cors = requests.get(base + "/t/map", headers={"Origin": "http://localhost:8888"}, timeout=10)
            result["cors"] = dict(cors.headers)
        result["now"] = datetime.datetime.utcnow().isoformat()
        print(json.dumps(result))
        """,
        env={"QUORL_APP_HOST": "127.0.0.1", "QUORL_APP_PORT": free_port},
    ).stdout
    r = json.loads(out.splitlines()[-1])  # the server's access log comes first
    assert r["/t/map"] == {"status": 200, "type": "text/javascript; charset=utf-8", "body": '{"a":1}'}
    assert r["/t/charset"]["type"] == "application/json; charset=utf-8"
    assert r["/t/html"]["type"].startswith("text/html")
    assert r["/t/text"]["type"].startswith("text/plain")
    assert r["/t/bare"]["status"] == 204 and r["/t/bare"]["type"] is None
    assert r["/missing"]["status"] == 404 and r["/missing"]["type"] == "text/javascript; charset=utf-8"
    assert r["/openapi.json"]["type"] == "text/javascript; charset=utf-8"
    for page in ["/app/", "/apidocs/", "/docs"]:
        assert r[page]["status"] == 200 and r[page]["type"].startswith("text/html"), page

    import datetime

    utc = r["/time/utc"]
    assert utc["status"] == 200 and utc["type"] == "text/javascript; charset=utf-8"
    stamp = datetime.datetime.fromisoformat(json.loads(utc["body"]))
    assert stamp.tzinfo is None
    assert abs(datetime.datetime.fromisoformat(r["now"]) - stamp) < datetime.timedelta(seconds=30)

    pre = {k.lower(): v for k, v in r["preflight"]["headers"].items()}
    assert r["preflight"]["status"] == 200
    assert pre["access-control-allow-origin"] == "http://localhost:8888"
    assert pre["access-control-allow-credentials"] == "true"
    assert "POST" in pre["access-control-allow-methods"]
    assert pre["access-control-allow-headers"].lower() == "x-thing"
    assert pre["content-type"].startswith("text/plain")
    cors = {k.lower(): v for k, v in r["cors"].items()}
    assert cors["access-control-allow-origin"] == "http://localhost:8888"
