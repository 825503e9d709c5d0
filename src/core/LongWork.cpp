#include "core/LongWork.h"

#include <utility>

namespace {

LongWorkRunner installed;
std::atomic<int> running{0};
// Set on the threads of a work that the runner started inline or on its own
// thread, so that a work inside a work stays inline.
thread_local bool insideWork = false;
thread_local LongWorkProgress* currentProgress = nullptr;

// Marks the calling thread as running a long work with `progress` for as
// long as it lives.
class InsideWork {
  public:
    explicit InsideWork(LongWorkProgress& progress)
        : FWas(insideWork), FWasProgress(currentProgress)
    {
        insideWork = true;
        currentProgress = &progress;
    }
    ~InsideWork()
    {
        insideWork = FWas;
        currentProgress = FWasProgress;
    }
    InsideWork(const InsideWork&) = delete;
    InsideWork& operator=(const InsideWork&) = delete;

  private:
    bool FWas;
    LongWorkProgress* FWasProgress;
};

class RunningCount {
  public:
    RunningCount() { running.fetch_add(1); }
    ~RunningCount() { running.fetch_sub(1); }
    RunningCount(const RunningCount&) = delete;
    RunningCount& operator=(const RunningCount&) = delete;
};

} // namespace

double LongWorkProgress::Fraction() const
{
    const qint64 total = Total();
    if (total <= 0)
        return -1.0;
    const qint64 done = Done();
    if (done <= 0)
        return 0.0;
    return done >= total ? 1.0 : double(done) / double(total);
}

void RunLongWork(const LongWork& work)
{
    LongWorkProgress progress;
    const RunningCount count;
    if (insideWork || !installed) {
        const InsideWork inside(progress);
        work(progress);
        return;
    }
    installed(
        [&work](LongWorkProgress& p) {
            const InsideWork inside(p);
            work(p);
        },
        progress);
}

LongWorkRunner SetLongWorkRunner(LongWorkRunner runner)
{
    return std::exchange(installed, std::move(runner));
}

bool LongWorkRunning()
{
    return running.load() > 0;
}

LongWorkProgress* CurrentLongWorkProgress()
{
    return currentProgress;
}

UncountedLongWork::UncountedLongWork() : FWas(std::exchange(currentProgress, nullptr)) {}

UncountedLongWork::~UncountedLongWork()
{
    currentProgress = FWas;
}
