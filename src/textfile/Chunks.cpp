/*
 * Keeps the splitting settings in process-wide atomics and turns an input size into a chunk count.
 * Reading the settings first fills in the machine's defaults, unless setSplitting has already run.
 */
#include "textfile/Chunks.h"

#include "core/Parallel.h"

#include <algorithm>
#include <atomic>

namespace {

// Negative means not set yet; setSplitting stores 0 or more, which stops ensureSettings from
// loading the defaults over it.
std::atomic<qsizetype> threshold{-1};
std::atomic<qsizetype> minChunk{0};
std::atomic<qsizetype> block{0};
std::atomic<int> maxChunks{0};

void ensureSettings()
{
    if (threshold.load(std::memory_order_relaxed) < 0)
        setSplitting(defaultSplitting());
}

} // namespace

TSplitting defaultSplitting()
{
    return TSplitting{4 << 20, 1 << 20, 8192, ParallelThreads()};
}

TSplitting splitting()
{
    ensureSettings();
    return TSplitting{
        threshold.load(std::memory_order_relaxed), minChunk.load(std::memory_order_relaxed),
        block.load(std::memory_order_relaxed), maxChunks.load(std::memory_order_relaxed)};
}

void setSplitting(const TSplitting& settings)
{
    minChunk.store(std::max<qsizetype>(1, settings.minChunk), std::memory_order_relaxed);
    block.store(std::clamp<qsizetype>(settings.block, 1, maxBlock), std::memory_order_relaxed);
    maxChunks.store(std::max(1, settings.maxChunks), std::memory_order_relaxed);
    threshold.store(std::max<qsizetype>(0, settings.threshold), std::memory_order_relaxed);
}

int chunkCountFor(qsizetype bytes)
{
    // With a 4 MiB threshold, a 1 MiB minChunk and 8 maxChunks, 10 MiB gives 10, cut to 8.
    const TSplitting s = splitting();
    if (bytes <= s.threshold)
        return 1;
    return static_cast<int>(std::clamp<qsizetype>(bytes / s.minChunk, 1, s.maxChunks));
}

void runChunks(int count, const std::function<void(int)>& work)
{
    RunInParallel(count, work);
}
