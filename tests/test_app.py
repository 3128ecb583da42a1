"""App: the uvicorn server in a background thread and its static mounts."""
import contextlib
import html.parser
import inspect
import signal
import socket
import threading
from pathlib import Path

import pytest
import requests
import uvicorn
from fastapi import FastAPI
from fastapi.staticfiles import StaticFiles

import quorl_shared
from quorl_shared._app._app import App
from quorl_shared._config import Config

PACKAGE_DIR = Path(quorl_shared.__file__).parent


@pytest.fixture
def make_app(free_port):
    """Build Apps on a free loopback port; any left running are stopped."""
    made = []

    def make(**settings):
        config = Config(APP_HOST="127.0.0.1", APP_PORT=free_port, **settings)
        app = App(api=FastAPI(), config=config)
        made.append(app)
        return app

    yield make
    for app in made:
        app.stop()


def mounts(api):
    return [(r.path, r.name, r.app) for r in api.routes if r.name in ("app", "apidocs")]


def refused(url):
    with pytest.raises(requests.ConnectionError):
        requests.get(url, timeout=5)


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs, self.text = [], []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.append(dict(attrs)["href"])

    def handle_data(self, data):
        self.text.append(data)


def parse(text):
    parser = Links()
    parser.feed(text)
    parser.close()
    return parser


# --- construction -----------------------------------------------------------

def test_construction_mounts_sites_and_starts_nothing(make_app, free_port):
    threads = set(threading.enumerate())
    app = make_app()

    assert isinstance(app, uvicorn.Server)
    assert (app.started, app.should_exit, app._global_thread) == (False, False, None)
    assert set(threading.enumerate()) == threads

    (app_path, app_name, app_site), (docs_path, docs_name, docs_site) = mounts(app.api)
    assert (app_path, app_name, docs_path, docs_name) == ("/app", "app", "/apidocs", "apidocs")
    for site in (app_site, docs_site):
        assert isinstance(site, StaticFiles) and site.html is True
    assert Path(app_site.directory) == Path(app.quorl_config.APP_PATH) == PACKAGE_DIR / "resources" / "_app"
    assert Path(docs_site.directory) == PACKAGE_DIR / "resources" / "_apidocs"

    assert isinstance(app.config, uvicorn.Config)
    assert (app.config.app, app.config.host, app.config.port) == (app.api, "127.0.0.1", free_port)
    assert app.root_url() == f"http://127.0.0.1:{free_port}"

    # Settings are read once, when the App is made.
    app.quorl_config.APP_PORT = 1
    assert app.root_url() == f"http://127.0.0.1:{free_port}"


def test_missing_app_folder_fails_construction(tmp_path):
    api = FastAPI()
    config = Config(APP_HOST="127.0.0.1", APP_PORT=8000, APP_PATH=str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match="does not exist"):
        App(api=api, config=config)
    assert mounts(api) == []


@pytest.mark.parametrize(
    "tls, scheme",
    [({}, "http"), ({"ssl_certfile": "cert.pem"}, "https"), ({"ssl_keyfile": "key.pem"}, "https")],
)
def test_root_url_scheme_follows_server_config(make_app, free_port, tls, scheme):
    app = make_app()
    for key, value in tls.items():
        setattr(app.config, key, value)
    assert app.root_url() == f"{scheme}://127.0.0.1:{free_port}"


@pytest.mark.parametrize(
    "host, in_url",
    [
        ("localhost", "localhost"),
        ("127.0.0.1", "127.0.0.1"),
        ("0.0.0.0", "0.0.0.0"),
        ("quorl.example.internal", "quorl.example.internal"),
        # An IPv6 literal is a URL host only inside brackets, and gets them once.
        ("::1", "[::1]"),
        ("fe80::1:2", "[fe80::1:2]"),
        ("[::1]", "[::1]"),
    ],
)
def test_root_url_hosts(host, in_url):
    app = App(api=FastAPI(), config=Config(APP_HOST=host, APP_PORT=8790))
    assert app.root_url() == f"http://{in_url}:8790"


def test_root_url_of_an_ipv6_server_is_usable():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            port = s.getsockname()[1]
    except OSError as error:
        pytest.skip(f"no IPv6 loopback here: {error}")
    app = App(api=FastAPI(), config=Config(APP_HOST="::1", APP_PORT=port))
    with app.run_in_thread():
        page = requests.get(app.root_url() + "/app/", timeout=5)
    assert page.status_code == 200 and "QuorlAI" in page.text


