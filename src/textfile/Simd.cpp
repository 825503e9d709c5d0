#include "textfile/Simd.h"

#include <atomic>

namespace {

// The chosen path as an int for the atomic; -1 until first asked, then the
// widest one available.
std::atomic<int> chosenLevel{-1};

} // namespace

TSimdLevel simdLevelAvailable()
{
#if QUILLET_SSE2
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
    if (level < 0) {
        level = static_cast<int>(simdLevelAvailable());
        chosenLevel.store(level, std::memory_order_relaxed);
    }
    return static_cast<TSimdLevel>(level);
}

void setSimdLevel(TSimdLevel level)
{
    const TSimdLevel widest = simdLevelAvailable();
    chosenLevel.store(static_cast<int>(level > widest ? widest : level), std::memory_order_relaxed);
}
