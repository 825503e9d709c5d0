// Long paragraphs wrap as one: the display lines MemoLayout gives a
// paragraph longer than one segment are those of one QTextLayout of the
// whole paragraph, with the same font and text option, for several scripts
// and widths, also after edits inside it; and a paragraph too long to walk
// breaks only at line-break opportunities.

#include "textbuffer/TextBuffer.h"
#include "ui/MemoLayout.h"
#include "ui/Viewport.h"

#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTest>
#include <QTextLayout>

#include <chrono>
#include <vector>

namespace {

// About `units` units of `words` picked at random (seeded), each followed
// by `separator`.
QString Paragraph(const QStringList& words, const QString& separator, qsizetype units)
{
    QRandomGenerator random(7);
    QString text;
    while (text.size() < units)
        text += words.at(int(random.bounded(qsizetype(words.size())))) + separator;
    return text;
}

// Stretches of `text` of `stretch` units each (longer than one of Qt's
// script items), each followed by `between`, to about `units` units.
QString Stretches(const QString& text, qsizetype stretch, const QString& between, qsizetype units)
{
    QString result;
    for (qsizetype at = 0; result.size() < units; at += stretch)
        result += text.mid(at % (text.size() - stretch), stretch) + between;
    return result;
}

QString Thai(qsizetype units)
{
    return Paragraph({QStringLiteral("ภาษาไทย"), QStringLiteral("เป็นภาษา"), QStringLiteral("ที่ไม่มี"),
                      QStringLiteral("ช่องว่าง"), QStringLiteral("ระหว่างคำ")},
                     QString(), units);
}

QString Arabic(qsizetype units)
{
    return Paragraph({QStringLiteral("مرحبا"), QStringLiteral("بالعالم"), QStringLiteral("هذا"),
                      QStringLiteral("نص"), QStringLiteral("عربي")},
                     QStringLiteral(" "), units);
}

// Thai with a few Latin words after every 5000 units or so.
QString ThaiWithLatin(qsizetype units)
{
    return Stretches(Thai(20000), 5000, QStringLiteral(" Qt 6.4 text, "), units);
}

// Arabic with numbers, Latin words and brackets after every 4500 units or so.
QString ArabicWithLatin(qsizetype units)
{
    return Stretches(Arabic(20000), 4500, QStringLiteral(" 2026 (Qt 6.4) $5 ١٢٣ word, "), units);
}

// Arabic with, after every 3000 units or so, Thai longer than one of Qt's
// script items in an embedding, and Latin words in embeddings and isolates
// among numbers and brackets.
QString ArabicWithEmbeddings(qsizetype units)
{
    return Stretches(Arabic(20000), 3000,
                     QStringLiteral(" \u202B\u202A") + Thai(4500) +
                         QStringLiteral("\u202C 12\u202C (٣) \u202Bmixed \u202Aembedded "
                                        "words\u202C\u202C \u2066Qt 6.4 text\u2069 "
                                        "\u2068كلمة word\u2069 "),
                     units);
}

// Arabic words holding zero-width joiners, with, after every 3000 units or
// so, Hebrew, joined emoji, other boundary neutrals (a soft hyphen, a
// zero-width space) and Thai longer than one of Qt's script items.
QString RightToLeftWithJoiners(qsizetype units)
{
    const QString arabic =
        Paragraph({QStringLiteral("مر\u200Dحبا"), QStringLiteral("بالعالم"),
                   QStringLiteral("ه\u200Dذا"), QStringLiteral("نص\u200D"), QStringLiteral("عربي")},
                  QStringLiteral(" "), 20000);
    return Stretches(arabic, 3000,
                     QStringLiteral(" של\u200Dום עולם\u200D \U0001F469\u200D\U0001F4BB\u200D"
                                    "\U0001F600 a\u00ADb\u200Bc ") +
                         Thai(4500) + QStringLiteral("\u200D "),
                     units);
}

// Thai, left to right, with right-to-left overrides of Latin words and
// numbers, and a left-to-right one, after every 5000 units or so.
QString ThaiWithOverrides(qsizetype units)
{
    return Stretches(Thai(20000), 5000,
                     QStringLiteral(" \u202Eoverride, 12\u202C \u202Dforced עברית\u202C "), units);
}

// Thai with overrides of Latin words longer than a window: a window that
// started inside one would shape its words the other way round.
QString ThaiWithLongOverrides(qsizetype units)
{
    return Stretches(Thai(20000), 2000,
                     QStringLiteral(" \u202E") +
                         Paragraph({QStringLiteral("override"), QStringLiteral("AVATAR"),
                                    QStringLiteral("Wave"), QStringLiteral("12")},
                                   QStringLiteral(" "), 3000) +
                         QStringLiteral("\u202C "),
                     units);
}

// Arabic with isolates nested past the deepest level after every 4500 units
// or so, and a PDF and a PDI that close nothing.
QString DeepIsolates(qsizetype units)
{
    QString deep = QStringLiteral(" ");
    for (int i = 0; i < 70; ++i)
        deep += QStringLiteral("\u2067\u2066");
    deep += QStringLiteral("deep كلمة 12 ") + QString(140, QChar(0x2069)) +
            QStringLiteral(" \u202C\u2069 unmatched ");
    return Stretches(Arabic(20000), 4500, deep, units);
}

// The starts of one whole layout's lines of `text`, laid out as MemoLayout
// lays out a segment.
std::vector<qsizetype> WholeLayoutStarts(const QString& text, const MemoLayout& layout)
{
    QTextLayout whole(text, layout.font());
    whole.setTextOption(layout.textOption());
    whole.beginLayout();
    std::vector<qsizetype> starts;
    for (;;) {
        QTextLine line = whole.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(layout.width());
        starts.push_back(line.textStart());
    }
    whole.endLayout();
    return starts;
}

// The display lines' starts MemoLayout gives the text's first paragraph.
std::vector<qsizetype> MemoLayoutStarts(MemoLayout& layout, qsizetype paraEnd)
{
    std::vector<qsizetype> starts;
    for (std::optional<MemoLayout::Line> line = layout.lineAt(0);
         line && layout.lineStart(*line) <= paraEnd; line = layout.nextLine(*line)) {
        if (line->segment.line != 0)
            break;
        starts.push_back(layout.lineStart(*line));
    }
    return starts;
}

// Where two lists of line starts first differ, described; empty when they
// are the same.
QString Difference(const std::vector<qsizetype>& got, const std::vector<qsizetype>& whole)
{
    for (std::size_t i = 0; i < std::max(got.size(), whole.size()); ++i) {
        const auto at = [i](const std::vector<qsizetype>& v) {
            return i < v.size() ? QString::number(v[i]) : QStringLiteral("none");
        };
        if (at(got) != at(whole))
            return QStringLiteral("line %1 starts at %2, in one layout at %3 (%4 lines, %5)")
                .arg(i)
                .arg(at(got), at(whole))
                .arg(got.size())
                .arg(whole.size());
    }
    return {};
}

// Paragraphs of `units` units of several kinds, for views deep in them.
struct DeepParagraphs {
    explicit DeepParagraphs(qsizetype units)
        : latin(Paragraph({"lorem", "ipsum", "dolor", "sit", "amet", "café", "naïve"},
                          QStringLiteral(" "), units)),
          longWords(Paragraph({QString(300, u'w'), QStringLiteral("short"), QString(57, u'z'),
                               QStringLiteral("ab") + QString(900, u'm')},
                              QStringLiteral(" "), units)),
          cjk(Paragraph({QStringLiteral("中文字符"), QStringLiteral("测试"),
                         QStringLiteral("日本語の"), QStringLiteral("テキスト。")},
                        QString(), units)),
          hebrew(Paragraph({QStringLiteral("שלום"), QStringLiteral("עולם"), QStringLiteral("זה"),
                            QStringLiteral("טקסט")},
                           QStringLiteral(" "), units))
    {
    }
    QString latin;
    QString longWords;
    QString cjk;
    // Right to left without joining: Qt 6.4 shapes a layout's text in items
    // cut every 4096 units from its start, and Arabic joining breaks at such
    // a cut in one layout of the whole paragraph (and nowhere in the walk).
    QString hebrew;
};

} // namespace

