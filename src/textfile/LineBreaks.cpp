#include "textfile/LineBreaks.h"

#include "textfile/CrLf.h"
#include "textfile/Simd.h"

#include "core/Exception.h"

#include <algorithm>
#include <bit>
#include <new>
#include <tuple>
#include <utility>

// The whole-text passes here run over texts of many megabytes, so each is
// written as a vector loop over blocks of 8 code units, mostly two blocks a
// step (SSE2, the x86-64 baseline), followed by a scalar loop for the last
// few units; on other architectures, or where simdLevel() is lowered to
// Scalar, only the scalar loop runs. The scalar loops are the definition; the
// vector loops must give exactly what they give.

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

// Where the units come from: a text in memory, or the little-endian bytes
// of UTF-16 (read byte by byte, so they need no alignment). The vector loops
// load 8 units at addr(i); they exist only on x86, which is little-endian.
struct NativeUnits {
    const char16_t* units;
    char16_t at(qsizetype i) const { return units[i]; }
    const void* addr(qsizetype i) const { return units + i; }
};

struct LittleEndianUnits {
    const unsigned char* bytes;
    char16_t at(qsizetype i) const
    {
        return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    const void* addr(qsizetype i) const { return bytes + 2 * i; }
};

// Counting: a lone CR gains an LF and a lone LF gains a CR; a CR LF pair
// gains nothing. Position i gains one exactly when "text[i] is CR" differs
// from "text[i + 1] is LF" (a CR without its LF, or an LF without its CR in
// front), with text[length] taken as not LF; an LF at position 0 gains one
// more. This needs no branch and no carry from one block to the next.
template <class Src> inline qsizetype gainAt(Src text, qsizetype i, qsizetype length)
{
    const bool isCr = text.at(i) == CR;
    const bool nextIsLf = i + 1 < length && text.at(i + 1) == LF;
    return isCr != nextIsLf ? 1 : 0;
}

QString allocate(qsizetype length)
{
    try {
        return QString(length, Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

const char16_t* unitsOf(const QString& text)
{
    return reinterpret_cast<const char16_t*>(text.constData());
}

char16_t* unitsOf(QString& text)
{
    return reinterpret_cast<char16_t*>(text.data());
}

#if QUILLET_SSE2

constexpr qsizetype Block = 8; // code units in one vector

inline __m128i splat(char16_t u)
{
    return _mm_set1_epi16(static_cast<short>(u));
}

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

#endif

} // namespace

namespace {

// The units the text gains when every lone CR and lone LF becomes CR LF.
template <class Src> qsizetype crLfGain(Src text, qsizetype length)
{
    if (length <= 0)
        return 0;
    qsizetype gained = text.at(0) == LF ? 1 : 0;
    qsizetype i = 0;
#if QUILLET_SSE2
    if (simdLevel() != TSimdLevel::Scalar) {
        // Each block also reads the unit after it, so the last unit is left
        // to the scalar loop.
        const __m128i cr = splat(CR);
        const __m128i lf = splat(LF);
        const auto gains = [&](qsizetype at) {
            return _mm_xor_si128(_mm_cmpeq_epi16(load16(text.addr(at)), cr),
                                 _mm_cmpeq_epi16(load16(text.addr(at + 1)), lf));
        };
        qsizetype counted = 0;
        std::tie(counted, i) = countBlocks(0, length - 1, gains);
        gained += counted;
    }
#endif
    for (; i < length; ++i)
        gained += gainAt(text, i, length);
    return gained;
}

// Writes the text to `out` with every lone CR and lone LF made CR LF; `out`
// has room for length + crLfGain(text, length) units. Returns the units
// written.
template <class Src> qsizetype copyCrLf(Src text, qsizetype length, char16_t* out)
{
    qsizetype i = 0;
    char16_t* dst = out;
#if QUILLET_SSE2
    // Every block is stored whole before it is looked at; a break inside it
    // then moves both positions to the break, writes CR LF there and goes on
    // after it, overwriting the rest of the stored block. The stores never
    // pass the end of the result: what is left to write is never shorter
    // than what is left to read.
    const __m128i cr = splat(CR);
    const __m128i lf = splat(LF);
    const bool sse2 = simdLevel() != TSimdLevel::Scalar;
    while (sse2 && length - i >= 2 * Block) {
        const __m128i a = load16(text.addr(i));
        const __m128i b = load16(text.addr(i + Block));
        store16(dst, a);
        store16(dst + Block, b);
        const __m128i breaksA = _mm_or_si128(_mm_cmpeq_epi16(a, cr), _mm_cmpeq_epi16(a, lf));
        const __m128i breaksB = _mm_or_si128(_mm_cmpeq_epi16(b, cr), _mm_cmpeq_epi16(b, lf));
        // One bit per unit: the lanes packed to bytes, their sign bits taken.
        const auto breaks =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(breaksA, breaksB)));
        if (breaks == 0) {
            i += 2 * Block;
            dst += 2 * Block;
            continue;
        }
        const int k = std::countr_zero(breaks);
        i += k;
        dst += k;
        i += text.at(i) == CR && i + 1 < length && text.at(i + 1) == LF ? 2 : 1;
        dst[0] = CR;
        dst[1] = LF;
        dst += 2;
    }
#endif
    while (i < length) {
        const char16_t c = text.at(i++);
        if (c == CR || c == LF) {
            if (c == CR && i < length && text.at(i) == LF)
                ++i;
            *dst++ = CR;
            *dst++ = LF;
        } else {
            *dst++ = c;
        }
    }
    return dst - out;
}

} // namespace

qsizetype NormalizedLength(const char16_t* text, qsizetype length)
{
    return length <= 0 ? 0 : length + crLfGain(NativeUnits{text}, length);
}

QString NormalizeLineBreaks(const QString& text)
{
    const char16_t* src = unitsOf(text);
    const qsizetype length = text.size();
    const qsizetype n = NormalizedLength(src, length);
    if (n == length)
        return text; // every break is already CR LF: share the data

    QString result = allocate(n);
    copyCrLf(NativeUnits{src}, length, unitsOf(result));
    return result;
}

qsizetype CrLfGain(const char16_t* units, qsizetype length)
{
    return crLfGain(NativeUnits{units}, length);
}

qsizetype CopyWithCrLf(const char16_t* units, qsizetype length, char16_t* out)
{
    return copyCrLf(NativeUnits{units}, length, out);
}

qsizetype CrLfGainUtf16LE(const unsigned char* bytes, qsizetype units)
{
    return crLfGain(LittleEndianUnits{bytes}, units);
}

qsizetype CopyUtf16LEWithCrLf(const unsigned char* bytes, qsizetype units, char16_t* out)
{
    return copyCrLf(LittleEndianUnits{bytes}, units, out);
}

qsizetype CrLfGainSingleByte(const unsigned char* bytes, qsizetype length)
{
    if (length <= 0)
        return 0;
    qsizetype gained = bytes[0] == LF ? 1 : 0;
    qsizetype i = 0;
#if QUILLET_SSE2
    // 16 bytes a step, each block reading the byte after it too, so the
    // last byte is left to the scalar loop.
    // Each lane counts its gains (a match is -1, subtracted) for up to 255
    // steps before the lanes are summed; no popcount, which baseline x86-64
    // does not have as an instruction.
    if (simdLevel() != TSimdLevel::Scalar) {
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i zero = _mm_setzero_si128();
        while (length - 1 - i >= 16) {
            __m128i counts = zero;
            for (int step = 0; step < 255 && length - 1 - i >= 16; ++step, i += 16)
                counts =
                    _mm_sub_epi8(counts, _mm_xor_si128(_mm_cmpeq_epi8(load16(bytes + i), cr),
                                                       _mm_cmpeq_epi8(load16(bytes + i + 1), lf)));
            const __m128i sums = _mm_sad_epu8(counts, zero);
            gained += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
        }
    }
#endif
    for (; i < length; ++i) {
        const bool isCr = bytes[i] == '\r';
        const bool nextIsLf = i + 1 < length && bytes[i + 1] == '\n';
        gained += isCr != nextIsLf ? 1 : 0;
    }
    return gained;
}

QStringList SplitLines(const QString& text)
{
    QStringList lines;
    const qsizetype length = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < length && text.at(i + 1) == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < length)
        lines.append(text.mid(start));
    return lines;
}
