#pragma once

// Registers one figure of a benchmark program: a failure of the code
// measured marks that figure as failed and the run goes on.

#include <benchmark/benchmark.h>

#include <exception>
#include <string>

template <class Fn, class Case>
benchmark::internal::Benchmark* RegisterFigure(const std::string& name, Fn fn, const Case& c,
                                               bool manual)
{
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(name.c_str(), [fn, c](benchmark::State& s) {
            try {
                fn(s, c);
            } catch (const std::exception& e) {
                s.SkipWithError(e.what());
            }
        });
    b->Unit(benchmark::kMillisecond);
    if (manual)
        b->UseManualTime();
    else
        b->UseRealTime();
    return b;
}
