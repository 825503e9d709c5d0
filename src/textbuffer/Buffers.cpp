#include "textbuffer/Buffers.h"

#include "core/Parallel.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace textbuffer {

namespace {

// A text of at least this many index blocks (4M units) is counted on every
// core.
constexpr qsizetype ParallelBlocks = 1024;

#if defined(__SSE2__)
inline __m128i load8(const char16_t* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p)));
}
#endif

} // namespace

qsizetype countPairEnds(const char16_t* units, qsizetype from, qsizetype to)
{
    qsizetype count = 0;
    qsizetype i = from;
#if defined(__SSE2__)
    // Eight units a step, each compared with LF and the unit before it with
    // CR; a lane's counter gains at most one a step, and the passes callers
    // make are at most IndexBlock units long, far below a lane's 2^15.
    const __m128i cr = _mm_set1_epi16(static_cast<short>(CR));
    const __m128i lf = _mm_set1_epi16(static_cast<short>(LF));
    while (to - i >= 8) {
        const qsizetype stop = i + std::min((to - i) / 8, qsizetype(0x4000)) * 8;
        __m128i lanes = _mm_setzero_si128();
        for (; i < stop; i += 8) {
            const __m128i ends = _mm_and_si128(_mm_cmpeq_epi16(load8(units + i), lf),
                                               _mm_cmpeq_epi16(load8(units + i - 1), cr));
            lanes = _mm_sub_epi16(lanes, ends);
        }
        const __m128i sums = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
        const __m128i halves = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
        count += _mm_cvtsi128_si32(_mm_add_epi32(halves, _mm_shuffle_epi32(halves, 0xB1)));
    }
#endif
    for (; i < to; ++i)
        count += units[i] == LF && units[i - 1] == CR ? 1 : 0;
    return count;
}

void streamUnits(char16_t* out, const char16_t* from, qsizetype count) noexcept
{
#if defined(__SSE2__)
    // Units up to a 16-byte boundary of `out`, then 64 bytes a step.
    const auto misalignment = reinterpret_cast<std::uintptr_t>(out) % 16;
    const qsizetype head =
        std::min(count, misalignment ? qsizetype(16 - misalignment) / 2 : qsizetype(0));
    std::memcpy(out, from, static_cast<std::size_t>(head) * sizeof(char16_t));
    qsizetype i = head;
    for (; count - i >= 32; i += 32) {
        const __m128i a = load8(from + i);
        const __m128i b = load8(from + i + 8);
        const __m128i c = load8(from + i + 16);
        const __m128i d = load8(from + i + 24);
        auto* to = static_cast<__m128i*>(static_cast<void*>(out + i));
        _mm_stream_si128(to, a);
        _mm_stream_si128(to + 1, b);
        _mm_stream_si128(to + 2, c);
        _mm_stream_si128(to + 3, d);
    }
    std::memcpy(out + i, from + i, static_cast<std::size_t>(count - i) * sizeof(char16_t));
#else
    std::memcpy(out, from, static_cast<std::size_t>(count) * sizeof(char16_t));
#endif
}

void finishStreaming() noexcept
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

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
        FIndex[static_cast<std::size_t>(b)] = from < to ? countPairEnds(FUnits, from, to) : 0;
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
            FPairEnds += countPairEnds(out, first, stop);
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
        n += countPairEnds(FUnits, from, position);
    return n;
}

qsizetype Buffer::nthPairEnd(qsizetype n) const noexcept
{
    // The last block whose running count is still below n holds it.
    const auto it = std::lower_bound(FIndex.begin(), FIndex.end(), n);
    const qsizetype b = qsizetype(it - FIndex.begin()) - 1;
    qsizetype seen = FIndex[static_cast<std::size_t>(b)];
    qsizetype i = std::max(b * IndexBlock, qsizetype(1));
#if defined(__SSE2__)
    // Whole steps of eight units while the n-th lies beyond them.
    const __m128i cr = _mm_set1_epi16(static_cast<short>(CR));
    const __m128i lf = _mm_set1_epi16(static_cast<short>(LF));
    for (; FUsed - i >= 8; i += 8) {
        const __m128i ends = _mm_and_si128(_mm_cmpeq_epi16(load8(FUnits + i), lf),
                                           _mm_cmpeq_epi16(load8(FUnits + i - 1), cr));
        const int here = std::popcount(static_cast<unsigned>(_mm_movemask_epi8(ends))) / 2;
        if (seen + here >= n)
            break;
        seen += here;
    }
#endif
    for (;; ++i)
        if (FUnits[i] == LF && FUnits[i - 1] == CR && ++seen == n)
            return i;
}

} // namespace textbuffer
