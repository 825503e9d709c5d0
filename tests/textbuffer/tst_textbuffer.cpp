// The text store against a plain QString doing the same edits: every reading
// after every step, undo back to every earlier text and redo forward again;
// how typing joins into steps; the bounds of the history.

#include "core/Exception.h"
#include "core/Parallel.h"
#include "core/SysUtils.h"
#include "core/TextBlocks.h"
#include "textbuffer/TextBuffer.h"

#include "../common/ChildProcess.h"
#include "../common/EveryConversionPath.h"
#include "../common/RepeatedText.h"
#include "../common/Sanitizers.h"
#include "../common/TextBufferCheck.h"

#include <QList>
#include <QTest>

#include <vector>

#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

// When not negative, the number of allocations through operator new that
// still succeed before one fails (once).
int allocationsBeforeFailure = -1;

} // namespace

// Every allocation of the store goes through operator new: a test arms the
// failure of the n-th one to reach each point where the store can run out.
void* operator new(std::size_t size)
{
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// One edit of a script: `removed` units at `position` replaced by `text`;
// `removed` -1 replaces the whole text. `typing` and `close` drive the
// joining of typing steps.
struct Edit {
    qsizetype position = 0;
    qsizetype removed = 0;
    QString text;
    bool typing = false;
    bool close = false;
};

Edit ins(qsizetype position, const QString& text)
{
    return {position, 0, text};
}

Edit del(qsizetype position, qsizetype removed)
{
    return {position, removed, QString()};
}

Edit rep(qsizetype position, qsizetype removed, const QString& text)
{
    return {position, removed, text};
}

Edit all(const QString& text)
{
    return {0, -1, text};
}

Edit typed(qsizetype position, qsizetype removed, const QString& text)
{
    return {position, removed, text, true};
}

Edit closeTyping()
{
    Edit e;
    e.close = true;
    return e;
}

QString units(std::initializer_list<char16_t> list)
{
    return QString(reinterpret_cast<const QChar*>(list.begin()),
                   static_cast<qsizetype>(list.size()));
}

// `count` repetitions of `piece`.
QString repeated(const QString& piece, qsizetype count)
{
    QString s;
    for (qsizetype i = 0; i < count; ++i)
        s += piece;
    return s;
}

// `text` in three blocks cut at a third and two thirds of it (a CR LF pair
// may be cut), each held in 8 bits when it can be.
TTextBlocks compactBlocks(const QString& text)
{
    TTextBlocks blocks;
    const qsizetype n = text.size();
    blocks.appendCompact(text.left(n / 3));
    blocks.appendCompact(text.mid(n / 3, 2 * n / 3 - n / 3));
    blocks.appendCompact(text.mid(2 * n / 3));
    return blocks;
}

// The whole text replaced by `text`: taken over in 16 bits, or with
// `compact` as compactBlocks().
void replaceAllWith(TextBuffer& b, const QString& text, bool compact)
{
    if (compact) {
        TTextBlocks blocks = compactBlocks(text);
        b.replaceAll(blocks, {});
        QVERIFY(blocks.isEmpty());
    } else {
        b.replaceAll(text, {});
    }
}

// Applies `e` to the store and to the model the same way; a whole-text
// replacement as replaceAllWith() does it.
void apply(TextBuffer& b, QString& model, const Edit& e, bool compact = false)
{
    if (e.close) {
        b.closeTypingStep();
    } else if (e.removed < 0) {
        replaceAllWith(b, e.text, compact);
        model = e.text;
    } else {
        b.replace(e.position, e.removed, e.text, {}, {}, e.typing);
        model.replace(e.position, e.removed, e.text);
    }
}

// A store holding `text` with an empty history, loaded as replaceAllWith()
// does.
void load(TextBuffer& b, const QString& text, bool compact = false)
{
    replaceAllWith(b, text, compact);
    b.clearHistory();
}

// A store holding `initial` with its history empty, then `edits` applied.
void loadAndApply(TextBuffer& b, const QString& initial, const QList<Edit>& edits)
{
    load(b, initial);
    QString model = initial;
    for (const Edit& e : edits)
        apply(b, model, e);
}
// Adds a row of the script test twice: with the text taken over in 16 bits
// and with it held in blocks of both widths (`compact`).
struct BothWidths {
    explicit BothWidths(const char* rowName) : name(rowName) {}
    const char* name;
    QString initial;
    BothWidths& operator<<(const QString& text)
    {
        initial = text;
        return *this;
    }
    void operator<<(const QList<Edit>& edits) const
    {
        QTest::newRow(name) << initial << edits << false;
        QTest::addRow("%s, compact", name) << initial << edits << true;
    }
};

// "at P: -R +I, selection A..C" for what an undo or redo did and gave back.
QString stepText(const TextBuffer::Step& s)
{
    return QStringLiteral("at %1: -%2 +%3, selection %4..%5")
        .arg(s.change.position)
        .arg(s.change.removed)
        .arg(s.change.inserted)
        .arg(s.selection.anchor)
        .arg(s.selection.caret);
}

#define CHECK_MODEL(buffer, model)                                                                 \
    do {                                                                                           \
        const QString difference_ = textbuffercheck::differenceFromModel(buffer, model);           \
        QVERIFY2(difference_.isEmpty(), qPrintable(difference_));                                  \
    } while (false)

} // namespace

Q_DECLARE_METATYPE(QList<Edit>)

class tst_TextBuffer : public QObject {
    Q_OBJECT
  private slots:
    void emptyStore();
    void scripts_data();
    void scripts();
    void typingSteps_data();
    void typingSteps();
    void stepsGiveBackSelections();
    void nextChangesAreKnownAhead_data();
    void nextChangesAreKnownAhead();
    void replaceAllIsOneStep();
    void nothingChangedRecordsNothing();
    void newEditClearsRedo();
    void stepCountIsBounded();
    void wholeTextReplacementsAreBounded();
    void replaceAllTakesOverTheString();
    void blocksAreTakenOverInTheirWidths();
    void droppedLargeTextsLeaveAtOnce_data();
    void droppedLargeTextsLeaveAtOnce();
    void manyBlocksAreIndexedAsOne();
    void latin1ChunksWidenThroughScratch();
    void droppedTextsAreFreed();
    void typingGrowsOnePiece();
    void manyShortLinesCostLittle();
    void linesPastTwoGi();
    void manyBlocksAreIndexedTogether();
    void largeReadOutsAreExact_data();
    void largeReadOutsAreExact();
    void outOfMemory_data();
    void outOfMemory();
    void everyAllocationMayFail_data();
    void everyAllocationMayFail();
    void historyGrowthMayFail_data();
    void historyGrowthMayFail();
};

void tst_TextBuffer::emptyStore()
{
    TextBuffer b;
    CHECK_MODEL(b, QString());
    QVERIFY(!b.canUndo());
    QVERIFY(!b.canRedo());
    const TextBuffer::Step none = b.undo();
    QCOMPARE(none.change.removed + none.change.inserted, 0);
    QVERIFY(!b.canRedo());
}

