# The two commands of the README, and the builds they use.
#   make run   installs what is missing, builds, and starts the server in examples/single
#   make test  installs what is missing, builds and runs every test
.PHONY: run test build deps clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: build
	cd examples/single && exec ../../build/release/server/p2p-server

test: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)
	@ctest --preset dev -j $(JOBS)

clean:
	rm -rf build
