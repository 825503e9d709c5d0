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

// The text with every paragraph separator (U+2029) made CR LF; every other
// code unit is copied, CR and LF included. The separators are counted first
// and the result built in one piece; a text without any is returned as it
// is, sharing its data. A text shared with no one (a temporary, or one moved
// in) is made over in its own buffer, grown to the counted size, instead of
// being copied. Throws EOutOfMemory when the result cannot be allocated.
QString ParagraphSeparatorsToCrLf(QString text);

// Whether `text` equals ParagraphSeparatorsToCrLf(raw), found without
// building that string; stops at the first difference.
bool EqualsWithSeparatorsAsCrLf(const QString& text, const QString& raw);

// The lines of a text split at CR LF, lone CR and lone LF; a break at the
// very end adds no empty line.
QStringList SplitLines(const QString& text);
