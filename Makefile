# make        install what is missing (system packages as root, see
#             tools/system-packages.sh), fetch the Lua sources, build every
#             module into .venv and run a short example
# make test   the test suite against every built module
# make bench  the benchmark suite

PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
SOURCES := build/lua-sources
export LUA_SOURCES_DIR ?= $(CURDIR)/$(SOURCES)
# A second folder of sources, for a Lua that Debian does not carry (a
# LuaJIT 2.0 tarball or tree builds ketro.luajit20).
ifneq ($(LUA_EXTRA_SOURCES),)
override LUA_EXTRA_SOURCES := $(abspath $(LUA_EXTRA_SOURCES))
endif
export LUA_EXTRA_SOURCES

.PHONY: all build example test bench sources clean asan-build asan-test reference-build baseline-build \
        system-packages

all: build example

# A compiler, and the headers and venv module of $(PYTHON).
system-packages:
	@bash tools/system-packages.sh $(PYTHON)

$(VENV)/.deps: | system-packages
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "scikit-build-core>=0.10" cmake ninja pytest
	touch $@

# Lua sources come from Debian's source packages; a user may point
# LUA_SOURCES_DIR at tarballs or trees of their own instead.
sources:
	@if ls "$(LUA_SOURCES_DIR)" 2>/dev/null | grep -qiE 'lua'; then \
	    echo "Lua sources: $(LUA_SOURCES_DIR)"; \
	else \
	    bash tools/fetch-lua-sources.sh "$(LUA_SOURCES_DIR)"; \
	fi

build: $(VENV)/.deps sources
	$(VPY) -m pip install -q --no-build-isolation .

example: build
	$(VPY) examples/hello.py

test: build reference-build
	$(VPY) -m pytest -q tests

# The same modules without their fast paths, the reference that the tests
# compare the fast paths against (tests/core/test_fast_paths.py).
REFERENCE_SITE := build/reference-site
reference-build: $(VENV)/.deps sources
	$(VPY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(REFERENCE_SITE) \
	    -C build-dir=build/reference -C cmake.define.KETRO_FAST_PATHS=OFF .

# The benchmark extras are optional peers: one that does not install is
# left out of the table, and the run goes on.
bench: build $(if $(BASELINE),baseline-build)
	@grep -v '^[[:space:]]*#' benchmarks/requirements.txt | grep -v '^[[:space:]]*$$' | while read -r req; do \
	    $(VPY) -m pip install -q "$$req" || echo "bench: $$req did not install; its rows are skipped"; \
	done
	$(VPY) benchmarks/run.py $(if $(BASELINE),--baseline $(BASELINE_SITE)) $(if $(BENCH_MODULES),--modules $(BENCH_MODULES))

# An earlier commit built beside this one, for `make bench BASELINE=<commit>`:
# its figures stand next to today's in the same run.
BASELINE_SITE := build/baseline-site
baseline-build: $(VENV)/.deps sources
	rm -rf build/baseline-src $(BASELINE_SITE)
	git worktree add --detach build/baseline-src $(BASELINE)
	cd build/baseline-src && $(CURDIR)/$(VPY) -m pip install -q --no-build-isolation --no-deps \
	    --target $(CURDIR)/$(BASELINE_SITE) -C build-dir=$(CURDIR)/build/baseline .
	git worktree remove --force build/baseline-src

# The same modules built with AddressSanitizer and UndefinedBehaviorSanitizer
# (Lua included), and the test suite run against them in the ordinary Python
# with the sanitizer runtimes preloaded.  Any report fails the run.
ASAN_SITE := build/asan-site
ASAN_RT    = $(shell $(CC) -print-file-name=libasan.so) $(shell $(CC) -print-file-name=libubsan.so)
ASAN_TESTS ?= tests

asan-build: $(VENV)/.deps sources
	$(VPY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(ASAN_SITE) \
	    -C build-dir=build/asan -C cmake.build-type=RelWithDebInfo \
	    -C cmake.define.KETRO_SANITIZE=address,undefined .

asan-test: asan-build
	PYTHONPATH=$(CURDIR)/$(ASAN_SITE) LD_PRELOAD="$(ASAN_RT)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    $(VPY) -m pytest -q -p no:cacheprovider $(ASAN_TESTS)

clean:
	rm -rf build/cp* build/apt $(VENV)
