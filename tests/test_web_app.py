"""The static web application and the API documentation pages in headless Chromium.

Pages are loaded from a real server: rendered pages are read back with
--dump-dom, and interaction (buttons, the upload form) is driven through the
DevTools protocol over --remote-debugging-pipe.
"""
import datetime as dt
import fcntl
import html.parser
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest
import requests

import quorl_shared

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Debian's chromium is not installed: run .ci/chromium.sh to install it",
)

BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-dev-shm-usage", "--window-size=1280,1100"]
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?$")
ID = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,}$")
SLUG = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)+$")


# --- rendered pages: --dump-dom into a small element tree -----------------

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
        "source", "track", "wbr"}


class Node:
    def __init__(self, tag, attrs, parent=None):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def iter(self, tag=None):
        for c in self.children:
            if isinstance(c, Node):
                if tag is None or c.tag == tag:
                    yield c
                yield from c.iter(tag)

    def by_id(self, id_):
        return next((n for n in self.iter() if n.attrs.get("id") == id_), None)

    @property
    def hidden(self):
        return "hidden" in self.attrs


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = self.current = Node("#document", {})

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(data)


def app_ready(tree):
    return next(tree.iter("body")).attrs.get("data-ready") == "true"


def docs_ready(tree):
    return tree.by_id("live-status").text() != ""


