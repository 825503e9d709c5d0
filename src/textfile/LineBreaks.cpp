#include "textfile/LineBreaks.h"

#include "core/Exception.h"
#include "core/SysUtils.h"

#include <algorithm>
#include <bit>
#include <new>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The whole-text passes here run over texts of many megabytes, so each is
// written as a vector loop over blocks of 8 code units, mostly two blocks a
// step (SSE2, the x86-64 baseline), followed by a scalar loop for the last
// few units; on other architectures only the scalar loop runs. The scalar loops are the
// definition; the vector loops must give exactly what they give.

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';
constexpr char16_t PS = u'\u2029'; // paragraph separator

// Counting: a lone CR gains an LF and a lone LF gains a CR; a CR LF pair
// gains nothing. Position i gains one exactly when "text[i] is CR" differs
// from "text[i + 1] is LF" (a CR without its LF, or an LF without its CR in
// front), with text[length] taken as not LF; an LF at position 0 gains one
// more. This needs no branch and no carry from one block to the next.
inline qsizetype gainAt(const char16_t* text, qsizetype i, qsizetype length)
{
    const bool isCr = text[i] == CR;
    const bool nextIsLf = i + 1 < length && text[i + 1] == LF;
    return isCr != nextIsLf ? 1 : 0;
}

QString allocate(qsizetype length)
{
    try {
        return QString(length, Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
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

#if defined(__SSE2__)

constexpr qsizetype Block = 8; // code units in one vector

inline __m128i loadBlock(const char16_t* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(p)));
}

inline void storeBlock(char16_t* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(static_cast<void*>(p)), v);
}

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

qsizetype NormalizedLength(const char16_t* text, qsizetype length)
{
    if (length <= 0)
        return 0;
    qsizetype gained = text[0] == LF ? 1 : 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    // Each block also reads the unit after it, so the last unit is left to
    // the scalar loop.
    const __m128i cr = splat(CR);
    const __m128i lf = splat(LF);
    const auto gains = [&](qsizetype at) {
        return _mm_xor_si128(_mm_cmpeq_epi16(loadBlock(text + at), cr),
                             _mm_cmpeq_epi16(loadBlock(text + at + 1), lf));
    };
    qsizetype counted = 0;
    std::tie(counted, i) = countBlocks(0, length - 1, gains);
    gained += counted;
#endif
    for (; i < length; ++i)
        gained += gainAt(text, i, length);
    return length + gained;
}

QString NormalizeLineBreaks(const QString& text)
{
    const char16_t* src = unitsOf(text);
    const qsizetype length = text.size();
    const qsizetype n = NormalizedLength(src, length);
    if (n == length)
        return text; // every break is already CR LF: share the data

    QString result = allocate(n);
    const char16_t* const end = src + length;
    char16_t* dst = unitsOf(result);
#if defined(__SSE2__)
    // Every block is stored whole before it is looked at; a break inside it
    // then moves both positions to the break, writes CR LF there and goes on
    // after it, overwriting the rest of the stored block. The stores never
    // pass the end of the result: what is left to write is never shorter
    // than what is left to read.
    const __m128i cr = splat(CR);
    const __m128i lf = splat(LF);
    while (end - src >= 2 * Block) {
        const __m128i a = loadBlock(src);
        const __m128i b = loadBlock(src + Block);
        storeBlock(dst, a);
        storeBlock(dst + Block, b);
        const __m128i breaksA = _mm_or_si128(_mm_cmpeq_epi16(a, cr), _mm_cmpeq_epi16(a, lf));
        const __m128i breaksB = _mm_or_si128(_mm_cmpeq_epi16(b, cr), _mm_cmpeq_epi16(b, lf));
        // One bit per unit: the lanes packed to bytes, their sign bits taken.
        const auto breaks =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(breaksA, breaksB)));
        if (breaks == 0) {
            src += 2 * Block;
            dst += 2 * Block;
            continue;
        }
        const int k = std::countr_zero(breaks);
        src += k;
        dst += k;
        src += src[0] == CR && src + 1 < end && src[1] == LF ? 2 : 1;
        dst[0] = CR;
        dst[1] = LF;
        dst += 2;
    }
#endif
    while (src < end) {
        const char16_t c = *src++;
        if (c == CR || c == LF) {
            if (c == CR && src < end && *src == LF)
                ++src;
            *dst++ = CR;
            *dst++ = LF;
        } else {
            *dst++ = c;
        }
    }
    return result;
}

