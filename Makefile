# Entry points; README.md explains them.
#   make run    install what is missing, build, start the service with config/config.ini
#   make check  install what is missing, build and run every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps build run check test-asan test-tsan test-fuzz bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLPORT_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/tillportd

check: deps test-asan test-tsan test-fuzz

test-asan:
	./scripts/run-tests asan

test-tsan:
	./scripts/run-tests tsan

test-fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/run-tests fuzz

bench: build
	./bench/run

clean:
	rm -rf build build-asan build-tsan build-fuzz
