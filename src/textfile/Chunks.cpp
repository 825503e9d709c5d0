#include "textfile/Chunks.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace {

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
    return TSplitting{4 << 20, 1 << 20, 8192, std::max(1, QThread::idealThreadCount())};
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
    const TSplitting s = splitting();
    if (bytes <= s.threshold)
        return 1;
    return static_cast<int>(std::clamp<qsizetype>(bytes / s.minChunk, 1, s.maxChunks));
}

void runChunks(int count, const std::function<void(int)>& work)
{
    // Every thread, the calling one too, takes the next chunk not yet taken
    // until none is left; a thread that cannot be started (no memory for its
    // stack, too many threads) leaves its share to the others.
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
