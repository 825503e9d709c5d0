#pragma once

// The test strings of Unicode's own GraphemeBreakTest.txt, as installed by
// Debian's unicode-data (scripts/install-deps installs it).

#include <QFile>
#include <QList>
#include <QString>
#include <QTest>

#include <algorithm>

inline const char* const GraphemeBreakTestPath =
    "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";

// One string of GraphemeBreakTest.txt: the text and the positions (in UTF-16
// units) of its boundaries, 0 and the end included; `control` when it holds
// a C0 or C1 control character (CR and LF among them).
struct GraphemeBreakCase {
    int line = 0;
    QString text;
    QList<qsizetype> boundaries;
    bool control = false;
};

// Reads every string of the installed file into `cases`; a test failure
// (QVERIFY) that names the file and the package that holds it when the file
// cannot be read, and the line when one is not a test string. The caller
// checks QTest::currentTestFailed().
inline void ReadGraphemeBreakTest(QList<GraphemeBreakCase>& cases)
{
    QFile file(QString::fromLatin1(GraphemeBreakTestPath));
    QVERIFY2(file.open(QIODevice::ReadOnly | QIODevice::Text),
             qPrintable(QStringLiteral("%1 cannot be read (%2): scripts/install-deps installs "
                                       "Debian's unicode-data, which holds it")
                            .arg(file.fileName(), file.errorString())));
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).section(u'#', 0, 0).trimmed();
        if (line.isEmpty())
            continue;
        GraphemeBreakCase c;
        c.line = number;
        for (const QString& token : line.split(u' ', Qt::SkipEmptyParts)) {
            if (token == u"\u00F7") {
                c.boundaries.append(c.text.size());
            } else if (token != u"\u00D7") {
                bool ok = false;
                const char32_t cp = token.toUInt(&ok, 16);
                QVERIFY2(ok, qPrintable(QStringLiteral("line %1: %2").arg(number).arg(token)));
                c.control = c.control || cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
                c.text += QString::fromUcs4(&cp, 1);
            }
        }
        QVERIFY2(c.boundaries.size() >= 2 && c.boundaries.first() == 0 &&
                     c.boundaries.last() == c.text.size(),
                 qPrintable(QStringLiteral("line %1 is not a test string").arg(number)));
        cases.append(c);
    }
    const auto controls =
        std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.control; });
    QVERIFY2(controls > 0 && controls < cases.size(),
             qPrintable(file.fileName() + QStringLiteral(" holds no test strings")));
}

// The columns "text" (QString) and "boundaries" (QList<qsizetype>), and a
// row "line N" for each of `cases` with control characters (`control`) or
// without.
inline void AddGraphemeBreakRows(const QList<GraphemeBreakCase>& cases, bool control)
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qsizetype>>("boundaries");
    for (const GraphemeBreakCase& c : cases) {
        if (c.control == control)
            QTest::addRow("line %d", c.line) << c.text << c.boundaries;
    }
}
