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

import pandas as pd
import pytest
import requests
from playwright.sync_api import expect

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


class Tab:
    """One page in a fresh browser context, and what went wrong on it while driven."""

    def __init__(self, browser, width=1280, height=1100):
        self.context = browser.new_context(locale="en-US", viewport={"width": width, "height": height})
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

    def take_failed_requests(self):
        """The requests that never got an answer (an upload the test cancelled)."""
        failed = [t for t in self.troubles if t.startswith("request failed: ")]
        self.troubles = [t for t in self.troubles if t not in failed]
        return failed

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
    assert notes.count() == 6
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


# --- stored data -------------------------------------------------------------------

@pytest.fixture(scope="module")
def store_url(tmp_path_factory):
    """The REST routes in a process of their own, so that the stored list holds
    only what these tests put there."""
    yield from serve_in_own_process(tmp_path_factory.mktemp("store"), "import quorl_shared._api\n")


class Store:
    """The server's stored uploads, reached as a client would."""

    def __init__(self, url):
        self.url = url

    def items(self):
        answer = requests.get(self.url + "/data?limit=1000", timeout=30)
        assert answer.status_code == 200, answer.text
        return json.loads(answer.text)

    def ids(self):
        return [item["id"] for item in self.items()]

    def upload(self, name, content, expires=None):
        params = {"expires": expires} if expires else {}
        answer = requests.post(self.url + "/data/upload", params=params,
                               files={"file": (name, content)}, timeout=60)
        assert answer.status_code == 200, answer.text
        return json.loads(answer.text)


@pytest.fixture
def store(store_url):
    """The store, emptied before the test."""
    s = Store(store_url)
    for blob_id in s.ids():
        assert requests.delete(f"{store_url}/data/{blob_id}", timeout=30).status_code == 204
    return s


PAST, FUTURE, LATER = "2001-01-01T00:00:00", "2031-05-06T07:08:09", "2040-01-01T00:00:00"
HOSTILE_NAME = "<img src=x onerror=window.owned=1>.csv"


def stored_row(page, blob_id):
    return page.locator(f'#stored-rows tr[data-id="{blob_id}"]')


def listed_ids(page):
    return page.locator("#stored-rows tr").evaluate_all("rs => rs.map(r => r.dataset.id)")


def test_stored_list_survives_a_reload_and_marks_expired(store, tab):
    live = store.upload("people.csv", PEOPLE.encode(), expires=FUTURE)
    old = store.upload("old.csv", b"a\n1\n", expires=PAST)
    later = store.upload("later.json", b'{"a": [1, 2]}', expires=LATER)
    items = {item["id"]: item for item in store.items()}
    page = tab.open(store.url + "/app/")
    for _ in range(2):
        expect(page.locator("#stored-rows tr")).to_have_count(3)
        # Latest expiry first, as the service lists them.
        assert listed_ids(page) == [later["id"], live["id"], old["id"]]
        for blob in (later, live, old):
            row, item = stored_row(page, blob["id"]), items[blob["id"]]
            assert texts(row.locator(".name")) == [blob["filename"]]
            assert texts(row.locator(".id")) == [blob["id"]]
            # Shown to the second, in full as the tooltip.
            assert texts(row.locator(".expires .time")) == [item["expires"].split(".")[0]]
            assert row.locator(".expires .time").get_attribute("title") == item["expires"]
            assert row.locator(".size").get_attribute("title") == f"{item['size']} bytes"
            expect(row.locator(".badge")).to_have_count(1 if item["expired"] else 0)
            assert row.evaluate("r => r.classList.contains('expired')") == item["expired"]
        assert [item["expired"] for item in items.values()].count(True) == 1
        expect(stored_row(page, old["id"]).locator(".badge")).to_have_text("expired")
        expect(page.locator("#stored-count")).to_have_text("3 uploads, 1 expired, latest expiry first.")
        expect(page.locator("#stored-pages")).to_be_hidden()
        page.reload()
        expect(page.locator("body")).to_have_attribute("data-ready", "true")


