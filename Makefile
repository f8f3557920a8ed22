# Fresh machine: `make run` starts the server, `make test` runs every test.
BUILD_TYPE_RELEASE := build/release
BUILD_TYPE_DEBUG   := build/debug
JOBS ?= $(shell nproc)
# Tests run at once by `make test`: two more than the build jobs, as many
# tests spend part of their time waiting on sockets, timers and child servers.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

BUILD_TYPE_TSAN    := build/tsan
# The tests that drive the I/O workers and their claimed passes, the
# read-command workers, TLS, and the exporter's and the proxy's tasks beside
# the event loop.
TSAN_TESTS ?= IOWorkers|ClaimPass|PoolPacer|Cores\.|ReadPassTest|OpChan|WaitGroup|Tls|HostileE2E.(PausedClient|ClientsOfOneReadPass|RenameCannot)|Metrics\.|Scrape|ExporterE2E|ProxyTest|ProxyCerts|ProxyE2E|GmCerts|GmKnownAnswers|GmRecords|Sm2|TlcpTest|EdgesE2E|OutOfMemoryE2E.ShutdownJoins|ShutdownBound|SideRestart|SideService

BUILD_TYPE_FUZZ    := build/fuzz
# Seconds each fuzz target runs for `make fuzz`.
FUZZ_SECONDS ?= 60

.PHONY: deps release debug sentinel tsan run test bench fuzz clean

deps:
	@bash scripts/deps.sh

release: deps
	cmake -S . -B $(BUILD_TYPE_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF
	cmake --build $(BUILD_TYPE_RELEASE) -j $(JOBS)

CONFIGURE_DEBUG := cmake -S . -B $(BUILD_TYPE_DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON

# With the server without sanitizers that the tests of failed allocations
# and of memory handed back run (in build/debug/plain).
debug: deps
	$(CONFIGURE_DEBUG)
	cmake --build $(BUILD_TYPE_DEBUG) -j $(JOBS)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --build $(BUILD_TYPE_DEBUG) --target velk-plain-server

# The test-only sentinel program alone, in build/debug/tests/.
sentinel: deps
	$(CONFIGURE_DEBUG)
	cmake --build $(BUILD_TYPE_DEBUG) -j $(JOBS) --target velk-sentinel

# ThreadSanitizer build in its own directory; runs the worker and TLS tests.
tsan: deps
	cmake -S . -B $(BUILD_TYPE_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TSAN=ON
	cmake --build $(BUILD_TYPE_TSAN) -j $(JOBS)
	cd $(BUILD_TYPE_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

run: release
	$(BUILD_TYPE_RELEASE)/velk-server -conf conf.yaml

test: debug
	cd $(BUILD_TYPE_DEBUG) && ctest --output-on-failure -j$(CTEST_JOBS)

bench:
	@bash scripts/deps.sh bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# libFuzzer programs (clang-14); each runs FUZZ_SECONDS from its corpus in
# tests/fuzz/corpus/<name>, new crashes land in build/fuzz/crashes/<name>.
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_TYPE_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TESTS=OFF -DVELK_FUZZ=ON
	cmake --build $(BUILD_TYPE_FUZZ) -j $(JOBS)
	bash scripts/fuzz.sh $(BUILD_TYPE_FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf build