class tst_LongWrap : public QObject {
    Q_OBJECT
  private slots:
    void wrapsAsOneLayout_data();
    void wrapsAsOneLayout();
    void wrapsAsOneLayoutInAView_data() { wrapsAsOneLayout_data(); }
    void wrapsAsOneLayoutInAView();
    void blocksStartAtLineBreakOpportunities_data();
    void blocksStartAtLineBreakOpportunities();
    void endShowsOneWrap_data();
    void endShowsOneWrap();
    void deepViewBecomesExact_data();
    void deepViewBecomesExact();
    void embeddedParagraphKeepsShortSegments();
};

void tst_LongWrap::wrapsAsOneLayout_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    const QString latin = Paragraph({"lorem", "ipsum", "dolor", "sit", "amet", "café", "naïve"},
                                    QStringLiteral(" "), 12000);
    const QString longWords =
        Paragraph({QString(300, u'w'), QStringLiteral("short"), QString(57, u'z'),
                   QStringLiteral("ab") + QString(900, u'm')},
                  QStringLiteral(" "), 12000);
    const QString thai = Thai(12000);
    const QString cjk = Paragraph({QStringLiteral("中文字符"), QStringLiteral("测试"),
                                   QStringLiteral("日本語の"), QStringLiteral("テキスト。")},
                                  QString(), 12000);
    const QString arabic = Arabic(12000);
    const QString hebrew = Paragraph({QStringLiteral("שלום"), QStringLiteral("עולם"),
                                      QStringLiteral("זה"), QStringLiteral("טקסט")},
                                     QStringLiteral(" "), 12000);
    const QString mixed =
        Paragraph({QStringLiteral("word"), QStringLiteral("كلمة"), QStringLiteral("1234"),
                   QStringLiteral("מילה"), QStringLiteral("ภาษา"), QStringLiteral("字")},
                  QStringLiteral(" "), 12000);
    const QString thaiLatin = ThaiWithLatin(12000);
    // Long enough for many of Qt's script items, each of which Arabic
    // joining does not cross in one layout of the whole paragraph.
    const QString longArabic = Arabic(60000);
    const QString arabicLatin = ArabicWithLatin(30000);
    const QString tabs = Paragraph({QStringLiteral("a\tbb"), QStringLiteral("ccc\t"),
                                    QStringLiteral("word"), QStringLiteral("\t\tx")},
                                   QStringLiteral(" "), 12000);
    const QString marks =
        Paragraph({QStringLiteral("e\u0301te\u0301"), QStringLiteral("a\u0308\u0323\u0301"),
                   QStringLiteral("\U0001F469\u200D\U0001F4BB"), QStringLiteral("n\u0303o")},
                  QStringLiteral(" "), 12000);
    const QString embeddings = ArabicWithEmbeddings(30000);
    const QString joiners = RightToLeftWithJoiners(30000);
    const QString overrides = ThaiWithOverrides(30000);
    const QString deepIsolates = DeepIsolates(30000);
    for (int width : {150, 420, 1100}) {
        const auto row = [&](const char* name, const QString& text) {
            QTest::addRow("%s, %d px", name, width) << text << width;
        };
        row("Latin with spaces", latin);
        row("long words", longWords);
        row("Thai", thai);
        row("CJK", cjk);
        row("Arabic", arabic);
        row("Arabic, 60000 units", longArabic);
        row("Thai with Latin", thaiLatin);
        row("Arabic with Latin and numbers", arabicLatin);
        row("Hebrew", hebrew);
        row("mixed", mixed);
        row("tabs", tabs);
        row("combining marks", marks);
    }
    // Explicit embeddings, overrides, isolates and boundary neutrals, at a
    // width where a wrap without the whole layout's item starts differs.
    QTest::addRow("Thai with overrides, 420 px") << overrides << 420;
    for (int width : {150, 420, 1100})
        QTest::addRow("Thai with long overrides, %d px", width)
            << ThaiWithLongOverrides(30000) << width;
    QTest::addRow("right to left with joiners, 420 px") << joiners << 420;
    QTest::addRow("Arabic with embeddings and isolates, 420 px") << embeddings << 420;
    QTest::addRow("isolates past the deepest level, 420 px") << deepIsolates << 420;
    QTest::addRow("Hebrew after a Latin start, 420 px") << QStringLiteral("x ") + hebrew << 420;
}