namespace {

// Makes every separator of `text`, which holds `separators` of them and is
// shared with no one, CR LF in its own buffer: the buffer grows at its end
// (for a large block usually without a copy), then the units move up from
// the end down, each to its final place, ahead of any unit not yet read.
// Once no separator is left below, the rest is in place already.
void expandInPlace(QString& text, qsizetype separators)
{
    const qsizetype length = text.size();
    try {
        text.reserve(length + separators);
        text.resize(length + separators);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
    char16_t* const units = unitsOf(text);
    qsizetype from = length;            // units[0, from) are still to be read
    qsizetype to = length + separators; // units[to, end) are final
#if defined(__SSE2__)
    const __m128i ps = splat(PS);
    while (to > from && from >= 2 * Block) {
        // Both halves are loaded before either is stored: a store may reach
        // into the block just read, never below it, since to > from.
        const __m128i a = loadBlock(units + from - 2 * Block);
        const __m128i b = loadBlock(units + from - Block);
        const auto found = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, ps), _mm_cmpeq_epi16(b, ps))));
        if (found == 0) {
            storeBlock(units + to - 2 * Block, a);
            storeBlock(units + to - Block, b);
            from -= 2 * Block;
            to -= 2 * Block;
            continue;
        }
        // The units after the block's last separator, then the separator:
        // one at a time, since a whole store could reach units not yet read.
        const int last = 31 - std::countl_zero(found);
        for (int k = last + 1; k < 2 * static_cast<int>(Block); ++k)
            units[--to] = units[--from];
        --from;
        units[--to] = LF;
        units[--to] = CR;
    }
#endif
    while (to > from) {
        const char16_t c = units[--from];
        if (c == PS) {
            units[--to] = LF;
            units[--to] = CR;
        } else {
            units[--to] = c;
        }
    }
}

} // namespace

QString ParagraphSeparatorsToCrLf(QString text)
{
    const char16_t* src = unitsOf(std::as_const(text));
    const qsizetype length = text.size();
    qsizetype separators = 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i ps = splat(PS);
    std::tie(separators, i) = countBlocks(
        0, length, [&](qsizetype at) { return _mm_cmpeq_epi16(loadBlock(src + at), ps); });
#endif
    for (; i < length; ++i)
        separators += src[i] == PS ? 1 : 0;
    if (separators == 0)
        return text;
    if (text.isDetached()) {
        expandInPlace(text, separators);
        return text;
    }

    QString result = allocate(length + separators);
    const char16_t* const end = src + length;
    char16_t* dst = unitsOf(result);
#if defined(__SSE2__)
    // Blocks stored ahead and fixed up at each separator, as in
    // NormalizeLineBreaks.
    while (end - src >= 2 * Block) {
        const __m128i a = loadBlock(src);
        const __m128i b = loadBlock(src + Block);
        storeBlock(dst, a);
        storeBlock(dst + Block, b);
        const auto found = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, ps), _mm_cmpeq_epi16(b, ps))));
        if (found == 0) {
            src += 2 * Block;
            dst += 2 * Block;
            continue;
        }
        const int k = std::countr_zero(found);
        src += k + 1;
        dst += k;
        dst[0] = CR;
        dst[1] = LF;
        dst += 2;
    }
#endif
    while (src < end) {
        const char16_t c = *src++;
        if (c == PS) {
            *dst++ = CR;
            *dst++ = LF;
        } else {
            *dst++ = c;
        }
    }
    return result;
}

bool EqualsWithSeparatorsAsCrLf(const QString& text, const QString& raw)
{
    const char16_t* t = unitsOf(text);
    const char16_t* const tEnd = t + text.size();
    const char16_t* r = unitsOf(raw);
    const char16_t* const rEnd = r + raw.size();
#if defined(__SSE2__)
    // Whole blocks that are equal and hold no separator are passed over; the
    // first unit that differs, or is a separator, is settled one by one.
    const __m128i ps = splat(PS);
    while (tEnd - t >= Block && rEnd - r >= Block) {
        const __m128i a = loadBlock(t);
        const __m128i b = loadBlock(r);
        const auto plain = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi16(b, ps), _mm_cmpeq_epi16(a, b))));
        if (plain == 0xFFFF) {
            t += Block;
            r += Block;
            continue;
        }
        const int k = std::countr_zero(~plain) / 2;
        t += k;
        r += k;
        if (*r != PS || tEnd - t < 2 || t[0] != CR || t[1] != LF)
            return false;
        t += 2;
        ++r;
    }
#endif
    for (; r < rEnd; ++r) {
        if (*r == PS) {
            if (tEnd - t < 2 || t[0] != CR || t[1] != LF)
                return false;
            t += 2;
        } else {
            if (t == tEnd || *t != *r)
                return false;
            ++t;
        }
    }
    return t == tEnd;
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
