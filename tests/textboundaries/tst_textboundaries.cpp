// Grapheme clusters and words in the text store: every string of Unicode's
// own GraphemeBreakTest.txt walked forward and back, alone and in the middle
// of a long line; the surrogate-pair rule; clusters longer than the window;
// word ranges and word movement in Latin, Thai, CJK and across CR LF.

#include "core/Exception.h"
#include "textbuffer/TextBoundaries.h"
#include "textbuffer/TextBuffer.h"

#include "../common/ChildProcess.h"
#include "../common/GraphemeBreakTest.h"

#include <QList>
#include <QString>
#include <QTest>

#include <unicode/uclean.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

QString fromCodePoint(char32_t c)
{
    return QString::fromUcs4(&c, 1);
}

const QString Zwj = QStringLiteral("\u200D");
const QString Woman = fromCodePoint(0x1F469);
const QString Acute = QStringLiteral("\u0301");

void fill(TextBuffer& buffer, const QString& text)
{
    buffer.replaceAll(text, {});
    QCOMPARE(buffer.length(), text.size());
}

bool insidePair(const QString& text, qsizetype p)
{
    return p > 0 && p < text.size() && text.at(p).isLowSurrogate() &&
           text.at(p - 1).isHighSurrogate();
}

// Every code-point boundary of `text` at or after `from`.
QList<qsizetype> codePointBoundaries(const QString& text, qsizetype from)
{
    QList<qsizetype> out;
    for (qsizetype p = from; p <= text.size(); ++p) {
        if (!insidePair(text, p))
            out.append(p);
    }
    return out;
}

// Walks the grapheme boundaries of [from, to) of `buffer` (`from` and `to`
// boundaries) forward with nextGraphemeBoundary and back with
// previousGraphemeBoundary, and asks isGraphemeBoundary and snapToGrapheme
// at every position between: all must agree with `expected`, the boundaries
// from `from` to `to`.
void checkStops(const TextBuffer& buffer, qsizetype from, qsizetype to,
                const QList<qsizetype>& expected)
{
    QList<qsizetype> forward{from};
    for (qsizetype p = from; p < to;) {
        const qsizetype next = nextGraphemeBoundary(buffer, p);
        QVERIFY2(next > p, qPrintable(QStringLiteral("next from %1 is %2").arg(p).arg(next)));
        forward.append(p = next);
    }
    QCOMPARE(forward, expected);
    QList<qsizetype> back{to};
    for (qsizetype p = to; p > from;) {
        const qsizetype previous = previousGraphemeBoundary(buffer, p);
        QVERIFY2(previous < p,
                 qPrintable(QStringLiteral("previous from %1 is %2").arg(p).arg(previous)));
        back.prepend(p = previous);
    }
    QCOMPARE(back, expected);
    // From every position between, boundaries or not; i is the index of the
    // last boundary at or before the position.
    qsizetype i = 0;
    for (qsizetype p = from; p <= to; ++p) {
        while (i + 1 < expected.size() && expected.at(i + 1) <= p)
            ++i;
        const bool boundary = p == expected.at(i);
        const QString at = QStringLiteral("(%1)").arg(p);
        QVERIFY2(isGraphemeBoundary(buffer, p) == boundary,
                 qPrintable(QStringLiteral("isGraphemeBoundary") + at));
        QVERIFY2(snapToGrapheme(buffer, p) == expected.at(i),
                 qPrintable(QStringLiteral("snapToGrapheme") + at));
        if (p > from) {
            QVERIFY2(previousGraphemeBoundary(buffer, p) == expected.at(boundary ? i - 1 : i),
                     qPrintable(QStringLiteral("previousGraphemeBoundary") + at));
        }
        if (p < to) {
            QVERIFY2(nextGraphemeBoundary(buffer, p) == expected.at(i + 1),
                     qPrintable(QStringLiteral("nextGraphemeBoundary") + at));
        }
    }
}

// When not negative, the number of ICU's allocations that still succeed
// before one fails (once).
std::atomic<int> icuAllocationsBeforeFailure{-1};