void tst_LongWrap::wrapsAsOneLayout()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    TextBuffer buffer;
    buffer.replaceAll(text + QStringLiteral("\r\nnext"), {});
    MemoLayout layout(buffer);
    layout.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    layout.setWidth(width);
    QVERIFY(text.size() > MemoLayout::SegmentUnits);
    QCOMPARE(Difference(MemoLayoutStarts(layout, text.size()), WholeLayoutStarts(text, layout)),
             QString());

    // Edits inside it: the starts kept before each and those found again
    // after it are still the whole layout's.
    QRandomGenerator random(3);
    const QStringList pieces = {QStringLiteral("inserted words "), QStringLiteral("x"), QString(),
                                QStringLiteral("\t")};
    for (int edit = 0; edit < 6; ++edit) {
        const qsizetype at = random.bounded(text.size());
        const qsizetype removed = std::min<qsizetype>(text.size() - at, random.bounded(30));
        const QString inserted = pieces.at(edit % int(pieces.size()));
        // Known starts all through, so that the edit has some to keep.
        MemoLayoutStarts(layout, text.size());
        const TextBuffer::Change change = buffer.replace(at, removed, inserted, {}, {});
        text.replace(at, removed, inserted);
        layout.textChanged(change, 0);
        QCOMPARE(layout.cacheMismatch(), QString());
        QCOMPARE(Difference(MemoLayoutStarts(layout, text.size()), WholeLayoutStarts(text, layout)),
                 QString());
    }
}

