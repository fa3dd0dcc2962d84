BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test bench clean

setup:
	scripts/setup

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/nelta_bench

clean:
	rm -rf $(BUILD_DIR)
