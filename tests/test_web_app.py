"""The static web application and the API documentation pages in headless Chromium.

Playwright drives Debian's Chromium (no browser of its own is downloaded) against a
real server. Every page is watched while driven: a script error, a console error or
a failed request fails the test, and each refusal that the page receives from the
API must be one the test asked for.
"""
import datetime as dt
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import urllib.parse
import uuid

import pytest
import requests
from playwright.sync_api import expect, sync_playwright

import quorl_shared

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Debian's chromium is not installed: run `bash .ci/chromium.sh` to install it",
)

ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?$")
ID = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,}$")
SLUG = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)+$")
# Chromium logs every answer of 400 or more as a console error of this form.
LOAD_ERROR = "Failed to load resource: the server responded with a status of "

expect.set_options(timeout=20_000)


@pytest.fixture(scope="module")
def browser():
    with sync_playwright() as pw:
        chromium = pw.chromium.launch(executable_path=CHROMIUM, args=["--disable-dev-shm-usage"])
        yield chromium
        chromium.close()


class Tab:
    """One page in a fresh browser context, and what went wrong on it while driven."""

    def __init__(self, browser):
        self.context = browser.new_context(locale="en-US", viewport={"width": 1280, "height": 1100})
        self.context.set_default_timeout(30_000)
        self.page = self.context.new_page()
        self.troubles, self.refused = [], []
        self._refused_urls, self._console_errors = set(), []
        self.page.on("pageerror", lambda e: self.troubles.append(f"uncaught error: {e}"))
        self.page.on("console", self._console)
        self.page.on("requestfailed", lambda r: self.troubles.append(
            f"request failed: {r.method} {r.url}: {r.failure}"))
        self.page.on("response", self._response)

    def _console(self, message):
        if message.type == "error":
            self._console_errors.append(message)

    def _response(self, response):
        if response.status < 400:
            return
        request = response.request
        # Refusals from the API reach the page's scripts; a missing page, script or
        # style sheet is a fault of the site itself.
        if request.resource_type in ("fetch", "xhr"):
            path = urllib.parse.unquote(urllib.parse.urlsplit(response.url).path)
            self.refused.append(f"{request.method} {path} {response.status}")
            self._refused_urls.add(response.url)
        else:
            self.troubles.append(f"{request.method} {response.url} answered {response.status}")

    def open(self, url, ready="app"):
        self.page.goto(url)
        if ready == "app":
            expect(self.page.locator("body")).to_have_attribute("data-ready", "true")
        else:
            expect(self.page.locator("#live-status")).to_have_text(re.compile(r"\S"))
        return self.page

    def take_refusals(self):
        taken, self.refused = self.refused, []
        return taken

    def problems(self):
        console = [f"console error: {m.text} ({m.location.get('url')})" for m in self._console_errors
                   if not (m.text.startswith(LOAD_ERROR) and m.location.get("url") in self._refused_urls)]
        return self.troubles + console

    def close(self):
        problems, refused = self.problems(), self.refused
        self.context.close()
        assert problems == [], "the page logged errors or failed requests"
        assert refused == [], "the page received refusals the test did not expect"


@pytest.fixture
def tab(browser):
    t = Tab(browser)
    yield t
    t.close()


def texts(locator):
    """Each element's text exactly as the DOM holds it (no whitespace folding)."""
    return locator.all_text_contents()


def tab_to(page, selector, limit=30):
    """Press Tab until `selector` has the focus; fails if it is never reached."""
    target = page.locator(selector)
    for _ in range(limit):
        page.keyboard.press("Tab")
        if target.evaluate("el => el === document.activeElement"):
            return target
    raise AssertionError(f"{selector} is not reached with the Tab key")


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

def test_app_page_renders_with_server_time(api_url, tab):
    page = tab.open(api_url + "/app/")
    expect(page.locator("#routes-status")).to_be_hidden()
    expect(page.locator("header h1")).to_have_text("QuorlAI")
    expect(page.locator("#server-time")).to_have_text(ISO_TIME)
    types = requests.get(api_url + "/data/upload/supported-types", timeout=10).json()
    expect(page.locator("#upload-types")).to_have_text(", ".join(types))
    # Every section is usable: no note that a route is missing.
    notes = page.locator("p.unavailable")
    assert notes.count() == 5
    for note in notes.all():
        expect(note).to_be_hidden()
    page.locator("#time-refresh").click()
    expect(page.locator("#server-time")).to_have_text(ISO_TIME)


