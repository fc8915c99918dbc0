# make run   builds the agent and runs it in the foreground with its defaults.
# make test  builds everything and runs every test.
# make package builds the Debian package.
# make asan  builds the whole test suite with clang, ASan and UBSan (in
#            build-clang/) and runs it without the end-to-end cases.
# make tsan  builds the tests that use threads with ThreadSanitizer (in
#            build-tsan/) and runs them without the end-to-end cases.
# make fuzz  builds the fuzz targets in build-clang/ and runs each for
#            FUZZ_SECONDS over its corpus.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

CLANG_DIR ?= build-clang
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60
# Sanitizer trees: line tables only (enough for the sanitizers'
# reports and much cheaper to build than full debug information).
CLANG_FLAGS = -DCMAKE_CXX_COMPILER=clang++-19 -DBW_BUILD_BENCH=OFF -DBW_DASHBOARD=OFF \
	"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp:external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer
# The test executables whose code starts threads.
TSAN_TESTS = bw_core_test bw_config_test bw_server_test bw_https_test bw_store_test bw_forward_test \
	bw_command_test bw_healthwatch_test bw_collect_test bw_geo_test bw_updater_test bw_applog_test bw_listener_test \
	bw_enforce_test bw_sensor_test bw_subscriber_test bw_server_workers_test bw_directive_test \
	bw_sdbus_test bw_sensor_linux_test bw_notify_test

.PHONY: all deps sanitizer-deps configure build run test bench bench-compare bench-dashboard bench-server-library package clean asan tsan fuzz

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	@cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/brackenwatch-agent run

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j 2

bench: build
	@for b in $(BUILD_DIR)/bench/bw_*_bench; do echo "== $$b"; $$b; done

# The Debian package (and its -dbgsym) into $(BUILD_DIR)/packages/.
package: configure
	@cmake --build $(BUILD_DIR) --target brackenwatch-agent bw_package_docs
	@cd $(BUILD_DIR) && cpack -G DEB

# make bench-compare   the agent beside ps, ss, node-exporter and nginx under load.
bench-compare: build
	@python3 bench/compare.py --build $(BUILD_DIR)

# make bench-dashboard   the dashboard's figures beside the status page (10 minutes of them agent CPU).
bench-dashboard: build
	@node bench/dashboard_bench.mjs --agent $(BUILD_DIR)/tests/brackenwatch-agent-test --modules dashboard/node_modules \
		--manifest $(BUILD_DIR)/src/dashboard/web/manifest.json --minutes $(or $(DASHBOARD_MINUTES),10)

# make bench-server-library   the libevent (and h2o) probes beside nginx and the agent over kept-alive TLS.
bench-server-library: build
	@python3 bench/server_library.py --build $(BUILD_DIR)
sanitizer-deps:
	@scripts/install-deps.sh --sanitizers

$(CLANG_DIR)/build.ninja: CMakeLists.txt | sanitizer-deps
	@cmake -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FLAGS) \
		-DBW_SANITIZE=address,undefined -DBW_FUZZ=ON >/dev/null

$(TSAN_DIR)/build.ninja: CMakeLists.txt | sanitizer-deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FLAGS) \
		-DBW_SANITIZE=thread >/dev/null

asan: $(CLANG_DIR)/build.ninja
	@cmake --build $(CLANG_DIR)
	@$(SANITIZER_ENV) ctest --test-dir $(CLANG_DIR) --output-on-failure -j 2 -LE e2e

tsan: $(TSAN_DIR)/build.ninja
	@cmake --build $(TSAN_DIR) --target $(TSAN_TESTS)
	@$(SANITIZER_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j 2 -LE 'e2e|package' -E '_NOT_BUILT'

fuzz: $(CLANG_DIR)/build.ninja
	@cmake --build $(CLANG_DIR) --target bw_fuzzers
	@scripts/fuzz.sh $(CLANG_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(CLANG_DIR) $(TSAN_DIR)
