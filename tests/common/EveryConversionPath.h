#pragma once

// Runs a test object once on each vector path this processor has, widest
// first, so the SIMD steps and the plain loops of the encodings, the
// line-break passes and the CR LF counting (core/Simd.h) are held to the
// same answers.
// Returns the number of failures, as QTest::qExec does.

#include "core/Simd.h"

#include <QObject>
#include <QTest>

#include <initializer_list>

// The same for those of `levels` that are available, in their order, each
// once.
inline int RunOnConversionPaths(QObject& test, int argc, char** argv,
                                std::initializer_list<TSimdLevel> levels)
{
    int failed = 0;
    int runs = 0;
    TSimdLevel last = TSimdLevel::Scalar;
    for (const TSimdLevel level : levels) {
        if (level > simdLevelAvailable() || (runs > 0 && level == last))
            continue;
        ++runs;
        last = level;
        setSimdLevel(level);
        if (simdLevel() != level) {
            qCritical("conversion path %d could not be chosen", static_cast<int>(level));
            return 1;
        }
        qInfo("conversion path %d", static_cast<int>(level));
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed;
}

inline int RunOnEveryConversionPath(QObject& test, int argc, char** argv)
{
    return RunOnConversionPaths(test, argc, argv,
                                {TSimdLevel::Avx512, TSimdLevel::Avx2, TSimdLevel::Ssse3,
                                 TSimdLevel::Sse2, TSimdLevel::Scalar});
}
