# Entry points; README.md explains them.
#   make run    install what is missing, build, start the service with config/config.ini
#   make check  install what is missing, build and run every test
#   make deb    install what is missing, build the Debian package into build-deb/
#   make windows  install what is missing, build the libraries for MinGW (cached
#               outside the tree) and build-windows/tillportd.exe
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Seconds per target of make fuzz-explore.
FUZZ_SECONDS ?= 300

.PHONY: deps build run windows check test-windows test-locks test-asan test-tsan test-fuzz fuzz-explore test-deb deb bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLPORT_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/tillportd

windows: deps
	libs=$$(JOBS=$(JOBS) ./scripts/build-windows-libs) && \
	cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTILLPORT_WINDOWS_LIBS=$$libs \
	  -DTILLPORT_TESTS=OFF -DTILLPORT_BENCH=OFF && \
	cmake --build build-windows -j $(JOBS) --target tillportd tillport_translations tillport_data_folders

check: deps test-locks test-asan test-tsan test-fuzz test-deb test-windows

test-locks:
	./scripts/run-tests locks

test-asan:
	./scripts/run-tests asan

test-tsan:
	./scripts/run-tests tsan

# The corpus replayed, then a fixed seed and number of runs per target.
test-fuzz:
	./scripts/run-tests fuzz

# Looking for new faults: FUZZ_SECONDS per target, from a random seed.
fuzz-explore:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/run-tests fuzz-explore

test-deb:
	./scripts/run-tests deb

test-windows:
	./scripts/run-tests windows

deb: deps
	JOBS=$(JOBS) ./scripts/build-deb

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILLPORT_TESTS=ON
	cmake --build build-bench -j $(JOBS) --target tillportd tillport_translations tillport_data_folders layout_bench escpos_bench escpos_driver_bench status_page_server payment_terminal_bench scale_simulator display_bench escpos_preview_bench serial_bridge_bench cups_driver_bench http_guard_bench json_body_bench soak_runner
	./bench/run build-bench

clean:
	rm -rf build build-windows build-asan build-tsan build-fuzz build-bench build-clang build-deb
