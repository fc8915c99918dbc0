# make run   builds the agent and runs it in the foreground with its defaults.
# make test  builds everything and runs every test.
# make package builds the Debian package.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench bench-compare package clean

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

clean:
	rm -rf $(BUILD_DIR)

# make bench-compare   the agent beside ps, ss, node-exporter and nginx under load.
bench-compare: build
	@python3 bench/compare.py --build $(BUILD_DIR)