void tst_TextBuffer::scripts_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<bool>("compact");

    const QString crlf = QStringLiteral("\r\n");
    const QString grin = QStringLiteral("\U0001F600"); // a surrogate pair

    BothWidths{"empty: insert, remove all"} << QString() << QList<Edit>{ins(0, "abc"), del(0, 3)};
    BothWidths{"insert at start, end, middle"}
        << QStringLiteral("hello") << QList<Edit>{ins(0, "X"), ins(6, "Y"), ins(3, "mid")};
    BothWidths{"remove at start, end, middle"} << QStringLiteral("abcdefgh")
                                               << QList<Edit>{del(0, 1), del(6, 1), del(2, 2)};
    BothWidths{"replace: grow, whole, shrink"}
        << QStringLiteral("abcdef") << QList<Edit>{rep(1, 2, "XYZ"), rep(0, 7, "q"), rep(0, 1, "")};
    BothWidths{"insert between CR and LF splits the pair, removing it rejoins"}
        << QStringLiteral("a\r\nb") << QList<Edit>{ins(2, "x"), del(2, 1), ins(2, crlf)};
    BothWidths{"LF typed after a CR that ends a piece"}
        << QStringLiteral("a\r") << QList<Edit>{ins(2, "\n"), ins(3, "\r"), ins(4, "\n\r\n")};
    BothWidths{"CR typed before an LF that starts a piece"}
        << QStringLiteral("\nb\n") << QList<Edit>{ins(0, "\r"), ins(3, "\r"), ins(0, "\r")};
    BothWidths{"removing the unit between CR and LF makes a pair"}
        << QStringLiteral("\rX\n\rYZ\n") << QList<Edit>{del(1, 1), del(3, 2), ins(4, "\r\n")};
    BothWidths{"removal across pairs, cutting pairs at both ends"}
        << QStringLiteral("a\r\nb\r\nc\r\nd")
        << QList<Edit>{del(2, 4), del(1, 1), rep(0, 2, "\n"), ins(0, "\r")};
    BothWidths{"lone CR and LF"} << QStringLiteral("\r\r\n\n\r")
                                 << QList<Edit>{del(0, 1), ins(3, "\r"), ins(0, "\n"), del(1, 2),
                                                ins(4, "\n")};
    BothWidths{"surrogate pairs split and joined"}
        << grin + QStringLiteral("x") + grin
        << QList<Edit>{ins(1, "a"),          del(1, 1), del(0, 1),
                       ins(0, grin.left(1)), del(1, 2), ins(1, grin.right(1))};
    BothWidths{"U+0000, U+2029, U+FDD0, U+FDD1, U+FFFF kept"}
        << units({0, u'a', 0x2029, 0})
        << QList<Edit>{ins(1, units({0xFDD0, 0xFDD1})), ins(0, units({0xFFFF, 0x2029, u'\r'})),
                       ins(3, QStringLiteral("\n")), del(4, 2), rep(0, 1, units({0, 0}))};
    BothWidths{"many small pieces, then one edit over all of them"}
        << QStringLiteral("\r\n")
        << QList<Edit>{ins(1, "a"),    ins(0, "\n"), ins(2, "\r"), ins(4, "b\r"),
                       ins(1, "\n\r"), ins(7, "\n"), del(1, 7),    rep(0, 2, "\r\n\r\n")};
    BothWidths{"whole-text replacements inside a script"}
        << QStringLiteral("one\r\ntwo")
        << QList<Edit>{ins(3, "!"), all("three\r\n"), del(0, 1), ins(0, "\n")};
    BothWidths{"whole text replaced by nothing"}
        << QStringLiteral("a\r\nb") << QList<Edit>{ins(4, "\r"), all(QString()), ins(0, "\n")};

    // Long texts: the line index works in blocks of a few thousand units, so
    // edits land on and around block boundaries.
    const QString lines = repeated(QStringLiteral("ab\r\n"), 2500); // 10000 units
    BothWidths{"long: edits at block boundaries"}
        << lines << QList<Edit>{ins(4096, "x"),       del(4094, 3),        ins(8190, crlf),
                                rep(4095, 3, "\r\r"), del(100, 8000),      ins(0, lines.left(5000)),
                                del(4097, 1),         rep(1, 6990, "\n\r")};
    // Latin-1 and wider units mixed: a wide unit typed into text held in
    // 8 bits gets a 16-bit piece; pairs with their CR and LF in pieces of
    // different widths.
    const QString e = QStringLiteral("\u00e9");
    const QString c = QStringLiteral("\u0109");
    BothWidths{"wide units into a Latin-1 text, and out again"}
        << QStringLiteral("caf\u00e9\r\nna\u00efve\u00ff")
        << QList<Edit>{ins(4, c),     ins(0, "\u00ff\u0100"), rep(3, 4, e + c), del(0, 2),
                       ins(8, "x\r"), rep(1, 5, "\n" + e),    ins(2, grin + e), del(0, 3)};
    BothWidths{"a pair's CR held in 8 bits, its LF in 16"}
        << QStringLiteral("a\rb\r")
        << QList<Edit>{ins(2, "\n" + c), del(3, 2), ins(4, "\n\u0100"), rep(1, 1, "\r" + c),
                       ins(2, "\n")};
    BothWidths{"a pair's CR held in 16 bits, its LF in 8"}
        << c + QStringLiteral("\r\nb\u00e9x")
        << QList<Edit>{del(3, 1),         ins(3, "\u00e9\n"),  ins(2, c + "\r"),
                       rep(4, 1, "\n\r"), all(c + "\r\n" + e), ins(2, "\r")};
    const QString accented = repeated(QStringLiteral("d\u00e9j\u00e0 vu\r\n"), 1000);
    BothWidths{"long: wide edits into Latin-1 at block boundaries"}
        << accented << QList<Edit>{ins(4096, c),    del(4094, 3),   ins(8190, c + "\r\n"),
                                   rep(4095, 3, e), del(100, 8000), ins(0, accented.left(5000)),
                                   rep(1, 5990, c)};
    const QString flat = QString(9000, QChar(u'x'));
    BothWidths{"long: no breaks, then breaks at block boundaries"}
        << flat << QList<Edit>{ins(4096, crlf), ins(4096, "\r"), del(4097, 1),   ins(8192, "\n"),
                               ins(8191, "\r"), del(4000, 200),  ins(8804, crlf)};
}

void tst_TextBuffer::scripts()
{
    QFETCH(QString, initial);
    QFETCH(QList<Edit>, edits);
    QFETCH(bool, compact);
    TextBuffer b;
    load(b, initial, compact);
    QString model = initial;
    CHECK_MODEL(b, model);
    QStringList history{model};
    for (const Edit& e : edits) {
        QVERIFY2(e.removed < 0 || e.position + e.removed <= model.size(), "edit beyond the text");
        apply(b, model, e, compact);
        CHECK_MODEL(b, model);
        history.append(model);
    }
    for (qsizetype i = history.size() - 2; i >= 0; --i) {
        QVERIFY(b.canUndo());
        b.undo();
        CHECK_MODEL(b, history.at(i));
    }
    QVERIFY(!b.canUndo());
    for (qsizetype i = 1; i < history.size(); ++i) {
        QVERIFY(b.canRedo());
        b.redo();
        CHECK_MODEL(b, history.at(i));
    }
    QVERIFY(!b.canRedo());
}

