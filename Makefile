# Two commands do everything on a fresh machine: `make test` and `make demo`.
PY      := .venv/bin/python
BUILD   := build/dev
CMAKE   := .venv/bin/cmake
NINJA   := $(abspath .venv/bin/ninja)
JOBS    ?= $(shell nproc)

.PHONY: setup build test test-core test-python fuzz demo bench clean

setup:
	@./scripts/setup.sh

$(BUILD)/build.ninja: | setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	$(BUILD)/tests/core/core_tests --gtest_brief=1
	$(PY) -m pytest -q tests/python
	@$(MAKE) --no-print-directory fuzz

# A short bounded fuzz run of the request parser, when clang's fuzzer runtime is present.
fuzz: build
	@./scripts/fuzz.sh

demo: build
	$(PY) scripts/demo.py

bench: build
	$(BUILD)/bench/core_bench --benchmark_min_time=0.2
	$(PY) bench/run.py

clean:
	rm -rf build
