#pragma once

// Work that may take a while (reading or writing a whole file), run through
// one seam: inline by default, so that the layers below the window and their
// tests and benchmarks run it on the calling thread; the window installs a
// runner that keeps itself painted and shows the progress meanwhile.

#include <QtGlobal>

#include <atomic>
#include <functional>

// How far a long work has come, in units of its own choosing (bytes).
// Written by the work from any of its threads, read by the runner.
class LongWorkProgress {
  public:
    // The whole work's size; 0 (the default) when it cannot be known.
    void SetTotal(qint64 total) { FTotal.store(total, std::memory_order_relaxed); }
    // Adds `units` to what is done.
    void Advance(qint64 units) { FDone.fetch_add(units, std::memory_order_relaxed); }

    qint64 Total() const { return FTotal.load(std::memory_order_relaxed); }
    qint64 Done() const { return FDone.load(std::memory_order_relaxed); }
    // What is done as a share of the total in [0, 1]; -1 while the total is
    // unknown.
    double Fraction() const;

  private:
    std::atomic<qint64> FTotal{0};
    std::atomic<qint64> FDone{0};
};

using LongWork = std::function<void(LongWorkProgress&)>;
// Runs `work` with `progress` to completion and returns, or throws what the
// work threw.
using LongWorkRunner = std::function<void(const LongWork& work, LongWorkProgress& progress)>;

// Runs `work` through the installed runner and returns when it has ended;
// throws what the work threw. A long work started from inside another one
// (from one of its threads) runs inline.
void RunLongWork(const LongWork& work);

// Installs `runner` (an empty one: inline) and returns the one it replaces.
// Not for use while a long work runs.
LongWorkRunner SetLongWorkRunner(LongWorkRunner runner);

// True while a long work started by RunLongWork has not ended.
bool LongWorkRunning();

// The progress of the long work that the calling thread runs (not set on the
// threads that work starts), else null.
LongWorkProgress* CurrentLongWorkProgress();

// While alive, CurrentLongWorkProgress() gives null on the calling thread:
// for a part of a work whose progress is counted by the work itself.
class UncountedLongWork {
  public:
    UncountedLongWork();
    ~UncountedLongWork();
    UncountedLongWork(const UncountedLongWork&) = delete;
    UncountedLongWork& operator=(const UncountedLongWork&) = delete;

  private:
    LongWorkProgress* FWas;
};