void tst_TextBuffer::typingSteps_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QList<Edit>>("edits");
    // The text now, then the text after each undo until none is left.
    QTest::addColumn<QStringList>("undone");

    QTest::newRow("a run of typing is one step")
        << QString() << QList<Edit>{typed(0, 0, "a"), typed(1, 0, "b"), typed(2, 0, "c")}
        << QStringList{"abc", ""};
    QTest::newRow("typing across widths is one step")
        << QString()
        << QList<Edit>{typed(0, 0, "a"), typed(1, 0, "\u0109"), typed(2, 0, "\u00e9"),
                       typed(3, 0, "\u0100"), typed(3, 1, "")}
        << QStringList{"a\u0109\u00e9", ""};
    QTest::newRow("a caret jump opens a new step")
        << QString() << QList<Edit>{typed(0, 0, "a"), typed(1, 0, "b"), typed(0, 0, "c")}
        << QStringList{"cab", "ab", ""};
    QTest::newRow("backspace joins, also into the text before the step")
        << QStringLiteral("xyz")
        << QList<Edit>{typed(3, 0, "a"), typed(3, 1, ""), typed(2, 1, ""), typed(2, 0, "b")}
        << QStringList{"xyb", "xyz"};
    QTest::newRow("delete forward joins")
        << QStringLiteral("xyz") << QList<Edit>{typed(0, 1, ""), typed(0, 1, ""), typed(0, 0, "q")}
        << QStringList{"qz", "xyz"};
    QTest::newRow("delete after the step's insertion joins")
        << QStringLiteral("xyz") << QList<Edit>{typed(1, 0, "ab"), typed(3, 2, "")}
        << QStringList{"xab", "xyz"};
    QTest::newRow("closeTypingStep breaks a run")
        << QString() << QList<Edit>{typed(0, 0, "a"), closeTyping(), typed(1, 0, "b")}
        << QStringList{"ab", "a", ""};
    QTest::newRow("an edit that is not typing breaks a run")
        << QString() << QList<Edit>{typed(0, 0, "a"), ins(1, "b"), typed(2, 0, "c")}
        << QStringList{"abc", "ab", "a", ""};
    QTest::newRow("non-typing edits never join")
        << QString() << QList<Edit>{ins(0, "a"), ins(1, "b")} << QStringList{"ab", "a", ""};
    QTest::newRow("typing over a selection opens a step that typing then joins")
        << QStringLiteral("abc")
        << QList<Edit>{typed(0, 0, "x"), typed(1, 3, "y"), typed(2, 0, "z")}
        << QStringList{"xyz", "xabc", "abc"};
    QTest::newRow("a backspace somewhere else opens a new step")
        << QStringLiteral("abcd") << QList<Edit>{typed(4, 0, "e"), typed(0, 1, "")}
        << QStringList{"bcde", "abcde", "abcd"};
    QTest::newRow("after an undo typing opens a new step")
        << QString() << QList<Edit>{typed(0, 0, "a"), typed(1, 0, "b"), all("ab"), typed(2, 0, "c")}
        << QStringList{"abc", "ab", "ab", ""};
}

void tst_TextBuffer::typingSteps()
{
    QFETCH(QString, initial);
    QFETCH(QList<Edit>, edits);
    QFETCH(QStringList, undone);
    TextBuffer b;
    loadAndApply(b, initial, edits);
    CHECK_MODEL(b, undone.at(0));
    for (qsizetype i = 1; i < undone.size(); ++i) {
        QVERIFY2(b.canUndo(), qPrintable(QString::number(i)));
        b.undo();
        CHECK_MODEL(b, undone.at(i));
    }
    QVERIFY(!b.canUndo());
    for (qsizetype i = undone.size() - 2; i >= 0; --i) {
        b.redo();
        CHECK_MODEL(b, undone.at(i));
    }
    QVERIFY(!b.canRedo());
}

void tst_TextBuffer::stepsGiveBackSelections()
{
    TextBuffer b;
    load(b, QStringLiteral("0123456789"));
    b.replace(2, 3, u"ab", {2, 5}, {4, 4});
    b.replace(4, 0, u"c", {4, 4}, {5, 5}, true);
    b.replace(5, 0, u"d", {5, 5}, {6, 6}, true);
    b.replace(0, 1, u"", {1, 0}, {0, 0});

    // Each undo gives back the selection before its step, each redo the one
    // after it; a typing step's are those of its first and last edit.
    QCOMPARE(stepText(b.undo()), QStringLiteral("at 0: -0 +1, selection 1..0"));
    QCOMPARE(stepText(b.undo()), QStringLiteral("at 4: -2 +0, selection 4..4"));
    QCOMPARE(stepText(b.undo()), QStringLiteral("at 2: -2 +3, selection 2..5"));
    CHECK_MODEL(b, QStringLiteral("0123456789"));
    QCOMPARE(stepText(b.redo()), QStringLiteral("at 2: -3 +2, selection 4..4"));
    QCOMPARE(stepText(b.redo()), QStringLiteral("at 4: -0 +2, selection 6..6"));
    CHECK_MODEL(b, QStringLiteral("01abcd56789"));
}

void tst_TextBuffer::nextChangesAreKnownAhead_data()
{
    // After `edits`, `walk` undoes ('u') and redoes ('r') in turn; then every
    // step is undone and every one redone again.
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<QString>("walk");
    QTest::newRow("empty history") << QString() << QList<Edit>{} << "ur";
    QTest::newRow("empty history over a text") << QStringLiteral("abc") << QList<Edit>{} << "";
    QTest::newRow("typing joined, backspace into the text before it")
        << QStringLiteral("xyz")
        << QList<Edit>{typed(3, 0, "a"), typed(4, 0, "b"), typed(4, 1, ""),
                       typed(3, 1, ""),  typed(2, 1, ""),  typed(2, 0, "cd")}
        << "uru";
    QTest::newRow("delete forward joined, then a step elsewhere")
        << QStringLiteral("abcdef")
        << QList<Edit>{typed(1, 1, ""), typed(1, 1, ""), typed(3, 0, "q"), closeTyping(),
                       typed(0, 0, "\r\n")}
        << "uuurr";
    QTest::newRow("replacements growing and shrinking")
        << QStringLiteral("0123456789")
        << QList<Edit>{rep(2, 3, "abcdef"), rep(0, 12, "q"), rep(1, 1, ""), ins(0, "\r\n")}
        << "uuuruu";
    QTest::newRow("whole-text replacements between edits")
        << QStringLiteral("one\r\ntwo")
        << QList<Edit>{ins(3, "!"), all("three"), del(0, 2), all(QString()), ins(0, "x")}
        << "uuurur";
    QTest::newRow("new edits after undo and redo chains")
        << QStringLiteral("abcd") << QList<Edit>{ins(4, "e"), del(0, 1), rep(1, 2, "XY")} << "uuru";
}

