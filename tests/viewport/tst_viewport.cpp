// The view without a widget: the layout cache after edits (only the edited
// paragraphs laid out again, every kept layout still the one the text
// gives), segment boundaries, and the top of the view moving with the text.

#include "textbuffer/TextBuffer.h"
#include "ui/Viewport.h"

#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTest>

#include <memory>

namespace {

// `count` lines "line N" with CR LF breaks, the last without one.
QString NumberedLines(int count)
{
    QString text;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += QStringLiteral("\r\n");
        text += QStringLiteral("line %1").arg(i);
    }
    return text;
}

QString Repeated(char32_t c, int count)
{
    return QString::fromUcs4(&c, 1).repeated(count);
}

// A view over `buffer` with the edit area's font, `height` pixels tall.
std::unique_ptr<Viewport> ViewOf(const TextBuffer& buffer, int width, int height)
{
    auto view = std::make_unique<Viewport>(buffer);
    view->setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    view->setTextRect(QRect(2, 1, width, height));
    return view;
}

// The starts of the display lines shown, as a paint walks them.
QList<qsizetype> ShownLines(Viewport& view)
{
    MemoLayout& layout = view.layout();
    QList<qsizetype> starts;
    std::optional<MemoLayout::Line> line = layout.lineAt(view.top());
    for (qreal y = view.textRect().top(); line && y <= view.textRect().bottom();
         line = layout.nextLine(*line)) {
        starts.append(layout.lineStart(*line));
        y += layout.lineHeight(*line);
    }
    return starts;
}

} // namespace

class tst_Viewport : public QObject {
    Q_OBJECT
  private slots:
    void editLaysOutOnlyWhatChanged_data();
    void editLaysOutOnlyWhatChanged();
    void randomEditsKeepTheCacheTrue();
    void segmentsNeverSplitASurrogatePair_data();
    void segmentsNeverSplitASurrogatePair();
    void topMovesWithTheText_data();
    void topMovesWithTheText();
    void fontAndWidthLayOutAgain();
    void paragraphsKeepToTheLeftEdge_data();
    void paragraphsKeepToTheLeftEdge();
};

void tst_Viewport::editLaysOutOnlyWhatChanged_data()
{
    // On `text`, shown from `top` (a line number) in a view 1000 px tall,
    // `removed` units at `at` replaced by `inserted`.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QString>("inserted");
    const QString lines = NumberedLines(100);
    const int line5 = int(lines.indexOf(QStringLiteral("line 5")));
    const int cr5 = line5 + 6; // the CR after "line 5"
    QTest::newRow("a letter mid-line") << lines << 0 << line5 + 3 << 0 << "x";
    QTest::newRow("a letter in the first line") << lines << 0 << 2 << 0 << "x";
    QTest::newRow("a letter at the end") << lines << 50 << int(lines.size()) << 0 << "x";
    QTest::newRow("a CR LF splits a line") << lines << 0 << line5 + 3 << 0 << "\r\n";
    QTest::newRow("lines inserted") << lines << 0 << line5 << 0 << "a\r\nb\r\nc\r\n";
    QTest::newRow("a CR LF removed joins two lines") << lines << 0 << cr5 << 2 << "";
    QTest::newRow("the CR alone removed") << lines << 0 << cr5 << 1 << "";
    QTest::newRow("the LF alone removed") << lines << 0 << cr5 + 1 << 1 << "";
    QTest::newRow("a unit between CR and LF") << lines << 0 << cr5 + 1 << 0 << "x";
    QTest::newRow("a CR before a CR LF") << lines << 0 << cr5 << 0 << "\r";
    QTest::newRow("an LF after a CR LF") << lines << 0 << cr5 + 2 << 0 << "\n";
    QTest::newRow("several lines removed") << lines << 0 << line5 - 20 << 40 << "";
    QTest::newRow("several lines replaced") << lines << 0 << line5 - 20 << 40 << "y\r\nz";
    QTest::newRow("above the view") << lines << 40 << line5 << 0 << "x\r\n";
    QTest::newRow("the whole text") << lines << 0 << 0 << int(lines.size()) << "new";
    QString loneBreaks = lines;
    loneBreaks.replace(cr5, 2, QStringLiteral("\r"));
    QTest::newRow("an LF after a lone CR") << loneBreaks << 0 << cr5 + 1 << 0 << "\n";
    QTest::newRow("a CR before a lone LF")
        << QString(lines).replace(cr5, 2, QStringLiteral("\n")) << 0 << cr5 << 0 << "\r";
    // A paragraph long enough for several segments.
    const QString words = QStringLiteral("word ").repeated(2000);
    const QString longPara = NumberedLines(3) + QStringLiteral("\r\n") + words +
                             QStringLiteral("\r\n") + NumberedLines(20);
    const int inLong = int(longPara.indexOf(QStringLiteral("word")));
    QTest::newRow("before a long paragraph") << longPara << 0 << 2 << 0 << "xx";
    QTest::newRow("in a long paragraph") << longPara << 0 << inLong + 3000 << 0 << "x";
    QTest::newRow("a long paragraph joined to the line before")
        << longPara << 0 << inLong - 2 << 2 << "";
    QTest::newRow("after a long paragraph")
        << longPara << 0 << inLong + int(words.size()) + 5 << 1 << "";
}

