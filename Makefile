# Thin entry points; the README names them.
#   make test  - installs what is missing, builds, runs every test (also the
#                snapshot stress test under ThreadSanitizer)
#   make run   - installs what is missing, builds, serves a demo database
BUILD ?= build
TSAN_BUILD ?= build-tsan

.PHONY: setup build test run clean

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DZAVOZER_WERROR=ON
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DZAVOZER_WERROR=ON \
	  -DSANITIZE=thread -DZAVOZER_READER_ONLY=ON
	cmake --build $(TSAN_BUILD) --target snapshot_stress_test
	ctest --test-dir $(TSAN_BUILD) -R snapshot_stress --output-on-failure \
	  --no-tests=error

run: build
	scripts/demo

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
