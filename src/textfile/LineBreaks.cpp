#include "textfile/LineBreaks.h"

#include "textfile/CrLf.h"

#include "core/CrLfCount.h"
#include "core/Exception.h"
#include "core/Simd.h"

#include <bit>
#include <cstdint>
#include <new>

// The copy here runs over texts of many megabytes, so it is written as a
// vector loop over two blocks of 8 code units a step (SSE2, the x86-64
// baseline; with AVX-512 first 32 units a step, see copyCrLfAvx512),
// followed by a scalar loop for the last few units; on other
// architectures, or where simdLevel() is lowered to Scalar, only the scalar
// loop runs. The scalar loop is the definition; the vector loop must give
// exactly what it gives. The counting it needs first is in core/CrLfCount.h.

namespace {

constexpr char16_t CR = u'\r';
constexpr char16_t LF = u'\n';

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

// For lane j of a vector of 32 units, lane j - 1 (lane 0: itself); and of
// two vectors read as one of 64 lanes, for lane j of the second, lane
// 32 + j - 1.
struct PreviousLanes {
    alignas(64) std::uint16_t within[32];
    alignas(64) std::uint16_t across[32];
};

constexpr PreviousLanes makePreviousLanes()
{
    PreviousLanes t{};
    for (std::uint16_t j = 0; j < 32; ++j) {
        t.within[j] = j == 0 ? 0 : static_cast<std::uint16_t>(j - 1);
        t.across[j] = static_cast<std::uint16_t>(31 + j);
    }
    return t;
}

constexpr PreviousLanes previousLanes = makePreviousLanes();

// The AVX-512 steps of copyCrLf into 16-bit units, from the start of the
// text, 32 units a step while at least 72 are left; returns where they
// stopped in the text and moves `dst` past what they wrote. The point
// after unit p gains a unit exactly when "unit p is CR" differs from "unit
// p + 1 is LF": an LF after a lone CR, a CR before a lone LF, so the unit
// gained is LF after a CR and CR after anything else. A step with a gain
// finds which of its 32 to 64 output lanes come from the text with one bit
// extract, expands the text's units into them and puts the gained units
// into the others, without a branch per break. The stores reach 64 units,
// within the 72 left and so within the room. The last point of the last
// step may be an LF's CR: that LF is then written here too, and the
// position returned is past it.
template <class Src>
QUILLET_AVX512 qsizetype copyCrLfAvx512(Src text, qsizetype length, char16_t*& out)
{
    constexpr qsizetype Step = 32;
    constexpr qsizetype Reach = 72;
    constexpr std::uint64_t evenBits = 0x5555555555555555ULL;
    if (length < Reach)
        return 0;
    const __m512i cr = _mm512_set1_epi16(static_cast<short>(CR));
    const __m512i lf = _mm512_set1_epi16(static_cast<short>(LF));
    const __m512i within = _mm512_load_si512(previousLanes.within);
    const __m512i across = _mm512_load_si512(previousLanes.across);
    qsizetype i = 0;
    char16_t* dst = out;
    if (text.at(0) == LF)
        *dst++ = CR;
    for (; length - i >= Reach; i += Step) {
        const __m512i units = _mm512_loadu_si512(text.addr(i));
        // Bit k: the point after unit i + k gains.
        const std::uint32_t points =
            _mm512_cmpeq_epi16_mask(units, cr) ^
            _mm512_cmpeq_epi16_mask(_mm512_loadu_si512(text.addr(i + 1)), lf);
        if (points == 0) {
            _mm512_storeu_si512(dst, units);
            dst += Step;
            continue;
        }
        // Each unit as the bit pair (1, gains): of the pairs' 64 bits the
        // second of a pair is kept only where it gains, so the bits
        // extracted read 1 for each output lane of a unit, 0 for a gained one.
        const std::uint64_t fromText =
            _pext_u64(evenBits, evenBits | _pdep_u64(points, evenBits) << 1);
        const auto lowLanes = static_cast<std::uint32_t>(fromText);
        const auto highLanes = static_cast<std::uint32_t>(fromText >> 32);
        const __m512i low = _mm512_maskz_expand_epi16(lowLanes, units);
        // Kept from the expand's memory operand, a far slower form on some
        // processors (AMD Zen 4).
        __m512i rest = _mm512_loadu_si512(text.addr(i + std::popcount(lowLanes)));
        asm("" : "+v"(rest));
        const __m512i high = _mm512_maskz_expand_epi16(highLanes, rest);
        const __m512i lowGained = _mm512_mask_blend_epi16(
            _mm512_cmpeq_epi16_mask(_mm512_permutexvar_epi16(within, low), cr), cr, lf);
        const __m512i highGained = _mm512_mask_blend_epi16(
            _mm512_cmpeq_epi16_mask(_mm512_permutex2var_epi16(low, across, high), cr), cr, lf);
        _mm512_storeu_si512(dst, _mm512_mask_blend_epi16(lowLanes, lowGained, low));
        _mm512_storeu_si512(dst + Step, _mm512_mask_blend_epi16(highLanes, highGained, high));
        dst += Step + std::popcount(points);
    }
    if (text.at(i) == LF) {
        *dst++ = LF;
        ++i;
    }
    out = dst;
    return i;
}
#endif

// Writes the text to `out` with every lone CR and lone LF made CR LF; `out`
// has room for length + CrLfGain(text, length) units. Returns the units
// written. With an 8-bit `Out` each unit is written as its low byte: the
// units must all be at most U+00FF.
template <class Src, class Out> qsizetype copyCrLf(Src text, qsizetype length, Out* out)
{
    static_assert(sizeof(Out) == 1 || sizeof(Out) == 2);
    qsizetype i = 0;
    Out* dst = out;
#if QUILLET_SSE2
    // Every block is stored whole before it is looked at; a break inside it
    // then moves both positions to the break, writes CR LF there and goes on
    // after it, overwriting the rest of the stored block. The stores never
    // pass the end of the result: what is left to write is never shorter
    // than what is left to read.
    const __m128i cr = splat16(CR);
    const __m128i lf = splat16(LF);
    if constexpr (sizeof(Out) == 2)
        if (simdLevel() >= TSimdLevel::Avx512)
            i = copyCrLfAvx512(text, length, dst);
    const bool sse2 = simdLevel() != TSimdLevel::Scalar;
    while (sse2 && length - i >= 2 * Block) {
        const __m128i a = load16(text.addr(i));
        const __m128i b = load16(text.addr(i + Block));
        if constexpr (sizeof(Out) == 1) {
            store16(dst, _mm_packus_epi16(a, b));
        } else {
            store16(dst, a);
            store16(dst + Block, b);
        }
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
        dst[0] = static_cast<Out>(CR);
        dst[1] = static_cast<Out>(LF);
        dst += 2;
    }
#endif
    while (i < length) {
        const char16_t c = text.at(i++);
        if (c == CR || c == LF) {
            if (c == CR && i < length && text.at(i) == LF)
                ++i;
            *dst++ = static_cast<Out>(CR);
            *dst++ = static_cast<Out>(LF);
        } else {
            *dst++ = static_cast<Out>(c);
        }
    }
    return dst - out;
}

} // namespace

qsizetype NormalizedLength(const char16_t* text, qsizetype length)
{
    return length <= 0 ? 0 : length + CrLfGain(text, length);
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

qsizetype CopyWithCrLf(const char16_t* units, qsizetype length, char16_t* out)
{
    return copyCrLf(NativeUnits{units}, length, out);
}

qsizetype CopyUtf16LEWithCrLf(const unsigned char* bytes, qsizetype units, char16_t* out)
{
    return copyCrLf(LittleEndianUnits{bytes}, units, out);
}

qsizetype NarrowUtf16LEWithCrLf(const unsigned char* bytes, qsizetype units, unsigned char* out)
{
    return copyCrLf(LittleEndianUnits{bytes}, units, out);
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
