// Control characters and the Unicode separators as the edit area shows
// them: each as a mark with ink of its own, told apart from the others,
// one unit wide for the caret, the mouse and the layout, and never a line
// break (only CR LF is one).

#include "textbuffer/TextBuffer.h"
#include "ui/Memo.h"
#include "ui/Viewport.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QTest>

#include <memory>

namespace {

// The units shown as marks, as they come in texts: C0 and C1 controls, DEL,
// the CR and LF of a broken pair, the separators, the object replacement.
constexpr std::pair<const char*, char16_t> MarkedUnits[] = {
    {"NUL", 0x0000},    {"ESC", 0x001B}, {"DEL", 0x007F},    {"lone CR", u'\r'},
    {"lone LF", u'\n'}, {"VT", 0x000B},  {"FF", 0x000C},     {"FS", 0x001C},
    {"NEL", 0x0085},    {"APC", 0x009F}, {"U+2028", 0x2028}, {"U+2029", 0x2029},
    {"U+FFFC", 0xFFFC}};

QString WithUnit(const char* before, char16_t unit, const char* after)
{
    return QLatin1String(before) + QChar(unit) + QLatin1String(after);
}

// How many pixels of `image` inside `rect` are exactly `color`.
int PixelsOf(const QImage& image, const QRect& rect, const QColor& color)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            count += image.pixelColor(x, y).rgb() == color.rgb();
    return count;
}

// A text store holding `text` and a view over it, 1000 px wide.
struct ShownText {
    explicit ShownText(const QString& text)
    {
        buffer.replaceAll(text, {});
        view = std::make_unique<Viewport>(buffer);
        view->setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        view->setTextRect(QRect(0, 0, 1000, 400));
    }
    TextBuffer buffer;
    std::unique_ptr<Viewport> view;
};

} // namespace

class tst_ControlGlyphs : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup() { memo.reset(); }

    void markHasInk_data();
    void markHasInk();
    void marksDiffer();
    void positionsAgree_data();
    void positionsAgree();
    void accessibleTextIsTheStore();
    void noBreakButCrLf_data();
    void noBreakButCrLf();
    void preeditKeepsMarksInPlace_data();
    void preeditKeepsMarksInPlace();

  private:
    // Gives the edit area `text` unit for unit (a lone CR or LF is what a
    // delete of half a CR LF leaves).
    void Hold(const QString& text) { memo->Controller().replaceText(text, false); }
    QImage Painted() { return memo->grab().toImage(); }

    std::unique_ptr<TMemo> memo;
};

void tst_ControlGlyphs::init()
{
    memo = std::make_unique<TMemo>();
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(16);
    memo->setFont(font);
    memo->resize(600, 120);
    memo->show();
    QVERIFY(QTest::qWaitForWindowExposed(memo.get()));
}

void tst_ControlGlyphs::markHasInk_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("ink");
    for (const auto& [name, unit] : MarkedUnits) {
        QTest::addRow("%s", name) << WithUnit("ab", unit, "cd") << false << true;
        QTest::addRow("%s selected", name) << WithUnit("ab", unit, "cd") << true << true;
    }
    // In right-to-left text the cell stands left of its first cursor x.
    QTest::newRow("NUL in Hebrew")
        << QStringLiteral("\u05D0\u05D1") + QChar(0) + QStringLiteral("\u05D2\u05D3") << false
        << true;
    QTest::newRow("U+2029 in Hebrew")
        << QStringLiteral("\u05D0\u05D1\u2029\u05D2\u05D3") << true << true;
    QTest::newRow("NUL between Hebrew and Latin")
        << QStringLiteral("\u05D0\u05D1") + QChar(0) + QStringLiteral("cd") << false << true;
    QTest::newRow("NUL between Latin and Hebrew")
        << QStringLiteral("ab") + QChar(0) + QStringLiteral("\u05D2\u05D3") << false << true;
    // The measure sees no ink where a character draws none.
    QTest::newRow("no-break space") << WithUnit("ab", 0x00A0, "cd") << false << false;
}

// The mark is drawn inside its own cell, in the text's colour, or the
// highlighted text's colour when selected.
void tst_ControlGlyphs::markHasInk()
{
    QFETCH(QString, text);
    QFETCH(bool, selected);
    QFETCH(bool, ink);
    Hold(text);
    if (selected)
        memo->SetSelection(0, text.size());
    const QRect cell = memo->CharacterRect(2);
    QVERIFY(!cell.isEmpty());
    const QColor color =
        memo->palette().color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QImage image = Painted();
    const int pixels = PixelsOf(image, cell.adjusted(1, 0, -1, 0), color);
    if (!ink) {
        QCOMPARE(pixels, 0);
        return;
    }
    QVERIFY2(pixels > 0, qPrintable(QStringLiteral("no ink in %1 px").arg(cell.width())));
    // The box fills the cell: ink near both of its edges.
    const auto column = [&](int x) { return QRect(x, cell.top(), 2, cell.height()); };
    QVERIFY(PixelsOf(image, column(cell.left() + 1), color) > 0);
    QVERIFY(PixelsOf(image, column(cell.right() - 2), color) > 0);
}

// Every two marks look different.
void tst_ControlGlyphs::marksDiffer()
{
    QList<char16_t> units;
    for (const auto& [name, unit] : MarkedUnits)
        units.append(unit);
    QString text = QStringLiteral("a");
    for (const char16_t u : units)
        text += QChar(u) + QStringLiteral("a");
    memo->resize(2000, 120);
    Hold(text);
    const QImage image = Painted();
    QList<QImage> cells;
    for (qsizetype i = 0; i < units.size(); ++i)
        cells.append(image.copy(memo->CharacterRect(1 + 2 * i)));
    for (qsizetype i = 0; i < units.size(); ++i)
        for (qsizetype j = i + 1; j < units.size(); ++j)
            QVERIFY2(cells[i] != cells[j], qPrintable(QStringLiteral("U+%1 and U+%2 look the same")
                                                          .arg(units[i], 4, 16, QLatin1Char('0'))
                                                          .arg(units[j], 4, 16, QLatin1Char('0'))));
}

