# The project's entry points. `make test` and `make run` set the machine up first.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
TS_DIR ?= build-ts
# Runs per fuzz target for `make fuzz`.
FUZZ_RUNS ?= 1000000
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: all setup configure build test tsan thread-safety fuzz bench run clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The threaded agent loop and fallback chain under ThreadSanitizer (a build of that test
# binary alone).
tsan: setup
	@JOBS=$(JOBS) bash scripts/tsan $(TSAN_DIR)

# Every library and program under clang 14's thread-safety analysis, its findings as errors
# (docs/concurrency.md).
thread-safety: setup
	@JOBS=$(JOBS) bash scripts/thread-safety $(TS_DIR)

# Every fuzz target for FUZZ_RUNS runs under clang 14 with ASan and UBSan (docs/testing.md);
# at most four compile jobs and four fuzzers at once.
fuzz: setup
	@JOBS=4 FUZZ_JOBS=4 FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/fuzz $(FUZZ_DIR)

bench: setup
	@cmake -S . -B $(BENCH_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPELTO_BUILD_TESTS=OFF -DPELTO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bash bench/run.sh $(BENCH_DIR)

run: build
	@$(BUILD_DIR)/src/main/pelto

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(TS_DIR)
