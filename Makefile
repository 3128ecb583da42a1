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

.PHONY: venv install dev test test-examples serve bench clean sanitize fuzz fuzz-ci fuzz-native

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

# The worked example's own tests, on SQLite and (with QUORL_TEST_PG_URL) PostgreSQL.
test-examples: install
	$(call say,Running the worked example's tests)
	@PYTHON=$(PY) bash examples/churn_report/run_tests.sh $(PYTEST_ARGS)

# The whole local web service (REST routes, /app, /apidocs) until Ctrl-C.
serve: install
	$(call say,Starting the local web service)
	@exec $(PY) scripts/serve.py

bench: install
	$(PY) bench/run.py
	$(PY) bench/hostile_uploads.py
	$(PY) bench/worker_memory.py
	$(PY) bench/stored_data.py

# --- Sanitizer build ----------------------------------------------------------
# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer (g++),
# unoptimised and unstripped, into a build directory and an install folder of
# its own (build/sanitize); .venv's interpreter and packages run it, with that
# folder first on the path. The tests of everything that reads untrusted
# bytes run under it; any report fails the run.
SAN_DIR = build/sanitize
SAN_SITE = $(SAN_DIR)/site
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1
SAN_TESTS ?= tests/test_api_pickle.py tests/test_api_data.py tests/test_api_hostile.py \
    tests/test_api_upload_limits.py tests/test_content.py tests/test_api_guard.py tests/test_allowed_hosts.py \
    tests/test_api_data_store.py \
    $(wildcard tests/test_fuzz_*.py)
# The interpreter's own allocations at exit are not ours to chase; a huge
# allocation must fail as Python's MemoryError, not stop the process.
SAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
    PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SAN_SITE) \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(SAN_DIR)/.installed: $(DEPS_STAMP) $(PACKAGE_INPUTS)
	$(call say,Building the extension with AddressSanitizer and UndefinedBehaviorSanitizer into $(SAN_DIR))
	@rm -rf $(SAN_SITE)
	@CXXFLAGS="$(SAN_FLAGS)" LDFLAGS="$(SAN_FLAGS)" $(PIP) install -q --no-build-isolation --no-deps \
	    --target $(SAN_SITE) -C cmake.build-type=Debug -C build-dir=$(SAN_DIR)/cmake .
	@touch $@

sanitize: $(SAN_DIR)/.installed
	@$(SAN_ENV) $(PY) -c 'import quorl_shared, sys; \
	    sys.exit(0 if quorl_shared.__file__.startswith("$(CURDIR)/$(SAN_SITE)/") \
	             else "the sanitizer build is not the one imported: " + quorl_shared.__file__)'
	$(call say,Running the upload reader and guard tests under the sanitizers)
	@$(SAN_ENV) $(PY) -m pytest -q -p no:cacheprovider $(SAN_TESTS) $(PYTEST_ARGS)

# --- Fuzzing -----------------------------------------------------------------
# fuzz/run.py: coverage-guided (atheris) fuzzing of the upload route's readers,
# seeded with fuzz/corpus. FUZZ_RUNS executions for pickles, a tenth of that
# for each other reader, over FUZZ_JOBS processes; any crash, hang or 500 is
# saved under build/fuzz/<reader>/ and fails the target.
FUZZ_RUNS ?= 200000
FUZZ_JOBS ?= $(shell nproc)
FUZZ_ARGS ?=
define FUZZ_ALL
	@$(PY) fuzz/run.py pickle --runs $(1) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS)
	@for kind in parquet csv json; do \
	    $(PY) fuzz/run.py $$kind --runs $$(( $(1) / 10 )) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS) || exit 1; \
	done
endef

fuzz: install
	$(call FUZZ_ALL,$(FUZZ_RUNS))

# The same with the C++ code's own coverage: the extension built by clang with
# -fsanitize=fuzzer-no-link (into build/fuzz-native), clang's libFuzzer
# preloaded. Needs clang 16 (apt-get install clang-16); runs pickles only.
CLANGXX ?= clang++-16
NATIVE_DIR = build/fuzz-native
$(NATIVE_DIR)/.installed: $(DEPS_STAMP) $(PACKAGE_INPUTS)
	$(call say,Building the extension with clang for native fuzz coverage into $(NATIVE_DIR))
	@rm -rf $(NATIVE_DIR)/site
	@CXX=$(CLANGXX) CXXFLAGS="-fsanitize=fuzzer-no-link -g -O2" LDFLAGS="-fsanitize=fuzzer-no-link" \
	    $(PIP) install -q --no-build-isolation --no-deps --target $(NATIVE_DIR)/site \
	    -C cmake.build-type=RelWithDebInfo -C build-dir=$(NATIVE_DIR)/cmake \
	    -C cmake.define.CMAKE_CXX_SCAN_FOR_MODULES=OFF .
	@$(CLANGXX) -shared -fPIC -o $(NATIVE_DIR)/libfuzzer.so -Wl,--whole-archive \
	    "$$($(CLANGXX) -print-resource-dir)/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a" \
	    -Wl,--no-whole-archive -lstdc++ -lpthread
	@touch $@

fuzz-native: install $(NATIVE_DIR)/.installed
	@$(PY) fuzz/run.py pickle --native --runs $(FUZZ_RUNS) --jobs $(FUZZ_JOBS) $(FUZZ_ARGS)

# CI's bounded run: a few minutes on two cores.
fuzz-ci: install
	$(call FUZZ_ALL,20000)

clean:
	rm -rf build $(VENV)
