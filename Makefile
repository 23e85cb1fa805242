# The two commands of the README, and the builds they use.
#   make run   installs what is missing, builds, and starts the server in examples/single
#   make test  installs what is missing, checks that no folder includes one above it
#              (scripts/check-layout), then builds and runs every test three ways: the
#              normal build, AddressSanitizer with UndefinedBehaviorSanitizer, and
#              ThreadSanitizer for the suites that run concurrent clients; and replays
#              each fuzz target's corpus with a short fresh run
#   make fuzz  fuzzes each target longer (FUZZ_SECONDS each) and grows its corpus
#   make bench, make bench-scale  measure the server beside nginx and a minimal floor server
.PHONY: run test test-dev test-asan test-tsan test-fuzz fuzz bench bench-scale build deps clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	cd examples/single && exec ../../build/release/server/p2p-server

FUZZ_SECONDS ?= 300

test: deps
	@scripts/check-layout
	@$(MAKE) --no-print-directory test-dev test-fuzz test-asan test-tsan

test-dev:
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)
	@ctest --preset dev -j $(JOBS)

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS) -L concurrent

test-fuzz:
	@fuzz/run.sh replay 5

fuzz: deps
	@fuzz/run.sh fuzz $(FUZZ_SECONDS)

bench: deps
	@python3 bench/run.py bench

bench-scale: deps
	@python3 bench/run.py scale

clean:
	rm -rf build
