"""Notebook outputs as a browser shows them: values stay text, and the package's
style sheet keeps every table readable in JupyterLab's dark and light themes
and without any theme (classic notebook).

The outputs come from a real kernel; the page stands in for the front-end:
JupyterLab's theme variables on the body, its own table rules, a Markdown cell
of the user's, then the outputs as the front-end inserts them, the style
sheet among them.
"""
import html
import shutil

import pytest

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Debian's chromium is not installed: run `bash .ci/chromium.sh` to install it",
)

IMG = "<img src=x onerror=\"document.title='INJECTED'\">"
SCRIPT = "<script>document.title='INJECTED'</script>"
BOLD = "<b>bold</b> & <i>co</i>"
LINK = "[link=javascript:document.title='INJECTED']go[/link]"

NOTEBOOK_CELLS = [
    "import attr\n"
    "import pandas as pd\n"
    "import quorl_ai.types as sibling\n"
    "from quorl_shared import ui\n"
    "from quorl_shared.types import Log, LogEntry, LogLevel, PerfReport\n"
    "from quorl_shared.types._quorl_type import QuorlType\n"
    f"IMG, SCRIPT, BOLD, LINK = {IMG!r}, {SCRIPT!r}, {BOLD!r}, {LINK!r}\n"
    "@attr.s\n"
    "class RiskScore(QuorlType):\n"
    "    title = attr.ib(default=None)\n"
    "    score = attr.ib(default=None)\n"
    "card = RiskScore(title=IMG, score=BOLD)\n"
    "sibling.Log.entries.append(sibling.LogRecord('E1', SCRIPT, 20, card.id))",
    "ui.init_notebook()",
    "card",
    "Log([LogEntry(IMG, LogLevel.WARNING, quorl_id=BOLD), LogEntry('plain', LogLevel.INFO),\n"
    "     LogEntry(SCRIPT, LogLevel.ERROR)]).show()",
    "ui.show(PerfReport(name=SCRIPT, description=IMG,\n"
    "                  timers={LINK: pd.DataFrame({BOLD: [IMG, 'b', 'c'], 'n': [1, 2, 3]})}))",
    "ui.logo",
    "pd.DataFrame({'a': range(6), 'b': list('uvwxyz')})",
    "ui.show(pd.DataFrame({BOLD: [IMG, 'x', 'y'], 'n': [1.5, 2.5, 3.5]}))",
]
OUTPUTS = {"style": 1, "card": 2, "log": 3, "report": 4, "logo": 5, "frame": 6, "shown frame": 7}
CHECKED = [name for name in OUTPUTS if name != "style"]

# JupyterLab's theme variables (its light and dark theme extensions, Material
# colours resolved); "plain" has none, as the classic notebook.
THEMES = {
    "dark": {
        "--jp-layout-color0": "#111111", "--jp-layout-color1": "#212121",
        "--jp-layout-color2": "#424242", "--jp-layout-color3": "#616161",
        "--jp-ui-font-color0": "#ffffff", "--jp-ui-font-color1": "#e0e0e0",
        "--jp-ui-font-color2": "#9e9e9e", "--jp-ui-font-color3": "#616161",
        "--jp-content-font-color0": "rgba(255, 255, 255, 1)",
        "--jp-content-font-color1": "rgba(255, 255, 255, 1)",
        "--jp-content-font-color2": "rgba(255, 255, 255, 0.7)",
        "--jp-content-link-color": "#64b5f6",
        "--jp-border-color0": "#616161", "--jp-border-color1": "#424242",
        "--jp-border-color2": "#424242", "--jp-brand-color1": "#2196f3",
        "--jp-rendermime-table-row-background": "#212121",
        "--jp-rendermime-table-row-hover-background": "rgba(3, 169, 244, 0.2)",
    },
    "light": {
        "--jp-layout-color0": "#ffffff", "--jp-layout-color1": "#ffffff",
        "--jp-layout-color2": "#eeeeee", "--jp-layout-color3": "#bdbdbd",
        "--jp-ui-font-color0": "rgba(0, 0, 0, 1)", "--jp-ui-font-color1": "rgba(0, 0, 0, 0.87)",
        "--jp-ui-font-color2": "rgba(0, 0, 0, 0.54)", "--jp-ui-font-color3": "rgba(0, 0, 0, 0.38)",
        "--jp-content-font-color0": "rgba(0, 0, 0, 1)",
        "--jp-content-font-color1": "rgba(0, 0, 0, 0.87)",
        "--jp-content-font-color2": "rgba(0, 0, 0, 0.54)",
        "--jp-content-link-color": "#1976d2",
        "--jp-border-color0": "#bdbdbd", "--jp-border-color1": "#bdbdbd",
        "--jp-border-color2": "#e0e0e0", "--jp-brand-color1": "#1976d2",
        "--jp-rendermime-table-row-background": "#f5f5f5",
        "--jp-rendermime-table-row-hover-background": "#e1f5fe",
    },
    "plain": {},
}