def test_stored_list_pages_through_many_uploads(store, tab):
    # 51 uploads: one more than a page holds.
    blobs = [store.upload(f"f{i:02}.csv", b"a\n1\n", expires=f"2030-01-01T00:{i // 60:02}:{i % 60:02}")
             for i in range(51)]
    newest_first = [b["id"] for b in reversed(blobs)]
    page = tab.open(store.url + "/app/")
    expect(page.locator("#stored-rows tr")).to_have_count(50)
    assert listed_ids(page) == newest_first[:50]
    expect(page.locator("#stored-count")).to_have_text("Uploads 1\u201350, latest expiry first.")
    expect(page.locator("#stored-prev")).to_be_disabled()
    page.locator("#stored-next").click()
    expect(page.locator("#stored-rows tr")).to_have_count(1)
    assert listed_ids(page) == newest_first[50:]
    expect(page.locator("#stored-next")).to_be_disabled()
    # Deleting the only row of the last page shows the page before it.
    page.once("dialog", lambda d: d.accept())
    page.locator("#stored-rows button.delete").click()
    expect(page.locator("#stored-rows tr")).to_have_count(50)
    expect(page.locator("#stored-pages")).to_be_hidden()


TYPED_CSV = "name,n,x,ok\nann,1,1.5,true\nbob,2,,false\n"


def test_preview_shows_rows_and_column_types(store, tab):
    blob = store.upload("typed.csv", TYPED_CSV.encode(), expires=FUTURE)
    old = store.upload("old.csv", b"a\n1\n", expires=PAST)
    page = tab.open(store.url + "/app/")
    stored_row(page, blob["id"]).locator("button.preview").click()
    preview = page.locator("#preview")
    expect(preview.locator("#preview-rows tr")).to_have_count(2)
    assert texts(preview.locator("#preview-name")) == ["typed.csv"]
    assert texts(preview.locator("#preview-names th")) == ["name", "n", "x", "ok"]
    # pandas' own dtype names, as the service gives them.
    assert texts(preview.locator("#preview-dtypes th")) == ["object", "int64", "float64", "bool"]
    assert [texts(r.locator("td")) for r in preview.locator("#preview-rows tr").all()] == [
        ["ann", "1", "1.5", "true"], ["bob", "2", "", "false"]]
    # A missing value is marked as such, not shown as text of the data.
    assert preview.locator("#preview-rows td").evaluate_all(
        "tds => tds.map(td => td.classList.contains('na'))") == [False] * 6 + [True, False]
    expect(page.locator("#preview-summary")).to_contain_text("Showing 2 of 2 rows and 4 of 4 columns")
    expect(page.locator("#preview-expired")).to_be_hidden()

    stored_row(page, old["id"]).locator("button.preview").click()
    expect(page.locator("#preview-names th")).to_have_text(["a"])
    expect(page.locator("#preview-dtypes th")).to_have_text(["int64"])
    expect(page.locator("#preview-expired")).to_be_visible()


def test_preview_refusal_is_shown(store, tab):
    blob = store.upload("gone.csv", b"a\n1\n")
    page = tab.open(store.url + "/app/")
    expect(stored_row(page, blob["id"])).to_have_count(1)
    # Deleted behind the page's back: the preview says so.
    assert requests.delete(f"{store.url}/data/{blob['id']}", timeout=30).status_code == 204
    stored_row(page, blob["id"]).locator("button.preview").click()
    expect(page.locator("#preview-error")).to_have_text(f"Data with id {blob['id']} not found")
    expect(page.locator("#preview-rows tr")).to_have_count(0)
    assert tab.take_refusals() == [f"GET /data/{blob['id']}/preview 404"]


MEASURES = pd.DataFrame({
    "n": [1, 2, 3],
    "x": [0.5, None, 2.25],
    "s": ["a", "b,c", 'say "hi"'],
    "ok": [True, False, True],
    "when": pd.to_datetime(["2024-03-01 09:30", "2024-03-02 10:00", "2024-03-03 11:15"]),
})


