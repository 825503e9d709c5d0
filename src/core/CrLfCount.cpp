#include "core/CrLfCount.h"

#include "core/Simd.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <utility>

// Each count runs over texts of many megabytes, so it is a vector loop over
// blocks of 8 code units, two blocks a step (SSE2, the x86-64 baseline),
// followed by the scalar loop for the last few units; on other
// architectures, or where simdLevel() is lowered to Scalar, only the scalar
// loop runs. The scalar loops are the definition.

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

// A lone CR gains an LF and a lone LF gains a CR; a CR LF pair gains
// nothing. Position i gains one exactly when "text[i] is CR" differs from
// "text[i + 1] is LF" (a CR without its LF, or an LF without its CR in
// front), with text[length] taken as not LF; an LF at position 0 gains one
// more. This needs no branch and no carry from one block to the next.
template <class Src> inline qsizetype gainAt(Src text, qsizetype i, qsizetype length)
{
    const bool isCr = text.at(i) == CR;
    const bool nextIsLf = i + 1 < length && text.at(i + 1) == LF;
    return isCr != nextIsLf ? 1 : 0;
}

#if QUILLET_SSE2

constexpr qsizetype Block = 8; // code units in one vector

// The sum of the eight 16-bit lanes, each read as a count below 2^15.
inline qsizetype sumLanes(__m128i counts)
{
    const __m128i pairs = _mm_madd_epi16(counts, _mm_set1_epi16(1)); // four 32-bit sums
    const __m128i halves = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0x4E));
    const __m128i whole = _mm_add_epi32(halves, _mm_shuffle_epi32(halves, 0xB1));
    return _mm_cvtsi128_si32(whole);
}

// Each lane counter grows by at most one per block: this many blocks keep it
// below 2^15, which sumLanes needs.
constexpr qsizetype MaxBlocksPerSum = 0x7FFF;

// The number of lanes set in hits(at) for the blocks at `from`, from + 8, ...
// while a whole block fits below `to`; returns the count and where the
// blocks ended. hits(at) gives a lane of all ones for each unit to count.
template <class Hits>
std::pair<qsizetype, qsizetype> countBlocks(qsizetype from, qsizetype to, Hits hits)
{
    qsizetype count = 0;
    qsizetype i = from;
    while (to - i >= Block) {
        const qsizetype stop = i + std::min((to - i) / Block, MaxBlocksPerSum) * Block;
        // Two counters, so that the two blocks of one step do not wait on
        // each other; an all-ones lane is -1, subtracting it counts it.
        __m128i counts = _mm_setzero_si128();
        __m128i counts2 = _mm_setzero_si128();
        for (; stop - i >= 2 * Block; i += 2 * Block) {
            counts = _mm_sub_epi16(counts, hits(i));
            counts2 = _mm_sub_epi16(counts2, hits(i + Block));
        }
        if (i < stop) {
            counts = _mm_sub_epi16(counts, hits(i));
            i += Block;
        }
        count += sumLanes(_mm_add_epi16(counts, counts2));
    }
    return {count, i};
}

// All ones in each lane of the block at `at` that is an LF after a CR.
QUILLET_INLINE __m128i pairEndsAt(const char16_t* units, qsizetype at)
{
    return _mm_and_si128(_mm_cmpeq_epi16(load16(units + at), splat16(LF)),
                         _mm_cmpeq_epi16(load16(units + at - 1), splat16(CR)));
}

bool vectorPath()
{
    return simdLevel() != TSimdLevel::Scalar;
}