# The front-end's own rules for rendered output (after JupyterLab's rendermime
# styles), which pandas' tables and the user's Markdown rely on.
FRONT_END_CSS = """
body { margin: 0; padding: 16px; background: var(--jp-layout-color0, #ffffff);
       color: var(--jp-content-font-color1, #000000); font-family: sans-serif; }
.jp-RenderedHTMLCommon { color: var(--jp-content-font-color1); line-height: 1.6; }
.jp-RenderedHTMLCommon table { border-collapse: collapse; border: none; margin-bottom: 1em;
                               color: var(--jp-ui-font-color1); font-size: 13px; }
.jp-RenderedHTMLCommon thead { border-bottom: 1px solid var(--jp-border-color1); }
.jp-RenderedHTMLCommon td, .jp-RenderedHTMLCommon th, .jp-RenderedHTMLCommon tr {
    text-align: right; padding: 0.5em; border: none; }
.jp-RenderedHTMLCommon th { font-weight: bold; }
.jp-RenderedHTMLCommon tbody tr:nth-child(odd) { background: var(--jp-layout-color0); }
.jp-RenderedHTMLCommon tbody tr:nth-child(even) { background: var(--jp-rendermime-table-row-background); }
.jp-RenderedHTMLCommon tbody tr:hover { background: var(--jp-rendermime-table-row-hover-background); }
.jp-RenderedHTMLCommon code { background-color: var(--jp-layout-color2); padding: 1px 5px; }
.jp-RenderedHTMLCommon a { color: var(--jp-content-link-color); }
.jp-RenderedHTMLCommon blockquote { color: var(--jp-content-font-color2);
                                    border-left: 5px solid var(--jp-border-color2); }
"""

USER_MARKDOWN = """
<h1>Quarterly figures</h1>
<p>Plain words, <code>inline code</code>, <em>emphasis</em> and <a href="#top">a link</a>.</p>
<blockquote><p>A quoted remark.</p></blockquote>
<table><thead><tr><th>name</th><th>value</th></tr></thead>
<tbody><tr><td>one</td><td>1</td></tr><tr><td>two</td><td>2</td></tr><tr><td>three</td><td>3</td></tr></tbody></table>
"""

TITLE = "notebook under test"

# Every rendered element with text of its own: its text colour against the
# first opaque background found walking up (layers blended on the way), as
# WCAG's contrast ratio. SVG text is measured by its fill.
CONTRAST_JS = """
(root) => {
  const parse = (c) => {
    const m = c.match(/rgba?\\(([^)]+)\\)/);
    if (!m) return null;
    const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, bottom) => {
    const a = top[3];
    return [0, 1, 2].map(i => top[i] * a + bottom[i] * (1 - a)).concat([1]);
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg && bg[3] > 0) { layers.push(bg); if (bg[3] >= 1) break; }
    }
    let colour = [255, 255, 255, 1];  // the canvas
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map(v => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const found = [];
  for (const el of root.querySelectorAll('*')) {
    const own = [...el.childNodes].filter(n => n.nodeType === 3).map(n => n.data).join('').trim();
    if (!own || el.getClientRects().length === 0) continue;
    if (['STYLE', 'SCRIPT', 'TITLE', 'title'].includes(el.tagName)) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden') continue;
    const isSvg = el instanceof SVGElement;
    const bg = background(isSvg ? el.closest('svg').parentElement : el);
    const fg = over(parse(isSvg ? style.fill : style.color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
    found.push({tag: el.tagName.toLowerCase(), text: own.slice(0, 40),
                ratio: (hi + 0.05) / (lo + 0.05), fg: fg.join(','), bg: bg.join(',')});
  }
  return found;
}
"""


@pytest.fixture(scope="module")
def outputs(notebook):
    """Each output's markup as the front-end inserts it: HTML as it is, the logo's
    Markdown (one HTML block) as the HTML it renders to."""
    markup = {}
    for name, cell in OUTPUTS.items():
        shown = [o for o in notebook[cell] if o.output_type in ("display_data", "execute_result")]
        assert len(shown) == 1, (name, notebook[cell])
        data = shown[0].data
        markup[name] = data.get("text/html", data.get("text/markdown"))
        assert markup[name], (name, data)
    return markup


