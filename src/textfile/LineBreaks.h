#pragma once

#include <QString>
#include <QStringList>

// The text with every line break made CR LF in one pass: CR LF stays, a lone
// CR (also at the very end) and a lone LF each become CR LF; every other code
// unit is copied. The result is counted first and built in one piece; a
// text whose breaks are all CR LF already is returned as it is, sharing its
// data. Throws EOutOfMemory when the result cannot be allocated.
QString NormalizeLineBreaks(const QString& text);

// The number of code units NormalizeLineBreaks(text) will have.
qsizetype NormalizedLength(const char16_t* text, qsizetype length);

// The lines of a text split at CR LF, lone CR and lone LF; a break at the
// very end adds no empty line.
QStringList SplitLines(const QString& text);
