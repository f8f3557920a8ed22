# Fresh machine: `make run` starts the server, `make test` runs every test.
BUILD_TYPE_RELEASE := build/release
BUILD_TYPE_DEBUG   := build/debug
JOBS ?= $(shell nproc)

.PHONY: deps release debug run test bench clean

deps:
	@bash scripts/deps.sh

release: deps
	cmake -S . -B $(BUILD_TYPE_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF
	cmake --build $(BUILD_TYPE_RELEASE) -j $(JOBS)

debug: deps
	cmake -S . -B $(BUILD_TYPE_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON
	cmake --build $(BUILD_TYPE_DEBUG) -j $(JOBS)

run: release
	$(BUILD_TYPE_RELEASE)/velk-server -conf conf.yaml

test: debug
	cd $(BUILD_TYPE_DEBUG) && ctest --output-on-failure -j$(JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