void tst_TextBuffer::nextChangesAreKnownAhead()
{
    QFETCH(QString, initial);
    QFETCH(QList<Edit>, edits);
    QFETCH(QString, walk);
    TextBuffer b;
    loadAndApply(b, initial, edits);
    const auto changeText = [](const std::optional<TextBuffer::Change>& c) {
        return c ? QStringLiteral("at %1: -%2 +%3")
                       .arg(c->position)
                       .arg(c->removed)
                       .arg(c->inserted)
                 : QStringLiteral("none");
    };
    // The change told ahead is the one the undo or redo then makes; with
    // nothing to undo or redo there is none.
    const auto step = [&](QChar which) {
        const bool undo = which == u'u';
        const std::optional<TextBuffer::Change> ahead =
            undo ? b.nextUndoChange() : b.nextRedoChange();
        QCOMPARE(ahead.has_value(), undo ? b.canUndo() : b.canRedo());
        const TextBuffer::Step done = undo ? b.undo() : b.redo();
        QCOMPARE(changeText(ahead), ahead ? changeText(done.change) : QStringLiteral("none"));
    };
    for (const QChar which : walk) {
        step(which);
        if (QTest::currentTestFailed())
            return;
    }
    // A new edit after the walk: it is what the next undo takes back.
    if (!edits.isEmpty()) {
        const bool first = b.length() > 0;
        b.replace(0, 1, u"n", {}, {});
        QCOMPARE(changeText(b.nextUndoChange()), QStringLiteral("at 0: -1 +%1").arg(first ? 1 : 0));
        QCOMPARE(changeText(b.nextRedoChange()), QStringLiteral("none"));
    }
    while (b.canUndo()) {
        step(u'u');
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(changeText(b.nextUndoChange()), QStringLiteral("none"));
    while (b.canRedo()) {
        step(u'r');
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(changeText(b.nextRedoChange()), QStringLiteral("none"));
}

void tst_TextBuffer::replaceAllIsOneStep()
{
    TextBuffer b;
    load(b, QStringLiteral("old\r\ntext"));
    b.replace(0, 0, u">", {}, {});
    const TextBuffer::Change c = b.replaceAll(QStringLiteral("new"), {3, 1});
    QCOMPARE(c.position, 0);
    QCOMPARE(c.removed, 10);
    QCOMPARE(c.inserted, 3);
    CHECK_MODEL(b, QStringLiteral("new"));
    QCOMPARE(stepText(b.undo()), QStringLiteral("at 0: -3 +10, selection 3..1"));
    CHECK_MODEL(b, QStringLiteral(">old\r\ntext"));
    b.undo();
    CHECK_MODEL(b, QStringLiteral("old\r\ntext"));
    b.redo();
    QCOMPARE(stepText(b.redo()), QStringLiteral("at 0: -10 +3, selection 0..0"));
    CHECK_MODEL(b, QStringLiteral("new"));
}

void tst_TextBuffer::nothingChangedRecordsNothing()
{
    TextBuffer b;
    b.replaceAll(QString(), {});
    QVERIFY(!b.canUndo());
    b.replace(0, 0, u"", {}, {});
    QVERIFY(!b.canUndo());
    b.replace(0, 0, u"a", {}, {});
    b.undo();
    b.replace(0, 0, u"", {}, {});
    QVERIFY(b.canRedo());
}

void tst_TextBuffer::newEditClearsRedo()
{
    TextBuffer b;
    b.replace(0, 0, u"a", {}, {});
    b.replace(1, 0, u"b", {}, {});
    b.undo();
    QVERIFY(b.canRedo());
    b.replace(1, 0, u"c", {}, {});
    QVERIFY(!b.canRedo());
    b.undo();
    b.undo();
    CHECK_MODEL(b, QString());
    QVERIFY(!b.canUndo());
}

void tst_TextBuffer::stepCountIsBounded()
{
    TextBuffer b;
    const int extra = 5;
    for (int i = 0; i < TextBuffer::MaxSteps + extra; ++i)
        b.replace(b.length(), 0, u"x", {}, {});
    int undone = 0;
    while (b.canUndo()) {
        b.undo();
        ++undone;
    }
    QCOMPARE(undone, TextBuffer::MaxSteps);
    QCOMPARE(b.length(), extra);
}

void tst_TextBuffer::wholeTextReplacementsAreBounded()
{
    static_assert(TextBuffer::MaxReplaceAllSteps == 1, "the steps below assume one kept");
    TextBuffer b;
    b.replaceAll(QStringLiteral("A"), {});
    b.replace(1, 0, u"1", {}, {});
    b.replaceAll(QStringLiteral("B"), {});
    b.replace(1, 0, u"2", {}, {});
    b.replaceAll(QStringLiteral("C"), {});
    // The replacement by B and everything before it are gone.
    const QStringList expected{"C", "B2", "B"};
    for (const QString& text : expected) {
        CHECK_MODEL(b, text);
        b.undo();
    }
    CHECK_MODEL(b, QStringLiteral("B"));
    QVERIFY(!b.canUndo());
}

void tst_TextBuffer::replaceAllTakesOverTheString()
{
    QString text = repeated(QStringLiteral("line\r\n"), 1000);
    const QChar* units = text.constData();
    TextBuffer b;
    b.replaceAll(std::move(text), {});
    const QChar* first = nullptr;
    int chunks = 0;
    b.forEachChunk(0, b.length(), [&](QStringView chunk) {
        first = chunk.data();
        return ++chunks < 2;
    });
    QCOMPARE(chunks, 1);
    QCOMPARE(first, units);
    QCOMPARE(b.lineCount(), 1001);
}

// A text taken over in more blocks than there are threads has each
// block's line index counted on a thread of its own: every line starts
// where it does in the same text taken over whole, with CR LF pairs, lone
// breaks and index blocks inside blocks of both widths and pairs cut
// between two blocks.
void tst_TextBuffer::manyBlocksAreIndexedAsOne()
{
    const QString line = QStringLiteral("d\u00e9j\u00e0 vu\r\nx\ry\nz\u00ff\r");
    QString text;
    TTextBlocks blocks;
    const int count = 4 * ParallelThreads() + 3;
    for (int k = 0; k < count; ++k) {
        QString piece = repeated(line, 1 + (k * 37) % 900);
        if (k % 5 == 2)
            piece += QStringLiteral("\u0109");
        if (k % 3 == 0)
            piece += u'\r';
        else if (k % 3 == 1)
            piece.prepend(u'\n');
        text += piece;
        blocks.appendCompact(piece);
    }
    TextBuffer whole;
    whole.replaceAll(text, {});
    TextBuffer parts;
    parts.replaceAll(blocks, {});
    QCOMPARE(parts.length(), text.size());
    QCOMPARE(parts.lineCount(), whole.lineCount());
    for (qsizetype l = 0; l < whole.lineCount(); ++l)
        if (parts.lineStart(l) != whole.lineStart(l))
            QFAIL(qPrintable(QStringLiteral("line %1 starts at %2, not %3")
                                 .arg(l)
                                 .arg(parts.lineStart(l))
                                 .arg(whole.lineStart(l))));
    for (qsizetype p = 0; p <= text.size(); p += 7)
        QCOMPARE(parts.lineOf(p), whole.lineOf(p));
}

// Texts past the size that is freed aside (16 MiB), each after a typed
// edit whose add block the next texts' history shares: the dropped text
// leaves the held total at once, and what stays reads and undoes whole.
void tst_TextBuffer::droppedLargeTextsLeaveAtOnce_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("trimmed by the next whole-text step") << false;
    QTest::newRow("cleared history") << true;
}

void tst_TextBuffer::droppedLargeTextsLeaveAtOnce()
{
    QFETCH(bool, cleared);
    constexpr qsizetype Size = qsizetype(20) << 20;
    const auto large = [](char letter) { return QString(Size, QLatin1Char(letter)); };
    TextBuffer b;
    qsizetype addBlock = -1;
    for (const char letter : {'a', 'b', 'c'}) {
        TTextBlocks blocks;
        blocks.appendLatin1(QByteArray(Size, letter));
        b.replaceAll(blocks, {});
        b.replace(0, 0, QStringLiteral("x"), {}, {});
        if (cleared)
            b.clearHistory();
        if (addBlock < 0)
            addBlock = b.heldBytes() - Size;
    }
    QVERIFY(addBlock >= 0 && addBlock < Size);
    // Kept: the text, and unless cleared the one the last load replaced.
    QCOMPARE(b.heldBytes(), (cleared ? 1 : 2) * Size + addBlock);
    QCOMPARE(b.text(), QStringLiteral("x") + large('c'));
    if (cleared)
        return;
    b.undo();
    b.undo();
    QCOMPARE(b.text(), QStringLiteral("x") + large('b'));
    b.redo();
    QCOMPARE(b.text(), large('c'));
    b.undo();
    // A new edit drops the undone load, which held the last text.
    b.replace(0, 0, QStringLiteral("y"), {}, {});
    QCOMPARE(b.heldBytes(), Size + addBlock);
    QCOMPARE(b.text(), QStringLiteral("yx") + large('b'));
}

void tst_TextBuffer::blocksAreTakenOverInTheirWidths()
{
    const QByteArray latin1 = QByteArray("d\xe9j\xe0 vu\r\n").repeated(1000);
    const QString wide = QStringLiteral("\u0109a\r\n").repeated(500);
    TTextBlocks blocks;
    blocks.appendLatin1(latin1);
    blocks.appendUtf16(wide);
    TextBuffer b;
    b.replaceAll(blocks, {});
    QVERIFY(blocks.isEmpty());
    const QString model = QString::fromLatin1(latin1) + wide;
    CHECK_MODEL(b, model);
    // One byte a unit for the first block, two for the second; no copies.
    QCOMPARE(b.heldUnits(), model.size());
    QCOMPARE(b.heldBytes(), latin1.size() + 2 * wide.size());
    QList<const void*> data;
    QList<bool> widths;
    b.forEachHeldChunk(0, b.length(), [&](TTextChunk chunk) {
        data.append(chunk.isLatin1() ? static_cast<const void*>(chunk.latin1().data())
                                     : static_cast<const void*>(chunk.utf16().data()));
        widths.append(chunk.isLatin1());
        return true;
    });
    QCOMPARE(widths, (QList<bool>{true, false}));
    QCOMPARE(data.at(0), static_cast<const void*>(latin1.constData()));
    QCOMPARE(data.at(1), static_cast<const void*>(wide.constData()));

    // A wide unit typed into the Latin-1 text goes to a 16-bit add block; the
    // Latin-1 buffer stays as it was, cut around the new piece.
    const qsizetype heldBefore = b.heldBytes();
    b.replace(5, 0, u"\u0109", {}, {}, true);
    b.replace(6, 0, u"\u00e9", {}, {}, true);
    QString edited = model;
    edited.insert(5, QStringLiteral("\u0109\u00e9"));
    CHECK_MODEL(b, edited);
    widths.clear();
    data.clear();
    b.forEachHeldChunk(0, 8, [&](TTextChunk chunk) {
        widths.append(chunk.isLatin1());
        data.append(chunk.isLatin1() ? static_cast<const void*>(chunk.latin1().data()) : nullptr);
        return true;
    });
    QCOMPARE(widths, (QList<bool>{true, false, true, true}));
    QCOMPARE(data.at(0), static_cast<const void*>(latin1.constData()));
    QCOMPARE(data.at(3), static_cast<const void*>(latin1.constData() + 5));
    // The two add blocks, one of each width, of the same capacity.
    const qsizetype added = b.heldBytes() - heldBefore;
    QCOMPARE(added % 3, 0);
    QCOMPARE(b.heldUnits() - model.size(), 2 * added / 3);
    b.undo();
    CHECK_MODEL(b, model);
    b.redo();
    CHECK_MODEL(b, edited);
}

void tst_TextBuffer::latin1ChunksWidenThroughScratch()
{
    TextBuffer b;
    load(b, QStringLiteral("\u00e0b\r\n").repeated(3000), true);
    const qsizetype from = 7;
    const qsizetype count = b.length() - 20;
    QString joined;
    qsizetype largest = 0;
    int calls = 0;
    b.forEachChunk(from, count, [&](QStringView chunk) {
        largest = std::max(largest, chunk.size());
        joined.append(chunk);
        return ++calls > 0;
    });
    QCOMPARE(joined, b.mid(from, count));
    QVERIFY2(largest <= TextBuffer::ScratchUnits, qPrintable(QString::number(largest)));
    QVERIFY(calls > count / TextBuffer::ScratchUnits);
    // copyTo widens straight into its target.
    std::vector<char16_t> out(static_cast<std::size_t>(count) + 2, u'#');
    b.copyTo(from, count, out.data() + 1);
    QCOMPARE(QStringView(out.data() + 1, count), QStringView(joined));
    QCOMPARE(out.front(), u'#');
    QCOMPARE(out.back(), u'#');
}

void tst_TextBuffer::droppedTextsAreFreed()
{
    const qsizetype size = 1 << 20;
    const QString texts[] = {QString(size, QChar(u'a')), QString(size, QChar(u'b')),
                             QString(size, QChar(u'c'))};
    TextBuffer b;
    for (const QString& text : texts) {
        b.replaceAll(text, {});
        b.replace(0, 1, u"\r\n", {}, {});
        // The current text and the one its replacement took out, besides a
        // small add block.
        QVERIFY2(b.heldUnits() <= 2 * size + 65536, qPrintable(QString::number(b.heldUnits())));
    }
    b.undo();
    b.undo();
    QVERIFY(b.equals(QStringLiteral("\r\n") + texts[1].mid(1)));
    b.undo();
    QVERIFY(b.equals(texts[1]));
    QVERIFY(!b.canUndo());
    b.redo();
    b.redo();
    b.clearHistory();
    QVERIFY(b.equals(texts[2]));
    QVERIFY2(b.heldUnits() <= size + 65536, qPrintable(QString::number(b.heldUnits())));
    b.replaceAll(QString(), {});
    b.clearHistory();
    QVERIFY2(b.heldUnits() <= 65536, qPrintable(QString::number(b.heldUnits())));
}

void tst_TextBuffer::typingGrowsOnePiece()
{
    TextBuffer b;
    load(b, QStringLiteral("start\r\nend"));
    QString model = b.text();
    const qsizetype typed = 20000;
    for (qsizetype i = 0; i < typed; ++i) {
        const QString unit = i % 10 == 9 ? QStringLiteral("\r\n") : QStringLiteral("x");
        b.replace(7 + i + (i / 10), 0, unit, {}, {}, true);
        model.insert(7 + i + (i / 10), unit);
    }
    CHECK_MODEL(b, model);
    // Typing appends to the add block and grows the piece that ends there:
    // a new piece only where a new add block starts.
    int chunks = 0;
    b.forEachHeldChunk(0, b.length(), [&](TTextChunk) { return ++chunks > 0; });
    QVERIFY2(chunks <= 8, qPrintable(QString::number(chunks)));
    QVERIFY2(b.heldUnits() <= model.size() * 3, qPrintable(QString::number(b.heldUnits())));
    b.undo();
    CHECK_MODEL(b, QStringLiteral("start\r\nend"));
}

void tst_TextBuffer::largeReadOutsAreExact_data()
{
    // Copies this large go past the cache in blocks of 64 bytes, after a
    // head that brings the target to a 16-byte boundary.
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<qsizetype>("target"); // units into the output the copy starts at
    for (qsizetype target = 0; target < 8; ++target)
        QTest::addRow("from 3, target +%lld", static_cast<long long>(target))
            << qsizetype(3) << target;
    QTest::newRow("whole text") << qsizetype(0) << qsizetype(0);
}

void tst_TextBuffer::largeReadOutsAreExact()
{
    QFETCH(qsizetype, position);
    QFETCH(qsizetype, target);
    QString model(qsizetype(5) << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < model.size(); ++i)
        model[i] = QChar(char16_t(i * 7919 % 65521));
    TextBuffer b;
    b.replaceAll(model, {});
    for (qsizetype at : {qsizetype(17), qsizetype(1) << 20, (qsizetype(4) << 20) + 1}) {
        b.replace(at, 1, u"\r\n\u00e9", {}, {});
        model.replace(at, 1, QStringLiteral("\r\n\u00e9"));
    }
    const qsizetype count = model.size() - position - 1;
    std::vector<char16_t> out(static_cast<std::size_t>(count + 16), u'#');
    b.copyTo(position, count, out.data() + target);
    QVERIFY(QStringView(out.data() + target, count) == QStringView(model).mid(position, count));
    QCOMPARE(out[static_cast<std::size_t>(target + count)], u'#');
    if (target > 0)
        QCOMPARE(out[static_cast<std::size_t>(target - 1)], u'#');
    QVERIFY(b.mid(position, count) == QStringView(model).mid(position, count));
    QVERIFY(b.text() == model);
}

namespace {

// Heap bytes in use, mapped blocks included.
qsizetype heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<qsizetype>(info.uordblks + info.hblkhd);
}

} // namespace

