#pragma once

// Runs a test object once on each conversion path this processor has, widest
// first, so the SIMD steps and the plain loops of the encodings and the
// line-break passes are held to the same answers.
// Returns the number of failures, as QTest::qExec does.

#include "textfile/Simd.h"

#include <QObject>
#include <QTest>

inline int RunOnEveryConversionPath(QObject& test, int argc, char** argv)
{
    int failed = 0;
    for (int level = static_cast<int>(simdLevelAvailable()); level >= 0; --level) {
        setSimdLevel(static_cast<TSimdLevel>(level));
        if (simdLevel() != static_cast<TSimdLevel>(level)) {
            qCritical("conversion path %d could not be chosen", level);
            return 1;
        }
        qInfo("conversion path %d", level);
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed;
}