@pytest.mark.parametrize("fmt", ["csv", "parquet", "json"])
def test_download_in_each_format(store, tab, tmp_path, fmt):
    source = tmp_path / "measures.parquet"
    MEASURES.to_parquet(source)
    blob = store.upload("measures.parquet", source.read_bytes())
    page = tab.open(store.url + "/app/")
    link = stored_row(page, blob["id"]).locator(f'a.download[data-format="{fmt}"]')
    with page.expect_download() as info:
        link.click()
    download = info.value
    assert download.failure() is None
    assert download.suggested_filename == "measures." + fmt
    path = tmp_path / download.suggested_filename
    download.save_as(path)
    if fmt == "parquet":
        back = pd.read_parquet(path)  # the column types come back as they were
    elif fmt == "csv":
        back = pd.read_csv(path, parse_dates=["when"])
    else:
        back = pd.read_json(path, convert_dates=["when"])
        back["when"] = back["when"].dt.tz_localize(None)
    pd.testing.assert_frame_equal(back, MEASURES, check_index_type=False)


def test_delete_asks_first(store, tab):
    keep = store.upload("keep.csv", b"a\n1\n")
    gone = store.upload("gone.csv", b"a\n1\n")
    page = tab.open(store.url + "/app/")
    deletes, asked = [], []
    page.on("request", lambda r: r.method == "DELETE" and deletes.append(r.url))
    row = stored_row(page, gone["id"])
    row.locator("button.preview").click()
    expect(page.locator("#preview-rows tr")).to_have_count(1)

    page.once("dialog", lambda d: (asked.append(d.message), d.dismiss()))
    row.locator("button.delete").click()
    assert asked == [f"Delete gone.csv ({gone['id']})? This cannot be undone."]
    expect(row).to_have_count(1)

    page.once("dialog", lambda d: (asked.append(d.message), d.accept()))
    row.locator("button.delete").click()
    expect(row).to_have_count(0)
    expect(page.locator("#stored-status")).to_have_text("Deleted gone.csv.")
    expect(page.locator("#preview")).to_be_hidden()
    # Only the confirmed delete reached the service.
    assert deletes == [f"{store.url}/data/{gone['id']}"]
    assert store.ids() == [keep["id"]]
    assert listed_ids(page) == [keep["id"]]


def test_delete_expired_uploads(store, tab):
    live = store.upload("live.csv", b"a\n1\n", expires=FUTURE)
    for name in ("old1.csv", "old2.csv"):
        store.upload(name, b"a\n1\n", expires=PAST)
    page = tab.open(store.url + "/app/")
    expect(page.locator("#stored-rows tr.expired")).to_have_count(2)
    page.once("dialog", lambda d: d.accept())
    page.locator("#stored-purge").click()
    expect(page.locator("#stored-status")).to_have_text("Deleted 2 expired uploads.")
    expect(page.locator("#stored-rows tr")).to_have_count(1)
    assert listed_ids(page) == store.ids() == [live["id"]]
    page.once("dialog", lambda d: d.accept())
    page.locator("#stored-purge").click()
    expect(page.locator("#stored-status")).to_have_text("No upload had expired.")


def test_new_upload_appears_in_the_list_at_once(store, tab, tmp_path):
    old = store.upload("old.csv", b"a\n1\n", expires=PAST)
    path = tmp_path / "people.csv"
    path.write_text(PEOPLE)
    page = tab.open(store.url + "/app/")
    expect(page.locator("#stored-rows tr")).to_have_count(1)
    page.locator("#upload-file").set_input_files(path)
    page.locator("#upload-submit").click()
    expect(page.locator("#upload-result")).to_be_visible()
    blob_id = page.locator("#upload-id").text_content()
    expect(page.locator("#stored-rows tr")).to_have_count(2)
    # Its default expiry is a year away, so it heads the list.
    assert listed_ids(page) == [blob_id, old["id"]]
    expect(stored_row(page, blob_id)).to_have_class(re.compile(r"\bnew\b"))
    expect(page.locator("#stored-status")).to_have_text(f"Stored people.csv as {blob_id}.")
    assert store.ids() == [blob_id, old["id"]]