def dump_dom(url, ready=app_ready):
    """The page's DOM once its scripts have run, as (serialised text, tree)."""
    proc = subprocess.run(
        [CHROMIUM, *BROWSER_FLAGS, "--virtual-time-budget=15000", "--dump-dom", url],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    builder = TreeBuilder()
    builder.feed(proc.stdout)
    builder.close()
    assert ready(builder.root), f"page did not finish loading:\n{proc.stdout[-3000:]}"
    return proc.stdout, builder.root


def log_rows(tree):
    return [[td.text() for td in tr.iter("td")] for tr in tree.by_id("log-rows").iter("tr")]


# --- interaction: the DevTools protocol over a pipe -------------------------

class Browser:
    """Headless Chromium driven through --remote-debugging-pipe (NUL-separated JSON)."""

    def __init__(self, profile, log_path):
        # Chromium reads commands on fd 3 and writes answers on fd 4; bash (not dash)
        # moves the pipe ends there, as dash takes no descriptor above 9.
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_browser_r, from_browser_w)]
        for fd in (to_browser_r, from_browser_w):
            os.close(fd)
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["/bin/bash", "-c", f'exec "$@" 3<&{high[0]} 4>&{high[1]} {high[0]}<&- {high[1]}>&-', "sh",
             CHROMIUM, *BROWSER_FLAGS, "--remote-debugging-pipe", f"--user-data-dir={profile}",
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT, pass_fds=high,
        )
        for fd in high:
            os.close(fd)
        self._next_id = 0
        self._answers = {}
        self.events = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = b""
        while True:
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                break
            buffer += chunk
            *messages, buffer = buffer.split(b"\0")
            with self._cond:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self.events.append(message)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    _closed = False

    def send(self, method, params=None, session=None, timeout=60):
        with self._cond:
            self._next_id += 1
            key = self._next_id
        message = {"id": key, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        with self._cond:
            if not self._cond.wait_for(lambda: key in self._answers or self._closed, timeout):
                raise TimeoutError(f"no answer to {method}")
            if key not in self._answers:
                raise RuntimeError(f"browser ended before answering {method}")
            answer = self._answers.pop(key)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        page.call("Runtime.enable")
        page.call("Page.enable")
        page.call("Page.navigate", {"url": url})
        page.wait_for("document.body && document.body.dataset.ready === 'true'")
        return page

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_browser)
        self._reader.join(timeout=10)
        os.close(self._from_browser)
        self._log.close()


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def call(self, method, params=None):
        return self.browser.send(method, params, session=self.session)

    def eval(self, expression):
        result = self.call("Runtime.evaluate", {
            "expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression!r} raised: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.eval(f"!!({expression})"):
            if time.monotonic() > deadline:
                raise AssertionError(f"still false after {timeout} s: {expression}")
            time.sleep(0.05)

    def text(self, selector):
        return self.eval(f"document.querySelector({json.dumps(selector)}).textContent")

    def click(self, selector):
        self.eval(f"document.querySelector({json.dumps(selector)}).click()")

    def fill(self, selector, value):
        self.eval(f"document.querySelector({json.dumps(selector)}).value = {json.dumps(value)}")

    def set_files(self, selector, paths):
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        self.call("DOM.setFileInputFiles", {"nodeId": node, "files": [str(p) for p in paths]})

    def errors(self):
        """Uncaught script errors and console errors of this page so far."""
        found = []
        for event in list(self.browser.events):
            if event.get("sessionId") != self.session:
                continue
            if event["method"] == "Runtime.exceptionThrown":
                found.append(event["params"]["exceptionDetails"])
            elif event["method"] == "Runtime.consoleAPICalled" and event["params"]["type"] == "error":
                found.append(event["params"]["args"])
        return found

    def close(self):
        self.browser.send("Target.closeTarget", {"targetId": self.target})


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    folder = tmp_path_factory.mktemp("chromium")
    b = Browser(folder / "profile", folder / "chromium.log")
    b.send("Browser.getVersion")
    yield b
    b.close()


@pytest.fixture
def open_page(browser):
    pages = []

    def open_(url):
        page = browser.open(url)
        pages.append(page)
        return page

    yield open_
    for page in pages:
        page.close()


# --- data on the server's database -----------------------------------------

@pytest.fixture
def logged(api_db):
    """Log rows under a quorl id of their own: (quorl id, rows oldest first)."""
    from quorl_shared import orm

    quorl_id = "web-" + uuid.uuid4().hex[:12]
    t0 = dt.datetime(2024, 3, 1, 9, 30)
    rows = [
        dict(text="<b>x</b>", log_level=30, for_display=True, group="markup"),
        dict(text="first line\nsecond & <i>third</i>", log_level=20, for_display=False, group=None),
        dict(text="<script>document.title='owned'</script>", log_level=40, for_display=True, group="g"),
    ]
    session = quorl_shared.db.new_session()
    try:
        session.add_all([orm.Log(datetime=t0 + dt.timedelta(minutes=i), quorl_id=quorl_id, **row)
                         for i, row in enumerate(rows)])
        session.commit()
    finally:
        session.close()
    return quorl_id, rows


# --- the application page -----------------------------------------------------

def test_app_page_renders_with_server_time(api_url):
    _, tree = dump_dom(api_url + "/app/")
    assert tree.by_id("routes-status").hidden
    header = next(tree.iter("header"))
    assert next(header.iter("h1")).text() == "QuorlAI"
    assert ISO_TIME.match(tree.by_id("server-time").text()), tree.by_id("server-time").text()
    assert tree.by_id("upload-types").text() == ", ".join(
        requests.get(api_url + "/data/upload/supported-types", timeout=10).json())
    # Every section is usable: no note that a route is missing.
    notes = [n for n in tree.iter("p") if "unavailable" in n.attrs.get("class", "")]
    assert notes and all(n.hidden for n in notes)


@pytest.mark.parametrize(
    "query, picked",
    [
        ("", [0, 1, 2]),
        ("&for_display=true", [0, 2]),
        ("&for_display=false", [1]),
        ("&max_records=2", [0, 1]),
    ],
)
def test_log_viewer_shows_entries_literally(api_url, logged, query, picked):
    quorl_id, rows = logged
    text, tree = dump_dom(f"{api_url}/app/?quorl_id={quorl_id}{query}")

    levels = {20: "INFO", 30: "WARNING", 40: "ERROR"}
    expected = [
        ["2024-03-01T09:3%d:00" % i, levels[rows[i]["log_level"]], quorl_id, rows[i]["group"] or "",
         "yes" if rows[i]["for_display"] else "no", rows[i]["text"]]
        for i in picked
    ]
    assert log_rows(tree) == expected
    # Server text stays text: no element was made from it, the markup is escaped.
    table = tree.by_id("log-rows")
    assert not [n.tag for n in table.iter() if n.tag not in ("tr", "td")]
    if 0 in picked:
        assert "&lt;b&gt;x&lt;/b&gt;" in text
    assert next(tree.iter("title")).text() == "QuorlAI"


def test_log_filters_from_the_form(api_url, logged, open_page):
    quorl_id, rows = logged
    page = open_page(api_url + "/app/")
    page.fill("#log-quorl-id", quorl_id)
    page.fill("#log-for-display", "true")
    page.click("#log-submit")
    page.wait_for(f"location.search.includes({json.dumps(quorl_id)})")
    page.wait_for("document.querySelectorAll('#log-rows tr').length === 2")
    texts = page.eval("[...document.querySelectorAll('#log-rows tr td.text')].map(td => td.textContent)")
    assert texts == [rows[0]["text"], rows[2]["text"]]
    assert page.eval("document.querySelectorAll('#log-rows b, #log-rows script').length") == 0
    assert page.eval("document.title") == "QuorlAI"
    assert page.eval("location.search") == f"?quorl_id={quorl_id}&for_display=true"
    assert page.text("#log-count") == "2 entries, oldest first."
    assert page.errors() == []


def test_log_refusal_is_shown(api_url, open_page):
    page = open_page(api_url + "/app/")
    page.fill("#log-max-records", "1.5")  # the form allows it, the route does not
    page.eval("document.querySelector('#log-max-records').step = 'any'")
    page.click("#log-submit")
    page.wait_for("!document.querySelector('#log-error').hidden")
    assert page.text("#log-error") == "query.max_records: value is not a valid integer"


def test_new_id_and_name_buttons(api_url, open_page):
    page = open_page(api_url + "/app/")
    for button, output, pattern in [("#id-new", "#id-value", ID), ("#name-new", "#name-value", SLUG)]:
        page.click(button)
        page.wait_for(f"document.querySelector('{output}').textContent !== ''")
        first = page.text(output)
        assert pattern.match(first), first
        page.click(button)
        page.wait_for(f"document.querySelector('{output}').textContent !== {json.dumps(first)}")
        assert pattern.match(page.text(output))
    assert page.errors() == []


# --- upload and column lookup -----------------------------------------------------

def upload_in_page(page, path, expires=None):
    page.set_files("#upload-file", [path])
    if expires:
        page.fill("#upload-expires", expires)
    page.click("#upload-submit")
    page.wait_for("!document.querySelector('#upload-result').hidden"
                  " || !document.querySelector('#upload-error').hidden")


def test_upload_shows_the_stored_blob_and_its_columns(api_url, open_page, tmp_path):
    path = tmp_path / "people.csv"
    path.write_text("name,<i>age</i>,city\nann,31,Oslo\nbob,42,Rome\ncy,5,Lima\n")
    page = open_page(api_url + "/app/?blob=b-NOSUCHBLOB")
    assert page.text("#columns-error") == "Data with id b-NOSUCHBLOB not found"
    upload_in_page(page, path, expires="2031-05-06T07:08:09")

    assert page.eval("document.querySelector('#upload-error').hidden") is True
    blob_id = page.text("#upload-id")
    assert blob_id.startswith("b-") and ID.match(blob_id[2:])
    shown = {k: page.text("#upload-" + k)
             for k in ("filename", "extension", "content-type", "expiry", "rows", "cols")}
    assert shown == {"filename": "people.csv", "extension": "csv", "content-type": "text/csv",
                     "expiry": "2031-05-06T07:08:09", "rows": "3", "cols": "3"}
    names = page.eval("[...document.querySelectorAll('#upload-columns li')].map(li => li.textContent)")
    assert names == ["name", "<i>age</i>", "city"]
    assert page.eval("document.querySelectorAll('#upload-result i').length") == 0

    # The blob is really stored, and the lookup form now holds its id.
    assert requests.get(f"{api_url}/data/{blob_id}/columns", timeout=10).json() == names
    assert page.eval("document.querySelector('#columns-id').value") == blob_id
    assert page.eval("document.querySelector('#columns-error').hidden") is True
    page.click("#columns-submit")
    page.wait_for("document.querySelectorAll('#columns-list li').length === 3")
    listed = page.eval("[...document.querySelectorAll('#columns-list li')].map(li => li.textContent)")
    assert listed == names
    assert page.errors() == []


@pytest.mark.parametrize(
    "name, content",
    [
        ("table.xyz", b"a,b\n1,2\n"),                 # unknown extension
        ("table.", b"a,b\n1,2\n"),                    # no extension after the dot
        ("broken.json", b"{not json"),                # the reader refuses it
        ("evil.pickle", b"cos\nsystem\n(S'true'\ntR."),  # a pickle naming os.system
    ],
)
def test_upload_refusal_shows_the_service_message(api_url, open_page, tmp_path, name, content):
    direct = requests.post(api_url + "/data/upload", files={"file": (name, content)}, timeout=30)
    assert direct.status_code == 400
    message = json.loads(direct.text)["message"]

    path = tmp_path / name
    path.write_bytes(content)
    page = open_page(api_url + "/app/")
    upload_in_page(page, path)
    assert page.eval("document.querySelector('#upload-result').hidden") is True
    assert page.text("#upload-error") == message
    assert page.errors() == []


@pytest.mark.parametrize(
    "blob, message",
    [
        ("b-NOSUCHBLOB", "Data with id b-NOSUCHBLOB not found"),
        ("b-<x> &amp; ?y", "Data with id b-<x> &amp; ?y not found"),
    ],
)
def test_column_lookup_refusal_from_the_address(api_url, blob, message):
    _, tree = dump_dom(f"{api_url}/app/?blob={requests.utils.quote(blob)}")
    error = tree.by_id("columns-error")
    assert not error.hidden and error.text() == message
    assert not list(tree.by_id("columns-list").iter("li"))


# --- the package root alone: no REST routes ---------------------------------------

@pytest.fixture(scope="module")
def root_only_url(tmp_path_factory):
    """The package's own `app` in a fresh process that never imports the REST routes."""
    folder = tmp_path_factory.mktemp("root_only")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("QUORL")}
    env.update(QUORL_APP_HOST="127.0.0.1", QUORL_APP_PORT=str(port),
               QUORL_DB_ENGINE_URL="sqlite+pysqlite:///" + str(folder / "unused.db"))
    code = ("import sys, quorl_shared as q\n"
            "q.app.start()\n"
            "assert 'quorl_shared._api' not in sys.modules\n"
            "print(q.app.root_url(), flush=True)\n"
            "sys.stdin.read()\n"
            "q.app.stop()\n")
    log = folder / "server.log"
    with open(log, "wb") as err:
        proc = subprocess.Popen([sys.executable, "-c", code], cwd=folder, env=env, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    url = proc.stdout.readline().strip()
    assert url, "the package's server did not start:\n" + log.read_text()
    yield url
    proc.stdin.close()
    proc.wait(timeout=60)


def test_app_without_rest_routes_says_so(root_only_url, open_page):
    page = open_page(root_only_url + "/app/")
    assert ISO_TIME.match(page.text("#server-time"))
    assert "quorl_shared._api" in page.text("#routes-status")
    assert page.eval("document.querySelector('#routes-status').hidden") is False
    for section, route in [("names", "GET /id/new"), ("upload", "POST /data/upload"),
                           ("columns", "GET /data/{id}/columns"), ("log", "GET /log")]:
        note = page.text(f"#{section} .unavailable")
        assert route in note, note
    disabled = page.eval("[...document.querySelectorAll('#names button, #upload button, #columns button,"
                         " #log button')].every(b => b.disabled)")
    assert disabled is True
    assert page.eval("document.querySelector('#time-refresh').disabled") is False
    assert page.eval("document.querySelector('#time .unavailable').hidden") is True
    assert page.errors() == []


def test_apidocs_marks_routes_missing_without_rest_routes(root_only_url):
    _, tree = dump_dom(root_only_url + "/apidocs/", ready=docs_ready)
    badges = {s.attrs["data-path"]: next(b for b in s.iter("span") if "live" in b.attrs.get("class", "")).text()
              for s in tree.iter("section") if "data-path" in s.attrs}
    assert badges.pop("/time/utc") == "served here"
    assert set(badges.values()) == {"not loaded on this server"}


# --- the documentation pages ---------------------------------------------------------

@pytest.fixture(scope="module")
def schema(api_url):
    return json.loads(requests.get(api_url + "/openapi.json", timeout=10).text)


@pytest.fixture(scope="module")
def docs(api_url):
    """The documented routes: {(method, path): section} of the rendered pages, and the tree."""
    _, tree = dump_dom(api_url + "/apidocs/", ready=docs_ready)
    sections = {(s.attrs["data-method"], s.attrs["data-path"]): s
                for s in tree.iter("section") if "data-path" in s.attrs}
    return sections, tree


def statuses(section):
    return {next(tr.iter("td")).text() for tr in section.iter("tr") if list(tr.iter("td"))}


def test_apidocs_lists_every_route_of_the_schema(schema, docs):
    live = {(method.upper(), path) for path, ops in schema["paths"].items() for method in ops}
    sections, tree = docs
    assert set(sections) == live
    for (method, path), section in sections.items():
        heading = next(section.iter("h3"))
        assert next(heading.iter("span")).text() == method
        assert next(heading.iter("code")).text() == path
        op = schema["paths"][path][method.lower()]
        assert op["operationId"] in section.text()
        codes = {c.text() for c in section.iter("code")}
        for param in op.get("parameters", []):
            assert param["name"] in codes, (path, param["name"])
        form = op.get("requestBody", {}).get("content", {}).get("multipart/form-data")
        if form:
            model = schema["components"]["schemas"][form["schema"]["$ref"].rsplit("/", 1)[-1]]
            for field in model["properties"]:
                assert field in codes, (path, field)
        # The schema's refusals are documented; GET / answers its redirect instead of 200.
        assert set(op["responses"]) - {"200"} <= statuses(section)
        assert statuses(section) & {"200", "307"}
    assert tree.by_id("extra-routes").hidden
    assert tree.by_id("live-status").text() == (
        f"This server serves {len(live)} of the {len(live)} documented routes.")
    links = {a.attrs.get("href") for a in tree.iter("a")}
    assert {"/docs", "/redoc", "/openapi.json", "/app/"} <= links


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/me", "401"),
    ("GET", "/data/{id}/columns", "400"),
    ("GET", "/data/{id}/columns", "404"),
    ("POST", "/data/upload", "400"),
    ("POST", "/data/upload", "422"),
    ("GET", "/log", "422"),
])
def test_apidocs_documents_the_refusals(docs, method, path, status):
    sections, _ = docs
    assert status in statuses(sections[(method, path)])