@pytest.mark.parametrize(
    "query, picked",
    [
        ("", [0, 1, 2]),
        ("&for_display=true", [0, 2]),
        ("&for_display=false", [1]),
        ("&max_records=2", [0, 1]),
    ],
)
def test_log_viewer_shows_entries_literally(api_url, logged, tab, query, picked):
    quorl_id, rows = logged
    page = tab.open(f"{api_url}/app/?quorl_id={quorl_id}{query}")

    levels = {20: "INFO", 30: "WARNING", 40: "ERROR"}
    expected = [
        ["2024-03-01T09:3%d:00" % i, levels[rows[i]["log_level"]], quorl_id, rows[i]["group"] or "",
         "yes" if rows[i]["for_display"] else "no", rows[i]["text"]]
        for i in picked
    ]
    table = page.locator("#log-rows")
    expect(table.locator("tr")).to_have_count(len(picked))
    assert [texts(row.locator("td")) for row in table.locator("tr").all()] == expected
    # Server text stays text: no element was made from it, the markup is escaped.
    expect(table.locator(":not(tr):not(td)")).to_have_count(0)
    if 0 in picked:
        assert "&lt;b&gt;x&lt;/b&gt;" in table.inner_html()
    expect(page).to_have_title("QuorlAI")


def test_log_filters_from_the_form(api_url, logged, tab):
    quorl_id, rows = logged
    page = tab.open(api_url + "/app/")
    page.locator("#log-quorl-id").fill(quorl_id)
    page.locator("#log-for-display").select_option("true")
    page.locator("#log-submit").click()
    # The filters are kept in the address, so the view can be bookmarked.
    expect(page).to_have_url(f"{api_url}/app/?quorl_id={quorl_id}&for_display=true")
    expect(page.locator("#log-count")).to_have_text("2 entries, oldest first.")
    assert texts(page.locator("#log-rows td.text")) == [rows[0]["text"], rows[2]["text"]]
    expect(page.locator("#log-rows b, #log-rows script")).to_have_count(0)
    expect(page).to_have_title("QuorlAI")


def test_log_refusal_is_shown(api_url, tab):
    page = tab.open(api_url + "/app/")
    field = page.locator("#log-max-records")
    field.evaluate("el => { el.step = 'any'; }")  # the form then allows it, the route does not
    field.fill("1.5")
    page.locator("#log-submit").click()
    expect(page.locator("#log-error")).to_have_text("query.max_records: value is not a valid integer")
    expect(page.locator("#log-rows tr")).to_have_count(0)
    assert tab.take_refusals() == ["GET /log 422"]


def test_new_id_and_name_buttons(api_url, tab):
    page = tab.open(api_url + "/app/")
    for button, output, pattern in [("#id-new", "#id-value", ID), ("#name-new", "#name-value", SLUG)]:
        out = page.locator(output)
        page.locator(button).click()
        expect(out).to_have_text(pattern)
        first = out.text_content()
        page.locator(button).click()
        expect(out).not_to_have_text(first)
        expect(out).to_have_text(pattern)


# --- upload and column lookup -----------------------------------------------------

PEOPLE = "name,<i>age</i>,city\nann,31,Oslo\nbob,42,Rome\ncy,5,Lima\n"
PEOPLE_COLUMNS = ["name", "<i>age</i>", "city"]


def expect_uploaded(page, api_url, filename, expiry):
    """The upload result shows the stored blob, which the service really has."""
    expect(page.locator("#upload-result")).to_be_visible()
    expect(page.locator("#upload-error")).to_be_hidden()
    blob_id = page.locator("#upload-id").text_content()
    assert blob_id.startswith("b-") and ID.match(blob_id[2:]), blob_id
    shown = {k: page.locator("#upload-" + k).text_content()
             for k in ("filename", "extension", "content-type", "rows", "cols")}
    assert shown == {"filename": filename, "extension": "csv", "content-type": "text/csv",
                     "rows": "3", "cols": "3"}
    expect(page.locator("#upload-expiry")).to_have_text(expiry)
    assert texts(page.locator("#upload-columns li")) == PEOPLE_COLUMNS
    expect(page.locator("#upload-result i")).to_have_count(0)
    assert requests.get(f"{api_url}/data/{blob_id}/columns", timeout=10).json() == PEOPLE_COLUMNS
    # The lookup form now holds the new id, and its earlier answer is gone.
    expect(page.locator("#columns-id")).to_have_value(blob_id)
    expect(page.locator("#columns-error")).to_be_hidden()
    return blob_id


