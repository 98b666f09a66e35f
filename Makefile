# Everything a fresh machine needs: `make demo` and `make test`.
SHELL := /bin/bash
VENV := .venv
ASAN_VENV := .venv-asan
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)

.PHONY: all venv build demo test test-py test-cpp test-asan bench clean

all: build

$(VENV)/.ready: pyproject.toml tools/find-python
	@set -e; base=$$(tools/find-python); \
	  rm -rf $(VENV); "$$base" -m venv $(VENV); \
	  $(PY) -m pip install -q --upgrade pip; \
	  $(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0.1" "numpy>=2.0" "cmake>=3.26" ninja \
	      "pytest>=8" "scipy>=1.14"; \
	  $(PY) -m pip install -q pin || echo "note: pin (Pinocchio) not installable here; comparisons against it will be skipped"; \
	  for peer in scikit-learn networkx bottleneck pandas filterpy; do \
	    $(PY) -m pip install -q $$peer || echo "note: $$peer not installable here; comparisons against it will be skipped"; \
	  done; \
	  touch $@

venv: $(VENV)/.ready

build: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps \
	    -Ccmake.define.QUILLNEST_WERROR=$${QUILLNEST_WERROR:-ON} .

demo: build
	$(PY) examples/tour.py

test: build test-cpp test-py

test-py: build
	$(PY) -m pytest -q -p no:cacheprovider tests

# The scheduler's C++ tests (GoogleTest from Debian's packages).
test-cpp: venv
	@tools/ensure-gtest
	@set -e; PATH=$(CURDIR)/$(VENV)/bin:$$PATH; \
	  cmake -S . -B build/cpp -G Ninja -DQUILLNEST_CPP_TESTS=ON -DQUILLNEST_WERROR=ON \
	      -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -c 'import pybind11;print(pybind11.get_cmake_dir())') >/dev/null; \
	  cmake --build build/cpp --target frame_tests >/dev/null; \
	  build/cpp/tests/cpp/frame_tests --gtest_brief=1

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: venv
	@set -e; base=$$(tools/find-python); \
	  if [ ! -x $(ASAN_VENV)/bin/python ]; then "$$base" -m venv $(ASAN_VENV); \
	    $(ASAN_VENV)/bin/pip install -q "scikit-build-core>=0.10" "pybind11>=3.0.1" "numpy>=2.0" "cmake>=3.26" ninja "pytest>=8" "scipy>=1.14"; fi; \
	  $(ASAN_VENV)/bin/pip install -q --no-build-isolation --no-deps \
	    -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo \
	    -Ccmake.define.QUILLNEST_SANITIZE=ON -Ccmake.define.QUILLNEST_WERROR=ON . ; \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  QUILLNEST_SANITIZED=1 $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider -x tests

bench: build
	@$(PY) -m pip install -q pin >/dev/null 2>&1 || true
	$(PY) bench/run.py $(BENCH)

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