bool icuAllocationFails()
{
    int left = icuAllocationsBeforeFailure.load();
    while (left >= 0 && !icuAllocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

void* U_CALLCONV icuAlloc(const void*, size_t size)
{
    return icuAllocationFails() ? nullptr : std::malloc(size ? size : 1);
}

void* U_CALLCONV icuRealloc(const void*, void* memory, size_t size)
{
    return icuAllocationFails() ? nullptr : std::realloc(memory, size ? size : 1);
}

void U_CALLCONV icuFree(const void*, void* memory)
{
    std::free(memory);
}

// checkStops over the whole of `text`.
void checkText(const QString& text, const QList<qsizetype>& boundaries)
{
    TextBuffer buffer;
    fill(buffer, text);
    checkStops(buffer, 0, text.size(), boundaries);
}

} // namespace

class tst_TextBoundaries : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();

    void unicodeStrings_data();
    void unicodeStrings();
    void unicodeStringsWithControls_data();
    void unicodeStringsWithControls();

    void crLf_data();
    void crLf();
    void edges();

    void surrogatePairs_data();
    void surrogatePairs();

    void longClusters_data();
    void longClusters();
    void longLine();
    void acrossPieces();

    void wordAt_data();
    void wordAt();
    void wordMoves_data();
    void wordMoves();
    void longWord();
    void outOfMemory();

    void lineBreakOpportunity_data();
    void lineBreakOpportunity();

  private:
    QList<GraphemeBreakCase> m_unicode;
};

void tst_TextBoundaries::initTestCase()
{
    ReadGraphemeBreakTest(m_unicode);
}

void tst_TextBoundaries::unicodeStrings_data()
{
    AddGraphemeBreakRows(m_unicode, false);
}

// The string alone, and in the middle of a line long enough that the window
// starts far from the line's start (behind a control character, a boundary
// on either side whatever follows it).
void tst_TextBoundaries::unicodeStrings()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, boundaries);
    checkText(text, boundaries);
    if (QTest::currentTestFailed())
        return;

    TextBuffer buffer;
    const QString pad = QString(3 * GraphemeReach, u'x') + QChar(1);
    fill(buffer, pad + text + QChar(1) + pad);
    QList<qsizetype> shifted;
    for (qsizetype b : boundaries)
        shifted.append(pad.size() + b);
    checkStops(buffer, pad.size(), pad.size() + text.size(), shifted);
}

void tst_TextBoundaries::unicodeStringsWithControls_data()
{
    AddGraphemeBreakRows(m_unicode, true);
}

// CR, LF and the other controls: a CR LF is the store's line break and one
// cluster, a lone CR or LF one of its own; the file's answer in every row.
void tst_TextBoundaries::unicodeStringsWithControls()
{
    unicodeStrings();
}

void tst_TextBoundaries::crLf_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qsizetype>>("boundaries");
    QTest::newRow("between lines")
        << QStringLiteral("ab\r\ncd") << QList<qsizetype>{0, 1, 2, 4, 5, 6};
    QTest::newRow("break alone") << QStringLiteral("\r\n") << QList<qsizetype>{0, 2};
    QTest::newRow("empty lines") << QStringLiteral("\r\n\r\n") << QList<qsizetype>{0, 2, 4};
    QTest::newRow("lone CR before a break")
        << QStringLiteral("\r\r\n\n") << QList<qsizetype>{0, 1, 3, 4};
    QTest::newRow("mark after a break")
        << QStringLiteral("a\r\n\u0301b") << QList<qsizetype>{0, 1, 3, 4, 5};
    QTest::newRow("mark before a break")
        << QStringLiteral("a\u0301\r\nb") << QList<qsizetype>{0, 2, 4, 5};
    QTest::newRow("pair before a break")
        << (fromCodePoint(0x1F600) + QStringLiteral("\r\n") + fromCodePoint(0x1F600))
        << QList<qsizetype>{0, 2, 4, 6};
}

void tst_TextBoundaries::crLf()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, boundaries);
    checkText(text, boundaries);
}