def test_upload_shows_the_stored_blob_and_its_columns(api_url, tab, tmp_path):
    path = tmp_path / "people.csv"
    path.write_text(PEOPLE)
    page = tab.open(api_url + "/app/?blob=b-NOSUCHBLOB")
    expect(page.locator("#columns-error")).to_have_text("Data with id b-NOSUCHBLOB not found")
    assert tab.take_refusals() == ["GET /data/b-NOSUCHBLOB/columns 404"]

    page.locator("#upload-file").set_input_files(path)
    page.locator("#upload-expires").fill("2031-05-06T07:08:09")
    page.locator("#upload-submit").click()
    expect_uploaded(page, api_url, "people.csv", "2031-05-06T07:08:09")

    page.locator("#columns-submit").click()
    expect(page.locator("#columns-list li")).to_have_count(3)
    assert texts(page.locator("#columns-list li")) == PEOPLE_COLUMNS


def test_upload_form_works_with_the_keyboard_alone(api_url, tab, tmp_path):
    path = tmp_path / "keyed.csv"
    path.write_text(PEOPLE)
    page = tab.open(api_url + "/app/")
    tab_to(page, "#upload-file")
    with page.expect_file_chooser() as chooser:
        page.keyboard.press("Space")
    chooser.value.set_files(path)
    # The expiry is typed field by field: month, day, year (which takes up to six
    # digits, so Tab moves on), hour, minute, second, AM/PM.
    tab_to(page, "#upload-expires")
    page.keyboard.type("05062031")
    page.keyboard.press("Tab")
    page.keyboard.type("070809P")
    expect(page.locator("#upload-expires")).to_have_value("2031-05-06T19:08:09")
    tab_to(page, "#upload-submit")
    page.keyboard.press("Enter")
    expect_uploaded(page, api_url, "keyed.csv", "2031-05-06T19:08:09")

    tab_to(page, "#columns-submit")
    page.keyboard.press("Space")
    expect(page.locator("#columns-list li")).to_have_count(3)
    assert texts(page.locator("#columns-list li")) == PEOPLE_COLUMNS


@pytest.mark.parametrize(
    "name, content",
    [
        ("table.xyz", b"a,b\n1,2\n"),                 # unknown extension
        ("table.", b"a,b\n1,2\n"),                    # no extension after the dot
        ("broken.json", b"{not json"),                # the reader refuses it
        ("evil.pickle", b"cos\nsystem\n(S'true'\ntR."),  # a pickle naming os.system
    ],
)
def test_upload_refusal_shows_the_service_message(api_url, tab, tmp_path, name, content):
    direct = requests.post(api_url + "/data/upload", files={"file": (name, content)}, timeout=30)
    assert direct.status_code == 400
    message = json.loads(direct.text)["message"]

    path = tmp_path / name
    path.write_bytes(content)
    page = tab.open(api_url + "/app/")
    page.locator("#upload-file").set_input_files(path)
    page.locator("#upload-submit").click()
    expect(page.locator("#upload-error")).to_have_text(message)
    assert page.locator("#upload-error").text_content() == message
    expect(page.locator("#upload-result")).to_be_hidden()
    expect(page.locator("#upload-submit")).to_be_enabled()
    assert tab.take_refusals() == ["POST /data/upload 400"]


@pytest.mark.parametrize(
    "blob, message",
    [
        ("b-NOSUCHBLOB", "Data with id b-NOSUCHBLOB not found"),
        ("b-<x> &amp; ?y", "Data with id b-<x> &amp; ?y not found"),
    ],
)
def test_column_lookup_refusal_from_the_address(api_url, tab, blob, message):
    page = tab.open(f"{api_url}/app/?blob={urllib.parse.quote(blob)}")
    error = page.locator("#columns-error")
    expect(error).to_be_visible()
    assert error.text_content() == message
    expect(page.locator("#columns-list li")).to_have_count(0)
    assert tab.take_refusals() == [f"GET /data/{blob}/columns 404"]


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