void tst_Viewport::editLaysOutOnlyWhatChanged()
{
    QFETCH(QString, text);
    QFETCH(int, top);
    QFETCH(int, at);
    QFETCH(int, removed);
    QFETCH(QString, inserted);
    TextBuffer buffer;
    buffer.replaceAll(text, {});
    auto view = ViewOf(buffer, 400, 1000);
    view->setTop(buffer.lineStart(top));
    // Every segment laid out, so that none is new to the view after the
    // edit merely because the lines moved.
    MemoLayout& layout = view->layout();
    for (std::optional<MemoLayout::Segment> s = layout.segmentAt(0); s; s = layout.nextSegment(*s))
        layout.layout(*s);

    const TextBuffer::Change change = buffer.replace(at, removed, inserted, {}, {});
    view->textChanged(change);
    QCOMPARE(view->layout().cacheMismatch(), QString());
    view->snapTop();
    const qsizetype built = view->layoutsBuilt();
    const QList<qsizetype> shown = ShownLines(*view);
    // Only the paragraphs holding the edit are laid out again (a CR put
    // before an LF makes the paragraph after it new too).
    const qsizetype first = buffer.lineOf(change.position);
    const qsizetype last =
        buffer.lineOf(std::min(buffer.length(), change.position + change.inserted + 1));
    const qsizetype editedSegments =
        (buffer.lineEnd(last) - buffer.lineStart(first)) / MemoLayout::SegmentUnits + last - first +
        1;
    QVERIFY2(view->layoutsBuilt() - built <= editedSegments,
             qPrintable(QStringLiteral("%1 layouts built").arg(view->layoutsBuilt() - built)));
    // And the view shows what a fresh one shows.
    auto fresh = ViewOf(buffer, 400, 1000);
    fresh->setTop(view->top());
    QCOMPARE(shown, ShownLines(*fresh));
    QCOMPARE(view->layout().cacheMismatch(), QString());
}

void tst_Viewport::randomEditsKeepTheCacheTrue()
{
    // Edits of every kind at random, on a text of short and long lines,
    // lone and paired breaks and surrogate pairs; after each the cache holds
    // only layouts the text gives, and the view shows what a fresh one does.
    QRandomGenerator random(18);
    const QString pieces[] = {QStringLiteral("ab"),    QStringLiteral("\r\n"),
                              QStringLiteral("\r"),    QStringLiteral("\n"),
                              QStringLiteral(" "),     QStringLiteral("\U0001F600"),
                              QStringLiteral("word "), QString(700, u'x')};
    TextBuffer buffer;
    QString text = NumberedLines(60) + QStringLiteral("\r\n") + QString(5000, u'y');
    buffer.replaceAll(text, {});
    auto view = ViewOf(buffer, 300, 600);
    for (int step = 0; step < 400; ++step) {
        const qsizetype length = buffer.length();
        const qsizetype at = random.bounded(length + 1);
        const qsizetype removed =
            random.bounded(4) == 0 ? std::min<qsizetype>(length - at, random.bounded(40)) : 0;
        QString inserted;
        for (int n = int(random.bounded(3)); n > 0; --n)
            inserted += pieces[random.bounded(int(std::size(pieces)))];
        if (random.bounded(3) == 0)
            view->setTop(random.bounded(length + 1));
        ShownLines(*view);
        const TextBuffer::Change change = buffer.replace(at, removed, inserted, {}, {});
        text.replace(at, removed, inserted);
        view->textChanged(change);
        const QString mismatch = view->layout().cacheMismatch();
        QVERIFY2(mismatch.isEmpty(), qPrintable(QStringLiteral("step %1: ").arg(step) + mismatch));
        view->snapTop();
        auto fresh = ViewOf(buffer, 300, 600);
        fresh->setTop(view->top());
        QCOMPARE(ShownLines(*view), ShownLines(*fresh));
    }
    QVERIFY(buffer.equals(text));
}