void tst_ControlGlyphs::positionsAgree_data()
{
    QTest::addColumn<char16_t>("unit");
    for (const auto& [name, unit] : MarkedUnits)
        QTest::addRow("%s", name) << unit;
}

// A mark's cell is as wide as its box, and the caret, the character
// rectangle, a click and the arrow keys all agree on it.
void tst_ControlGlyphs::positionsAgree()
{
    QFETCH(char16_t, unit);
    Hold(WithUnit("ab", unit, "cd"));
    MemoLayout& layout = memo->View().layout();
    const MemoLayout::Line line = layout.lineAt(2);
    const qreal width = layout.xOfPosition(line, 3) - layout.xOfPosition(line, 2);
    QVERIFY2(std::abs(width - layout.controlGlyphs().cellWidth(unit)) < 1,
             qPrintable(QStringLiteral("cell %1 px, mark %2 px")
                            .arg(width)
                            .arg(layout.controlGlyphs().cellWidth(unit))));

    memo->SetSelection(2, 2);
    const QRect before = memo->CaretRect();
    memo->SetSelection(3, 3);
    const QRect after = memo->CaretRect();
    const QRect cell = memo->CharacterRect(2);
    QCOMPARE(cell.left(), before.left() + 1);
    QVERIFY(std::abs(cell.right() + 1 - (after.left() + 1)) <= 1);

    QTest::mouseClick(memo.get(), Qt::LeftButton, {}, QPoint(cell.left() + 2, cell.center().y()));
    QCOMPARE(memo->CaretPosition(), 2);
    QTest::mouseClick(memo.get(), Qt::LeftButton, {}, QPoint(cell.right() - 2, cell.center().y()));
    QCOMPARE(memo->CaretPosition(), 3);

    memo->SetSelection(0, 0);
    for (qsizetype step = 1; step <= 5; ++step) {
        QTest::keyClick(memo.get(), Qt::Key_Right);
        QCOMPARE(memo->CaretPosition(), step);
    }
    for (qsizetype step = 4; step >= 0; --step) {
        QTest::keyClick(memo.get(), Qt::Key_Left);
        QCOMPARE(memo->CaretPosition(), step);
    }
}

// What assistive technology reads is the text's own units, not the marks.
void tst_ControlGlyphs::accessibleTextIsTheStore()
{
    const QString text =
        QStringLiteral("a") + QChar(0) + QStringLiteral("\x1B\x7F\r\n\u0085\u2028\u2029b");
    Hold(text);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(memo.get());
    QVERIFY(accessible && accessible->textInterface());
    QCOMPARE(accessible->textInterface()->text(0, int(text.size())), text);
}

void tst_ControlGlyphs::noBreakButCrLf_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    for (const auto& [name, unit] : MarkedUnits)
        QTest::addRow("%s", name) << WithUnit("a", unit, "b") << 1;
    QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << 2;
    QTest::newRow("U+2028 CR LF U+2029") << QStringLiteral("a\u2028b\r\nc\u2029d\u2028") << 2;
}

// At a width that holds the whole text, a display line ends only at CR LF.
void tst_ControlGlyphs::noBreakButCrLf()
{
    QFETCH(QString, text);
    QFETCH(int, lines);
    ShownText shown(text);
    MemoLayout& layout = shown.view->layout();
    int count = 0;
    for (std::optional<MemoLayout::Line> line = layout.lineAt(0); line;
         line = layout.nextLine(*line))
        ++count;
    QCOMPARE(count, lines);
    QCOMPARE(layout.layout(layout.segmentAt(0))->lineCount(), 1);
}

void tst_ControlGlyphs::preeditKeepsMarksInPlace_data()
{
    QTest::addColumn<int>("at");
    QTest::newRow("before the run") << 1;
    QTest::newRow("inside the run") << 2;
    QTest::newRow("after the run") << 4;
}

// An input method's preedit inside or beside a run of marks moves the marks
// after it and none before it: each mark still sizes its own unit.
void tst_ControlGlyphs::preeditKeepsMarksInPlace()
{
    QFETCH(int, at);
    const QString text = QStringLiteral("a") + QString(3, QChar(0)) + QStringLiteral("b");
    ShownText shown(text);
    MemoLayout& layout = shown.view->layout();
    const QString preedit = QStringLiteral("xy");
    layout.setPreedit(at, preedit, 0);
    QTextLayout* laidOut = layout.layout(layout.segmentAt(0));
    QCOMPARE(laidOut->preeditAreaText(), preedit);
    QList<int> marked;
    for (const QTextLayout::FormatRange& range : laidOut->formats())
        for (int i = range.start; i < range.start + range.length; ++i)
            marked.append(i);
    QList<int> expected;
    for (int i = 1; i <= 3; ++i)
        expected.append(i < at ? i : i + int(preedit.size()));
    QCOMPARE(marked, expected);
    const QTextLine line = laidOut->lineAt(0);
    const qreal cell = layout.controlGlyphs().cellWidth(0);
    for (const int i : expected)
        QVERIFY(std::abs(line.cursorToX(i + 1) - line.cursorToX(i) - cell) < 1);
}

QTEST_MAIN(tst_ControlGlyphs)
#include "tst_controlglyphs.moc"