// The empty text, and positions before the start and past the end, which
// are clamped.
void tst_TextBoundaries::edges()
{
    TextBuffer buffer;
    QCOMPARE(nextGraphemeBoundary(buffer, 0), 0);
    QCOMPARE(previousGraphemeBoundary(buffer, 0), 0);
    QVERIFY(isGraphemeBoundary(buffer, 0));
    QCOMPARE(snapToGrapheme(buffer, 0), 0);
    QCOMPARE(nextWordBoundary(buffer, 0), 0);
    QCOMPARE(previousWordBoundary(buffer, 0), 0);
    QCOMPARE(::wordAt(buffer, 0), std::make_pair(qsizetype(0), qsizetype(0)));

    fill(buffer, QStringLiteral("e\u0301x"));
    QCOMPARE(nextGraphemeBoundary(buffer, -5), 2);
    QCOMPARE(previousGraphemeBoundary(buffer, -5), 0);
    QCOMPARE(nextGraphemeBoundary(buffer, 3), 3);
    QCOMPARE(nextGraphemeBoundary(buffer, 99), 3);
    QCOMPARE(previousGraphemeBoundary(buffer, 99), 2);
    QCOMPARE(snapToGrapheme(buffer, 99), 3);
    QCOMPARE(snapToGrapheme(buffer, -1), 0);
    QCOMPARE(nextWordBoundary(buffer, 99), 3);
    QCOMPARE(previousWordBoundary(buffer, -1), 0);
}

void tst_TextBoundaries::surrogatePairs_data()
{
    QTest::addColumn<QString>("text");
    const QString face = fromCodePoint(0x1F600);
    const QString bold = fromCodePoint(0x1D400) + fromCodePoint(0x1D401);
    QTest::newRow("between letters") << QStringLiteral("a") + face + QStringLiteral("b");
    QTest::newRow("two in a row") << face + face;
    QTest::newRow("flags") << fromCodePoint(0x1F1E6) + fromCodePoint(0x1F1E8) +
                                  fromCodePoint(0x1F1E9) + fromCodePoint(0x1F1EA);
    QTest::newRow("joined emoji") << QStringLiteral("a") + Woman + Zwj + Woman +
                                         QStringLiteral("b");
    QTest::newRow("after a lone high half") << QStringLiteral("\xD83D") + face;
    QTest::newRow("before a lone low half") << face + QStringLiteral("\xDE00");
    QTest::newRow("letters outside the BMP") << bold + QStringLiteral(" ") + bold;
    QTest::newRow("a mark outside the BMP") << QStringLiteral("a") + fromCodePoint(0x1D167) + bold;
    QTest::newRow("on a second line") << QStringLiteral("x\r\n") + face + bold;
    QString flags;
    for (int i = 0; i < 3 * GraphemeReach; ++i)
        flags += fromCodePoint(0x1F1E6 + char32_t(i % 26));
    QTest::newRow("flags past the window") << flags;
}

// No answer of any function stands between the two halves of a pair, a
// position inside one is no boundary and snaps out of it in each direction,
// and the grapheme steps stay within their bound.
void tst_TextBoundaries::surrogatePairs()
{
    QFETCH(QString, text);
    TextBuffer buffer;
    fill(buffer, text);
    for (qsizetype p = 0; p <= text.size(); ++p) {
        const QString at = QStringLiteral(" from %1").arg(p);
        const qsizetype next = nextGraphemeBoundary(buffer, p);
        const qsizetype previous = previousGraphemeBoundary(buffer, p);
        const qsizetype snapped = snapToGrapheme(buffer, p);
        QVERIFY2(!insidePair(text, next) && !insidePair(text, previous) &&
                     !insidePair(text, snapped),
                 qPrintable(QStringLiteral("grapheme") + at));
        QVERIFY2(p == text.size() || (next > p && next - p <= GraphemeReach + 2),
                 qPrintable(QStringLiteral("next") + at));
        QVERIFY2(p == 0 || (previous < p && p - previous <= GraphemeReach + 4),
                 qPrintable(QStringLiteral("previous") + at));
        if (insidePair(text, p)) {
            QVERIFY2(!isGraphemeBoundary(buffer, p), qPrintable(at));
            QVERIFY2(snapped < p, qPrintable(at));
        }
        const auto word = ::wordAt(buffer, p);
        for (qsizetype w : {nextWordBoundary(buffer, p), previousWordBoundary(buffer, p),
                            word.first, word.second})
            QVERIFY2(!insidePair(text, w), qPrintable(QStringLiteral("word") + at));
    }
}

