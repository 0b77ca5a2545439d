# Two commands do everything on a fresh machine: `make test` and `make demo`.
PY      := .venv/bin/python
BUILD   := build/dev
CMAKE   := .venv/bin/cmake
NINJA   := $(abspath .venv/bin/ninja)
JOBS    ?= $(shell nproc)
# What every build folder is configured with.
CONFIGURE := $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) -DPython_EXECUTABLE=$(abspath $(PY)) \
  $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# With ccache present, clones and worktrees of this tree share compiled objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build modules test fuzz sanitize demo bench stubs format clean

setup:
	@./scripts/setup.sh

$(BUILD)/build.ninja: | setup
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The extension modules alone (no C++ tests or benchmarks): all that the programs and the demo need.
modules: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) --target kiv_modules -j $(JOBS)

# Python runs of the tests fail on nanobind's leak report at exit (objects that outlived the
# interpreter), of pytest itself or of any child process writing to its standard error.
LEAKCHECK := $(PY) scripts/nb_leak_check.py

test: build
	$(BUILD)/tests/core/core_tests --gtest_brief=1
	$(LEAKCHECK) $(PY) -m pytest -q tests/python
	@$(MAKE) --no-print-directory sanitize
	@$(MAKE) --no-print-directory fuzz

# The C++ tests and the extension modules again, built with the address and undefined-behaviour
# sanitizers: the C++ tests with leak detection, then a representative part of the Python tests
# against the sanitized modules (scripts/sanitized_pytest.sh says how and why).
SAN := build/sanitize
SANFLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SANCONFIG := -DCMAKE_BUILD_TYPE=Debug -DKIV_DEV_TREE=OFF -DKIV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$(SANFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(SANFLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANFLAGS)"
sanitize: setup
	@[ "$$(cat $(SAN)/config 2>/dev/null)" = '$(SANCONFIG)' ] || \
	  { $(CONFIGURE) -B $(SAN) $(SANCONFIG) >/dev/null && echo '$(SANCONFIG)' > $(SAN)/config; }
	$(CMAKE) --build $(SAN) -j $(JOBS) >/dev/null
	ASAN_OPTIONS=detect_leaks=1 $(SAN)/tests/core/core_tests --gtest_brief=1
	./scripts/sanitized_pytest.sh

# A short bounded fuzz run of the request parser, when clang's fuzzer runtime is present.
fuzz: build
	@./scripts/fuzz.sh

# The committed .pyi stubs, generated again from the built modules; run after changing a module's
# Python face (tests/python/test_stubs.py fails until then).
stubs: build
	$(PY) scripts/stubs.py

# The C++ sources of the repository formatted in place by .clang-format (Debian's clang-format-14):
# those git tracks and new ones that it does not track yet (ignored files left out).
format:
	@command -v clang-format-14 >/dev/null || { echo "format: needs clang-format-14 (apt-get install clang-format-14)"; exit 1; }
	git ls-files -z --cached --others --exclude-standard '*.cpp' '*.h' | xargs -0 clang-format-14 -i

demo: modules
	$(PY) scripts/demo.py

bench: build
	$(BUILD)/bench/core_bench --benchmark_min_time=0.2
	$(PY) bench/run.py

# The build folders, and what the development build put into python/: the files it lists (modules,
# libraries, copied stubs), and any native library there, all of which only a build makes.
clean:
	@if [ -f $(BUILD)/tree_outputs.txt ]; then tr '\n' '\0' < $(BUILD)/tree_outputs.txt | xargs -0 rm -f; fi
	find python -name '*.so' -type f -delete
	rm -rf build
