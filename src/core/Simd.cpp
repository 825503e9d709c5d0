/*
 * Picks the vector path on first use and keeps it in an atomic that is read through simdLevel().
 * setSimdLevel() replaces the choice but clamps it to what the processor offers. The streaming
 * copy follows the same choice; after its last call, finishStreaming() must run before another
 * thread is told that the data is ready.
 */
#include "core/Simd.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// The chosen path as an int for the atomic; -1 until first asked, then the
// widest one available.
std::atomic<int> chosenLevel{-1};

} // namespace

TSimdLevel simdLevelAvailable()
{
#if QUILLET_SSE2
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vbmi2"))
        return TSimdLevel::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return TSimdLevel::Avx2;
    if (__builtin_cpu_supports("ssse3"))
        return TSimdLevel::Ssse3;
    return TSimdLevel::Sse2;
#else
    return TSimdLevel::Scalar;
#endif
}

TSimdLevel simdLevel()
{
    int level = chosenLevel.load(std::memory_order_relaxed);
    // Threads that get here together compute the same level, so storing it twice does no harm.
    if (level < 0) {
        level = static_cast<int>(simdLevelAvailable());
        chosenLevel.store(level, std::memory_order_relaxed);
    }
    return static_cast<TSimdLevel>(level);
}

void setSimdLevel(TSimdLevel level)
{
    const TSimdLevel widest = simdLevelAvailable();
    // The comparison relies on TSimdLevel being declared from narrowest to widest.
    chosenLevel.store(static_cast<int>(level > widest ? widest : level), std::memory_order_relaxed);
}

void streamUnits(char16_t* out, const char16_t* from, qsizetype count) noexcept
{
    qsizetype i = 0;
#if QUILLET_SSE2
    if (simdLevel() != TSimdLevel::Scalar) {
        // Units up to a 16-byte boundary of `out`, then 64 bytes a step.
        const auto misalignment = reinterpret_cast<std::uintptr_t>(out) % 16;
        // With `out` 6 bytes past a boundary, (16 - 6) / 2 = 5 units go first; a shorter text ends
        // there.
        i = std::min(count, misalignment ? qsizetype(16 - misalignment) / 2 : qsizetype(0));
        std::memcpy(out, from, static_cast<std::size_t>(i) * sizeof(char16_t));
        for (; count - i >= 32; i += 32) {
            const __m128i a = load16(from + i);
            const __m128i b = load16(from + i + 8);
            const __m128i c = load16(from + i + 16);
            const __m128i d = load16(from + i + 24);
            auto* to = static_cast<__m128i*>(static_cast<void*>(out + i));
            // These stores fault on an address that is not 16-byte aligned, hence the head copied
            // above.
            _mm_stream_si128(to, a);
            _mm_stream_si128(to + 1, b);
            _mm_stream_si128(to + 2, c);
            _mm_stream_si128(to + 3, d);
        }
    }
#endif
    std::memcpy(out + i, from + i, static_cast<std::size_t>(count - i) * sizeof(char16_t));
}

void finishStreaming() noexcept
{
#if QUILLET_SSE2
    _mm_sfence();
#endif
}