void tst_TextBoundaries::longClusters_data()
{
    // The text, its clusters' boundaries, and the position from which on
    // every code-point boundary counts: GraphemeReach units past the last
    // boundary that its two characters decide alone.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qsizetype>>("clusters");
    QTest::addColumn<qsizetype>("everyCodePointFrom");

    QString marks = QStringLiteral("a") + QString(10000, Acute.at(0)) + QStringLiteral("b");
    QTest::newRow("10,000 combining marks")
        << marks << QList<qsizetype>{0, 10001, 10002} << GraphemeReach;
    QTest::newRow("10,000 combining marks on a second line")
        << QStringLiteral("xy\r\n") + marks << QList<qsizetype>{0, 1, 2, 4, 10005, 10006}
        << 4 + GraphemeReach;

    QString flags = QStringLiteral("a");
    QList<qsizetype> pairs{0};
    for (int i = 0; i < 3000; ++i) {
        if (i % 2 == 0)
            pairs.append(flags.size());
        flags += fromCodePoint(0x1F1E6 + char32_t(i % 26));
    }
    pairs.append(flags.size());
    QTest::newRow("3,000 regional indicators") << flags << pairs << 1 + GraphemeReach;

    QString family = Woman;
    for (int i = 0; i < 300; ++i)
        family += Zwj + Woman;
    QTest::newRow("300 emoji joined by ZWJ")
        << family << QList<qsizetype>{0, family.size()} << GraphemeReach;

    // The emoji before the ZWJ lies beyond the window of the one after it,
    // and of the marks after that.
    const QString joinedFar =
        Woman + QString(GraphemeReach + 100, u'\u0308') + Zwj + Woman + QString(5, u'\u0308');
    QTest::newRow("emoji joined past the window")
        << joinedFar << QList<qsizetype>{0, joinedFar.size()} << GraphemeReach;
    QString tenMarks = QString(600, u'x');
    const QList<qsizetype> xs = codePointBoundaries(tenMarks, 0);
    tenMarks += QStringLiteral("a") + QString(10, Acute.at(0)) + QStringLiteral("b");
    QTest::newRow("ten marks far into a line")
        << tenMarks << xs + QList<qsizetype>{611, 612} << tenMarks.size() + 1;
}

// Inside a cluster longer than the window the steps go by code points, the
// same forward and back; before that point they are the clusters' own.
void tst_TextBoundaries::longClusters()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, clusters);
    QFETCH(qsizetype, everyCodePointFrom);
    QList<qsizetype> expected;
    for (qsizetype b : clusters) {
        if (b < everyCodePointFrom)
            expected.append(b);
    }
    for (qsizetype b : codePointBoundaries(text, everyCodePointFrom)) {
        if (b != expected.last())
            expected.append(b);
    }
    TextBuffer buffer;
    fill(buffer, text);
    checkStops(buffer, 0, text.size(), expected);
}

// A line of about 1 MB: the clusters near its middle and its end are exact,
// whatever lies far before them.
void tst_TextBoundaries::longLine()
{
    const QString unit = QStringLiteral("e\u0301 ") + fromCodePoint(0x1F1EB) +
                         fromCodePoint(0x1F1F7) + QStringLiteral("\u0915\u093F") + Woman + Zwj +
                         Woman;
    // e+acute, space, a flag, KA + vowel sign I, two women joined.
    const QList<qsizetype> inUnit{0, 2, 3, 7, 9};
    QString text;
    QList<qsizetype> clusters;
    while (text.size() < (1 << 20)) {
        for (qsizetype b : inUnit)
            clusters.append(text.size() + b);
        text += unit;
    }
    clusters.append(text.size());
    TextBuffer buffer;
    fill(buffer, QStringLiteral("first line\r\n") + text);
    const qsizetype offset = 12;
    for (const qsizetype middle : {clusters.size() / 2, clusters.size() - 200}) {
        QList<qsizetype> expected;
        for (qsizetype i = middle; i < middle + 200; ++i)
            expected.append(offset + clusters.at(i));
        checkStops(buffer, expected.first(), expected.last(), expected);
    }
}

