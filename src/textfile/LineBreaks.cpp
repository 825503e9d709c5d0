#include "textfile/LineBreaks.h"

#include "textfile/CrLf.h"

#include "core/CrLfCount.h"
#include "core/Exception.h"
#include "core/Simd.h"

#include <bit>
#include <new>

// The copy here runs over texts of many megabytes, so it is written as a
// vector loop over two blocks of 8 code units a step (SSE2, the x86-64
// baseline), followed by a scalar loop for the last few units; on other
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
