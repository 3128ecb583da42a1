"""The HTTP Basic check and the static files behind it, over a real server."""
import asyncio
import base64
import inspect
import secrets
import socket

import pytest
import requests
from fastapi import Depends, FastAPI, Request
from fastapi.security import HTTPBasic
from fastapi.staticfiles import StaticFiles

import quorl_shared
from quorl_shared._app import _auth_static_files as auth
from quorl_shared._app._app import App
from quorl_shared._app._auth_static_files import AuthStaticFiles, verify_username
from quorl_shared._config import Config

USER, PASSWORD = "alice", "s3cret"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A test service: GET /me behind the check, and one folder served both
    through AuthStaticFiles (/private) and plain StaticFiles (/public)."""
    folder = tmp_path_factory.mktemp("site")
    (folder / "index.html").write_text("<!doctype html><title>index</title>")
    (folder / "data.csv").write_bytes(b"a,b\n1,2\n")

    api = FastAPI()

    @api.get("/me")
    def me(username: str = Depends(verify_username)):
        return username

    api.mount("/private", AuthStaticFiles(directory=folder, html=True), name="private")
    api.mount("/public", StaticFiles(directory=folder, html=True), name="public")

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    app = App(api=api, config=Config(APP_HOST="127.0.0.1", APP_PORT=port))
    with app.run_in_thread():
        yield app.root_url(), api


@pytest.fixture
def url(site):
    return site[0]


@pytest.fixture
def credentials(monkeypatch):
    """Set the expected credentials on the package's CONFIG for one test."""

    def set_(user=USER, password=PASSWORD):
        monkeypatch.setattr(quorl_shared.CONFIG, "APP_AUTH_USER", user)
        monkeypatch.setattr(quorl_shared.CONFIG, "APP_AUTH_PASSWORD", password)

    set_()
    return set_


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def assert_refused(response, detail="Incorrect email or password"):
    assert response.status_code == 401
    assert response.json() == {"detail": detail}
    assert response.headers["www-authenticate"] == "Basic"


# --- the check, through GET /me ---------------------------------------------

@pytest.mark.parametrize(
    "user, password",
    [(USER, PASSWORD), (USER, "pa:ss:word"), ("bob", "x" * 200)],
)
def test_matching_credentials_answer_the_user_name(url, credentials, user, password):
    credentials(user, password)
    response = requests.get(url + "/me", headers=basic(user, password), timeout=5)
    assert response.status_code == 200 and response.json() == user


@pytest.mark.parametrize(
    "user, password",
    [
        (USER, "wrong"),
        ("bob", PASSWORD),
        ("bob", "wrong"),
        ("Alice", PASSWORD),
        (USER, "S3cret"),
        (USER + " ", PASSWORD),
        (USER, PASSWORD + " "),
        ("", ""),
    ],
)
def test_wrong_credentials_are_refused(url, credentials, user, password):
    assert_refused(requests.get(url + "/me", headers=basic(user, password), timeout=5))


@pytest.mark.parametrize(
    "headers, detail",
    [
        ({}, "Not authenticated"),
        ({"Authorization": "Bearer abc"}, "Not authenticated"),
        ({"Authorization": "Basic !!!not-base64"}, "Invalid authentication credentials"),
        ({"Authorization": "Basic " + base64.b64encode(b"no-colon").decode()},
         "Invalid authentication credentials"),
    ],
)
def test_unusable_credentials_are_refused_by_the_reader(url, credentials, monkeypatch, headers, detail):
    digests = []
    monkeypatch.setattr(secrets, "compare_digest", lambda a, b: digests.append((a, b)) or True)
    assert_refused(requests.get(url + "/me", headers=headers, timeout=5), detail)
    assert digests == []


def test_basic_scheme_in_any_letter_case(url, credentials):
    token = basic(USER, PASSWORD)["Authorization"].split()[1]
    response = requests.get(url + "/me", headers={"Authorization": "bAsIc " + token}, timeout=5)
    assert response.json() == USER


@pytest.mark.parametrize(
    "user, password",
    [(None, PASSWORD), (USER, None), (None, None), ("", PASSWORD), (USER, ""), (USER, 12345)],
)
@pytest.mark.parametrize("sent", [(USER, PASSWORD), ("", ""), ("None", "None"), (USER, "12345")])
def test_settings_without_a_value_refuse_everyone(url, credentials, user, password, sent):
    credentials(user, password)
    assert_refused(requests.get(url + "/me", headers=basic(*sent), timeout=5))