def test_app_without_rest_routes_says_so(root_only_url, tab):
    page = tab.open(root_only_url + "/app/")
    expect(page.locator("#server-time")).to_have_text(ISO_TIME)
    expect(page.locator("#routes-status")).to_be_visible()
    expect(page.locator("#routes-status")).to_contain_text("quorl_shared._api")
    for section, route in [("names", "GET /id/new"), ("upload", "POST /data/upload"),
                           ("columns", "GET /data/{id}/columns"), ("log", "GET /log")]:
        expect(page.locator(f"#{section} .unavailable")).to_contain_text(route)
    controls = page.locator("#names button, #upload button, #columns button, #log button")
    assert controls.count() == 5
    for button in controls.all():
        expect(button).to_be_disabled()
    expect(page.locator("#time-refresh")).to_be_enabled()
    expect(page.locator("#time .unavailable")).to_be_hidden()


def test_apidocs_marks_routes_missing_without_rest_routes(root_only_url, tab):
    page = tab.open(root_only_url + "/apidocs/", ready="docs")
    badges = dict(page.locator("section[data-path]").evaluate_all(
        "ss => ss.map(s => [s.dataset.method + ' ' + s.dataset.path, s.querySelector('h3 .live').textContent])"))
    assert badges.pop("GET /time/utc") == "served here"
    assert set(badges.values()) == {"not loaded on this server"}
    expect(page.locator("#live-status")).to_have_text(
        f"This server serves 1 of the {len(badges) + 1} documented routes.")


# --- the documentation pages ---------------------------------------------------------

@pytest.fixture(scope="module")
def schema(api_url):
    return json.loads(requests.get(api_url + "/openapi.json", timeout=10).text)


# Each documented route as the rendered page shows it.
READ_SECTIONS = """ss => ss.map(s => ({
    key: [s.dataset.method, s.dataset.path],
    method: s.querySelector('h3 span.method').textContent,
    path: s.querySelector('h3 code.path').textContent,
    text: s.textContent,
    codes: [...s.querySelectorAll('code')].map(c => c.textContent),
    statuses: [...s.querySelectorAll('tr')].filter(tr => tr.querySelector('td'))
        .map(tr => tr.querySelector('td').textContent),
}))"""


@pytest.fixture(scope="module")
def docs(api_url, browser):
    """The rendered documentation pages: {(method, path): section} and the page's other parts."""
    tab = Tab(browser)
    page = tab.open(api_url + "/apidocs/", ready="docs")
    sections = {tuple(s["key"]): s for s in page.locator("section[data-path]").evaluate_all(READ_SECTIONS)}
    rest = {
        "extra_hidden": page.locator("#extra-routes").is_hidden(),
        "live_status": page.locator("#live-status").text_content(),
        "links": set(page.locator("a").evaluate_all("as => as.map(a => a.getAttribute('href'))")),
    }
    tab.close()
    return sections, rest


def test_apidocs_lists_every_route_of_the_schema(schema, docs):
    live = {(method.upper(), path) for path, ops in schema["paths"].items() for method in ops}
    sections, rest = docs
    assert set(sections) == live
    for (method, path), section in sections.items():
        assert (section["method"], section["path"]) == (method, path)
        op = schema["paths"][path][method.lower()]
        assert op["operationId"] in section["text"]
        codes = set(section["codes"])
        for param in op.get("parameters", []):
            assert param["name"] in codes, (path, param["name"])
        form = op.get("requestBody", {}).get("content", {}).get("multipart/form-data")
        if form:
            model = schema["components"]["schemas"][form["schema"]["$ref"].rsplit("/", 1)[-1]]
            for field in model["properties"]:
                assert field in codes, (path, field)
        # The schema's refusals are documented; GET / answers its redirect instead of 200.
        statuses = set(section["statuses"])
        assert set(op["responses"]) - {"200"} <= statuses
        assert statuses & {"200", "204", "307"}
    assert rest["extra_hidden"]
    assert rest["live_status"] == f"This server serves {len(live)} of the {len(live)} documented routes."
    assert {"/docs", "/redoc", "/openapi.json", "/app/"} <= rest["links"]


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
    assert status in sections[(method, path)]["statuses"]