QUILLET_AVX2 QUILLET_INLINE __m256i load(const void* p)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The gains of positions i, i + 1, ... as gainAt() counts them, 32 a step
// (two vectors of 16 units) while the step and the unit after it lie at or
// below `to`; moves `i` past the units taken. The lane counters are summed
// every 4096 steps, so no lane of the sum passes 2^14.
template <class Src> QUILLET_AVX2 qsizetype crLfGainAvx2(Src text, qsizetype to, qsizetype& i)
{
    constexpr qsizetype Step = 32;
    constexpr qsizetype StepsPerSum = 4096;
    const __m256i cr = _mm256_set1_epi16(static_cast<short>(CR));
    const __m256i lf = _mm256_set1_epi16(static_cast<short>(LF));
    qsizetype count = 0;
    while (to - i >= Step) {
        const qsizetype stop = i + std::min((to - i) / Step, StepsPerSum) * Step;
        __m256i counts = _mm256_setzero_si256();
        __m256i counts2 = _mm256_setzero_si256();
        for (; i < stop; i += Step) {
            counts = _mm256_sub_epi16(
                counts, _mm256_xor_si256(_mm256_cmpeq_epi16(load(text.addr(i)), cr),
                                         _mm256_cmpeq_epi16(load(text.addr(i + 1)), lf)));
            counts2 = _mm256_sub_epi16(
                counts2, _mm256_xor_si256(_mm256_cmpeq_epi16(load(text.addr(i + 16)), cr),
                                          _mm256_cmpeq_epi16(load(text.addr(i + 17)), lf)));
        }
        const __m256i both = _mm256_add_epi16(counts, counts2);
        count += sumLanes(
            _mm_add_epi16(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1)));
    }
    return count;
}

#endif

template <class Src> qsizetype crLfGain(Src text, qsizetype length)
{
    if (length <= 0)
        return 0;
    qsizetype gained = text.at(0) == LF ? 1 : 0;
    qsizetype i = 0;
#if QUILLET_SSE2
    if (vectorPath()) {
        // Each block also reads the unit after it, so the last unit is left
        // to the scalar loop.
        const __m128i cr = splat16(CR);
        const __m128i lf = splat16(LF);
        const auto gains = [&](qsizetype at) {
            return _mm_xor_si128(_mm_cmpeq_epi16(load16(text.addr(at)), cr),
                                 _mm_cmpeq_epi16(load16(text.addr(at + 1)), lf));
        };
        if (simdLevel() >= TSimdLevel::Avx2)
            gained += crLfGainAvx2(text, length - 1, i);
        qsizetype counted = 0;
        std::tie(counted, i) = countBlocks(i, length - 1, gains);
        gained += counted;
    }
#endif
    for (; i < length; ++i)
        gained += gainAt(text, i, length);
    return gained;
}

} // namespace

qsizetype CrLfGain(const char16_t* units, qsizetype length)
{
    return crLfGain(NativeUnits{units}, length);
}

qsizetype CrLfGainUtf16LE(const unsigned char* bytes, qsizetype units)
{
    return crLfGain(LittleEndianUnits{bytes}, units);
}

namespace {

// CrLfGainSingleByte, and with Counted the rest of TSingleByteCounts.
template <bool Counted>
TSingleByteCounts countSingleByte(const unsigned char* bytes, qsizetype length)
{
    TSingleByteCounts c;
    if (length <= 0)
        return c;
    c.gain = bytes[0] == LF ? 1 : 0;
    qsizetype i = 0;
    unsigned char high = 0;
#if QUILLET_SSE2
    // 16 bytes a step, each block reading the byte after it too, so the
    // last byte is left to the scalar loop.
    // Each lane counts its gains (a match is -1, subtracted) for up to 255
    // steps before the lanes are summed; no popcount, which baseline x86-64
    // does not have as an instruction.
    if (vectorPath()) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i contEnd = _mm_set1_epi8(-64); // below: 80..BF
        const __m128i zero = _mm_setzero_si128();
        __m128i any = zero;
        while (length - 1 - i >= 16) {
            __m128i counts = zero;
            __m128i conts = zero;
            for (int step = 0; step < 255 && length - 1 - i >= 16; ++step, i += 16) {
                const __m128i v = load16(bytes + i);
                if constexpr (Counted) {
                    any = _mm_or_si128(any, v);
                    conts = _mm_sub_epi8(conts, _mm_cmplt_epi8(v, contEnd));
                }
                counts =
                    _mm_sub_epi8(counts, _mm_xor_si128(_mm_cmpeq_epi8(v, cr),
                                                       _mm_cmpeq_epi8(load16(bytes + i + 1), lf)));
            }
            const __m128i sums = _mm_sad_epu8(counts, zero);
            c.gain += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
            if constexpr (Counted) {
                const __m128i contSums = _mm_sad_epu8(conts, zero);
                c.continuations += _mm_cvtsi128_si32(contSums) + _mm_extract_epi16(contSums, 4);
            }
        }
        if constexpr (Counted)
            high = _mm_movemask_epi8(any) != 0 ? 0x80 : 0;
    }
#endif
    for (; i < length; ++i) {
        high |= bytes[i];
        c.continuations += (bytes[i] & 0xC0) == 0x80 ? 1 : 0;
        const bool isCr = bytes[i] == '\r';
        const bool nextIsLf = i + 1 < length && bytes[i + 1] == '\n';
        c.gain += isCr != nextIsLf ? 1 : 0;
    }
    c.ascii = high < 0x80;
    return c;
}

} // namespace

