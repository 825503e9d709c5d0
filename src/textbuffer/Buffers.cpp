#include "textbuffer/Buffers.h"

#include "core/CrLfCount.h"
#include "core/Latin1.h"
#include "core/Parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace textbuffer {

namespace {

// Texts of at least this many index blocks in all (4M units) are counted on
// every core.
constexpr qsizetype ParallelBlocks = 1024;
constexpr qsizetype PartsPerThread = 8;

} // namespace

Buffer::Buffer(QString text, Held* held)
    : FText(std::move(text)), FCapacity(FText.size()), FUsed(FCapacity), FHeld(held)
{
    FWide = reinterpret_cast<const char16_t*>(FText.constData());
    FHeld->units += FCapacity;
    FHeld->bytes += bytesHeld();
}

Buffer::Buffer(QByteArray latin1, Held* held)
    : FLatin1Text(std::move(latin1)), FLatin1(true), FCapacity(FLatin1Text.size()),
      FUsed(FCapacity), FHeld(held)
{
    FNarrow = reinterpret_cast<const unsigned char*>(FLatin1Text.constData());
    FHeld->units += FCapacity;
    FHeld->bytes += bytesHeld();
}

std::vector<std::unique_ptr<Buffer>> Buffer::takeOver(const TTextBlocks& blocks, Held* held)
{
    std::vector<std::unique_ptr<Buffer>> taken;
    taken.reserve(blocks.blocks().size());
    for (const TTextBlocks::Block& b : blocks.blocks())
        taken.emplace_back(b.isLatin1 ? new Buffer(b.latin1, held) : new Buffer(b.utf16, held));
    indexWhole(taken);
    return taken;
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
    disown();
}

void Buffer::disown() noexcept
{
    if (!FHeld)
        return;
    FHeld->units -= FCapacity;
    FHeld->bytes -= bytesHeld();
    FHeld = nullptr;
}

qsizetype Buffer::pairEnds(qsizetype from, qsizetype to) const noexcept
{
    if (from >= to)
        return 0;
    return FLatin1 ? CrLfPairEnds(FNarrow, from, to) : CrLfPairEnds(FWide, from, to);
}

qsizetype Buffer::blockPairEnds(qsizetype b) const noexcept
{
    return pairEnds(std::max(b * IndexBlock, qsizetype(1)), std::min((b + 1) * IndexBlock, FUsed));
}

void Buffer::indexWhole(const std::vector<std::unique_ptr<Buffer>>& buffers)
{
    const std::size_t count = buffers.size();
    // Every index allocated first; firsts[i]: the index blocks before
    // buffer i's, over all the buffers.
    std::vector<qsizetype> firsts(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        Buffer& b = *buffers[i];
        b.FIndex.resize(static_cast<std::size_t>(b.FUsed / IndexBlock) + 1);
        firsts[i + 1] = firsts[i] + qsizetype(b.FIndex.size());
    }
    // Each block's own count first, many blocks on every core (a buffer's
    // first unit can end no pair), then each buffer's running counts in one
    // short pass over its index.
    const qsizetype total = firsts[count];
    const auto countBlocks = [&](qsizetype from, qsizetype to) {
        auto i = static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), from) -
                                          firsts.begin() - 1);
        for (qsizetype g = from; g < to; ++g) {
            while (g >= firsts[i + 1])
                ++i;
            const qsizetype b = g - firsts[i];
            buffers[i]->FIndex[static_cast<std::size_t>(b)] = buffers[i]->blockPairEnds(b);
        }
    };
    const int threads = total >= ParallelBlocks ? ParallelThreads() : 1;
    if (threads > 1) {
        // Parts several times as many as the threads, each taken by the next
        // thread free: a thread slowed by the rest of the machine holds up
        // the end by one small part only.
        const qsizetype parts = qsizetype(threads) * PartsPerThread;
        std::atomic<qsizetype> next{0};
        RunInParallel(threads, [&](int) {
            for (qsizetype k = next++; k < parts; k = next++)
                countBlocks(total * k / parts, total * (k + 1) / parts);
        });
    } else {
        countBlocks(0, total);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Buffer& b = *buffers[i];
        qsizetype running = 0;
        for (qsizetype& entry : b.FIndex)
            running += std::exchange(entry, running);
        b.FPairEnds = running;
    }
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
    if (position == FUsed)
        return FPairEnds;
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
