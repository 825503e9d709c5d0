#pragma once

// The vector code's switch and its shared pieces, for the libraries above
// core and their tests. Each whole-text pass (the converters and line-break
// normalisation in textfile, the CR LF counting in CrLfCount.h that textfile
// and the text store share) has a scalar loop that defines it and vector
// steps that must give exactly what it gives. Which steps run is chosen at
// run time: by default the widest the processor has; tests lower it to run
// the same data through every path. Without SSE2 in the build only the
// scalar loops exist.

#include <QtGlobal>

#if defined(__SSE2__)
#include <immintrin.h>
#define QUILLET_SSE2 1
// Helpers that take or give vectors are forced inline: a call would pass them
// through memory, and GCC does not always inline them into the wider steps.
#define QUILLET_INLINE __attribute__((always_inline)) inline
// Steps built for a wider instruction set than the build's, run only where
// simdLevel() says the processor has it. Declarations carry the same mark.
#define QUILLET_SSSE3 __attribute__((target("ssse3")))
#define QUILLET_AVX2 __attribute__((target("avx2")))
// AVX-512 with byte and word instructions, their 256-bit forms and the
// compress and expand of bytes and words (VBMI2), with BMI2's bit deposit
// and extract.
#define QUILLET_AVX512 __attribute__((target("avx2,bmi2,avx512f,avx512bw,avx512vl,avx512vbmi2")))
#endif

enum class TSimdLevel { Scalar, Sse2, Ssse3, Avx2, Avx512 };

// The widest path this build and processor offer.
TSimdLevel simdLevelAvailable();

// The path the passes take now.
TSimdLevel simdLevel();

// Makes the passes take `level`, or the widest available below it.
// Not for use while other threads convert.
void setSimdLevel(TSimdLevel level);

// Copies `count` units to `out` with stores that bypass the cache, for copies
// far larger than it (one memcpy of the whole gets that from the C library,
// a memcpy per piece does not); finishStreaming() orders them before what
// follows. On the scalar path a plain copy.
void streamUnits(char16_t* out, const char16_t* from, qsizetype count) noexcept;
void finishStreaming() noexcept;

#if QUILLET_SSE2
QUILLET_INLINE __m128i load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

QUILLET_INLINE void store16(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Eight 16-bit lanes of `u`.
QUILLET_INLINE __m128i splat16(char16_t u)
{
    return _mm_set1_epi16(static_cast<short>(u));
}

// The 16 bytes of `v` widened to 16 units at `out`.
QUILLET_INLINE void storeWidened16(char16_t* out, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    store16(out, _mm_unpacklo_epi8(v, zero));
    store16(out + 8, _mm_unpackhi_epi8(v, zero));
}
#endif