@pytest.mark.parametrize(
    "name, doc",
    [
        ("__init__", "Initialize the App and API listener."),
        ("install_signal_handlers", None),
        ("root_url", "Return the root url for the app as running."),
        ("_setup_defaults", "Setup default configuration values."),
        ("_synced_config", "Return a uvicorn config object synced with Quorl\n        configuration."),
        ("run_in_thread", ...),
        ("start", ...),
        ("stop", "Will stop the server if running in the global thread."),
    ],
)
def test_methods_introspect_like_python(make_app, name, doc):
    member = getattr(App, name)
    params = list(inspect.signature(member).parameters)
    assert params[0] == "self"
    assert list(inspect.signature(getattr(make_app(), name)).parameters) == params[1:]
    if doc is ...:
        assert member.__doc__ and "Raises RuntimeError" in member.__doc__
    else:
        assert member.__doc__ == doc


def test_signatures_and_annotations():
    assert str(inspect.signature(App.__init__)) == (
        "(self, api: fastapi.applications.FastAPI, config: quorl_shared._config.Config) -> None"
    )
    assert inspect.signature(App.root_url).return_annotation is str
    assert inspect.signature(App._synced_config).return_annotation is uvicorn.Config
    assert inspect.isgeneratorfunction(App.run_in_thread.__wrapped__)
    assert App.__annotations__ == {"_global_thread": __import__("typing").Optional[threading.Thread]}
    assert App._global_thread is None


def test_install_signal_handlers_installs_nothing(make_app):
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    assert make_app().install_signal_handlers() is None
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before


# --- start / stop -----------------------------------------------------------

def test_start_serves_until_stop(make_app):
    app = make_app()
    assert app.start() is None
    thread = app._global_thread
    assert app.started and thread.is_alive() and not thread.daemon

    page = requests.get(app.root_url() + "/app/", timeout=5)
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    assert "QuorlAI" in page.text

    # Already started: no second thread.
    count = threading.active_count()
    app.start()
    assert app._global_thread is thread and threading.active_count() == count

    assert app.stop() is None
    assert not thread.is_alive() and app._global_thread is None and app.should_exit
    refused(app.root_url() + "/app/")

    # started stays set, so a later start returns at once.
    app.start()
    assert app._global_thread is None and app.started
    refused(app.root_url() + "/app/")


def test_stop_without_start(make_app):
    app = make_app()
    count = threading.active_count()
    app.stop()
    assert app.should_exit and app._global_thread is None and not app.started
    assert threading.active_count() == count


def test_run_in_thread_serves_for_the_block(make_app):
    app = make_app()
    threads = set(threading.enumerate())
    with app.run_in_thread() as value:
        assert value is None and app.started and app._global_thread is None
        (server_thread,) = set(threading.enumerate()) - threads
        assert not server_thread.daemon
        assert requests.get(app.root_url() + "/apidocs/", timeout=5).status_code == 200
        # Inside a block start() returns at once and stop() only raises the flag.
        app.start()
        assert app._global_thread is None
    assert not server_thread.is_alive() and app.should_exit and app._global_thread is None
    assert set(threading.enumerate()) == threads
    refused(app.root_url() + "/apidocs/")


def test_run_in_thread_stops_when_the_block_raises(make_app):
    app = make_app()
    threads = set(threading.enumerate())
    error = KeyError("boom")
    with pytest.raises(KeyError) as caught:
        with app.run_in_thread():
            assert app.started
            raise error
    assert caught.value is error
    assert app.should_exit and set(threading.enumerate()) == threads
    refused(app.root_url() + "/app/")


class Interrupt(Exception):
    pass


@pytest.fixture
def interrupted_app(free_port, monkeypatch):
    """An App whose start-up waits until the caller's first sleep, which raises."""
    import types
    import quorl_shared._app._app as module

    reached = threading.Event()

    @contextlib.asynccontextmanager
    async def lifespan(api):
        reached.wait(10)
        yield

    api = FastAPI(lifespan=lifespan)
    app = App(api=api, config=Config(APP_HOST="127.0.0.1", APP_PORT=free_port))

    def sleep(seconds):
        reached.set()
        raise Interrupt

    monkeypatch.setattr(module, "time", types.SimpleNamespace(sleep=sleep))
    yield app
    app.stop()


