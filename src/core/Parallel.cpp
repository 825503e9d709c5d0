#include "core/Parallel.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

void RunInParallel(int count, const std::function<void(int)>& work)
{
    // Every thread, the calling one too, takes the next index not yet taken
    // until none is left; a thread that cannot be started leaves its share
    // to the others.
    std::atomic<int> next{0};
    const auto drain = [&] {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            work(i);
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<size_t>(std::max(0, count - 1)));
        for (int k = 1; k < count; ++k)
            helpers.emplace_back(drain);
    } catch (const std::exception&) {
        // std::system_error or std::bad_alloc: go on with the threads we have.
    }
    drain();
    for (std::thread& t : helpers)
        t.join();
}

int ParallelThreads()
{
    return std::max(1, QThread::idealThreadCount());
}
