# Thin entry points; the README names them.
#   make test  - installs what is missing, builds, runs every test; then the
#                whole suite again under AddressSanitizer+UBSan and under
#                ThreadSanitizer, the formatting check, and every fuzzer
#                for FUZZ_SECONDS over its corpus (fuzz-smoke)
#   make run   - installs what is missing, builds, serves a demo database
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?= -G Ninja -DZAVOZER_WERROR=ON

.PHONY: setup build test test-plain test-asan test-tsan fuzz-smoke check-format \
  run clean

setup:
	scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DSANITIZE=address,undefined
	cmake --build $(ASAN_BUILD)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DSANITIZE=thread \
	  -DZAVOZER_READER_ONLY=OFF
	cmake --build $(TSAN_BUILD)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j2

# The fuzzers under AddressSanitizer+UBSan (clang and libFuzzer), each for
# FUZZ_SECONDS over its seeds and the corpus kept in $(FUZZ_BUILD), two at a
# time; a finding fails the run and leaves its input in
# $(FUZZ_BUILD)/fuzz/artifacts.
fuzz-smoke: setup
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DZAVOZER_FUZZ=ON \
	  -DZAVOZER_TESTS=OFF -DSANITIZE=address,undefined \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DZAVOZER_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ_BUILD) --target fuzz_run -j2

check-format: setup
	scripts/check-format

test: check-format test-plain test-asan test-tsan fuzz-smoke

run: build
	scripts/demo

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
