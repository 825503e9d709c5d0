#include "textbuffer/Buffers.h"

#include "core/CrLfCount.h"
#include "core/Parallel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace textbuffer {

namespace {

// A text of at least this many index blocks (4M units) is counted on every
// core.
constexpr qsizetype ParallelBlocks = 1024;

} // namespace

Buffer::Buffer(QString text, qsizetype* held)
    : FText(std::move(text)), FCapacity(FText.size()), FUsed(FCapacity), FHeld(held)
{
    FUnits = reinterpret_cast<const char16_t*>(FText.constData());
    const qsizetype blocks = FUsed / IndexBlock;
    FIndex.resize(static_cast<std::size_t>(blocks) + 1);
    // Each block's own count first, a large text's blocks on every core
    // (the first unit can end no pair), then the running counts in one
    // short pass over the index.
    const auto countBlock = [this](qsizetype b) {
        const qsizetype from = std::max(b * IndexBlock, qsizetype(1));
        const qsizetype to = std::min((b + 1) * IndexBlock, FUsed);
        FIndex[static_cast<std::size_t>(b)] = from < to ? CrLfPairEnds(FUnits, from, to) : 0;
    };
    const int parts = blocks >= ParallelBlocks ? ParallelThreads() : 1;
    if (parts > 1) {
        RunInParallel(parts, [&](int k) {
            for (qsizetype b = blocks * k / parts; b < blocks * (k + 1) / parts; ++b)
                countBlock(b);
        });
        countBlock(blocks);
    } else {
        for (qsizetype b = 0; b <= blocks; ++b)
            countBlock(b);
    }
    qsizetype running = 0;
    for (qsizetype& entry : FIndex)
        running += std::exchange(entry, running);
    FPairEnds = running;
    *FHeld += FCapacity;
}

Buffer::Buffer(qsizetype capacity, qsizetype* held)
    : FBlock(new char16_t[static_cast<std::size_t>(capacity)]), FCapacity(capacity), FHeld(held)
{
    FUnits = FBlock.get();
    FIndex.reserve(static_cast<std::size_t>(capacity / IndexBlock) + 1);
    FIndex.push_back(0);
    *FHeld += FCapacity;
}

Buffer::~Buffer()
{
    *FHeld -= FCapacity;
}

void Buffer::append(const char16_t* from, qsizetype count) noexcept
{
    char16_t* out = FBlock.get();
    std::memcpy(out + FUsed, from, static_cast<std::size_t>(count) * sizeof(char16_t));
    qsizetype at = FUsed;
    const qsizetype end = FUsed + count;
    while (at < end) {
        // Up to the next index boundary, which gets its running count.
        const qsizetype boundary = (at / IndexBlock + 1) * IndexBlock;
        const qsizetype stop = std::min(boundary, end);
        const qsizetype first = std::max(at, qsizetype(1));
        if (first < stop)
            FPairEnds += CrLfPairEnds(out, first, stop);
        at = stop;
        if (at == boundary)
            FIndex.push_back(FPairEnds); // within the capacity reserved
    }
    FUsed = end;
}

qsizetype Buffer::pairEndsBefore(qsizetype position) const noexcept
{
    const qsizetype b = position / IndexBlock;
    const qsizetype from = std::max(b * IndexBlock, qsizetype(1));
    qsizetype n = FIndex[static_cast<std::size_t>(b)];
    if (from < position)
        n += CrLfPairEnds(FUnits, from, position);
    return n;
}

qsizetype Buffer::nthPairEnd(qsizetype n) const noexcept
{
    // The last block whose running count is still below n holds it.
    const auto it = std::lower_bound(FIndex.begin(), FIndex.end(), n);
    const qsizetype b = qsizetype(it - FIndex.begin()) - 1;
    const qsizetype seen = FIndex[static_cast<std::size_t>(b)];
    return NthCrLfPairEnd(FUnits, std::max(b * IndexBlock, qsizetype(1)), FUsed, n - seen);
}

} // namespace textbuffer