// A text held in pieces of 7 units (pairs split between pieces among them),
// so that every window is copied together from several: the same answers
// as from one piece. The text: every string without controls, each after
// the other behind U+0001.
void tst_TextBoundaries::acrossPieces()
{
    QString text;
    QList<qsizetype> expected{0};
    for (const GraphemeBreakCase& c : m_unicode) {
        if (c.control)
            continue;
        for (qsizetype b : c.boundaries.mid(1))
            expected.append(text.size() + b);
        text += c.text + QChar(1);
        expected.append(text.size());
    }
    TextBuffer pieces;
    for (qsizetype end = text.size(); end > 0; end -= 7) {
        const qsizetype start = std::max<qsizetype>(0, end - 7);
        pieces.replace(0, 0, QStringView(text).mid(start, end - start), {}, {});
    }
    QVERIFY(pieces.equals(text));
    checkStops(pieces, 0, text.size(), expected);
    TextBuffer whole;
    fill(whole, text);
    for (qsizetype p = 0; p <= text.size(); ++p) {
        QCOMPARE(::wordAt(pieces, p), ::wordAt(whole, p));
        QCOMPARE(nextWordBoundary(pieces, p), nextWordBoundary(whole, p));
        QCOMPARE(previousWordBoundary(pieces, p), previousWordBoundary(whole, p));
    }
}

void tst_TextBoundaries::wordAt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<qsizetype>("start");
    QTest::addColumn<qsizetype>("end");
    const auto row = [](const char* name, const QString& text, qsizetype position, qsizetype start,
                        qsizetype end) { QTest::newRow(name) << text << position << start << end; };
    row("word", QStringLiteral("hello world"), 2, 0, 5);
    row("word's start", QStringLiteral("hello world"), 6, 6, 11);
    row("space", QStringLiteral("hello  world"), 6, 5, 7);
    row("apostrophe", QStringLiteral("don't stop"), 3, 0, 5);
    row("French elision", QStringLiteral("aujourd'hui l'homme"), 14, 12, 19);
    row("decimal number", QStringLiteral("pi is 3.14159."), 8, 6, 13);
    row("number with separators", QStringLiteral("3,000.50 km"), 1, 0, 8);
    row("punctuation mark", QStringLiteral("end... go"), 4, 4, 5);
    row("accented", QStringLiteral("cafe\u0301 noir"), 1, 0, 5);
    // "I eat rice already": chan, kin, khao, laeo.
    row("Thai", QStringLiteral("ฉันกินข้าวแล้ว"), 7, 6, 10);
    row("Thai first word", QStringLiteral("ฉันกินข้าวแล้ว"), 0, 0, 3);
    // "We study at Peking University": women, zai, Beijing, daxue, xuexi.
    row("Chinese", QStringLiteral("我们在北京大学学习"), 3, 3, 5);
    row("Chinese last word", QStringLiteral("我们在北京大学学习"), 8, 7, 9);
    // "Japanese text": nihongo, no, tekisuto.
    row("Japanese kanji", QStringLiteral("日本語のテキスト"), 1, 0, 3);
    row("Japanese katakana", QStringLiteral("日本語のテキスト"), 5, 4, 8);
    row("Latin into Thai", QStringLiteral("abcภาษาdef"), 4, 3, 7);
    row("Thai into Latin", QStringLiteral("abcภาษาdef"), 8, 7, 10);
    row("line end", QStringLiteral("one two\r\nthree"), 7, 4, 7);
    row("between CR and LF", QStringLiteral("one two\r\nthree"), 8, 4, 7);
    row("next line", QStringLiteral("one two\r\nthree"), 9, 9, 14);
    row("empty line", QStringLiteral("a\r\n\r\nb"), 3, 3, 3);
    row("text end", QStringLiteral("a b"), 3, 2, 3);
}

