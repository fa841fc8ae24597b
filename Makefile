# The two commands of the README: `make run` and `make test`.
# ccache settings are fixed so that any clone of the repository hits the same cache.
export CCACHE_DIR ?= $(HOME)/.cache/veyra-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

JOBS ?= $(shell nproc)
WERROR := $(if $(filter true,$(CI)),ON,OFF)
FUZZ_SECONDS ?= 10

.PHONY: run test bench fuzz tsan deps clean

deps:
	@bash scripts/install-deps.sh

build/run/build.ninja: | deps
	cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEYRA_TESTS=OFF

build/test/build.ninja: | deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEYRA_SANITIZE=ON -DVEYRA_WERROR=$(WERROR)

build/bench/build.ninja: | deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEYRA_TESTS=OFF -DVEYRA_BENCH=ON

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEYRA_TSAN=ON

build/fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEYRA_TESTS=OFF -DVEYRA_FUZZ=ON

run: deps build/run/build.ninja
	cmake --build build/run -j $(JOBS) --target veyra
	./build/run/app/veyra --profile profiles/default.conf

# Fuzz targets get a short bounded run first; the unit tests' summary closes the output.
test: deps build/test/build.ninja build/fuzz/build.ninja
	cmake --build build/test -j $(JOBS)
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 300

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz $(or $(SECONDS),120)

# ThreadSanitizer run of the areas whose code is mostly about threads and
# sockets (not part of `make test`: it needs its own build). Only the chosen
# areas' test binaries are built; an area's label is its library's name.
TSAN_AREAS ?= veyra_platform|qv_sockets|qv_http|qv_relay|qv_inbound|qv_dns|qv_adapters
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target $(addsuffix _tests,$(subst |, ,$(TSAN_AREAS)))
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -j $(JOBS) --output-on-failure --timeout 600 -L '$(TSAN_AREAS)'

bench: deps build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	bash scripts/run-benchmarks.sh build/bench

clean:
	rm -rf build
