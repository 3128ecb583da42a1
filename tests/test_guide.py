"""docs/guide.md holds the worked example's files as they are, and its other
Python blocks run as they stand."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "guide.md"
EXAMPLE_SRC = ROOT / "examples" / "churn_report" / "src"

# ```lang [path] ... ```: a path names the example file the block shows.
BLOCKS = [
    (GUIDE.read_text()[: m.start()].count("\n") + 1, m["lang"], m["path"], m["body"])
    for m in re.finditer(r"^```(?P<lang>\w+)(?: (?P<path>\S+))?\n(?P<body>.*?)^```$",
                         GUIDE.read_text(), re.M | re.S)
]
FILES = [(line, path, body) for line, lang, path, body in BLOCKS if path]
SNIPPETS = [(line, body) for line, lang, path, body in BLOCKS if lang == "python" and not path]


def test_the_guide_shows_every_file_of_the_example():
    shown = {path for _, path, _ in FILES}
    example = {str(p.relative_to(ROOT)) for p in (ROOT / "examples" / "churn_report").rglob("*")
               if p.is_file() and p.suffix in (".py", ".toml")
               and "__pycache__" not in p.parts and not any(q.endswith(".egg-info") for q in p.parts)}
    assert shown == example


@pytest.mark.parametrize("line, path, body", FILES, ids=[f"line {f[0]}" for f in FILES])
def test_file_block_is_the_example_file(line, path, body):
    assert (ROOT / path).read_text() == body


@pytest.mark.parametrize("line, body", SNIPPETS, ids=[f"line {s[0]}" for s in SNIPPETS])
def test_snippet_runs(line, body, tmp_path):
    # A fresh interpreter, as a reader would start one: no QUORL settings, no
    # stand-in for quorl_ai, the example's package importable.
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("QUORL")}
    env.pop("SETTINGS_FILE_FOR_DYNACONF", None)
    env.pop("ENV_FOR_DYNACONF", None)
    env["PYTHONPATH"] = str(EXAMPLE_SRC)
    proc = subprocess.run([sys.executable, "-c", body], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
