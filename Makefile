# Thin entry points; the README names them.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: setup build test run clean

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DZAVOZER_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

run: build
	scripts/demo

clean:
	rm -rf build build-*
