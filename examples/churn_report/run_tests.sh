#!/usr/bin/env bash
# The example's tests on a temporary SQLite database, then on the PostgreSQL
# database named by QUORL_TEST_PG_URL (when it is set). Uses the repository's
# .venv unless PYTHON names another interpreter; extra arguments go to pytest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
PYTHON=${PYTHON:-$here/../../.venv/bin/python}
# A path is made absolute (not resolved: a venv's python is a symlink).
case $PYTHON in */*) PYTHON=$(cd "$(dirname "$PYTHON")" && pwd)/$(basename "$PYTHON") ;; esac
cd "$here"
"$PYTHON" -c 'import quorl_shared' || { echo "error: $PYTHON cannot import quorl_shared (make install first)" >&2; exit 1; }

"$PYTHON" -m pip install -q --no-deps -e .

echo "==> churn_report tests on SQLite"
env -u QUORL_TEST_PG_URL "$PYTHON" -m pytest "$@"
if [ -n "${QUORL_TEST_PG_URL:-}" ]; then
    echo "==> churn_report tests on PostgreSQL"
    "$PYTHON" -m pytest "$@"
else
    echo "==> churn_report tests on PostgreSQL skipped: QUORL_TEST_PG_URL is not set"
fi