def test_interrupted_start_leaves_the_thread_to_stop(interrupted_app):
    app = interrupted_app
    with pytest.raises(Interrupt):
        app.start()
    thread = app._global_thread
    assert thread is not None and thread.is_alive()
    app.stop()
    assert not thread.is_alive() and app._global_thread is None


def test_interrupted_run_in_thread_stops_the_server(interrupted_app):
    app = interrupted_app
    threads = set(threading.enumerate())
    with pytest.raises(Interrupt):
        with app.run_in_thread():
            pytest.fail("the block must not run")
    assert app.should_exit and set(threading.enumerate()) == threads


# --- a taken address --------------------------------------------------------

@pytest.fixture
def holder(free_port):
    """A listening socket on the App's port."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", free_port))
    sock.listen()
    yield sock
    sock.close()


def call_start(app):
    app.start()


def enter_block(app):
    with app.run_in_thread():
        pytest.fail("the block must not run when the server cannot start")


# uvicorn ends a failed bind with SystemExit in the server thread; pytest
# reports any exception leaving a thread.
bind_fails = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")


@bind_fails
@pytest.mark.parametrize("begin", [call_start, enter_block], ids=["start", "run_in_thread"])
def test_taken_address_raises_and_leaves_no_thread(make_app, free_port, holder, begin):
    app = make_app()
    threads = set(threading.enumerate())
    with pytest.raises(RuntimeError) as caught:
        begin(app)
    assert str(caught.value) == f"QuorlAI web server could not start on http://127.0.0.1:{free_port}"
    assert not app.started and app._global_thread is None
    assert set(threading.enumerate()) == threads
    if begin is enter_block:
        assert app.should_exit


@bind_fails
def test_start_works_once_the_address_is_free(make_app, holder):
    app = make_app()
    with pytest.raises(RuntimeError):
        app.start()
    holder.close()
    app.start()
    assert requests.get(app.root_url() + "/app/", timeout=5).status_code == 200
    app.stop()
    assert app._global_thread is None


# --- the packaged sites -----------------------------------------------------

@pytest.fixture(scope="module")
def packaged_sites():
    """The package's own static pages, served by a throw-away App."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    app = App(api=FastAPI(), config=Config(APP_HOST="127.0.0.1", APP_PORT=port))
    with app.run_in_thread():
        yield {
            site: requests.get(f"{app.root_url()}/{site}/", timeout=5) for site in ("app", "apidocs")
        }


@pytest.mark.parametrize(
    "site, links, mentions",
    [
        ("app", {"/apidocs/", "/docs"}, ["QuorlAI", "/time/utc"]),
        ("apidocs", {"/docs", "/redoc", "/openapi.json"},
         ["/time/utc", "/me", "/data/upload", "/data/{id}/columns", "/log", "/id/new", "/name/new"]),
    ],
)
def test_packaged_pages(packaged_sites, site, links, mentions):
    page = packaged_sites[site]
    assert page.status_code == 200 and page.headers["content-type"].startswith("text/html")
    assert page.text.lstrip().lower().startswith("<!doctype html>")
    parsed = parse(page.text)
    assert links <= set(parsed.hrefs)
    for text in mentions:
        assert text in page.text
    # Self-contained: nothing fetched from another host.
    assert "http://" not in page.text and "https://" not in page.text


# --- the package's own App --------------------------------------------------

def test_package_app_is_made_and_idle(run_python):
    run_python(
        """
        import threading
        threads = threading.active_count()
        import quorl_shared as q
        from quorl_shared._app import App
        import quorl_shared._app as sub

        assert sub.__all__ == ["App"] and q.App is App and isinstance(q.app, App)
        assert q.app.api is q.app_api and q.app.quorl_config is q.CONFIG
        assert (q.app.started, q.app.should_exit, q.app._global_thread) == (False, False, None)
        assert threading.active_count() == threads
        assert q.app.root_url() == "http://" + "localhost" + ":" + "8000"

        names = [r.name for r in q.app_api.routes]
        assert names[names.index("app"):][:2] == ["app", "apidocs"], names
        paths = {r.name: r.path for r in q.app_api.routes}
        assert (paths["app"], paths["apidocs"]) == ("/app", "/apidocs")
        """
    )