qsizetype CrLfGainSingleByte(const unsigned char* bytes, qsizetype length)
{
    return countSingleByte<false>(bytes, length).gain;
}

TSingleByteCounts CountSingleByteText(const unsigned char* bytes, qsizetype length)
{
    return countSingleByte<true>(bytes, length);
}

qsizetype CrLfPairEnds(const char16_t* units, qsizetype from, qsizetype to)
{
    qsizetype count = 0;
    qsizetype i = from;
#if QUILLET_SSE2
    if (vectorPath())
        std::tie(count, i) =
            countBlocks(from, to, [units](qsizetype at) { return pairEndsAt(units, at); });
#endif
    for (; i < to; ++i)
        count += units[i] == LF && units[i - 1] == CR ? 1 : 0;
    return count;
}

qsizetype NthCrLfPairEnd(const char16_t* units, qsizetype from, [[maybe_unused]] qsizetype to,
                         qsizetype n)
{
    qsizetype i = from;
    qsizetype seen = 0;
#if QUILLET_SSE2
    // Whole blocks while the n-th lies beyond them.
    const bool vector = vectorPath();
    for (; vector && to - i >= Block; i += Block) {
        const auto lanes = static_cast<unsigned>(_mm_movemask_epi8(pairEndsAt(units, i)));
        const int here = std::popcount(lanes) / 2;
        if (seen + here >= n)
            break;
        seen += here;
    }
#endif
    for (;; ++i)
        if (units[i] == LF && units[i - 1] == CR && ++seen == n)
            return i;
}

namespace {

#if QUILLET_SSE2
// All ones in each byte of the 16 at `at` that is an LF after a CR.
QUILLET_INLINE __m128i bytePairEndsAt(const unsigned char* bytes, qsizetype at)
{
    return _mm_and_si128(_mm_cmpeq_epi8(load16(bytes + at), _mm_set1_epi8('\n')),
                         _mm_cmpeq_epi8(load16(bytes + at - 1), _mm_set1_epi8('\r')));
}
#endif

} // namespace

qsizetype CrLfPairEnds(const unsigned char* bytes, qsizetype from, qsizetype to)
{
    qsizetype count = 0;
    qsizetype i = from;
#if QUILLET_SSE2
    // Each byte lane counts for up to 255 steps before the lanes are summed.
    if (vectorPath()) {
        const __m128i zero = _mm_setzero_si128();
        while (to - i >= 16) {
            __m128i counts = zero;
            for (int step = 0; step < 255 && to - i >= 16; ++step, i += 16)
                counts = _mm_sub_epi8(counts, bytePairEndsAt(bytes, i));
            const __m128i sums = _mm_sad_epu8(counts, zero);
            count += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
        }
    }
#endif
    for (; i < to; ++i)
        count += bytes[i] == LF && bytes[i - 1] == CR ? 1 : 0;
    return count;
}

qsizetype NthCrLfPairEnd(const unsigned char* bytes, qsizetype from, [[maybe_unused]] qsizetype to,
                         qsizetype n)
{
    qsizetype i = from;
    qsizetype seen = 0;
#if QUILLET_SSE2
    const bool vector = vectorPath();
    for (; vector && to - i >= 16; i += 16) {
        const auto lanes = static_cast<unsigned>(_mm_movemask_epi8(bytePairEndsAt(bytes, i)));
        const int here = std::popcount(lanes);
        if (seen + here >= n)
            break;
        seen += here;
    }
#endif
    for (;; ++i)
        if (bytes[i] == LF && bytes[i - 1] == CR && ++seen == n)
            return i;
}