void tst_LongWrap::wrapsAsOneLayoutInAView()
{
    // A view of a few lines: the walk lays out only about a screenful past
    // the position asked for, and the lines are still the whole layout's,
    // from the start and from a position deep in the paragraph.
    QFETCH(QString, text);
    QFETCH(int, width);
    TextBuffer buffer;
    buffer.replaceAll(text + QStringLiteral("\r\nnext"), {});
    for (const int height : {1, 40, 300}) {
        MemoLayout layout(buffer);
        layout.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        layout.setWidth(width);
        layout.setViewHeight(height);
        if (height <= 40)
            QVERIFY2(
                layout.segmentAt(0).end < MemoLayout::SegmentUnits / 2,
                qPrintable(
                    QStringLiteral("the first segment ends at %1").arg(layout.segmentAt(0).end)));
        QCOMPARE(Difference(MemoLayoutStarts(layout, text.size()), WholeLayoutStarts(text, layout)),
                 QString());

        MemoLayout deep(buffer);
        deep.setFont(layout.font());
        deep.setWidth(width);
        deep.setViewHeight(height);
        const qsizetype at = text.size() * 2 / 3;
        deep.lineAt(at);
        QCOMPARE(Difference(MemoLayoutStarts(deep, text.size()), WholeLayoutStarts(text, deep)),
                 QString());
        QCOMPARE(deep.cacheMismatch(), QString());
    }
}

void tst_LongWrap::blocksStartAtLineBreakOpportunities_data()
{
    QTest::addColumn<QString>("text");
    const qsizetype units = MemoLayout::ExactUnits + 3 * MemoLayout::BlockUnits;
    QTest::newRow("Latin with spaces")
        << Paragraph({"lorem", "ipsum", "dolor", "sit", "amet"}, QStringLiteral(" "), units);
    // ICU's dictionary finds the words of Thai.
    QTest::newRow("Thai") << Paragraph(
        {QStringLiteral("แมว"), QStringLiteral("กิน"), QStringLiteral("ปลา"), QStringLiteral("น้ำ")},
        QString(), units);
}

void tst_LongWrap::blocksStartAtLineBreakOpportunities()
{
    QFETCH(QString, text);
    TextBuffer buffer;
    buffer.replaceAll(text, {});
    MemoLayout layout(buffer);
    layout.setWidth(600);
    // The segments starting after the nominal block starts: a block's start
    // begins a word of the paragraph.
    const QStringList words = {QStringLiteral("แมว"),
                               QStringLiteral("กิน"),
                               QStringLiteral("ปลา"),
                               QStringLiteral("น้ำ"),
                               "lorem",
                               "ipsum",
                               "dolor",
                               "sit",
                               "amet"};
    int blocks = 0;
    for (qsizetype k = 1; k * MemoLayout::BlockUnits < text.size(); ++k) {
        const MemoLayout::Segment s = layout.segmentAt(k * MemoLayout::BlockUnits);
        QVERIFY(s.start <= k * MemoLayout::BlockUnits);
        QVERIFY(k * MemoLayout::BlockUnits - s.start < 300);
        bool wordStart = false;
        for (const QString& word : words)
            wordStart |= QStringView(text).mid(s.start).startsWith(word);
        QVERIFY2(wordStart, qPrintable(QStringLiteral("block %1 starts at %2: %3")
                                           .arg(k)
                                           .arg(s.start)
                                           .arg(text.mid(s.start - 5, 12))));
        ++blocks;
    }
    QVERIFY(blocks >= 10);

    // Edits in a block keep the starts its walk found before them, and
    // what the walk finds after them is the block's own.
    QRandomGenerator random(5);
    for (int edit = 0; edit < 6; ++edit) {
        const qsizetype at = random.bounded(text.size());
        layout.segmentAt(std::min(text.size(), at + 3000));
        const TextBuffer::Change change =
            buffer.replace(at, edit % 2, QStringLiteral("new words "), {}, {});
        layout.textChanged(change, 0);
        layout.segmentAt(std::min(buffer.length(), at + 5000));
        QCOMPARE(layout.cacheMismatch(), QString());
    }
}