void tst_Viewport::segmentsNeverSplitASurrogatePair_data()
{
    // Paragraphs too long to walk from their start, with no line-break
    // opportunity and no grapheme boundary near the nominal block starts:
    // one base character carrying a long run of variation selectors from
    // outside the BMP (two units each).
    QTest::addColumn<QString>("text");
    constexpr int pairs = int(MemoLayout::ExactUnits / 2 + MemoLayout::BlockUnits / 2);
    // The last nominal block start a few units before the paragraph's end,
    // so that the text after it holds whole pairs only: the cut itself must
    // move.
    constexpr int near = int((MemoLayout::ExactUnits + 2 * MemoLayout::BlockUnits) / 2 + 10);
    QTest::newRow("the cut at a low surrogate, the end near")
        << u'a' + Repeated(U'\U000E0100', near);
    QTest::newRow("the cut at a high surrogate, the end near")
        << "ab" + Repeated(U'\U000E0100', near);
    QTest::newRow("after a line, the end near") << "line\r\nx" + Repeated(U'\U000E0100', near);
    QTest::newRow("the cut at a low surrogate") << u'a' + Repeated(U'\U000E0100', pairs);
    QTest::newRow("the cut at a high surrogate") << "ab" + Repeated(U'\U000E0100', pairs);
}

void tst_Viewport::segmentsNeverSplitASurrogatePair()
{
    QFETCH(QString, text);
    TextBuffer buffer;
    buffer.replaceAll(text, {});
    auto view = ViewOf(buffer, 400, 300);
    MemoLayout& layout = view->layout();
    const qsizetype paragraph = buffer.lineStart(buffer.lineCount() - 1);
    std::optional<MemoLayout::Segment> segment = layout.segmentAt(paragraph);
    int segments = 0;
    for (; segment; segment = layout.nextSegment(*segment), ++segments) {
        const qsizetype start = segment->start;
        QVERIFY2(start == 0 || !QChar::isLowSurrogate(buffer.at(start)) ||
                     !QChar::isHighSurrogate(buffer.at(start - 1)),
                 qPrintable(QStringLiteral("segment %1 starts at %2").arg(segments).arg(start)));
        QCOMPARE(layout.segmentAt(start), *segment);
    }
    QVERIFY(segments >= 2);
}

void tst_Viewport::topMovesWithTheText_data()
{
    // With line 50 at the top, `removed` units at line `line`, column
    // `column` replaced by `inserted`; the top afterwards, as a line and a
    // column.
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<int>("topLine");
    QTest::addColumn<int>("topColumn");
    QTest::newRow("a line inserted above") << 0 << 0 << 0 << "new\r\n" << 51 << 0;
    QTest::newRow("units inserted above") << 10 << 2 << 0 << "xyz" << 50 << 0;
    QTest::newRow("a line removed above") << 10 << 0 << 9 << "" << 49 << 0;
    QTest::newRow("lines removed up to the top") << 40 << 0 << 90 << "" << 40 << 0;
    QTest::newRow("removed across the top") << 48 << 0 << 25 << "" << 48 << 0;
    QTest::newRow("replaced across the top") << 48 << 3 << 25 << "x\r\ny" << 48 << 0;
    QTest::newRow("inserted at the top") << 50 << 0 << 0 << "x" << 50 << 0;
    QTest::newRow("inserted below the top") << 60 << 0 << 0 << "x\r\n" << 50 << 0;
}

