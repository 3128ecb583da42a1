"""The REST application in-process, as FastAPI's documentation teaches it to
be tested: TestClient with its defaults, errors that reach the test as
themselves, and routes added by an analysis package."""
import json

import pytest


def test_in_process_calls_pass_the_host_check(run_python):
    out = run_python(
        """
        import asyncio, json
        import quorl_shared as q
        q.db.set_db("sqlite+pysqlite:///t.db")
        import quorl_shared._api
        from fastapi.testclient import TestClient

        client = TestClient(q.app_api)
        result = {p: client.get(p).status_code for p in ["/time/utc", "/openapi.json", "/id/new"]}
        result["foreign origin"] = client.get("/time/utc", headers={"Origin": "http://evil.example"}).status_code

        async def raw(scope_extra):
            sent, asked = [], []
            async def receive():
                asked.append(1)
                if len(asked) > 1:  # no disconnect while the answer goes out
                    await asyncio.Event().wait()
                return {"type": "http.request", "body": b"", "more_body": False}
            async def send(message):
                sent.append(message)
            scope = {"type": "http", "method": "GET", "path": "/time/utc", "raw_path": b"/time/utc",
                     "root_path": "", "scheme": "http", "query_string": b"", "http_version": "1.1",
                     "headers": [(b"host", b"testserver")], **scope_extra}
            await q.app_api(scope, receive, send)
            return sent[0]["status"]

        # no server address, a made-up one, and the address a socket server names
        result["raw"] = asyncio.run(raw({}))
        result["raw named"] = asyncio.run(raw({"server": ("testserver", 80)}))
        result["raw socket"] = asyncio.run(raw({"server": ("127.0.0.1", 8000), "client": ("127.0.0.1", 5)}))
        print(json.dumps(result))
        """,
        env={"QUORL_APP_HOST": "127.0.0.1"},
    ).stdout
    assert json.loads(out.splitlines()[-1]) == {
        "/time/utc": 200, "/openapi.json": 200, "/id/new": 200,
        # in-process calls keep the Origin rule
        "foreign origin": 403,
        "raw": 200, "raw named": 200, "raw socket": 400,
    }


def test_a_package_route_tested_in_process(run_python):
    out = run_python(
        """
        import json
        import pytest
        from fastapi import APIRouter
        import quorl_shared as q
        q.db.set_db("sqlite+pysqlite:///t.db")
        import quorl_shared._api
        from fastapi.testclient import TestClient

        @q.app_api.get("/pkg/fail", tags=["pkg"])
        def fail():
            raise KeyError("missing")

        @q.app_api.get("/pkg/words", tags=["pkg"])
        def words():
            return ["niño", "café"]

        @q.app_api.get("/pkg/own", operation_id="own-id")
        def own():
            return 1

        client = TestClient(q.app_api)
        with pytest.raises(KeyError, match="missing"):
            client.get("/pkg/fail")
        r = client.get("/pkg/words")
        result = {"words": r.json(), "type": r.headers["content-type"]}

        errors = []
        try:
            q.app_api.get("/pkg/untagged")(lambda: 1)
        except IndexError as e:
            errors.append(str(e))
        router = APIRouter()
        router.get("/loose")(lambda: 1)
        try:
            q.app_api.include_router(router, prefix="/pkg")
        except IndexError as e:
            errors.append(str(e))
        result["errors"] = errors
        result["paths"] = [r.path for r in q.app_api.routes if r.path.startswith("/pkg")]
        print(json.dumps(result))
        """
    ).stdout
    r = json.loads(out.splitlines()[-1])
    assert r["words"] == ["niño", "café"]
    assert r["type"] == "text/javascript; charset=utf-8"
    assert [e.split(" (")[0] for e in r["errors"]] == ["Route GET /pkg/untagged", "Route GET /pkg/loose"]
    assert all("give it tags=[...] or an operation_id" in e for e in r["errors"])
    assert r["paths"] == ["/pkg/fail", "/pkg/words", "/pkg/own"]
