# One entry point for setting up, building and testing on a fresh machine.
BUILD ?= build
BUILD_TYPE ?= Release
VENV ?= .venv
PYTHON ?= python3
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)

APT_PACKAGES := cmake ninja-build g++ libfmt-dev libgtest-dev libbenchmark-dev ccache clang-format python3-dev liblapack-dev
SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)

.PHONY: all setup deps venv configure build test test-cpp test-python test-python-device demo lint format sanitize bench bench-compare fuzz fuzz-python clean

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    (apt-get install -y -q $$missing || (apt-get update -q && apt-get install -y -q $$missing)) >/dev/null; \
	  else echo "missing packages:$$missing (install them or run as root)"; fi; \
	fi

$(VENV)/.stamp: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	touch $@

venv: $(VENV)/.stamp

setup: deps venv

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython3_EXECUTABLE=$(abspath $(PY)) $(CMAKE_ARGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	KARVEL_BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath $(BUILD))/python:$(abspath python) \
	  $(PY) -m pytest -q tests/python $(PYTEST_ARGS)

# The Python device suite runs in a process of its own with the emulated CUDA
# libraries first on the loader path; the C++ device suite is part of ctest.
test-python-device: build
	KARVEL_BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath $(BUILD))/python:$(abspath python) \
	  tools/with-emulated-device $(abspath $(PY)) -m pytest -q tests/python_device $(PYTEST_ARGS)

test: test-cpp test-python test-python-device

demo: build
	PYTHONPATH=$(abspath $(BUILD))/python:$(abspath python) $(PY) examples/quickstart.py

lint:
	@clang-format --dry-run --Werror $(SOURCES)

format:
	@clang-format -i $(SOURCES)

# The same tests on an instrumented build, the device suites included; the
# interpreter itself is not instrumented, so the sanitizer runtime is preloaded
# for the Python tests.
# Out-of-memory tests ask for impossible sizes and expect std::bad_alloc, so the
# sanitizer allocator must return null instead of stopping the process.
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
sanitize:
	$(SANITIZE_ENV) $(MAKE) BUILD=build-sanitize BUILD_TYPE=Debug CMAKE_ARGS=-DKARVEL_SANITIZE=ON test-cpp
	$(SANITIZE_ENV) LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(MAKE) BUILD=build-sanitize BUILD_TYPE=Debug CMAKE_ARGS=-DKARVEL_SANITIZE=ON test-python test-python-device

bench:
	$(MAKE) BUILD=build-bench CMAKE_ARGS=-DKARVEL_BENCHMARKS=ON build

# Side-by-side timings against numpy (one thread) and jax, run by hand, never
# in CI: every benchmarks/*_vs_*.py script in turn. The peers live in their
# own environment, never in the test environment.
BENCH_VENV ?= .venv-bench
$(BENCH_VENV)/.stamp: benchmarks/requirements.txt
	$(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check -r benchmarks/requirements.txt
	touch $@

bench-compare: build $(BENCH_VENV)/.stamp
	@for script in benchmarks/*_vs_*.py; do \
	  echo "== $$script"; \
	  OPENBLAS_NUM_THREADS=1 PYTHONPATH=$(abspath $(BUILD))/python:$(abspath python) \
	    $(BENCH_VENV)/bin/python $$script || exit 1; \
	done

# Random graphs on every evaluation road, compared bit for bit, under
# AddressSanitizer and UndefinedBehaviorSanitizer with libFuzzer (clang).
# Run by hand, never in CI: make fuzz FUZZ_SECONDS=600. The corpus stays in
# the build directory between runs; FUZZ_ARGS passes further libFuzzer flags.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
FUZZ_ARGS ?=
fuzz: | setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DKARVEL_FUZZ=ON -DKARVEL_TESTS=OFF \
	  -DPython3_EXECUTABLE=$(abspath $(PY))
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target karvel_graph_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(FUZZ_BUILD)/karvel_graph_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=1024 \
	  -timeout=30 -artifact_prefix=$(FUZZ_BUILD)/artifacts/ $(FUZZ_ARGS) $(FUZZ_BUILD)/corpus

# Random programs of eager tensor operations on every Python road (eager,
# jit, compiled), compared bit for bit; coverage guided by atheris. Run by
# hand, never in CI: make fuzz-python FUZZ_SECONDS=600. Findings are written
# to build-fuzz-python/; give one to tests/fuzz/python_fuzz.py to replay it.
# The fuzzer's own bookkeeping under atheris grows by about 1 MB per thousand
# runs (the driver alone stays flat), so the memory limit is raised.
FUZZ_VENV ?= .venv-fuzz
FUZZ_PY_DIR ?= build-fuzz-python
$(FUZZ_VENV)/.stamp: tests/fuzz/requirements.txt
	$(PYTHON) -m venv $(FUZZ_VENV)
	$(FUZZ_VENV)/bin/python -m pip install -q --disable-pip-version-check -r tests/fuzz/requirements.txt
	touch $@

fuzz-python: build $(FUZZ_VENV)/.stamp
	mkdir -p $(FUZZ_PY_DIR)/corpus $(FUZZ_PY_DIR)/artifacts
	PYTHONPATH=$(abspath $(BUILD))/python:$(abspath python) \
	  $(FUZZ_VENV)/bin/python tests/fuzz/python_fuzz.py -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=512 -timeout=30 -rss_limit_mb=8192 -artifact_prefix=$(FUZZ_PY_DIR)/artifacts/ $(FUZZ_ARGS) $(FUZZ_PY_DIR)/corpus

clean:
	rm -rf $(BUILD) build-sanitize build-bench build-fuzz build-fuzz-python $(BENCH_VENV) $(FUZZ_VENV)
