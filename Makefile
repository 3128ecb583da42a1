# Set-up and everyday commands; every target installs what it needs into .venv.
# The install is redone only when its inputs change (stamp files in .venv).
PYTHON ?= $(shell command -v python3.11 || echo python3)
VENV ?= .venv
PY = $(VENV)/bin/python
PIP = $(PY) -m pip
DEPS_STAMP = $(VENV)/.deps-installed
BUILD_STAMP = $(VENV)/.package-installed
PACKAGE_INPUTS := $(shell find src -type f) CMakeLists.txt pyproject.toml constraints.txt
say = @echo "==> $(1)"

.PHONY: venv install dev test serve bench clean

# Makes .venv on first use; refuses one made by another interpreter than 3.11.
version = $$($(1) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
venv:
	@if [ ! -e $(PY) ] && [ ! -L $(PY) ]; then \
	    version=$(call version,$(PYTHON)); \
	    if [ "$$version" != 3.11 ]; then \
	        what="is Python $$version"; [ -n "$$version" ] || what="does not run"; \
	        echo "error: $(PYTHON) $$what;" \
	             "quorl_shared needs CPython 3.11. Run again with PYTHON=/path/to/python3.11." >&2; \
	        exit 1; \
	    fi; \
	    echo "==> Creating $(VENV) with $(PYTHON) (Python 3.11)"; \
	    $(PYTHON) -m venv $(VENV) && $(PIP) install -q --upgrade pip; \
	fi
	@version=$(call version,$(PY)); \
	if [ "$$version" != 3.11 ]; then \
	    what="Python $$version"; [ -n "$$version" ] || what="an interpreter that no longer runs"; \
	    echo "error: $(VENV) was made by $$what," \
	         "but quorl_shared needs CPython 3.11. Remove it (make clean) and run again," \
	         "with PYTHON=/path/to/python3.11 if python3 is another version." >&2; \
	    exit 1; \
	fi

# The pinned dependencies, the test tools and the build tools, from
# pyproject.toml at the versions of constraints.txt; CMake and Ninja too, since
# the build runs without isolation and must not depend on the machine's own.
$(DEPS_STAMP): pyproject.toml constraints.txt | venv
	$(call say,Installing the pinned dependencies into $(VENV) (first time: about a minute))
	@$(PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	    print(*p["build-system"]["requires"], *p["project"]["dependencies"], \
	          *p["project"]["optional-dependencies"]["test"], "cmake", "ninja", sep="\n")' >$(VENV)/requirements.txt
	@$(PIP) install -q -c constraints.txt -r $(VENV)/requirements.txt
	@touch $@

# The C++ extension, built into build/ (kept between runs, so a change
# recompiles only what it touches) and installed into .venv.
define BUILD
	$(call say,Building the C++ extension and installing quorl_shared (first build: about a minute))
	@$(PIP) install -q --no-build-isolation --no-deps .
	@touch $(BUILD_STAMP)
endef

$(BUILD_STAMP): $(DEPS_STAMP) $(PACKAGE_INPUTS)
	$(BUILD)

install: $(BUILD_STAMP)

# Rebuild and reinstall even when nothing seems to have changed.
dev: $(DEPS_STAMP)
	$(BUILD)

test: install
	$(call say,Running the tests)
	@$(PY) -m pytest $(PYTEST_ARGS)

# The whole local web service (REST routes, /app, /apidocs) until Ctrl-C.
serve: install
	$(call say,Starting the local web service)
	@exec $(PY) scripts/serve.py

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
