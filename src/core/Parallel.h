#pragma once

#include <functional>

// Runs work(i) for every i in [0, count) and returns when all have run, on
// up to `count` threads, the calling thread among them; on the calling
// thread alone when no other thread can be started (no memory for a stack,
// too many threads). `work` must not throw.
void RunInParallel(int count, const std::function<void(int)>& work);

// The number of threads worth running at once on this machine (at least 1).
int ParallelThreads();
