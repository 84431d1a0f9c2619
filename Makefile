# drovak: build, test, demo and benchmarks. Each target installs missing
# Debian packages when run as root (see tools/ensure-deps).
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
BUILD_FUZZ_COVERAGE ?= build-fuzz-coverage
FUZZ_SECONDS ?= 60
BUILD_WINDOWS ?= build-windows
BUILD_TSAN ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all build test sanitize tsan fuzz fuzz-coverage windows demo demo-python bench format-check clean octave-package readme

all: build

build:
	@tools/ensure-deps all
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The C++ tests (the fuzz harnesses' replays of their corpora among them)
# and the Octave tests of both modules under AddressSanitizer and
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

# The libFuzzer harnesses (tests/fuzz), one per entry, with clang-14 under
# AddressSanitizer and UndefinedBehaviorSanitizer, one after the other,
# each on a copy of its seed corpus (the corpus it grows stays in
# $(BUILD_FUZZ)/corpus/<entry>). FUZZ_SECONDS is shared among them by
# FUZZ_SHARES, in percent, in the order of FUZZ_ENTRIES (at least a second
# each). Any finding fails, once every harness has run; the input that
# caused it is written into $(BUILD_FUZZ) as <entry>-crash-... (or -leak-,
# -timeout-, -oom-).
FUZZ_ENTRIES = module seeded draws ranges tables select
FUZZ_SHARES = 25 15 10 20 20 10
fuzz:
	@tools/ensure-deps fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_FUZZ) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVAK_FUZZ=ON -DDROVAK_OCTAVE=OFF \
	  -DDROVAK_PYTHON=OFF -DDROVAK_BENCH=OFF -DDROVAK_EXAMPLES=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) \
	  $(foreach e,$(FUZZ_ENTRIES),--target drovak_fuzz_$(e))
	@set -- $(FUZZ_SHARES); failed=""; \
	for e in $(FUZZ_ENTRIES); do \
	  s=$$(( $(FUZZ_SECONDS) * $${1:-0} / 100 )); shift || true; \
	  [ "$$s" -ge 1 ] || s=1; \
	  rm -rf $(BUILD_FUZZ)/corpus/$$e && mkdir -p $(BUILD_FUZZ)/corpus/$$e && \
	  cp tests/fuzz/corpus/$$e/* $(BUILD_FUZZ)/corpus/$$e/ || exit 1; \
	  echo "== fuzz $$e: $$s seconds"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(BUILD_FUZZ)/tests/fuzz/drovak_fuzz_$$e -max_total_time=$$s \
	    -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(abspath $(BUILD_FUZZ))/$$e- \
	    $(BUILD_FUZZ)/corpus/$$e || failed="$$failed $$e"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: findings in:$$failed" >&2; exit 1; fi

# Line coverage of gateway/ and panel/ per fuzz harness: each entry's
# corpus (as make fuzz left it in $(BUILD_FUZZ)/corpus/<entry>, else its
# seed corpus) replayed by the harness's replay binary built with clang-14's
# source-based coverage. Prints each entry's lines covered; the reports by
# file are in $(BUILD_FUZZ_COVERAGE)/coverage-<entry>.txt.
fuzz-coverage:
	@tools/ensure-deps fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_FUZZ_COVERAGE) \
	  -DCMAKE_BUILD_TYPE=Debug -DDROVAK_OCTAVE=OFF -DDROVAK_PYTHON=OFF \
	  -DDROVAK_BENCH=OFF -DDROVAK_EXAMPLES=OFF \
	  '-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping' \
	  '-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate'
	cmake --build $(BUILD_FUZZ_COVERAGE) -j $(JOBS) \
	  $(foreach e,$(FUZZ_ENTRIES),--target drovak_fuzz_replay_$(e))
	@for e in $(FUZZ_ENTRIES); do \
	  c=$(BUILD_FUZZ)/corpus/$$e; [ -d "$$c" ] || c=tests/fuzz/corpus/$$e; \
	  b=$(BUILD_FUZZ_COVERAGE)/tests/fuzz/drovak_fuzz_replay_$$e; \
	  p=$(BUILD_FUZZ_COVERAGE)/$$e; rm -f $$p.profraw; \
	  LLVM_PROFILE_FILE=$$p.profraw $$b $$c > /dev/null || exit 1; \
	  llvm-profdata-14 merge -sparse -o $$p.profdata $$p.profraw || exit 1; \
	  llvm-cov-14 report $$b -instr-profile=$$p.profdata \
	    $(CURDIR)/gateway $(CURDIR)/panel \
	    > $(BUILD_FUZZ_COVERAGE)/coverage-$$e.txt || exit 1; \
	  awk -v e=$$e -v n=$$(ls $$c | wc -l) '/^TOTAL/ { \
	    printf "%s: %d of %d lines of gateway/ and panel/ covered (%s)" \
	      " by %d inputs\n", e, $$(NF-5) - $$(NF-4), $$(NF-5), $$(NF-3), n }' \
	    $(BUILD_FUZZ_COVERAGE)/coverage-$$e.txt; \
	done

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
	DROVAK_OCT_DIR='$(abspath $(BUILD))/gateway/oct' \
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
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_FUZZ_COVERAGE) $(BUILD_WINDOWS) $(BUILD_TSAN)