void tst_LongWrap::endShowsOneWrap_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Whether the view showed the paragraph's start first, as after an open:
    // the lines laid out there tell how many units a line holds.
    QTest::addColumn<bool>("startShown");
    const DeepParagraphs p(80000);
    for (const int height : {300, 700}) {
        QTest::addRow("Latin, %d px tall", height) << p.latin << 401 << height << false;
        QTest::addRow("long words, %d px tall", height) << p.longWords << 150 << height << false;
        QTest::addRow("CJK, %d px tall", height) << p.cjk << 1100 << height << false;
        QTest::addRow("Hebrew, %d px tall", height) << p.hebrew << 420 << height << false;
        QTest::addRow("Latin, start shown, %d px tall", height) << p.latin << 401 << height << true;
        // Their starts' lines hold fewer units than their ends' do.
        QTest::addRow("CJK then Latin, start shown, %d px tall", height)
            << p.cjk.left(40000) + p.latin.left(40000) << 401 << height << true;
        QTest::addRow("wide letters then Latin, start shown, %d px tall", height)
            << p.longWords.left(40000) + p.latin.left(40000) << 401 << height << true;
    }
}

void tst_LongWrap::endShowsOneWrap()
{
    // A jump to the end of a long paragraph shows a provisional wrap at
    // first; the lines on screen are one wrap of the text from the top, none
    // cut short where one provisional run ends at the next one's start.
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, startShown);
    TextBuffer buffer;
    buffer.replaceAll(text + QStringLiteral("\r\nnext"), {});
    Viewport view(buffer);
    view.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    view.setTextRect(QRect(2, 1, width, height));
    if (startShown)
        view.layout().lineAt(0);
    view.ensureVisible(text.size());
    QVERIFY(view.walking());
    MemoLayout& layout = view.layout();
    std::vector<qsizetype> shown;
    for (std::optional<MemoLayout::Line> line = layout.lineAt(view.top());
         line && line->segment.line == 0; line = layout.nextLine(*line))
        shown.push_back(layout.lineStart(*line) - view.top());
    QVERIFY(shown.size() > 1);
    QCOMPARE(Difference(shown, WholeLayoutStarts(text.mid(view.top()), layout)), QString());
}

void tst_LongWrap::deepViewBecomesExact_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("newWidth");
    // Far enough into the paragraph that the view is shown first from a
    // provisional wrap.
    const qsizetype units = 80000;
    const DeepParagraphs p(units);
    const QString& latin = p.latin;
    const QString& longWords = p.longWords;
    const QString& cjk = p.cjk;
    const QString& hebrew = p.hebrew;
    const QString arabic = Arabic(units);
    const QString thai = Thai(units);
    const QString thaiLatin = ThaiWithLatin(units);
    const QString arabicLatin = ArabicWithLatin(units);
    const QString embeddings = ArabicWithEmbeddings(units);
    const QString overrides = ThaiWithOverrides(units);
    const QString mixed =
        Paragraph({QStringLiteral("word"), QStringLiteral("كلمة"), QStringLiteral("1234"),
                   QStringLiteral("מילה"), QStringLiteral("字"), QStringLiteral("a\tb")},
                  QStringLiteral(" "), units);
    for (const char* action : {"resize", "end", "resize and type"}) {
        QTest::addRow("Latin, %s", action) << latin << action << 401 << 320;
        QTest::addRow("long words, %s", action) << longWords << action << 150 << 420;
        QTest::addRow("CJK, %s", action) << cjk << action << 1100 << 300;
        QTest::addRow("Hebrew, %s", action) << hebrew << action << 420 << 500;
        QTest::addRow("Arabic, %s", action) << arabic << action << 420 << 500;
        QTest::addRow("Thai, %s", action) << thai << action << 420 << 150;
        QTest::addRow("Thai with Latin, %s", action) << thaiLatin << action << 1100 << 420;
        QTest::addRow("Arabic with Latin, %s", action) << arabicLatin << action << 150 << 1100;
        QTest::addRow("mixed, %s", action) << mixed << action << 300 << 301;
    }
    // Explicit embeddings and overrides: a jump to the end, which a wrap
    // without the whole layout's item starts gets wrong.
    QTest::newRow("Arabic with embeddings, end") << embeddings << "end" << 420 << 150;
    QTest::newRow("Thai with overrides, end") << overrides << "end" << 420 << 1100;
    // Overrides longer than a window: no segment starts inside one.
    const QString longOverrides = ThaiWithLongOverrides(units);
    for (const char* action : {"resize", "end", "resize and type"})
        QTest::addRow("Thai with long overrides, %s", action)
            << longOverrides << action << 150 << 420;
}