void tst_TextBoundaries::wordAt()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, position);
    QFETCH(qsizetype, start);
    QFETCH(qsizetype, end);
    TextBuffer buffer;
    fill(buffer, text);
    QCOMPARE(::wordAt(buffer, position), std::make_pair(start, end));
}

void tst_TextBoundaries::wordMoves_data()
{
    // Where Ctrl+Right stops from the text's start to its end, and Ctrl+Left
    // from the end back to the start.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<qsizetype>>("right");
    QTest::addColumn<QList<qsizetype>>("left");
    QTest::newRow("words") << QStringLiteral("foo bar  baz") << QList<qsizetype>{4, 9, 12}
                           << QList<qsizetype>{9, 4, 0};
    QTest::newRow("apostrophes") << QStringLiteral("don't l'homme") << QList<qsizetype>{6, 13}
                                 << QList<qsizetype>{6, 0};
    QTest::newRow("digits") << QStringLiteral("v2.0 is 3.14") << QList<qsizetype>{5, 8, 12}
                            << QList<qsizetype>{8, 5, 0};
    QTest::newRow("punctuation runs")
        << QStringLiteral("said... ok, go") << QList<qsizetype>{4, 8, 10, 12, 14}
        << QList<qsizetype>{12, 10, 8, 4, 0};
    QTest::newRow("tabs") << QStringLiteral("a\t\tb") << QList<qsizetype>{3, 4}
                          << QList<qsizetype>{3, 0};
    QTest::newRow("Thai") << QStringLiteral("ฉันกินข้าวแล้ว") << QList<qsizetype>{3, 6, 10, 14}
                          << QList<qsizetype>{10, 6, 3, 0};
    QTest::newRow("Chinese") << QStringLiteral("我们在北京大学学习")
                             << QList<qsizetype>{2, 3, 5, 7, 9} << QList<qsizetype>{7, 5, 3, 2, 0};
    QTest::newRow("Latin and Thai")
        << QStringLiteral("abcภาษาdef") << QList<qsizetype>{3, 7, 10} << QList<qsizetype>{7, 3, 0};
    QTest::newRow("CR LF") << QStringLiteral("foo \r\n\r\nbar") << QList<qsizetype>{4, 6, 8, 11}
                           << QList<qsizetype>{8, 6, 4, 0};
}

void tst_TextBoundaries::wordMoves()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, right);
    QFETCH(QList<qsizetype>, left);
    TextBuffer buffer;
    fill(buffer, text);
    QList<qsizetype> stops;
    for (qsizetype p = 0; p < text.size();)
        stops.append(p = nextWordBoundary(buffer, p));
    QCOMPARE(stops, right);
    stops.clear();
    for (qsizetype p = text.size(); p > 0;)
        stops.append(p = previousWordBoundary(buffer, p));
    QCOMPARE(stops, left);
}

// A word longer than the window: the steps stay within WordReach units, on
// grapheme boundaries, and never stand still.
void tst_TextBoundaries::longWord()
{
    QString text;
    for (int i = 0; i < 2000; ++i)
        text += QStringLiteral("e\u0301");
    TextBuffer buffer;
    fill(buffer, text);
    for (qsizetype p = 0; p < text.size(); p += 97) {
        const qsizetype next = nextWordBoundary(buffer, p);
        QVERIFY(next > p && next - p <= WordReach + 1);
        QVERIFY(isGraphemeBoundary(buffer, next));
        const qsizetype previous = previousWordBoundary(buffer, p + 1);
        QVERIFY(previous <= p && p + 1 - previous <= WordReach + 1);
        QVERIFY(isGraphemeBoundary(buffer, previous));
        const auto word = ::wordAt(buffer, p);
        QVERIFY(word.first <= p && p < word.second);
        QVERIFY(isGraphemeBoundary(buffer, word.first) && isGraphemeBoundary(buffer, word.second));
    }
}

