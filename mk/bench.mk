# Benchmarks of opening and saving, in a Release tree of their own.
#   make bench                          every figure with its ratio against its floor
#   make bench BENCH_FILTER='decode'    only the figures (and floors) whose names match
#                                       the regular expression; floors are named
#                                       <step>-floor/<case>, so 'decode(-floor)?/UTF8'

BENCH_BUILD ?= build-bench
BENCH_FILTER ?=
BENCH_ARGS ?=

.PHONY: bench

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DQUILLET_BUILD_BENCH=ON -DQUILLET_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_textfile bench_memo bench_textbuffer
	bench/run-bench $(BENCH_BUILD) $(if $(BENCH_FILTER),'--benchmark_filter=$(BENCH_FILTER)') $(BENCH_ARGS)
