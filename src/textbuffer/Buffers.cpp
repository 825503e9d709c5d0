#include "textbuffer/Buffers.h"

#include "core/CrLfCount.h"
#include "core/Latin1.h"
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

Buffer::Buffer(QString text, Held* held, bool counted)
    : FText(std::move(text)), FCapacity(FText.size()), FUsed(FCapacity), FHeld(held)
{
    FWide = reinterpret_cast<const char16_t*>(FText.constData());
    indexWhole(counted);
}

Buffer::Buffer(QByteArray latin1, Held* held, bool counted)
    : FLatin1Text(std::move(latin1)), FLatin1(true), FCapacity(FLatin1Text.size()),
      FUsed(FCapacity), FHeld(held)
{
    FNarrow = reinterpret_cast<const unsigned char*>(FLatin1Text.constData());
    indexWhole(counted);
}

Buffer::Buffer(qsizetype capacity, bool latin1, Held* held)
    : FLatin1(latin1), FCapacity(capacity), FHeld(held)
{
    const auto n = static_cast<std::size_t>(capacity);
    if (latin1) {
        FNarrowBlock.reset(new unsigned char[n]);
        FNarrow = FNarrowBlock.get();
    } else {
        FWideBlock.reset(new char16_t[n]);
        FWide = FWideBlock.get();
    }
    FIndex.reserve(static_cast<std::size_t>(capacity / IndexBlock) + 1);
    FIndex.push_back(0);
    FHeld->units += FCapacity;
    FHeld->bytes += bytesHeld();
}

Buffer::~Buffer()
{
    FHeld->units -= FCapacity;
    FHeld->bytes -= bytesHeld();
}

qsizetype Buffer::pairEnds(qsizetype from, qsizetype to) const noexcept
{
    if (from >= to)
        return 0;
    return FLatin1 ? CrLfPairEnds(FNarrow, from, to) : CrLfPairEnds(FWide, from, to);
}

void Buffer::indexWhole(bool counted)
{
    FIndex.resize(static_cast<std::size_t>(FUsed / IndexBlock) + 1);
    FHeld->units += FCapacity;
    FHeld->bytes += bytesHeld();
    if (counted)
        countPairs(true);
}

void Buffer::countPairs(bool onEveryCore)
{
    const qsizetype blocks = FUsed / IndexBlock;
    // Each block's own count first, a large text's blocks on every core
    // (the first unit can end no pair), then the running counts in one
    // short pass over the index.
    const auto countBlock = [this](qsizetype b) {
        const qsizetype from = std::max(b * IndexBlock, qsizetype(1));
        const qsizetype to = std::min((b + 1) * IndexBlock, FUsed);
        FIndex[static_cast<std::size_t>(b)] = pairEnds(from, to);
    };
    const int parts = onEveryCore && blocks >= ParallelBlocks ? ParallelThreads() : 1;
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
}

void Buffer::append(const char16_t* from, qsizetype count) noexcept
{
    if (FLatin1)
        NarrowToLatin1(FNarrowBlock.get() + FUsed, from, count);
    else
        std::memcpy(FWideBlock.get() + FUsed, from,
                    static_cast<std::size_t>(count) * sizeof(char16_t));
    qsizetype at = FUsed;
    const qsizetype end = FUsed + count;
    while (at < end) {
        // Up to the next index boundary, which gets its running count.
        const qsizetype boundary = (at / IndexBlock + 1) * IndexBlock;
        const qsizetype stop = std::min(boundary, end);
        FPairEnds += pairEnds(std::max(at, qsizetype(1)), stop);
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
    return FIndex[static_cast<std::size_t>(b)] + pairEnds(from, position);
}

qsizetype Buffer::nthPairEnd(qsizetype n) const noexcept
{
    // The last block whose running count is still below n holds it.
    const auto it = std::lower_bound(FIndex.begin(), FIndex.end(), n);
    const qsizetype b = qsizetype(it - FIndex.begin()) - 1;
    const qsizetype seen = FIndex[static_cast<std::size_t>(b)];
    const qsizetype from = std::max(b * IndexBlock, qsizetype(1));
    return FLatin1 ? NthCrLfPairEnd(FNarrow, from, FUsed, n - seen)
                   : NthCrLfPairEnd(FWide, from, FUsed, n - seen);
}

} // namespace textbuffer