// ICU failing to allocate at each of its first allocations in a fresh
// thread (where the break iterators are made anew): every call either
// answers right or throws EOutOfMemory "Out of memory", and the next call
// in the same thread answers right. In a child, whose ICU alone gets the
// failing allocator, after one call has done ICU's own one-time
// initialisation (which does not survive a failed allocation: ICU 72
// crashes or hangs there).
void tst_TextBoundaries::outOfMemory()
{
    const QString verdict = RunInChild([] {
        UErrorCode status = U_ZERO_ERROR;
        u_setMemoryFunctions(nullptr, icuAlloc, icuRealloc, icuFree, &status);
        if (U_FAILURE(status))
            return QString::fromLatin1(u_errorName(status));
        TextBuffer buffer;
        buffer.replaceAll(QStringLiteral("e\u0301 word"), {});
        const auto answers = [&] {
            return nextGraphemeBoundary(buffer, 0) == 2 && ::wordAt(buffer, 4).second == 7;
        };
        if (!answers())
            return QStringLiteral("a wrong answer before any failure");
        int failed = 0;
        for (int n = 0; n < 60; ++n) {
            QString result;
            std::thread([&] {
                icuAllocationsBeforeFailure = n;
                try {
                    if (!answers())
                        result = QStringLiteral("a wrong answer");
                } catch (const EOutOfMemory& e) {
                    ++failed;
                    if (e.Message() != u"Out of memory")
                        result = e.Message();
                } catch (const std::exception& e) {
                    result = QString::fromUtf8(e.what());
                }
                icuAllocationsBeforeFailure = -1;
                if (result.isEmpty() && !answers())
                    result = QStringLiteral("a wrong answer after the failure");
            }).join();
            if (!result.isEmpty())
                return QStringLiteral("allocation %1: %2").arg(n).arg(result);
        }
        return failed > 1 ? QStringLiteral("ok") : QStringLiteral("no allocation failed");
    });
    QCOMPARE(verdict, QStringLiteral("ok"));
}

void tst_TextBoundaries::lineBreakOpportunity_data()
{
    // The last line-break opportunity in (from, position] read from
    // [from, to), or -1.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("from");
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<qsizetype>("to");
    QTest::addColumn<qsizetype>("expected");
    QTest::newRow("after a space")
        << "one two three" << qsizetype(0) << qsizetype(10) << qsizetype(13) << qsizetype(8);
    QTest::newRow("at the position itself")
        << "one two" << qsizetype(0) << qsizetype(4) << qsizetype(7) << qsizetype(4);
    QTest::newRow("none inside one word")
        << "abcdefghij" << qsizetype(0) << qsizetype(8) << qsizetype(10) << qsizetype(-1);
    QTest::newRow("from itself does not count")
        << "ab cd" << qsizetype(3) << qsizetype(4) << qsizetype(5) << qsizetype(-1);
    // Between the words of a script without spaces, found by the dictionary.
    QTest::newRow("Thai") << QStringLiteral("แมวกินปลา") << qsizetype(0) << qsizetype(5)
                          << qsizetype(9) << qsizetype(3);
    QTest::newRow("between ideographs")
        << QStringLiteral("中文字") << qsizetype(0) << qsizetype(2) << qsizetype(3) << qsizetype(2);
    // Not before the space that follows, nor inside a surrogate pair.
    QTest::newRow("not before a space")
        << "ab  cd" << qsizetype(0) << qsizetype(3) << qsizetype(6) << qsizetype(-1);
    // The stretch's end is no opportunity where the line goes on, the
    // line's end is one.
    QTest::newRow("the stretch's end")
        << "ab cdef" << qsizetype(0) << qsizetype(5) << qsizetype(5) << qsizetype(3);
    QTest::newRow("the line's end")
        << "ab cd\r\nef" << qsizetype(0) << qsizetype(5) << qsizetype(9) << qsizetype(5);
}

void tst_TextBoundaries::lineBreakOpportunity()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, from);
    QFETCH(qsizetype, position);
    QFETCH(qsizetype, to);
    QFETCH(qsizetype, expected);
    TextBuffer buffer;
    fill(buffer, text);
    QCOMPARE(previousLineBreakOpportunity(buffer, from, position, to), expected);
}

QTEST_APPLESS_MAIN(tst_TextBoundaries)

#include "tst_textboundaries.moc"