void tst_Viewport::topMovesWithTheText()
{
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(int, removed);
    QFETCH(QString, inserted);
    QFETCH(int, topLine);
    QFETCH(int, topColumn);
    TextBuffer buffer;
    buffer.replaceAll(NumberedLines(100), {});
    auto view = ViewOf(buffer, 400, 100);
    view->setTop(buffer.lineStart(50));
    QCOMPARE(view->top(), buffer.lineStart(50));
    const TextBuffer::Change change =
        buffer.replace(buffer.lineStart(line) + column, removed, inserted, {}, {});
    view->textChanged(change);
    view->snapTop();
    QCOMPARE(view->top(), buffer.lineStart(topLine) + topColumn);
}

void tst_Viewport::fontAndWidthLayOutAgain()
{
    TextBuffer buffer;
    buffer.replaceAll(QStringLiteral("word ").repeated(400), {});
    auto view = ViewOf(buffer, 400, 300);
    const QList<qsizetype> narrow = ShownLines(*view);
    const qsizetype built = view->layoutsBuilt();
    ShownLines(*view);
    QCOMPARE(view->layoutsBuilt(), built);
    view->setTextRect(QRect(2, 1, 800, 300));
    const QList<qsizetype> wide = ShownLines(*view);
    QVERIFY(view->layoutsBuilt() > built);
    QVERIFY(wide.size() > 1 && wide[1] > narrow[1]);
    view->setFont(QFont(QStringLiteral("DejaVu Sans"), 20));
    QVERIFY(ShownLines(*view)[1] < wide[1]);
    QCOMPARE(view->layout().cacheMismatch(), QString());
}

void tst_Viewport::paragraphsKeepToTheLeftEdge_data()
{
    // A paragraph, and whether it runs right to left.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rightToLeft");
    const QString hebrew = QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD ");
    QTest::newRow("hebrew") << hebrew.trimmed() << true;
    QTest::newRow("arabic") << QStringLiteral(
                                   "\u0645\u0631\u062D\u0628\u0627 \u0639\u0627\u0644\u0645")
                            << true;
    QTest::newRow("digits in hebrew") << hebrew + QStringLiteral("123 ") + hebrew << true;
    QTest::newRow("latin, then hebrew") << QStringLiteral("abc ") + hebrew << false;
    QTest::newRow("wrapped hebrew") << hebrew.repeated(12) << true;
    QTest::newRow("hebrew of several segments")
        << hebrew.repeated(int(MemoLayout::SegmentUnits / hebrew.size() * 3)) << true;
    QTest::newRow("latin") << QStringLiteral("words ").repeated(30) << false;
}

// Each display line of the paragraph starts at the left edge of the view,
// whichever way it runs; a right-to-left line starts its text at the right
// of what it shows.
void tst_Viewport::paragraphsKeepToTheLeftEdge()
{
    QFETCH(QString, text);
    QFETCH(bool, rightToLeft);
    TextBuffer buffer;
    buffer.replaceAll(text + QStringLiteral("\r\nabc"), {});
    auto view = ViewOf(buffer, 400, 300);
    QCOMPARE(view->rightToLeft(0), rightToLeft);
    QCOMPARE(view->rightToLeft(text.size()), rightToLeft);
    QVERIFY(!view->rightToLeft(text.size() + 2));
    MemoLayout& layout = view->layout();
    int lines = 0;
    for (std::optional<MemoLayout::Line> line = layout.lineAt(0);
         line && layout.lineStart(*line) < text.size(); line = layout.nextLine(*line), ++lines) {
        const qsizetype start = layout.lineStart(*line);
        const qsizetype end = layout.lineEnd(*line);
        qreal left = 1e9;
        qreal right = -1e9;
        for (qsizetype at = start; at <= end; ++at) {
            const qreal x = layout.xOfPosition(*line, at);
            left = std::min(left, x);
            right = std::max(right, x);
        }
        const QString where =
            QStringLiteral("the line at %1: %2 .. %3").arg(start).arg(left).arg(right);
        QVERIFY2(std::abs(left) < 1, qPrintable(where));
        QVERIFY2(right > 20, qPrintable(where));
        QCOMPARE(layout.xOfPosition(*line, start), rightToLeft ? right : left);
    }
    QVERIFY(lines >= 1);
}

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    tst_Viewport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_viewport.moc"
