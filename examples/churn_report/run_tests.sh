#!/usr/bin/env bash
# The example's tests on a temporary SQLite database, then on the PostgreSQL
# database named by QUORL_TEST_PG_URL (when it is set). Uses the repository's
# .venv unless PYTHON names another interpreter; extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-../../.venv/bin/python}

"$PYTHON" -m pip install -q --no-deps -e .

echo "==> churn_report tests on SQLite"
env -u QUORL_TEST_PG_URL "$PYTHON" -m pytest "$@"
if [ -n "${QUORL_TEST_PG_URL:-}" ]; then
    echo "==> churn_report tests on PostgreSQL"
    "$PYTHON" -m pytest "$@"
else
    echo "==> churn_report tests on PostgreSQL skipped: QUORL_TEST_PG_URL is not set"
fi