def page_html(outputs, theme):
    variables = "; ".join(f"{k}: {v}" for k, v in THEMES[theme].items())
    cells = [f'<div class="jp-RenderedHTMLCommon jp-RenderedMarkdown" data-check="markdown">'
             f"{USER_MARKDOWN}</div>"]
    for name, markup in outputs.items():
        kind = "jp-RenderedMarkdown" if name == "logo" else "jp-RenderedHTML"
        cells.append(f'<div class="jp-OutputArea-output jp-RenderedHTMLCommon {kind}" '
                     f'data-check="{name}">{markup}</div>')
    return (f'<!doctype html><html><head><meta charset="utf-8"><title>{TITLE}</title>'
            f"<style>{FRONT_END_CSS}</style></head>"
            f'<body style="{html.escape(variables)}">{"".join(cells)}</body></html>')


@pytest.fixture(scope="module", params=list(THEMES))
def page(request, browser, outputs):
    tab = browser.new_page()
    errors = []
    tab.on("pageerror", lambda e: errors.append(str(e)))
    # Waits for the load event, so every image has loaded or failed, its handlers run.
    tab.set_content(page_html(outputs, request.param))
    tab.theme, tab.errors = request.param, errors
    yield tab
    tab.close()


@pytest.mark.parametrize("name", CHECKED + ["markdown"])
def test_every_text_reads_against_its_background(page, name):
    found = page.eval_on_selector(f'[data-check="{name}"]', CONTRAST_JS)
    assert found, f"no text found in {name}"
    poor = [f for f in found if f["ratio"] < 4.5]
    assert not poor, (page.theme, name, poor)


def test_every_row_of_our_tables_and_of_pandas_tables_is_checked(page):
    # The check above is over every row: each table's body rows all carry measured text.
    for name, cells in [("card", 4), ("log", 3), ("frame", 6), ("shown frame", 3)]:
        rows = page.eval_on_selector_all(
            f'[data-check="{name}"] tbody tr',
            "rows => rows.map(r => [...r.cells].some(c => c.getClientRects().length && c.textContent.trim()))")
        assert rows == [True] * cells, (name, rows)


def test_the_style_sheet_styles_only_the_package_outputs(page):
    # The user's Markdown and pandas' own table keep the front-end's colours.
    def colours(selector):
        return page.eval_on_selector_all(
            selector, "els => els.map(e => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor])")

    markdown = colours('[data-check="markdown"] *')
    frame = colours('[data-check="frame"] tr')
    for rule in page.eval_on_selector(
            '[data-check="style"] style', "s => [...s.sheet.cssRules].map(r => r.selectorText || '')"):
        for selector in filter(None, (s.strip() for s in rule.split(","))):
            assert "quorl-" in selector, selector
    # Without the package's style element the same elements look the same.
    page.eval_on_selector('[data-check="style"] style', "s => { s.disabled = true; }")
    try:
        assert colours('[data-check="markdown"] *') == markdown
        assert colours('[data-check="frame"] tr') == frame
    finally:
        page.eval_on_selector('[data-check="style"] style', "s => { s.disabled = false; }")


def test_values_that_try_to_run_script_change_nothing(page):
    assert page.title() == TITLE
    assert page.errors == []
    for name in ("card", "log", "report", "shown frame"):
        tags = set(page.eval_on_selector_all(f'[data-check="{name}"] *', "els => els.map(e => e.localName)"))
        assert tags <= {"style", "table", "caption", "thead", "tbody", "tr", "th", "td", "pre", "span",
                        "code"}, (name, tags)
    assert page.eval_on_selector_all('[data-check="logo"] *',
                                     "els => els.filter(e => !(e instanceof SVGElement)).length") == 0


def cell_texts(page, name):
    return page.eval_on_selector_all(f'[data-check="{name}"] td', "cells => cells.map(c => c.textContent)")


@pytest.mark.parametrize("name, texts", [
    ("card", [IMG, BOLD, SCRIPT]),
    ("log", [IMG, BOLD, SCRIPT]),
    ("shown frame", [IMG]),
])
def test_values_show_as_the_text_they_are(page, name, texts):
    cells = cell_texts(page, name)
    for text in texts:
        assert text in cells, (name, text, cells)


def test_report_labels_show_as_written(page):
    text = page.inner_text('[data-check="report"]')
    for label in (SCRIPT, IMG, LINK, BOLD):
        assert label in text
    assert page.eval_on_selector_all('[data-check="report"] a', "links => links.length") == 0


def test_shown_frame_header_is_text(page):
    headers = page.eval_on_selector_all('[data-check="shown frame"] th',
                                        "cells => cells.map(c => c.textContent)")
    assert BOLD in headers
