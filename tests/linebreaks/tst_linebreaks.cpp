// Line-break normalisation: it runs in blocks of 8 and 16 code units with a
// scalar loop for the rest, so these tests put breaks on, across and next to
// every block boundary and compare with a plain unit-by-unit reading of the
// rules. The whole run is repeated on every conversion path, the scalar
// one included.

#include "../common/EveryConversionPath.h"
#include "core/CrLfCount.h"
#include "core/Exception.h"
#include "core/Latin1.h"
#include "core/SysUtils.h"
#include "textfile/CrLf.h"
#include "textfile/Encoding.h"
#include "textfile/LineBreaks.h"

#include <QTest>

#include <random>

#include "../common/ChildProcess.h"
#include "../common/Sanitizers.h"

namespace {

// The rules read one unit at a time: CR LF stays, a lone CR or LF becomes
// CR LF, everything else is copied.
QString normalizedByRule(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            out += QStringLiteral("\r\n");
            ++i;
        } else if (c == u'\r' || c == u'\n') {
            out += QStringLiteral("\r\n");
        } else {
            out += c;
        }
    }
    return out;
}

qsizetype lengthOf(const QString& text)
{
    return NormalizedLength(reinterpret_cast<const char16_t*>(text.constData()), text.size());
}

// `count` units of `filler`.
QString run(qsizetype count, char16_t filler = u'a')
{
    return QString(count, QChar(filler));
}

QString units(std::initializer_list<char16_t> list)
{
    return QString(reinterpret_cast<const QChar*>(list.begin()),
                   static_cast<qsizetype>(list.size()));
}

// Units that share a byte with CR or LF but are none of them: a
// comparison that looked at bytes instead of whole units would take them.
const char16_t lookalikes[] = {u'a',   0x010D, 0x0D00, 0x0A0A, 0x0D0A,
                               0x200D, 0x2920, 0x2129, 0x2028};