void tst_TextBuffer::manyShortLinesCostLittle()
{
#if QUILLET_TEST_ASAN
    QSKIP("the sanitizer's allocator keeps its own books");
#endif
    // Five million lines of one or two units: the line index must not grow
    // with the number of lines.
    const qsizetype lines = 5000000;
    QString text(lines * 7 / 2, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    qsizetype at = 0;
    for (qsizetype i = 0; i < lines; ++i) {
        out[at++] = u'a';
        if (i % 2 != 0)
            out[at++] = u'b';
        out[at++] = u'\r';
        out[at++] = u'\n';
    }
    text.truncate(at);
    const qsizetype before = heapInUse();
    TextBuffer b;
    b.replaceAll(text, {}); // shares the string: only the store's own costs count
    const qsizetype cost = heapInUse() - before;
    QCOMPARE(b.lineCount(), lines + 1);
    // Lines alternate 3 and 4 units with their break; the index of a text
    // this large is counted on several threads, so lines are checked all
    // the way through it.
    for (qsizetype line = 0; line <= lines; line += 99'991)
        QCOMPARE(b.lineStart(line), line / 2 * 7 + (line % 2) * 3);
    QCOMPARE(b.lineStart(lines), text.size());
    QCOMPARE(b.lineOf(text.size() - 1), lines - 1);
    QCOMPARE(b.heldUnits(), text.size());
    QVERIFY2(cost * 100 < text.size() * 2, qPrintable(QString::number(cost)));
}

void tst_TextBuffer::linesPastTwoGi()
{
    // 2^31 empty lines (one megabyte of CR LFs shared by every block), then
    // "tail": every line number and position past 2^31, edited and undone
    // there, and a pair split and joined again across two blocks.
    const qsizetype pairs = qsizetype(1) << 19;
    const qsizetype breaks = qsizetype(1) << 31;
    TTextBlocks blocks;
    AppendRepeated(blocks, QByteArray("\r\n").repeated(pairs), breaks / pairs);
    blocks.appendLatin1(QByteArray("tail"));
    TextBuffer b;
    b.replaceAll(blocks, {});
    const qsizetype length = 2 * breaks + 4;
    QCOMPARE(b.length(), length);
    QCOMPARE(b.lineCount(), breaks + 1);
    QCOMPARE(b.lineStart(breaks), 2 * breaks);
    QCOMPARE(b.lineEnd(breaks), length);
    QCOMPARE(b.lineStart(breaks - 1), 2 * breaks - 2);
    QCOMPARE(b.lineEnd(breaks - 1), 2 * breaks - 2);
    QCOMPARE(b.lineOf(length), breaks);
    QCOMPARE(b.lineOf(2 * breaks - 1), breaks - 1); // between a CR and its LF
    QCOMPARE(b.mid(length - 6, 6), QStringLiteral("\r\ntail"));

    // A break typed on the last empty line, and undone.
    b.replace(2 * breaks - 2, 0, u"x\r\n", {}, {});
    QCOMPARE(b.lineCount(), breaks + 2);
    QCOMPARE(b.lineStart(breaks), 2 * breaks + 1);
    QCOMPARE(b.lineEnd(breaks - 1), 2 * breaks - 1);
    QCOMPARE(b.lineOf(length + 2), breaks + 1);
    b.undo();
    QCOMPARE(b.lineCount(), breaks + 1);
    QCOMPARE(b.lineStart(breaks), 2 * breaks);

    // The LF ending one block and the CR starting the next removed: the CR
    // before and the LF after become one pair across the two pieces.
    const qsizetype seam = 2 * pairs * (breaks / pairs / 2);
    QCOMPARE(b.mid(seam - 2, 4), QStringLiteral("\r\n\r\n"));
    b.replace(seam - 1, 2, u"", {}, {});
    QCOMPARE(b.lineCount(), breaks);
    QCOMPARE(b.lineStart(breaks - 1), 2 * breaks - 2);
    QCOMPARE(b.lineOf(seam - 1), seam / 2 - 1);
    QCOMPARE(b.lineStart(seam / 2), seam);
    b.undo();
    QCOMPARE(b.lineCount(), breaks + 1);
    QCOMPARE(b.lineStart(seam / 2), seam);
    QCOMPARE(b.lineStart(seam / 2 + 1), seam + 2);
}

void tst_TextBuffer::manyBlocksAreIndexedTogether()
{
    // Over a thousand blocks, as a load hands them over, many shorter than
    // an index block and a few longer, Latin-1 and wide in turns, cut
    // anywhere: inside CR LF pairs, after a lone CR, before a lone LF. Their
    // indexes are counted together on several threads; every line start
    // must come out where the text has it.
    quint64 state = 0x5eed;
    const auto next = [&state](unsigned bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % bound);
    };
    const qsizetype sizes[] = {1, 2, 3, 4095, 4096, 4097, 3900, 3900, 3900, 150001};
    TTextBlocks blocks;
    QString model;
    for (int i = 0; model.size() < 4'600'000; ++i) {
        const qsizetype size = sizes[next(10)];
        const bool wide = i % 2 != 0;
        QString block(size, Qt::Uninitialized);
        for (QChar& unit : block) {
            const unsigned pick = next(40);
            unit = pick == 0           ? QChar(u'\r')
                   : pick == 1         ? QChar(u'\n')
                   : wide && pick == 2 ? QChar(u'\u0109')
                                       : QChar(pick < 20 ? u'a' + pick : u'\u00e9');
        }
        if (i % 7 == 3)
            block.back() = u'\r';
        if (i % 7 == 4)
            block.front() = u'\n';
        model += block;
        if (wide)
            blocks.appendUtf16(block);
        else
            blocks.appendCompact(block);
    }
    TextBuffer b;
    b.replaceAll(blocks, {});
    QVERIFY(blocks.isEmpty());
    const QString difference = textbuffercheck::differenceFromModel(b, model, false);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    const std::vector<qsizetype> starts = textbuffercheck::lineStartsOf(model);
    QCOMPARE(b.lineCount(), qsizetype(starts.size()));
    for (std::size_t l = 0; l < starts.size(); ++l)
        if (b.lineStart(qsizetype(l)) != starts[l])
            QFAIL(qPrintable(textbuffercheck::describe("lineStart", qsizetype(l),
                                                       b.lineStart(qsizetype(l)), starts[l])));
    QCOMPARE(b.heldUnits(), model.size());
}

namespace {

// The size of what the out-of-memory cases insert: more than the 64 MiB an
// allocator arena may have reserved ahead, so that a limit counts.
constexpr qsizetype BigUnits = qsizetype(40) << 20;

// What the out-of-memory child does and how its store must end.
enum class Operation { Insert, ReplaceAll, Undo, ReadOut };

// Every text the history leads through, in order, and which one is current.
struct History {
    QStringList texts;
    qsizetype current = 0;
};

// "" when `b` holds history.texts[current] with its line index, undoes
// exactly back through the earlier texts and redoes through the later ones.
QString differenceFromHistory(TextBuffer& b, const History& history)
{
    const QString now =
        textbuffercheck::differenceFromModel(b, history.texts.at(history.current), false);
    if (!now.isEmpty())
        return now;
    for (qsizetype i = history.current - 1; i >= 0; --i) {
        b.undo();
        if (!b.equals(history.texts.at(i)))
            return QStringLiteral("undo to text %1 differs").arg(i);
    }
    if (b.canUndo())
        return QStringLiteral("more steps to undo than texts");
    for (qsizetype i = 1; i < history.texts.size(); ++i) {
        b.redo();
        if (!b.equals(history.texts.at(i)))
            return QStringLiteral("redo to text %1 differs").arg(i);
    }
    return b.canRedo() ? QStringLiteral("more steps to redo than texts") : QString();
}

// Runs `operation` on a store with a history under an address-space limit of
// `headroom` bytes beyond what is mapped, then checks the store with the
// limit lifted: "ok" or "oom" (EOutOfMemory, all as before) or "input" (the
// test's own input could not be built, all as before), else what is wrong.
// `units` of the large text, held in 8 bits when `latin1`, else in 16.
QString operateWithLittleMemory(Operation operation, qsizetype units, bool latin1,
                                qsizetype headroom)
{
    // Large blocks always their own mapping, returned when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const QString base = repeated(QStringLiteral("line\r\n"), 100000);
    TextBuffer b;
    b.replaceAll(base, {});
    b.replace(10, 5, u"edit A", {}, {});
    QString edited = base;
    edited.replace(10, 5, QStringLiteral("edit A"));
    b.replace(0, 0, u"B\r\n", {}, {});
    b.undo();
    History before{{QString(), base, edited, QStringLiteral("B\r\n") + edited}, 2};
    History after;
    QString big;
    if (operation != Operation::ReplaceAll)
        big = repeated(latin1 ? QStringLiteral("a\u00e9\r\n") : QStringLiteral("a\u0109\r\n"),
                       units / 4);
    const qsizetype middle = edited.size() / 2;
    QString pasted = edited;
    pasted.insert(middle, big);
    if (operation == Operation::Insert) {
        after = {{QString(), base, edited, pasted}, 3};
    } else if (operation != Operation::ReplaceAll) {
        b.replace(middle, 0, big, {}, {});
        before = {{QString(), base, edited, pasted}, 3};
        after = operation == Operation::Undo ? History{before.texts, 2} : before;
    }

    // Freed memory goes back to the system, so the limit counts from what
    // is really in use.
    ::malloc_trim(0);
    if (!LimitAddressSpace(headroom))
        return QStringLiteral("skip");
    QString verdict = QStringLiteral("ok");
    bool blocksKept = true;
    try {
        switch (operation) {
        case Operation::Insert:
            b.replace(middle, 0, big, {}, {});
            break;
        case Operation::ReplaceAll: {
            QString input;
            TTextBlocks blocks;
            try {
                if (latin1)
                    blocks.appendLatin1(QByteArray(units, 'x'));
                else
                    input = QString(units, QChar(u'x'));
            } catch (const std::bad_alloc&) {
                verdict = QStringLiteral("input");
                break;
            }
            if (latin1) {
                const qsizetype offered = blocks.length();
                try {
                    b.replaceAll(blocks, {});
                } catch (const EOutOfMemory&) {
                    // The blocks are left whole for another try.
                    blocksKept = blocks.length() == offered;
                    throw;
                }
            } else {
                b.replaceAll(std::move(input), {});
            }
            break;
        }
        case Operation::Undo:
            b.undo();
            break;
        case Operation::ReadOut:
            if (b.text().size() != pasted.size())
                verdict = QStringLiteral("read out at a wrong length");
            break;
        }
    } catch (const EOutOfMemory& e) {
        verdict = e.Message() == QString::fromLatin1(SOutOfMemory) ? QStringLiteral("oom")
                                                                   : QStringLiteral("bad message");
    }
    if (!RestoreAddressSpace())
        return QStringLiteral("cannot lift the limit");
    if (!blocksKept)
        return QStringLiteral("the blocks were not left whole");
    if (operation == Operation::ReplaceAll)
        after = {{base, edited, QString(units, QChar(u'x'))}, 2};
    const QString wrong = differenceFromHistory(b, verdict == u"ok" ? after : before);
    return wrong.isEmpty() ? verdict : verdict + QStringLiteral(", then: ") + wrong;
}

} // namespace

Q_DECLARE_METATYPE(Operation)

void tst_TextBuffer::outOfMemory_data()
{
#if QUILLET_TEST_ASAN
    QSKIP("an address-space limit does not mix with AddressSanitizer");
#endif
    QTest::addColumn<Operation>("operation");
    // The large text in 8 bits a unit (twice the units, the same bytes).
    QTest::addColumn<bool>("latin1");
    QTest::addColumn<qsizetype>("headroom");
    // "fails", "succeeds" or "either".
    QTest::addColumn<QString>("expected");
    const qsizetype bytes = BigUnits * 2;
    const struct {
        const char* name;
        Operation operation;
    } operations[] = {{"large insert", Operation::Insert},
                      {"large whole-text replacement", Operation::ReplaceAll},
                      {"undo of a large insert", Operation::Undo},
                      {"reading out a large text", Operation::ReadOut}};
    const struct {
        const char* name;
        qsizetype headroom;
    } limits[] = {{"no room", 0},
                  {"half the text", bytes / 2},
                  {"just below the text", bytes - 65536},
                  {"the text and a page", bytes + 4096},
                  {"the text and 64 KiB", bytes + 65536},
                  {"the text and 1 MiB", bytes + (1 << 20)},
                  {"plenty", 3 * bytes + (64 << 20)}};
    for (const auto& o : operations)
        for (const auto& l : limits) {
            QString expected = QStringLiteral("either");
            if (l.headroom == 0 && o.operation != Operation::Undo)
                expected = QStringLiteral("fails");
            else if (l.headroom > 2 * bytes)
                expected = QStringLiteral("succeeds");
            for (const bool latin1 : {false, true})
                QTest::addRow("%s, %s, %s", o.name, latin1 ? "Latin-1" : "wide", l.name)
                    << o.operation << latin1 << l.headroom << expected;
        }
}

void tst_TextBuffer::outOfMemory()
{
    QFETCH(Operation, operation);
    QFETCH(bool, latin1);
    QFETCH(qsizetype, headroom);
    QFETCH(QString, expected);
    const qsizetype units = latin1 ? 2 * BigUnits : BigUnits;
    const QString verdict =
        RunInChild([&] { return operateWithLittleMemory(operation, units, latin1, headroom); });
    if (verdict == u"skip")
        QSKIP("cannot limit the address space here");
    const bool failed = verdict == u"oom" || verdict == u"input";
    QVERIFY2(verdict == u"ok" || failed, qPrintable(verdict));
    if (expected == u"fails")
        QVERIFY2(failed, qPrintable(verdict));
    if (expected == u"succeeds")
        QCOMPARE(verdict, QStringLiteral("ok"));
}

namespace {

// What an operation did with allocations failing from the `allowed`-th on
// (once): whether it threw EOutOfMemory and with what message, and whether
// the failure was still armed at its end (it needed fewer allocations).
struct AllocationOutcome {
    bool failed = false;
    bool armed = false;
    QString message;
};

template <class Operation> AllocationOutcome withFailingAllocation(int allowed, Operation operation)
{
    AllocationOutcome outcome;
    allocationsBeforeFailure = allowed;
    try {
        operation();
    } catch (const EOutOfMemory& e) {
        outcome.failed = true;
        outcome.message = e.Message();
    }
    outcome.armed = allocationsBeforeFailure >= 0;
    allocationsBeforeFailure = -1;
    return outcome;
}

// A store with a history of a few kinds of steps and one step to redo, and
// that history; the edits leave no spare allocations behind by accident, as
// each case starts from a new store.
void buildHistory(TextBuffer& b, History& h)
{
    h.texts = QStringList{QString(), QStringLiteral("one\r\ntwo\r\nthree")};
    b.replaceAll(h.texts.last(), {});
    b.replace(3, 2, u"\n", {}, {});
    h.texts.append(QStringLiteral("one\ntwo\r\nthree"));
    b.replace(7, 0, u"ab", {}, {}, true);
    b.replace(9, 0, u"c\r", {}, {}, true);
    h.texts.append(QStringLiteral("one\ntwoabc\r\r\nthree"));
    b.replace(0, 0, u"x", {}, {});
    h.texts.append(QStringLiteral("xone\ntwoabc\r\r\nthree"));
    b.undo();
    h.current = 3;
}

} // namespace

void tst_TextBuffer::everyAllocationMayFail_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("typing that joins the open step") << 0;
    QTest::newRow("an edit that needs a new add block") << 1;
    QTest::newRow("an insert that gets a buffer of its own") << 2;
    QTest::newRow("whole-text replacement") << 3;
    QTest::newRow("a wide edit that needs a new 16-bit add block") << 4;
    QTest::newRow("whole-text replacement by blocks of both widths") << 5;
}

