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

// Runs the registered figures as the command line selects them; returns the
// program's exit code (1 for an argument the library does not know).
inline int RunFigures(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