def test_hostile_file_name_and_labels_stay_text(store, tab, tmp_path):
    content = "<b>bold</b>,plain\n<script>window.owned=2</script>,1\n"
    path = tmp_path / HOSTILE_NAME
    path.write_text(content)
    page = tab.open(store.url + "/app/")
    page.locator("#upload-file").set_input_files(path)
    page.locator("#upload-submit").click()
    expect(page.locator("#upload-result")).to_be_visible()
    blob_id = page.locator("#upload-id").text_content()
    row = stored_row(page, blob_id)
    expect(row).to_have_count(1)
    assert texts(row.locator(".name")) == [HOSTILE_NAME]
    assert texts(page.locator("#upload-filename")) == [HOSTILE_NAME]
    row.locator("button.preview").click()
    expect(page.locator("#preview-rows tr")).to_have_count(1)
    assert texts(page.locator("#preview-name")) == [HOSTILE_NAME]
    assert texts(page.locator("#preview-names th")) == ["<b>bold</b>", "plain"]
    assert texts(page.locator("#preview-rows td")) == ["<script>window.owned=2</script>", "1"]
    asked = []
    page.once("dialog", lambda d: (asked.append(d.message), d.dismiss()))
    row.locator("button.delete").click()
    assert asked == [f"Delete {HOSTILE_NAME} ({blob_id})? This cannot be undone."]
    # Nothing was made of the names: no element, no script run.
    expect(page.locator("main img, main b, main script")).to_have_count(0)
    assert page.evaluate("window.owned") is None
    with page.expect_download() as info:
        row.locator('a.download[data-format="csv"]').click()
    assert info.value.suggested_filename.endswith(".csv")


# --- upload progress, cancel, drop ---------------------------------------------------

# Seen at each upload progress event, after the page has drawn it: bytes sent,
# bytes in all, and the bar's value.
WATCH_PROGRESS = """() => {
    window.seen = [];
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.send = function (body) {
        this.upload.addEventListener("progress", e => window.seen.push(
            [e.loaded, e.total, document.getElementById("upload-progress").value]));
        return send.call(this, body);
    };
}"""


def throttle_uploads(tab, bytes_per_second):
    """Chromium's own network throttling, so that a loopback upload takes a while."""
    cdp = tab.context.new_cdp_session(tab.page)
    cdp.send("Network.enable")
    cdp.send("Network.emulateNetworkConditions", {
        "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": bytes_per_second})


@pytest.fixture(scope="module")
def large_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.csv"
    path.write_text("a,b\n" + "12345,67890\n" * 200_000)  # 2.4 MB
    return path


