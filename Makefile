# Everything a fresh machine needs: `make demo` and `make test` (the README says
# what the machine must have besides). Each step that takes more than a few
# seconds prints one "==>" line first; a good build prints nothing else, a failed
# one its compiler errors.
SHELL := /bin/bash
VENV := .venv
ASAN_VENV := .venv-asan
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
LOGS := build/logs
BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=3.0.1" "numpy>=2.0" "cmake>=3.26" ninja "pytest>=8" "scipy>=1.14"

.PHONY: all venv build demo test test-py test-cpp test-asan bench clean

all: build

$(VENV)/.ready: pyproject.toml tools/find-python
	@set -e; base=$$(tools/find-python); \
	  echo "==> setting up $(VENV) from $$base: build tools, NumPy, SciPy, pytest and the test peers from the package index (first time only; about 40 s, longer on a slow network)"; \
	  rm -rf $(VENV); "$$base" -m venv $(VENV); \
	  $(PY) -m pip install -qq --upgrade pip; \
	  $(PY) -m pip install -qq $(BUILD_TOOLS); \
	  $(PY) -m pip install -qq pin || echo "note: pin (Pinocchio) not installable here; comparisons against it will be skipped"; \
	  for peer in scikit-learn networkx bottleneck pandas filterpy; do \
	    $(PY) -m pip install -qq $$peer || echo "note: $$peer not installable here; comparisons against it will be skipped"; \
	  done; \
	  touch $@

venv: $(VENV)/.ready

build: venv
	@tools/need-compiler
	@if ls -d build/cp3* >/dev/null 2>&1; then echo "==> building the modules into $(VENV) (only what changed: seconds to a minute)"; \
	  else echo "==> first build of the 25 modules into $(VENV) (about 1 min with 2 cores)"; fi
	@$(PY) -m pip install -q --no-build-isolation --no-deps \
	    -Ccmake.define.QUILLNEST_WERROR=$${QUILLNEST_WERROR:-ON} .

demo: build
	@$(PY) examples/tour.py

test: build test-cpp test-py

test-py: build
	@echo "==> running the pytest suite (4-5 min with 2 cores)"
	@$(PY) -m pytest -q -p no:cacheprovider tests

# The scheduler's C++ tests (GoogleTest from Debian's packages).
test-cpp: venv
	@tools/need-compiler
	@tools/ensure-gtest
	@echo "==> building and running the C++ scheduler tests (about 5 s the first time)"
	@set -e; PATH=$(CURDIR)/$(VENV)/bin:$$PATH; \
	  tools/quietly $(LOGS)/cpp-configure.log cmake -S . -B build/cpp -G Ninja -DQUILLNEST_CPP_TESTS=ON -DQUILLNEST_WERROR=ON \
	      -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())'); \
	  tools/quietly $(LOGS)/cpp-build.log cmake --build build/cpp --target frame_tests
	@build/cpp/tests/cpp/frame_tests --gtest_brief=1

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer, in its own
# venv and build folder; every failure is reported (no -x).
$(ASAN_VENV)/.ready: pyproject.toml tools/find-python
	@set -e; base=$$(tools/find-python); \
	  echo "==> setting up $(ASAN_VENV) from $$base for the sanitizer build (first time only, under a minute)"; \
	  rm -rf $(ASAN_VENV); "$$base" -m venv $(ASAN_VENV); \
	  $(ASAN_VENV)/bin/python -m pip install -qq --upgrade pip; \
	  $(ASAN_VENV)/bin/python -m pip install -qq $(BUILD_TOOLS); \
	  touch $@

test-asan: $(ASAN_VENV)/.ready
	@tools/need-compiler
	@tools/ensure-sanitizers
	@if [ -d build/asan ]; then echo "==> building the modules with AddressSanitizer and UBSan into $(ASAN_VENV) (only what changed: seconds to a few minutes)"; \
	  else echo "==> first build of the modules with AddressSanitizer and UBSan into $(ASAN_VENV) (about 4 min with 2 cores)"; fi
	@$(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation --no-deps \
	    -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo \
	    -Ccmake.define.QUILLNEST_SANITIZE=ON -Ccmake.define.QUILLNEST_WERROR=ON .
	@echo "==> running the pytest suite under the sanitizers (6-7 min with 2 cores)"
	@LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  QUILLNEST_SANITIZED=1 $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider tests

bench: build
	@echo "==> timing every case against its peer (several minutes for all files; BENCH=name runs one)"
	@$(PY) bench/run.py $(BENCH)

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
