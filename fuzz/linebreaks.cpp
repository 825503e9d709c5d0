// Line-break normalisation over any UTF-16 text: the result holds no CR or
// LF outside a CR LF pair, normalising it again changes nothing, every other
// code unit is kept in order, every break of the input is one CR LF of the
// output, and the counted length is the length built.

#include "FuzzCheck.h"

#include "textfile/LineBreaks.h"

#include <QStringList>

using namespace fuzzcheck;

namespace {

// The text without any CR or LF.
QString withoutBreaks(const QString& s)
{
    QString r;
    for (QChar c : s)
        if (c != u'\r' && c != u'\n')
            r.append(c);
    return r;
}

// Breaks as the normalisation sees them: CR LF, lone CR, lone LF.
qsizetype breakCount(const QString& s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) == u'\r') {
            ++n;
            if (i + 1 < s.size() && s.at(i + 1) == u'\n')
                ++i;
        } else if (s.at(i) == u'\n') {
            ++n;
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = unitsOf(data, size);
    const QString normal = NormalizeLineBreaks(text);

    FUZZ_CHECK(NormalizedLength(unitsPtr(text), text.size()) == normal.size());

    qsizetype pairs = 0;
    for (qsizetype i = 0; i < normal.size(); ++i) {
        const QChar c = normal.at(i);
        if (c == u'\r') {
            FUZZ_CHECK(i + 1 < normal.size() && normal.at(i + 1) == u'\n');
            ++pairs;
            ++i;
        } else {
            FUZZ_CHECK(c != u'\n');
        }
    }
    FUZZ_CHECK(pairs == breakCount(text));
    FUZZ_CHECK(withoutBreaks(normal) == withoutBreaks(text));

    const QString twice = NormalizeLineBreaks(normal);
    FUZZ_CHECK(twice == normal);
    FUZZ_CHECK(NormalizedLength(unitsPtr(normal), normal.size()) == normal.size());

    // The lines split at the same breaks; a break at the end adds no line.
    const QStringList lines = SplitLines(text);
    const QString crlf = QStringLiteral("\r\n");
    QString joined = lines.join(crlf);
    if (normal.endsWith(crlf))
        joined += crlf;
    FUZZ_CHECK(joined == normal);
    return 0;
}