void tst_TextBuffer::everyAllocationMayFail()
{
    QFETCH(int, operation);
    const QString large = repeated(QStringLiteral("\r\n"), 40000);
    const QString medium = repeated(QStringLiteral("\n\r"), 2500);
    const QString mixed = QStringLiteral("n\u00e9w\r\n\u0109\r\nxt\r\n");
    int failures = 0;
    for (int allowed = 0;; ++allowed) {
        QVERIFY2(allowed < 1000, "the operation never succeeds");
        TextBuffer b;
        History before;
        buildHistory(b, before);
        if (operation == 0) {
            b.replace(12, 0, u"d", {}, {}, true);
            before.texts.removeLast();
            before.texts.append(QString(before.texts.last()).insert(12, u'd'));
            before.current = 4;
        }
        History after = before;
        const QString text = before.texts.at(before.current);
        const auto redone = [&](const QString& next) {
            after.texts = before.texts.mid(0, before.current + 1);
            after.texts.append(next);
            after.current = after.texts.size() - 1;
        };
        switch (operation) {
        case 0:
            after.texts.last().insert(13, u'c');
            break;
        case 1:
            redone(QString(text).insert(2, medium));
            break;
        case 2:
            redone(QString(text).insert(4, large));
            break;
        case 3:
        case 5:
            // The replacement before it goes, with everything older.
            redone(operation == 3 ? QStringLiteral("new") : mixed);
            after.texts.removeFirst();
            after.current = after.texts.size() - 1;
            break;
        case 4:
            redone(QString(text).insert(3, QStringLiteral("\u0109\r")));
            break;
        }
        TTextBlocks blocks = compactBlocks(mixed);
        const AllocationOutcome outcome = withFailingAllocation(allowed, [&] {
            switch (operation) {
            case 0:
                b.replace(13, 0, u"c", {}, {}, true);
                break;
            case 1:
                b.replace(2, 0, medium, {}, {});
                break;
            case 2:
                b.replace(4, 0, large, {}, {});
                break;
            case 3:
                b.replaceAll(QStringLiteral("new"), {});
                break;
            case 4:
                b.replace(3, 0, u"\u0109\r", {}, {});
                break;
            case 5:
                b.replaceAll(blocks, {});
                break;
            }
        });
        const bool failed = outcome.failed;
        if (failed)
            QCOMPARE(outcome.message, QString::fromLatin1(SOutOfMemory));
        if (operation == 5)
            QCOMPARE(blocks.length(), failed ? mixed.size() : 0);
        if (failed)
            ++failures;
        const QString wrong = differenceFromHistory(b, failed ? before : after);
        QVERIFY2(wrong.isEmpty(),
                 qPrintable(QStringLiteral("after %1 allocations: %2").arg(allowed).arg(wrong)));
        if (!failed && outcome.armed)
            break; // it needed fewer allocations than allowed: all were tried
    }
    QVERIFY(failures > 0);
}