def test_settings_are_read_at_each_request(url, credentials):
    assert requests.get(url + "/me", headers=basic(USER, PASSWORD), timeout=5).status_code == 200
    credentials(password="changed")
    assert_refused(requests.get(url + "/me", headers=basic(USER, PASSWORD), timeout=5))
    assert requests.get(url + "/me", headers=basic(USER, "changed"), timeout=5).json() == USER


@pytest.mark.parametrize(
    "sent, expected_calls",
    [
        (("bob", "wrong"), [(b"bob", b"alice"), (b"wrong", b"s3cret")]),
        ((USER, "wrong"), [(b"alice", b"alice"), (b"wrong", b"s3cret")]),
        ((USER, PASSWORD), [(b"alice", b"alice"), (b"s3cret", b"s3cret")]),
    ],
)
def test_both_comparisons_always_run_on_bytes(url, credentials, monkeypatch, sent, expected_calls):
    calls = []
    real = secrets.compare_digest

    def recording(a, b):
        calls.append((a, b))
        return real(a, b)

    monkeypatch.setattr(secrets, "compare_digest", recording)
    requests.get(url + "/me", headers=basic(*sent), timeout=5)
    assert calls == expected_calls


def test_check_adds_no_security_scheme_to_the_schema(site):
    schema = site[1].openapi()
    assert "security" not in schema["paths"]["/me"]["get"]
    assert "securitySchemes" not in schema.get("components", {})


def test_check_is_a_coroutine_function_taking_the_request():
    assert inspect.iscoroutinefunction(verify_username)
    sig = inspect.signature(verify_username)
    assert list(sig.parameters) == ["request"]
    assert sig.parameters["request"].annotation is Request and sig.return_annotation is str
    assert isinstance(auth.security, HTTPBasic)
    assert auth.security.realm is None and auth.security.auto_error is True


# --- AuthStaticFiles ----------------------------------------------------------

@pytest.mark.parametrize("path", ["/data.csv", "/", "/missing.txt"])
def test_auth_static_files_serve_like_static_files_once_accepted(url, credentials, path):
    private = requests.get(url + "/private" + path, headers=basic(USER, PASSWORD), timeout=5)
    public = requests.get(url + "/public" + path, timeout=5)
    assert (private.status_code, private.content) == (public.status_code, public.content)
    assert private.headers["content-type"] == public.headers["content-type"]


@pytest.mark.parametrize("headers", [{}, basic(USER, "wrong")], ids=["no credentials", "wrong"])
def test_auth_static_files_serve_nothing_when_refused(url, credentials, headers):
    response = requests.get(url + "/private/data.csv", headers=headers, timeout=5)
    assert response.status_code == 401 and b"a,b" not in response.content
    assert response.headers["www-authenticate"] == "Basic"


def test_auth_static_files_refuse_other_connection_types(tmp_path):
    files = AuthStaticFiles(directory=tmp_path)
    sent = []

    async def receive():
        return {"type": "websocket.connect"}

    async def send(message):
        sent.append(message)

    with pytest.raises(AssertionError):
        asyncio.run(files({"type": "websocket", "path": "/", "headers": []}, receive, send))
    assert sent == []


def test_auth_static_files_construction(tmp_path):
    assert issubclass(AuthStaticFiles, StaticFiles)
    assert str(inspect.signature(AuthStaticFiles.__init__)) == "(self, *args, **kwargs) -> None"
    assert list(inspect.signature(AuthStaticFiles.__call__).parameters) == ["self", "scope", "receive", "send"]
    assert inspect.iscoroutinefunction(AuthStaticFiles.__call__)

    files = AuthStaticFiles(directory=tmp_path, html=True)
    assert (files.directory, files.html) == (tmp_path, True)
    # Every argument reaches the base unchanged, its refusals included.
    assert AuthStaticFiles(directory=tmp_path / "missing", check_dir=False).directory == tmp_path / "missing"
    with pytest.raises(TypeError):
        AuthStaticFiles(tmp_path)
    with pytest.raises(RuntimeError, match="does not exist"):
        AuthStaticFiles(directory=tmp_path / "missing")
