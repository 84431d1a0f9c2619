# drovak: build, test, demo and benchmarks. Each target installs missing
# Debian packages when run as root (see tools/ensure-deps).
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
BUILD_WINDOWS ?= build-windows
BUILD_TSAN ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all build test sanitize tsan fuzz windows demo demo-python bench format-check clean octave-package readme

all: build

build:
	@tools/ensure-deps all
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The C++ tests (the fuzz harness's replay of its corpus among them) and the
# Octave tests of both modules under AddressSanitizer and
# UndefinedBehaviorSanitizer; the whole build, which has the modules and
# drovak_write_history. The Octave tests preload the sanitizer runtimes into
# Octave themselves (DROVAK_OCTAVE_PRELOAD).
sanitize:
	@tools/ensure-deps octave
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DDROVAK_SANITIZE=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS) -L 'cxx|octave'

# The threading and differential C++ tests under ThreadSanitizer (its
# options travel with the tests, see tests/CMakeLists.txt). Its
# shadow memory needs a fixed layout, which address randomisation with many
# bits can break: where the system allows it, the tests run without it.
TSAN_TESTS = ^(Threads|Workers|Cancel|Differential|RunCall)\.
tsan:
	@tools/ensure-deps core
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DDROVAK_TSAN=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target drovak_tests
	norandom=; if setarch "$$(uname -m)" -R true 2>/dev/null; then \
	  norandom="setarch $$(uname -m) -R"; fi; \
	$$norandom ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) \
	  -L cxx -R '$(TSAN_TESTS)'

# The libFuzzer harness (tests/fuzz) with clang-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer, run for FUZZ_SECONDS on a copy of the seed
# corpus (the corpus it grows stays in $(BUILD_FUZZ)). Any finding fails;
# the input that caused it is written into $(BUILD_FUZZ).
fuzz:
	@tools/ensure-deps fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_FUZZ) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAK_FUZZ=ON -DDROVAK_OCTAVE=OFF \
	  -DDROVAK_PYTHON=OFF -DDROVAK_BENCH=OFF -DDROVAK_EXAMPLES=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target drovak_fuzz
	rm -rf $(BUILD_FUZZ)/corpus && mkdir -p $(BUILD_FUZZ)/corpus
	cp tests/fuzz/corpus/* $(BUILD_FUZZ)/corpus/
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(BUILD_FUZZ)/tests/fuzz/drovak_fuzz -max_total_time=$(FUZZ_SECONDS) \
	  -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
	  -artifact_prefix=$(abspath $(BUILD_FUZZ))/ $(BUILD_FUZZ)/corpus

# The library and its C++ tests cross-built for 64-bit Windows with
# MinGW-w64 GCC, the tests run under Wine in a prefix inside
# $(BUILD_WINDOWS) (see cmake/mingw-w64-x86_64.cmake). No Octave or MATLAB
# parts.
windows:
	@tools/ensure-deps windows
	cmake -S . -B $(BUILD_WINDOWS) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE='$(CURDIR)/cmake/mingw-w64-x86_64.cmake' \
	  -DDROVAK_OCTAVE=OFF -DDROVAK_MATLAB=OFF
	cmake --build $(BUILD_WINDOWS) -j $(JOBS)
	ctest --test-dir $(BUILD_WINDOWS) --output-on-failure -j $(JOBS) -L cxx

# The Octave demo: the example model of 100,000 agents through the native
# module, a printed summary and a PNG plot written into $(BUILD). Paths reach
# Octave through the environment, never inside its code.
demo: build
	DROVAK_SOURCE_DIR='$(CURDIR)' \
	DROVAK_MODULE_DIR='$(abspath $(BUILD))/gateway/oct' \
	DROVAK_DEMO_OUTPUT='$(abspath $(BUILD))' \
	octave-cli --no-gui --norc --no-history --eval \
	  "addpath(getenv('DROVAK_MODULE_DIR')); run(fullfile(getenv('DROVAK_SOURCE_DIR'), 'examples', 'demo.m'))"

# The Python demo: the same model, summary and plot through the drovak
# package built in $(BUILD)/python, with Debian's interpreter.
demo-python: build
	DROVAK_DEMO_OUTPUT='$(abspath $(BUILD))' PYTHONPATH='$(abspath $(BUILD))/python' \
	  /usr/bin/python3 examples/demo.py

# Kernel benchmarks with the triad, the report table, the targets and a
# plot; then the whole call in Octave against its output alone; the whole
# call from Python, and tables without the history beside it
# (bench/python_tables.py); then drovak on Dask distributed
# (bench/bench_dask.py).
bench: build
	bench/report $(BUILD)
	DROVAK_SOURCE_DIR='$(CURDIR)' \
	DROVAK_OCT_DIR='$(abspath $(BUILD))/gateway/oct' \
	DROVAK_MEX_DIR='$(abspath $(BUILD))/gateway/mex' \
	DROVAK_LITERAL_DIR='$(abspath $(BUILD))/bench/literal' \
	octave-cli --no-gui --norc --no-history --eval \
	  "addpath(getenv('DROVAK_OCT_DIR')); addpath(fullfile(getenv('DROVAK_SOURCE_DIR'), 'bench')); octave_call()"
	PYTHONPATH='$(abspath $(BUILD))/python' /usr/bin/python3 bench/python_call.py
	PYTHONPATH='$(abspath $(BUILD))/python' /usr/bin/python3 bench/python_tables.py
	@tools/ensure-deps dask
	PYTHONPATH='$(abspath $(BUILD))/python' /usr/bin/python3 bench/bench_dask.py

# Every tracked C++ file must be as clang-format (.clang-format) writes it.
format-check:
	@tools/ensure-deps format
	git ls-files -z '*.cpp' '*.hpp' '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

# The Octave package build/drovak-<version>.tar.gz, for
# pkg install build/drovak-<version>.tar.gz (the version is the one of
# project() in CMakeLists.txt).
octave-package: build
	cmake --build $(BUILD) --target octave_package

# Rewrites the generated tables of the documentation (fields, states,
# arguments, in docs/model.md) from include/drovak/panel.hpp; the
# docs.tables test checks them.
readme: build
	$(BUILD)/matlab/drovak_generate_m update-readme README.md docs/*.md

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_WINDOWS) $(BUILD_TSAN)
