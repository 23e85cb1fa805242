# The two commands of the README, and the builds they use. Plain `make` lists the targets.
#   make run   installs what is missing, builds the programs (not the tests), and starts the
#              server in examples/single
#   make test  installs what is missing, checks that no folder includes one above it
#              (scripts/check-layout) and that every C++ file is formatted as .clang-format
#              says (scripts/check-format), then builds and runs every test three ways: the
#              normal build, AddressSanitizer with UndefinedBehaviorSanitizer, and
#              ThreadSanitizer; and replays
#              each fuzz target's corpus with a short fresh run
#   make lint  runs clang-tidy with the root's .clang-tidy over the project's C++ files
#              (scripts/lint, on the dev build's compile commands); any finding fails it
#   make fuzz  fuzzes each target longer (FUZZ_SECONDS each) and grows its corpus
#   make bench, make bench-scale  measure the server beside nginx and a minimal floor server
#   make install  builds the release binaries without the tests and installs them, with
#              their manual pages, under PREFIX (default /usr/local)
#   make deb   the Debian package build/deb/p2p-server_VERSION-1_amd64.deb (cpack)
#   make image the container image localhost/p2p-server:latest FROM scratch (podman), and
#              its archive build/p2p-server-image.tar for `podman load`
#   make bench-net  floods through a lab of up to 200 hosts with delays and faults (root;
#              BENCH_NET_ARGS passes options to bench/net.py, e.g. "--sizes 50 --floods 1")
#   make bench-attacks  what a hostile client does to a protected server, before the
#              defences (71097e2, built once into build/attacks-before) and now, side by side
#              (root: one part runs in a network namespace; BENCH_ATTACKS_ARGS passes options
#              to bench/attacks.py, e.g. "--holes 1,5")
#   make bench-sim  the flood model against real servers, then its predictions for large
#              networks (BENCH_SIM_ARGS passes options to bench/sim.py, e.g. "--hosts")
.PHONY: help run test test-dev test-asan test-tsan test-fuzz lint fuzz bench bench-scale \
	bench-net bench-sim bench-attacks build install deb image deps clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

help:
	@echo "make run          install what is missing, build the programs (not the tests), start"
	@echo "                  a server in examples/single"
	@echo "make test         check the layers' includes, then build and run every test: normal,"
	@echo "                  fuzz replay, ASan+UBSan, TSan"
	@echo "make test-dev     only the normal build's tests (also test-asan, test-tsan, test-fuzz)"
	@echo "make lint         clang-tidy over the project's C++ files (.clang-tidy); fails on"
	@echo "                  any finding (scripts/lint FILE... checks a few)"
	@echo "make build        build the release binaries in build/release"
	@echo "make install      build the release binaries without the tests and install them"
	@echo "                  under PREFIX (default /usr/local; now $(PREFIX))"
	@echo "make deb          the Debian package, in build/deb"
	@echo "make image        the container image localhost/p2p-server:latest (podman) and"
	@echo "                  build/p2p-server-image.tar"
	@echo "make fuzz         fuzz each target longer (FUZZ_SECONDS, default 300)"
	@echo "make bench        measure the server beside nginx and a minimal server"
	@echo "make bench-scale  memory, large tables, idle connections, a chain of servers"
	@echo "make bench-net    floods through a lab of up to 200 hosts, with delays and faults (root)"
	@echo "make bench-sim    the flood model against real servers, and its predictions"
	@echo "make bench-attacks  hostile clients against the protected server, before and now"
	@echo "make clean        remove build/"
	@echo "JOBS=N sets the build's parallel jobs (default: the number of cores)."

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# A build tree of its own, so that the release build's test switch is left as it was.
install: deps
	@cmake --preset release -B build/install -DP2P_BUILD_TESTS=OFF \
		-DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build/install -j $(JOBS)
	@cmake --install build/install

# The package from a build tree of its own, without the tests.
deb: deps
	@cmake --preset release -B build/deb -DP2P_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/deb -j $(JOBS)
	@cd build/deb && cpack -G DEB -B packages | grep 'package:' || true
	@mv build/deb/packages/*.deb build/deb/
	@lintian build/deb/*.deb || true

# The statically linked programs of the release tree, in an image of their own.
image: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target image-programs
	@deploy/image/build.sh build/release/deploy/static localhost/p2p-server:latest \
		build/p2p-server-image.tar | awk '{ printf "localhost/p2p-server:latest: %d bytes\n", $$1 }'

# The programs alone: the tests in the same build tree are left unbuilt.
PROGRAMS = p2p-server p2p-client p2p-net

run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target $(PROGRAMS)
	cd examples/single && exec ../../build/release/server/p2p-server

FUZZ_SECONDS ?= 300

test: deps
	@scripts/check-layout
	@scripts/check-format
	@$(MAKE) --no-print-directory test-dev test-fuzz test-asan test-tsan

# CTest shows a skipped test as "Skipped" only; the container tests' reasons follow it.
test-dev:
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)
	@ctest --preset dev -j $(JOBS); status=$$?; \
		grep -h '^SKIPPED: ' build/dev/Testing/Temporary/LastTest.log | sort | uniq -c; \
		exit $$status

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

test-tsan:
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

test-fuzz:
	@fuzz/run.sh replay 5

# Configures the dev build for its compile commands, which the top CMakeLists.txt exports.
lint: deps
	@cmake --preset dev >/dev/null
	@scripts/lint -j $(JOBS)

fuzz: deps
	@fuzz/run.sh fuzz $(FUZZ_SECONDS)

bench: deps
	@python3 bench/run.py bench

bench-scale: deps
	@python3 bench/run.py scale

bench-net: deps
	@scripts/install-deps gnuplot-nox
	@JOBS=$(JOBS) python3 bench/net.py $(BENCH_NET_ARGS)

bench-attacks: deps
	@python3 bench/attacks.py --jobs $(JOBS) $(BENCH_ATTACKS_ARGS)

bench-sim: deps
	@scripts/install-deps gnuplot-nox
	@JOBS=$(JOBS) python3 bench/sim.py validate $(BENCH_SIM_ARGS)
	@JOBS=$(JOBS) python3 bench/sim.py predict --no-build --summary-depth 1 $(BENCH_SIM_ARGS_PREDICT)

clean:
	rm -rf build
