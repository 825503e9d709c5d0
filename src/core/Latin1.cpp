/*
 * Checks, narrows, widens and compares text in steps of 16 units or more, then lets a scalar loop
 * go on from the same index. That loop handles the tail, or the whole text when the vector path is
 * off or not built. The two public checks share one template, which reads through NativeUnits or
 * LittleEndianUnits. NarrowToLatin1 relies on its caller to know that the units fit; WidenLatin1
 * reverses it.
 */
#include "core/Latin1.h"

#include "core/CrLfCount.h"
#include "core/Simd.h"

namespace {

#if QUILLET_SSE2
bool vectorPath()
{
    return simdLevel() != TSimdLevel::Scalar;
}

// The 16 units at `units` with any unit above U+00FF: their high bytes or'd
// together are not zero.
QUILLET_INLINE __m128i highBytes16(const void* units)
{
    // The shift drops the low bytes: U+0141 leaves 1 in its lane, U+00E9 leaves 0.
    return _mm_srli_epi16(
        _mm_or_si128(load16(units), load16(static_cast<const unsigned char*>(units) + 16)), 8);
}
#endif

// Whether every one of `count` units of `units` is at most U+00FF.
template <class Src> bool isLatin1(Src units, qsizetype count) noexcept
{
    qsizetype i = 0;
#if QUILLET_SSE2
    if (vectorPath()) {
        const __m128i zero = _mm_setzero_si128();
        for (; count - i >= 64; i += 64) {
            // Offsets count units, not bytes, so the four calls cover units i to i + 63 with a
            // single test.
            const __m128i high = _mm_or_si128(
                _mm_or_si128(highBytes16(units.addr(i)), highBytes16(units.addr(i + 16))),
                _mm_or_si128(highBytes16(units.addr(i + 32)), highBytes16(units.addr(i + 48))));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero)) != 0xFFFF)
                return false;
        }
        for (; count - i >= 16; i += 16)
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(highBytes16(units.addr(i)), zero)) != 0xFFFF)
                return false;
    }
#endif
    for (; i < count; ++i)
        if (units.at(i) > 0xFF)
            return false;
    return true;
}

} // namespace

bool IsLatin1(const char16_t* units, qsizetype count) noexcept
{
    return isLatin1(NativeUnits{units}, count);
}

bool IsLatin1Utf16LE(const unsigned char* bytes, qsizetype units) noexcept
{
    return isLatin1(LittleEndianUnits{bytes}, units);
}

void NarrowToLatin1(unsigned char* out, const char16_t* units, qsizetype count) noexcept
{
    qsizetype i = 0;
#if QUILLET_SSE2
    // The pack saturates instead of cutting: U+0141 would give FF here but 41 in the scalar loop,
    // so the paths agree only for units up to U+00FF.
    if (vectorPath())
        for (; count - i >= 16; i += 16)
            store16(out + i, _mm_packus_epi16(load16(units + i), load16(units + i + 8)));
#endif
    for (; i < count; ++i)
        out[i] = static_cast<unsigned char>(units[i]);
}

void WidenLatin1(char16_t* out, const unsigned char* bytes, qsizetype count) noexcept
{
    qsizetype i = 0;
#if QUILLET_SSE2
    if (vectorPath())
        for (; count - i >= 16; i += 16)
            storeWidened16(out + i, load16(bytes + i));
#endif
    for (; i < count; ++i)
        out[i] = bytes[i];
}

bool SameAsLatin1(const unsigned char* bytes, const char16_t* units, qsizetype count) noexcept
{
    qsizetype i = 0;
#if QUILLET_SSE2
    if (vectorPath()) {
        const __m128i zero = _mm_setzero_si128();
        for (; count - i >= 16; i += 16) {
            const __m128i b = load16(bytes + i);
            // Interleaving with zero widens the bytes to 16-bit lanes, so E9 equals U+00E9 but not
            // U+01E9.
            const __m128i lo = _mm_cmpeq_epi16(_mm_unpacklo_epi8(b, zero), load16(units + i));
            const __m128i hi = _mm_cmpeq_epi16(_mm_unpackhi_epi8(b, zero), load16(units + i + 8));
            if (_mm_movemask_epi8(_mm_and_si128(lo, hi)) != 0xFFFF)
                return false;
        }
    }
#endif
    for (; i < count; ++i)
        if (bytes[i] != units[i])
            return false;
    return true;
}