// The text's UTF-16 little-endian bytes after one byte of padding, so that
// the units start at an odd address.
QByteArray utf16LEAfterPad(const QString& text)
{
    QByteArray bytes(1, 'p');
    for (const QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

const unsigned char* unitBytes(const QByteArray& padded)
{
    return reinterpret_cast<const unsigned char*>(padded.constData()) + 1;
}

// The break patterns put into the sweeps.
const char* const breakPatterns[] = {"\r", "\n", "\r\n", "\n\r", "\r\r", "\r\r\n", "\n\n"};

// What Utf8ToLatin1WithCrLf must give for `bytes`: the strict 16-bit
// decoding with the CR LF rule as Latin-1 bytes, or null when that decoding
// refuses the bytes or holds a unit past U+00FF.
QByteArray latin1ByRule(const QByteArray& bytes)
{
    QString text;
    try {
        text = TEncoding::UTF8()->GetStringCrLf(bytes, 0, bytes.size());
    } catch (const EEncodingError&) {
        return QByteArray();
    }
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return QByteArray();
    return text.isEmpty() ? QByteArray("") : text.toLatin1();
}

// Runs Utf8ToLatin1WithCrLf on `bytes` with exactly the room it is owed and
// one guard byte after it: the bytes written, or null for -1. A guard byte
// overwritten, or counts that disagree with the bytes, fail the calling
// test.
QByteArray latin1Decoded(const QByteArray& bytes)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    const TSingleByteCounts counts = CountSingleByteText(in, bytes.size());
    qsizetype continuations = 0;
    bool ascii = true;
    for (const char c : bytes) {
        continuations += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 1 : 0;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (counts.gain != CrLfGainSingleByte(in, bytes.size()) ||
        counts.continuations != continuations || counts.ascii != ascii)
        return QByteArrayLiteral("counts that disagree with the bytes");
    const qsizetype room = bytes.size() + counts.gain - counts.continuations;
    QByteArray out(room + 1, '\x5A');
    const qsizetype written =
        Utf8ToLatin1WithCrLf(in, bytes.size(), reinterpret_cast<unsigned char*>(out.data()), room);
    if (out.back() != '\x5A')
        return QByteArrayLiteral("written past the room");
    if (written < 0)
        return QByteArray();
    return out.left(written).isNull() ? QByteArray("") : out.left(written);
}

// Sequences put into the UTF-8 sweep: breaks, characters at the ends of the
// Latin-1 range (C1 controls, U+00FF), characters past it, and ill-formed
// sequences (overlong, surrogate, past U+10FFFF, lone continuation bytes,
// bytes that never occur, a lead without its continuation).
const char* const utf8Patterns[] = {"\r",
                                    "\n",
                                    "\r\n",
                                    "\n\r",
                                    "\xC2\x80",
                                    "\xC2\x85",
                                    "\xC2\x9F",
                                    "\xC3\xBF",
                                    "\xC4\x80",
                                    "\xE2\x82\xAC",
                                    "\xEF\xBB\xBF",
                                    "\xF0\x9F\x98\x80",
                                    "\xC0\xAF",
                                    "\xC1\xBF",
                                    "\xE0\x80\x80",
                                    "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80",
                                    "\xF8\x88\x80",
                                    "\x80",
                                    "\xBF",
                                    "\xFF",
                                    "\xC3",
                                    "\xC3\r\n",
                                    "\xC2\xC3\xA9",
                                    "\r\xC3\xA9\n"};

} // namespace

class tst_LineBreaks : public QObject {
    Q_OBJECT

  private slots:
    void normalize_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        const QString crlf = QStringLiteral("\r\n");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("one unit") << "a"
                                  << "a";
        QTest::newRow("lone CR") << "\r" << crlf;
        QTest::newRow("lone LF") << "\n" << crlf;
        QTest::newRow("CR LF") << "\r\n" << crlf;
        QTest::newRow("CR CR LF") << "\r\r\n" << crlf + crlf;
        QTest::newRow("LF CR") << "\n\r" << crlf + crlf;
        QTest::newRow("LF LF") << "\n\n" << crlf + crlf;
        QTest::newRow("lone CR last, short") << "ab\r"
                                             << "ab" + crlf;
        QTest::newRow("7 units, LF last") << run(6) + "\n" << run(6) + crlf;
        QTest::newRow("CR last of a 16-unit text") << run(15) + "\r" << run(15) + crlf;
        QTest::newRow("LF last of a 16-unit text") << run(15) + "\n" << run(15) + crlf;
        QTest::newRow("CR last of a 17-unit text") << run(16) + "\r" << run(16) + crlf;
        QTest::newRow("CR last of a 32-unit text") << run(31) + "\r" << run(31) + crlf;
        QTest::newRow("CR LF across the 8-unit boundary")
            << run(7) + "\r\n" + run(8) << run(7) + crlf + run(8);
        QTest::newRow("lone CR at the 8-unit boundary")
            << run(7) + "\r" + run(9) << run(7) + crlf + run(9);
        QTest::newRow("CR LF across the 16-unit boundary")
            << run(15) + "\r\n" + run(15) << run(15) + crlf + run(15);
        QTest::newRow("lone CR at the 16-unit boundary")
            << run(15) + "\r" + run(16) << run(15) + crlf + run(16);
        QTest::newRow("LF first of the second 16 units")
            << run(16) + "\n" + run(15) << run(16) + crlf + run(15);
        QTest::newRow("CR at 15, CR LF at 16")
            << run(15) + "\r\r\n" + run(14) << run(15) + crlf + crlf + run(14);
        QTest::newRow("LF first") << "\n" + run(20) << crlf + run(20);
        QTest::newRow("a break in every unit of a block")
            << QString(16, u'\n') + run(3) << crlf.repeated(16) + run(3);
        QTest::newRow("CR LF pairs, then one lone LF") << crlf.repeated(12) + "\n"
                                                       << crlf.repeated(13);
        QTest::newRow("lookalikes of CR and LF stay")
            << units({0x010D, 0x0D00, 0x0A0A, 0x0D0A, 0x200D, 0x0D0D, 0xFF0A, 0x000B, 0x000C,
                      0x010D, 0x0D00, 0x0A0A, 0x0D0A, 0x200D, 0x0D0D, 0xFF0A, 0x000B})
            << units({0x010D, 0x0D00, 0x0A0A, 0x0D0A, 0x200D, 0x0D0D, 0xFF0A, 0x000B, 0x000C,
                      0x010D, 0x0D00, 0x0A0A, 0x0D0A, 0x200D, 0x0D0D, 0xFF0A, 0x000B});
        QTest::newRow("U+0000 is copied") << QString(QChar(0)) + run(17) + "\n"
                                          << QString(QChar(0)) + run(17) + crlf;
    }

    void normalize()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const QString got = NormalizeLineBreaks(input);
        QCOMPARE(got, expected);
        QCOMPARE(lengthOf(input), expected.size());
    }

    // One break pattern at every position of texts up to 50 units, and two
    // patterns at every pair of positions up to 36 units, over each filler.
    void sweepOneBreak()
    {
        for (const char16_t filler : lookalikes)
            for (const char* pattern : breakPatterns)
                for (qsizetype size = 0; size <= 50; ++size)
                    for (qsizetype at = 0; at <= size; ++at) {
                        const QString text =
                            run(at, filler) + QString::fromLatin1(pattern) + run(size - at, filler);
                        const QString expected = normalizedByRule(text);
                        QCOMPARE(NormalizeLineBreaks(text), expected);
                        QCOMPARE(lengthOf(text), expected.size());
                    }
    }

    void sweepTwoBreaks()
    {
        for (const char* first : breakPatterns)
            for (const char* second : breakPatterns)
                for (qsizetype size = 0; size <= 36; ++size)
                    for (qsizetype at = 0; at <= size; ++at)
                        for (qsizetype next = at; next <= size; ++next) {
                            const QString text = run(at) + QString::fromLatin1(first) +
                                                 run(next - at) + QString::fromLatin1(second) +
                                                 run(size - next);
                            const QString expected = normalizedByRule(text);
                            QCOMPARE(NormalizeLineBreaks(text), expected);
                            QCOMPARE(lengthOf(text), expected.size());
                        }
    }

    // The widest steps take texts of 72 units and more, 32 units a step, and
    // leave the rest to the narrower ones: one break pattern at every
    // position of texts on both sides of that length and of a step's
    // end, two at every pair of positions in two of them.
    void sweepWideSteps_data()
    {
        QTest::addColumn<qsizetype>("size");
        for (const qsizetype size : {70, 71, 72, 73, 103, 104, 105, 140})
            QTest::addRow("%lld units", static_cast<long long>(size)) << size;
    }

    void sweepWideSteps()
    {
        QFETCH(qsizetype, size);
        for (const char16_t filler : {u'a', char16_t(0x0D0A), char16_t(0x0A0D)})
            for (const char* pattern : breakPatterns)
                for (qsizetype at = 0; at <= size; ++at) {
                    const QString text =
                        run(at, filler) + QString::fromLatin1(pattern) + run(size - at, filler);
                    QCOMPARE(NormalizeLineBreaks(text), normalizedByRule(text));
                }
        if (size != 72 && size != 104)
            return;
        for (const char* first : {"\r", "\n", "\r\n"})
            for (const char* second : {"\r", "\n", "\r\n"})
                for (qsizetype at = 0; at <= size; ++at)
                    for (qsizetype next = at; next <= size; ++next) {
                        const QString text = run(at) + QString::fromLatin1(first) + run(next - at) +
                                             QString::fromLatin1(second) + run(size - next);
                        QCOMPARE(NormalizeLineBreaks(text), normalizedByRule(text));
                    }
    }

    // Texts of 72 to 400 units in which up to every unit is a break, so that
    // a step of 32 units holds any number of them, lone and paired, in both
    // halves of its output.
    void denseBreaks()
    {
        std::mt19937 rng(5);
        const char16_t pool[] = {u'a', u'\r', u'\n', 0x0D0A};
        std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
        std::uniform_int_distribution<int> sizes(72, 400);
        std::uniform_int_distribution<int> density(0, 100);
        for (int round = 0; round < 3000; ++round) {
            const int breaks = density(rng);
            QString text;
            for (int i = sizes(rng); i > 0; --i)
                text += QChar(density(rng) < breaks ? pool[pick(rng)] : u'b');
            QCOMPARE(NormalizeLineBreaks(text), normalizedByRule(text));
            QCOMPARE(lengthOf(text), normalizedByRule(text).size());
        }
    }

    // UTF-16 bytes of Latin-1 units narrowed with their breaks made CR LF:
    // one break pattern at every position of texts up to 50 units, over
    // fillers whose low byte or whole unit is near CR and LF; the room
    // counted is the room written.
    void sweepNarrowUtf16LE()
    {
        for (const char16_t filler : {u'a', char16_t(0x00E9), char16_t(0x00FF), char16_t(0x008D)})
            for (const char* pattern : breakPatterns)
                for (qsizetype size = 0; size <= 50; ++size)
                    for (qsizetype at = 0; at <= size; ++at) {
                        const QString text =
                            run(at, filler) + QString::fromLatin1(pattern) + run(size - at, filler);
                        const QByteArray expected = normalizedByRule(text).toLatin1();
                        const QByteArray bytes = utf16LEAfterPad(text);
                        const qsizetype count = text.size();
                        QVERIFY(IsLatin1Utf16LE(unitBytes(bytes), count));
                        QCOMPARE(count + CrLfGainUtf16LE(unitBytes(bytes), count), expected.size());
                        // One guard byte past the room must stay as it is.
                        QByteArray out(expected.size() + 1, '\x5A');
                        const qsizetype written = NarrowUtf16LEWithCrLf(
                            unitBytes(bytes), count, reinterpret_cast<unsigned char*>(out.data()));
                        QCOMPARE(written, expected.size());
                        QCOMPARE(out, expected + '\x5A');
                    }
    }

    // UTF-8 straight to Latin-1: each pattern at every character position of
    // up to 40 characters of each filler (ASCII, two-byte Latin-1 letters,
    // a C1 control, U+00FF), so that breaks, wide characters and ill-formed
    // sequences meet every place in and around the 16-byte blocks; the
    // answer is that of the strict 16-bit decoding, the room owed is enough.
    void sweepUtf8ToLatin1()
    {
        for (const char* filler : {"a", "\xC3\xA9", "\xC2\x85", "\xC3\xBF"})
            for (const char* pattern : utf8Patterns)
                for (qsizetype size = 0; size <= 40; ++size)
                    for (qsizetype at = 0; at <= size; ++at) {
                        const QByteArray bytes = QByteArray(filler).repeated(at) + pattern +
                                                 QByteArray(filler).repeated(size - at);
                        const QByteArray got = latin1Decoded(bytes);
                        if (got != latin1ByRule(bytes) ||
                            got.isNull() != latin1ByRule(bytes).isNull())
                            QFAIL(qPrintable(
                                QStringLiteral("%1: %2 instead of %3")
                                    .arg(QString::fromLatin1(bytes.toHex(' ')),
                                         QString::fromLatin1(got.toHex(' ')),
                                         QString::fromLatin1(latin1ByRule(bytes).toHex(' ')))));
                    }
    }

    // Long texts through the blocks and the loop alike: the same answer as
    // the strict 16-bit decoding, also for one wide character or one
    // ill-formed sequence after many Latin-1 characters.
    void utf8ToLatin1LongRuns_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray lines = QByteArray("Voil\xC3\xA0 d\xC3\xA9j\xC3\xA0 l'\xC3\xA9t\xC3\xA9,\n"
                                            "na\xC3\xAFve\r\nfa\xC3\xA7"
                                            "ade\r\xC2\x85\xC3\xBF")
                                     .repeated(5'001);
        QTest::newRow("accented lines, every break") << lines;
        QTest::newRow("LF only") << QByteArray(300'001, '\n');
        QTest::newRow("CR only") << QByteArray(300'001, '\r');
        QTest::newRow("C1 controls and U+00FF")
            << QByteArray("\xC2\x80\xC2\x9F\xC3\xBF\xC2\xA0").repeated(40'001);
        QTest::newRow("a wide character after many Latin-1 ones") << lines + "\xC4\x80" + lines;
        QTest::newRow("a wide character last") << lines + "\xE2\x80\x99";
        QTest::newRow("an overlong sequence after many Latin-1 ones") << lines + "\xC1\x81" + lines;
        QTest::newRow("a surrogate after many Latin-1 ones") << lines + "\xED\xB0\x80" + lines;
        QTest::newRow("a truncated character last") << lines + "\xC3";
    }

    void utf8ToLatin1LongRuns()
    {
        QFETCH(QByteArray, bytes);
        const QByteArray expected = latin1ByRule(bytes);
        const QByteArray got = latin1Decoded(bytes);
        QCOMPARE(got.isNull(), expected.isNull());
        QVERIFY(got == expected);
    }

    // One unit past U+00FF anywhere in up to 80 Latin-1 units makes them not
    // Latin-1, whichever of its bytes is not zero; the units after `count`
    // are not looked at.
    void latin1Utf16LE()
    {
        for (const char16_t wide : {char16_t(0x0100), char16_t(0x0D00), char16_t(0xFF0A)})
            for (qsizetype size = 1; size <= 80; ++size)
                for (qsizetype at = 0; at < size; ++at) {
                    QString text = run(size, u'\u00FF');
                    text[at] = QChar(wide);
                    const QByteArray bytes = utf16LEAfterPad(text);
                    QVERIFY(!IsLatin1Utf16LE(unitBytes(bytes), size));
                    QVERIFY(IsLatin1Utf16LE(unitBytes(bytes), at));
                }
    }

    // The counted length looks at nothing past `length`: the unit after the
    // given units is an LF here, which must not pair with a CR before it.
    void lengthStopsAtItsEnd_data()
    {
        QTest::addColumn<qsizetype>("length");
        for (const qsizetype length : {1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33})
            QTest::addRow("%lld units", static_cast<long long>(length)) << length;
    }

    void lengthStopsAtItsEnd()
    {
        QFETCH(qsizetype, length);
        QString buffer = run(length - 1) + QStringLiteral("\r\n");
        const auto* units = reinterpret_cast<const char16_t*>(buffer.constData());
        QCOMPARE(NormalizedLength(units, length), length + 1);
    }

    // Long runs in which every unit gains one, far past the point where the
    // block counters are summed up and started again.
    void longRuns_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("LF only") << QString(600'003, u'\n');
        QTest::newRow("CR only") << QString(600'003, u'\r');
        QTest::newRow("LF CR pairs") << QStringLiteral("\n\r").repeated(300'001);
        QTest::newRow("CR LF pairs, one lone CR after the 2^18th unit")
            << QStringLiteral("\r\n").repeated(131'073) + "\r" + QStringLiteral("\r\n").repeated(9);
        QTest::newRow("long lines")
            << (run(85) + "\n" + run(40) + "\r" + run(70) + "\r\n").repeated(4'001);
    }

    void longRuns()
    {
        QFETCH(QString, input);
        const QString expected = normalizedByRule(input);
        QCOMPARE(lengthOf(input), expected.size());
        QVERIFY(NormalizeLineBreaks(input) == expected);
    }

    // A text whose breaks are all CR LF already, or that has none, comes back
    // as the same string, not a copy.
    void unchangedIsShared_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("empty") << QString();
        QTest::newRow("no break, short") << run(5);
        QTest::newRow("no break, 40 units") << run(40, 0x0D0A);
        QTest::newRow("CR LF only") << QStringLiteral("\r\n");
        QTest::newRow("CR LF across the 16-unit boundary") << run(15) + "\r\n" + run(20);
        QTest::newRow("CR LF lines") << (run(30) + "\r\n").repeated(50);
    }

    void unchangedIsShared()
    {
        QFETCH(QString, input);
        const QString got = NormalizeLineBreaks(input);
        QCOMPARE(got, input);
        QCOMPARE(lengthOf(input), input.size());
        if (!input.isEmpty())
            QCOMPARE(got.constData(), input.constData());
    }

    // A result that cannot be allocated gives EOutOfMemory, not a crash;
    // run in a child whose address space has no room for it.
    void outOfMemory()
    {
#if QUILLET_TEST_ASAN
        QSKIP("an address-space limit does not mix with AddressSanitizer");
#endif
        // 32 MiB of text that doubles: the result needs 64 MiB more.
        const QString text = QString(16 << 20, QChar(u'\n'));
        const QString got = RunInChild([&] {
            if (!LimitAddressSpace(16 << 20))
                return QStringLiteral("SKIP cannot limit the address space here");
            try {
                const QString r = NormalizeLineBreaks(text);
                return r.size() == 2 * text.size() ? QStringLiteral("no limit hit")
                                                   : QStringLiteral("a wrong result");
            } catch (const EOutOfMemory& e) {
                return QStringLiteral("EOutOfMemory: ") + e.Message();
            }
        });
        if (got.startsWith(QLatin1String("SKIP ")))
            QSKIP(qPrintable(got.mid(5)));
        QCOMPARE(got, QStringLiteral("EOutOfMemory: ") + QString::fromLatin1(SOutOfMemory));
    }
};

int main(int argc, char** argv)
{
    tst_LineBreaks test;
    return RunOnEveryConversionPath(test, argc, argv);
}
#include "tst_linebreaks.moc"