void tst_TextBuffer::historyGrowthMayFail_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("an edit") << 0;
    QTest::newRow("a typing edit that opens a step") << 1;
    QTest::newRow("whole-text replacement") << 2;
}

// With every step done, a new one makes the history grow, and the memory for
// that can run out like any other: after 0, 1, 2 ... steps (so that the
// history's storage is found full at some of them), every allocation of the
// next edit is made to fail in turn, and the text and every step must stay.
void tst_TextBuffer::historyGrowthMayFail()
{
    QFETCH(int, operation);
    for (int steps = 0; steps <= 40; ++steps) {
        for (int allowed = 0;; ++allowed) {
            QVERIFY2(allowed < 100, "the operation never succeeds");
            TextBuffer b;
            History before{{QString()}, 0};
            for (int i = 0; i < steps; ++i) {
                QString next = before.texts.last();
                next.insert(next.size() / 2, QStringLiteral("a\r\n"));
                b.replace(before.texts.last().size() / 2, 0, u"a\r\n", {}, {});
                before.texts.append(next);
            }
            before.current = before.texts.size() - 1;
            const AllocationOutcome outcome = withFailingAllocation(allowed, [&] {
                switch (operation) {
                case 0:
                    b.replace(0, 0, u"b", {}, {});
                    break;
                case 1:
                    b.replace(0, 0, u"b", {}, {}, true);
                    break;
                case 2:
                    b.replaceAll(QStringLiteral("new"), {});
                    break;
                }
            });
            const bool failed = outcome.failed;
            if (failed)
                QCOMPARE(outcome.message, QString::fromLatin1(SOutOfMemory));
            History after = before;
            if (!failed) {
                after.texts.append(operation == 2 ? QStringLiteral("new")
                                                  : QStringLiteral("b") + before.texts.last());
                after.current = after.texts.size() - 1;
            }
            const QString wrong = differenceFromHistory(b, after);
            QVERIFY2(wrong.isEmpty(),
                     qPrintable(QStringLiteral("after %1 steps, %2 allocations: %3")
                                    .arg(steps)
                                    .arg(allowed)
                                    .arg(wrong)));
            if (!failed && outcome.armed)
                break; // it needed fewer allocations than allowed: all were tried
        }
    }
}

// The store's CR LF counting has one vector path (SSE2 and wider take the
// same steps) and the scalar loop: both are checked.
int main(int argc, char** argv)
{
    tst_TextBuffer test;
    return RunOnConversionPaths(test, argc, argv, {simdLevelAvailable(), TSimdLevel::Scalar});
}
#include "tst_textbuffer.moc"
