# Hostile input: fuzzing and the sanitizer build.
#   make fuzz       builds the libFuzzer targets with clang in $(FUZZ_BUILD) and
#                   runs each for FUZZ_SECONDS on a scratch copy of its corpus
#                   (the committed corpus under fuzz/corpus is never written);
#                   what a run finds lands in $(FUZZ_BUILD)/fuzz-runs/<target>/
#   make test-asan  the whole test suite, the headless GUI tests included,
#                   built and run under AddressSanitizer, LeakSanitizer and
#                   UndefinedBehaviorSanitizer; any report fails the run

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# Extra libFuzzer flags, e.g. FUZZ_FLAGS=-jobs=4
FUZZ_FLAGS ?=
# Every fuzz/<name>.cpp is the target fuzz_<name> (fuzz/Targets.cmake lists them).
FUZZ_TARGETS ?= $(sort $(basename $(notdir $(wildcard fuzz/*.cpp))))
FUZZ_RUNS = $(FUZZ_BUILD)/fuzz-runs

ASAN_BUILD ?= build-asan
ASAN_TIMEOUT ?= 1200

# Every sanitizer report is an error that ends the program with a failure:
# the first ASan or UBSan finding halts, leaks at exit fail the test.
SANITIZER_ENV = \
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:print_summary=1 \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/mk/lsan-qt.supp:print_suppressions=0

.PHONY: fuzz fuzz-build test-asan

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DQUILLET_BUILD_FUZZ=ON -DQUILLET_SANITIZE=ON \
		-DQUILLET_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@failed=""; \
	for t in $(FUZZ_TARGETS); do \
		work=$(FUZZ_RUNS)/$$t; \
		rm -rf $$work && mkdir -p $$work/corpus && cp -R fuzz/corpus/$$t/. $$work/corpus/; \
		echo "== fuzz $$t: $(FUZZ_SECONDS) s"; \
		if $(SANITIZER_ENV) $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) \
			-timeout=10 -print_final_stats=1 -artifact_prefix=$$work/ $(FUZZ_FLAGS) \
			$$work/corpus > $$work/log 2>&1; then \
			tail -n 3 $$work/log; \
		else \
			tail -n 40 $$work/log; failed="$$failed $$t"; \
		fi; \
	done; \
	if [ -n "$$failed" ]; then \
		echo "fuzz: broken properties or crashes in:$$failed (inputs in $(FUZZ_RUNS)/<target>/)"; \
		exit 1; \
	fi

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE=ON \
		$(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) \
		--timeout $(ASAN_TIMEOUT)
