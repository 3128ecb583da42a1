# Set-up and everyday commands; every target installs what it needs into .venv.
PYTHON ?= python3
VENV ?= .venv
PIP = $(VENV)/bin/pip
PY = $(VENV)/bin/python

.PHONY: install dev test serve bench clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip

# A regular install of the package with its pinned dependencies.
install: $(PY)
	$(PIP) install -q -c constraints.txt ".[test]"

# Incremental rebuild for development (reuses build/ between runs).
dev: $(PY)
	$(PIP) install -q -c constraints.txt scikit-build-core nanobind
	$(PIP) install -q -c constraints.txt --no-build-isolation ".[test]"

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

# The local web service on APP_HOST:APP_PORT until interrupted.
define SERVE
import threading, quorl_shared as q
print("QuorlAI service on", q.app.root_url(), "(/app, /apidocs, /docs); Ctrl-C stops it", flush=True)
try:
    with q.app.run_in_thread():
        threading.Event().wait()
except KeyboardInterrupt:
    pass
endef
export SERVE

serve: install
	$(PY) -c "$$SERVE"

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