void tst_LongWrap::deepViewBecomesExact()
{
    // A view deep in a long paragraph whose wrap is new (after a resize, or
    // on a jump to the end): lines come first from a provisional wrap; as the
    // exact walk goes on, the top stays on the display line holding the text
    // it stood at, and at the end the paragraph wraps as one layout.
    QFETCH(QString, text);
    QFETCH(QString, action);
    QFETCH(int, width);
    QFETCH(int, newWidth);
    TextBuffer buffer;
    buffer.replaceAll(text + QStringLiteral("\r\nnext"), {});
    Viewport view(buffer);
    view.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    view.setTextRect(QRect(2, 1, width, 300));
    MemoLayout& layout = view.layout();
    if (action == QLatin1String("end")) {
        view.ensureVisible(text.size());
    } else {
        view.setTop(text.size() * 3 / 4);
        while (view.walking())
            view.walkOn(std::chrono::milliseconds(5));
        view.setTextRect(QRect(2, 1, newWidth, 300));
        view.snapTop();
    }
    QVERIFY(view.walking());
    const auto shownFrom = [&](qsizetype top) {
        std::vector<qsizetype> starts;
        std::optional<MemoLayout::Line> line = layout.lineAt(top);
        for (int i = 0; line && i < 20; ++i, line = layout.nextLine(*line))
            starts.push_back(layout.lineStart(*line));
        return starts;
    };
    // The lines shown follow each other from the top.
    const std::vector<qsizetype> shown = shownFrom(view.top());
    QCOMPARE(shown.front(), view.top());
    QVERIFY(std::is_sorted(shown.begin(), shown.end()));
    QVERIFY(std::adjacent_find(shown.begin(), shown.end()) == shown.end());
    if (action == QLatin1String("end"))
        QVERIFY(view.top() > text.size() - 3000);

    if (action == QLatin1String("resize and type")) {
        // An edit on the screen while the wrap is provisional.
        const qsizetype at = view.top() + 40;
        const TextBuffer::Change change = buffer.replace(at, 3, QStringLiteral("typed "), {}, {});
        text.replace(at, 3, QStringLiteral("typed "));
        view.textChanged(change);
        view.snapTop();
        QCOMPARE(layout.cacheMismatch(), QString());
    }
    for (int slices = 0; view.walking(); ++slices) {
        QVERIFY(slices < 10000);
        shownFrom(view.top());
        const qsizetype top = view.top();
        view.walkOn(std::chrono::microseconds(300));
        const MemoLayout::Line shownTop = layout.lineAt(view.top());
        QVERIFY2(view.top() <= top && layout.lineStart(shownTop) == view.top() &&
                     layout.lineEnd(shownTop) > top,
                 qPrintable(QStringLiteral("the top went from %1 to %2").arg(top).arg(view.top())));
    }
    QCOMPARE(layout.cacheMismatch(), QString());
    QCOMPARE(Difference(MemoLayoutStarts(layout, text.size()), WholeLayoutStarts(text, layout)),
             QString());
    QCOMPARE(layout.cacheMismatch(), QString());
}

void tst_LongWrap::embeddedParagraphKeepsShortSegments()
{
    // A paragraph held whole in one embedding has no place outside it for a
    // segment to start: its segments stay of about a window each, not one
    // layout of the whole paragraph.
    const QString text =
        QStringLiteral("\u202B") + ArabicWithLatin(40000) + QStringLiteral("\u202C");
    TextBuffer buffer;
    buffer.replaceAll(text + QStringLiteral("\r\nnext"), {});
    MemoLayout layout(buffer);
    layout.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    layout.setWidth(420);
    QVERIFY(!MemoLayoutStarts(layout, text.size()).empty());
    for (qsizetype at = 0; at < text.size(); at += 997) {
        const MemoLayout::Segment segment = layout.segmentAt(at);
        QVERIFY2(segment.end - segment.start <= MaxItemUnits,
                 qPrintable(QStringLiteral("%1..%2").arg(segment.start).arg(segment.end)));
    }
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    tst_LongWrap test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_longwrap.moc"