def test_upload_progress_on_a_large_file(store, tab, large_csv):
    page = tab.open(store.url + "/app/")
    throttle_uploads(tab, 2_000_000)
    page.evaluate(WATCH_PROGRESS)
    page.locator("#upload-file").set_input_files(large_csv)
    page.locator("#upload-submit").click()
    expect(page.locator("#upload-result")).to_be_visible(timeout=120_000)
    seen = page.evaluate("window.seen")
    size = large_csv.stat().st_size
    assert len(seen) >= 2, seen
    assert all(total == seen[0][1] > size for _, total, _ in seen)  # the form around the file
    assert [sent for sent, _, _ in seen] == sorted(sent for sent, _, _ in seen)
    assert any(0 < sent < total for sent, total, _ in seen)
    assert seen[-1][0] == seen[-1][1]
    # The bar follows each event, and shows 100% only once every byte has gone.
    assert [bar for _, _, bar in seen] == [sent * 100 // total for sent, total, _ in seen]
    assert page.locator("#upload-progress").evaluate("p => p.value") == 100
    expect(page.locator("#upload-percent")).to_have_text("100%")
    expect(page.locator("#upload-cancel")).to_be_hidden()
    expect(page.locator("#upload-rows")).to_have_text("200000")
    blob_id = page.locator("#upload-id").text_content()
    expect(stored_row(page, blob_id)).to_have_count(1)


def test_upload_can_be_cancelled(store, tab, large_csv):
    before = store.upload("before.csv", b"a\n1\n")
    page = tab.open(store.url + "/app/")
    throttle_uploads(tab, 100_000)
    page.locator("#upload-file").set_input_files(large_csv)
    page.locator("#upload-submit").click()
    page.wait_for_function("() => { const p = document.getElementById('upload-progress');"
                           " return p.value > 0 && p.value < 100; }")
    page.locator("#upload-cancel").click()
    expect(page.locator("#upload-status")).to_have_text("Upload of large.csv cancelled: nothing was stored.")
    expect(page.locator("#upload-progress-row")).to_be_hidden()
    expect(page.locator("#upload-result")).to_be_hidden()
    expect(page.locator("#upload-error")).to_be_hidden()
    expect(page.locator("#upload-submit")).to_be_enabled()
    assert tab.take_failed_requests() == [
        f"request failed: POST {store.url}/data/upload: net::ERR_ABORTED"]
    assert store.ids() == [before["id"]]
    expect(page.locator("#stored-rows tr")).to_have_count(1)
    # The form works again at once.
    page.locator("#upload-submit").click()
    expect(page.locator("#upload-result")).to_be_visible(timeout=120_000)
    expect(page.locator("#stored-rows tr")).to_have_count(2)


# Drags the given files (name, text) over `target` and drops them there, as a
# person would; gives whether the page took the dragover and the drop.
DROP = """([target, files]) => {
    const data = new DataTransfer();
    for (const [name, text] of files) data.items.add(new File([text], name, {type: "text/csv"}));
    const el = document.querySelector(target);
    return ["dragenter", "dragover", "drop"].map(type => !el.dispatchEvent(
        new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data})));
}"""


@pytest.mark.parametrize("target", ["#stored", "#stored-table", "#upload h2", "#upload-form"])
def test_dropping_a_file_on_the_panel_uploads_it(store, tab, target):
    page = tab.open(store.url + "/app/")
    taken = page.evaluate(DROP, [target, [["dropped.csv", PEOPLE]]])
    assert taken[1:] == [True, True]
    expect(page.locator("#upload-result")).to_be_visible()
    assert texts(page.locator("#upload-filename")) == ["dropped.csv"]
    assert texts(page.locator("#upload-columns li")) == PEOPLE_COLUMNS
    blob_id = page.locator("#upload-id").text_content()
    expect(stored_row(page, blob_id)).to_have_count(1)
    assert store.ids() == [blob_id]
    # The form shows the file it sent.
    assert page.locator("#upload-file").evaluate("i => [...i.files].map(f => f.name)") == ["dropped.csv"]
    expect(page.locator("section.drop-target")).to_have_count(0)


def test_dropping_two_files_uploads_neither(store, tab):
    page = tab.open(store.url + "/app/")
    page.evaluate(DROP, ["#stored", [["a.csv", PEOPLE], ["b.csv", PEOPLE]]])
    expect(page.locator("#upload-error")).to_have_text("Drop one file at a time (2 were dropped).")
    expect(page.locator("#upload-progress-row")).to_be_hidden()
    assert store.ids() == []


def test_dropping_elsewhere_keeps_the_page(store, tab):
    page = tab.open(store.url + "/app/")
    # Not a drop zone: the drop is only kept from opening the file in place of the page.
    assert page.evaluate(DROP, ["#log", [["x.csv", PEOPLE]]])[1:] == [True, True]
    expect(page.locator("#upload-progress-row")).to_be_hidden()
    expect(page).to_have_url(store.url + "/app/")
    assert store.ids() == []


# --- a narrow screen ---------------------------------------------------------------------

LONG_TEXTS = [
    "Model fitted.",
    "Traceback (most recent call last):\n  File \"run.py\", line 3, in <module>\n    main()\nValueError: bad",
    "word " * 300,
    "x" * 600,
    "https://example.org/" + "a/b-c_d" * 60,
]


@pytest.fixture
def logged_long(api_db):
    from quorl_shared import orm

    quorl_id = "narrow-" + uuid.uuid4().hex[:12]
    t0 = dt.datetime(2024, 3, 1, 9, 30)
    session = quorl_shared.db.new_session()
    try:
        session.add_all([orm.Log(datetime=t0 + dt.timedelta(minutes=i), quorl_id=quorl_id, text=text,
                                 log_level=20, for_display=True, group="training")
                         for i, text in enumerate(LONG_TEXTS)])
        session.commit()
    finally:
        session.close()
    return quorl_id


# Per log row: its height, the text cell's width and height, the line height, and
# how many lines the time takes.
MEASURE_LOG = """rows => rows.map(r => {
    const text = r.querySelector("td.text"), time = r.querySelector("td.time");
    const range = document.createRange();
    range.selectNodeContents(time);
    return {
        row: r.getBoundingClientRect().height,
        width: text.getBoundingClientRect().width,
        text: text.getBoundingClientRect().height,
        line: parseFloat(getComputedStyle(text).lineHeight),
        timeLines: range.getClientRects().length,
    };
})"""


@pytest.fixture
def phone(browser):
    """A tab 390 px wide, as on a phone."""
    t = Tab(browser, width=390, height=844)
    yield t
    t.close()


def test_log_viewer_is_readable_at_390_px(api_url, phone, logged_long):
    page = phone.open(f"{api_url}/app/?quorl_id={logged_long}")
    expect(page.locator("#log-rows tr")).to_have_count(len(LONG_TEXTS))
    assert texts(page.locator("#log-rows td.text")) == LONG_TEXTS
    rows = page.locator("#log-rows tr").evaluate_all(MEASURE_LOG)
    for text, m in zip(LONG_TEXTS, rows):
        # The text has most of the width, and the other fields take at most three lines.
        assert m["width"] >= 300, (text[:20], m)
        assert m["row"] <= m["text"] + 3 * m["line"] + 24, (text[:20], m)
        assert m["timeLines"] == 1, (text[:20], m)
    # A short text takes one line, the 1500-character one a few dozen.
    assert rows[0]["text"] <= 1.5 * rows[0]["line"]
    assert rows[2]["text"] <= 40 * rows[2]["line"]
    # Nothing on the page is wider than the screen.
    assert page.evaluate("document.documentElement.scrollWidth") <= 390


def test_stored_data_fits_390_px(store, phone):
    name = "measurements_of_the_whole_year_" + "x" * 80 + ".csv"
    wide = ",".join(f"column_{i}" for i in range(15)) + "\n" + ",".join(["12345.678"] * 15) + "\n"
    blob = store.upload(name, wide.encode(), expires=PAST)
    page = phone.open(store.url + "/app/")
    row = stored_row(page, blob["id"])
    row.locator("button.preview").click()
    expect(page.locator("#preview-rows tr")).to_have_count(1)
    assert page.evaluate("document.documentElement.scrollWidth") <= 390
    # The file name wraps inside the row; the wide preview scrolls in its own box.
    assert row.evaluate("r => r.getBoundingClientRect().right") <= 390
    assert page.locator(".preview-wrap").evaluate("w => w.scrollWidth > w.clientWidth")
    assert texts(row.locator(".name")) == [name]


# --- the package root alone: no REST routes ---------------------------------------

def serve_in_own_process(folder, setup):
    """The package's `app` started in a fresh process on a database of its own;
    `setup` runs between the import and the start. Yields the root URL."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("QUORL")}
    env.update(QUORL_APP_HOST="127.0.0.1", QUORL_APP_PORT=str(port),
               QUORL_DB_ENGINE_URL="sqlite+pysqlite:///" + str(folder / "server.db"))
    code = ("import sys, quorl_shared as q\n"
            + setup +
            "q.app.start()\n"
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


@pytest.fixture(scope="module")
def root_only_url(tmp_path_factory):
    """The package's own `app` in a fresh process that never imports the REST routes."""
    yield from serve_in_own_process(tmp_path_factory.mktemp("root_only"),
                                    "assert 'quorl_shared._api' not in sys.modules\n")


def test_app_without_rest_routes_says_so(root_only_url, tab):
    page = tab.open(root_only_url + "/app/")
    expect(page.locator("#server-time")).to_have_text(ISO_TIME)
    expect(page.locator("#routes-status")).to_be_visible()
    expect(page.locator("#routes-status")).to_contain_text("quorl_shared._api")
    for section, route in [("names", "GET /id/new"), ("upload", "POST /data/upload"),
                           ("columns", "GET /data/{id}/columns"), ("log", "GET /log"),
                           ("stored", "GET /data")]:
        expect(page.locator(f"#{section} .unavailable")).to_contain_text(route)
    controls = page.locator("#names button, #upload button, #columns button, #log button, #stored button")
    assert controls.count() == 10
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
    ("GET", "/data/{id}/preview", "404"),
    ("GET", "/data/{id}/download", "404"),
    ("DELETE", "/data/{id}", "404"),
    ("DELETE", "/data", "400"),
])
def test_apidocs_documents_the_refusals(docs, method, path, status):
    sections, _ = docs
    assert status in sections[(method, path)]["statuses"]
