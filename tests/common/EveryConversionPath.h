#pragma once

// Runs a test object once on each conversion path this processor has, widest
// first, so the SIMD steps and the plain loops are held to the same answers.
// Returns the number of failures, as QTest::qExec does.

#include "textfile/EncodingDispatch.h"

#include <QObject>
#include <QTest>

inline int RunOnEveryConversionPath(QObject& test, int argc, char** argv)
{
    int failed = 0;
    for (int level = static_cast<int>(encodingSimdAvailable()); level >= 0; --level) {
        setEncodingSimd(static_cast<TEncodingSimd>(level));
        if (encodingSimd() != static_cast<TEncodingSimd>(level)) {
            qCritical("conversion path %d could not be chosen", level);
            return 1;
        }
        qInfo("conversion path %d", level);
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed;
}
