// The edit area as assistive technology sees it, through QAccessible: its
// role and states, the text and editable-text interfaces, and the events an
// edit, an undo, a redo or a load sends (the pieces changed, a large one cut
// to its first units, then the caret).
//
// Events reach clients only where the platform has an accessibility bridge:
// offscreen they are skipped, and the same program runs again in a private
// desktop session (tst_memoaccessible_desktop) where they are checked.

#include "../common/RepeatedText.h"
#include "ui/Memo.h"
#include "ui/MemoAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTest>

#include <limits>
#include <memory>

namespace {

// What one update event told clients.
struct Seen {
    QAccessible::Event type;
    int position = -1;
    int caret = -1; // where a text event puts the caret
    QString removed;
    QString inserted;
};

std::vector<Seen>* seenEvents = nullptr;

void RecordEvent(QAccessibleEvent* event)
{
    if (!seenEvents)
        return;
    Seen seen{event->type(), -1, -1, {}, {}};
    if (event->type() == QAccessible::TextInserted || event->type() == QAccessible::TextRemoved ||
        event->type() == QAccessible::TextUpdated || event->type() == QAccessible::TextCaretMoved)
        seen.caret = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
    switch (event->type()) {
    case QAccessible::TextInserted: {
        auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
        seen.position = e->changePosition();
        seen.inserted = e->textInserted();
        break;
    }
    case QAccessible::TextRemoved: {
        auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
        seen.position = e->changePosition();
        seen.removed = e->textRemoved();
        break;
    }
    case QAccessible::TextUpdated: {
        auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
        seen.position = e->changePosition();
        seen.removed = e->textRemoved();
        seen.inserted = e->textInserted();
        break;
    }
    case QAccessible::ValueChanged: {
        auto* e = static_cast<QAccessibleValueChangeEvent*>(event);
        seen.inserted = e->value().toString();
        break;
    }
    default:
        break;
    }
    seenEvents->push_back(seen);
}

// What `events` told of the text and the caret, one a line:
// `inserted 2 "x"`, `removed 1 "b"`, `updated 1 "bc" "y"`, "content changed",
// "caret 3" (the offset a caret event carries).
QStringList Told(const std::vector<Seen>& events)
{
    QStringList told;
    const auto quoted = [](const QString& piece) { return u'"' + piece + u'"'; };
    for (const Seen& e : events) {
        const QString at = QString::number(e.position);
        if (e.type == QAccessible::TextInserted)
            told.append(QStringLiteral("inserted ") + at + u' ' + quoted(e.inserted));
        else if (e.type == QAccessible::TextRemoved)
            told.append(QStringLiteral("removed ") + at + u' ' + quoted(e.removed));
        else if (e.type == QAccessible::TextUpdated)
            told.append(QStringLiteral("updated ") + at + u' ' + quoted(e.removed) + u' ' +
                        quoted(e.inserted));
        else if (e.type == QAccessible::DocumentContentChanged)
            told.append(QStringLiteral("content changed"));
        else if (e.type == QAccessible::TextCaretMoved)
            told.append(QStringLiteral("caret ") + QString::number(e.caret));
    }
    return told;
}

} // namespace

class tst_MemoAccessible : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roleStateAndName();
    void textReadOut();
    void caretAndSelection();
    void hugeRequestsGetTheirFirstUnits();
    void textAtOffset_data();
    void textAtOffset();
    void offsetsOnClusters_data();
    void offsetsOnClusters();
    void characterRectsAndOffsetsAgree();
    void editableText_data();
    void editableText();
    void editEvents_data();
    void editEvents();
    void largeChangesCarryBoundedText_data();
    void largeChangesCarryBoundedText();
    void textEndsAtTheReach_data();
    void textEndsAtTheReach();
    void eventsEndAtTheReach_data();
    void eventsEndAtTheReach();

  private:
    // Sets a text of 2^31 + 2^21 units (lines of 64, one megabyte shared by
    // most blocks) whose units up to 2^31 end in "yyzz", or in "yy" and an
    // emoji astride 2^31 - 1 when `pairAtReach`, on a line that runs on past
    // 2^31. Returns the units [2^31 - 64, 2^31).
    QString setTextPastTheReach(bool pairAtReach);

    QAccessibleTextInterface& text() const { return *FText; }
    QAccessibleEditableTextInterface& editable() const { return *FEditable; }

    std::unique_ptr<TMemo> memo;
    QAccessibleInterface* FInterface = nullptr;
    QAccessibleTextInterface* FText = nullptr;
    QAccessibleEditableTextInterface* FEditable = nullptr;
    std::vector<Seen> events;
};

void tst_MemoAccessible::initTestCase()
{
    QAccessible::installUpdateHandler(RecordEvent);
    // Offscreen there is no accessibility bridge, and so no events; in a
    // desktop session the bridge turns on once it reaches the bus.
    if (QGuiApplication::platformName() != u"offscreen")
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);
}

void tst_MemoAccessible::init()
{
    memo = std::make_unique<TMemo>();
    memo->resize(300, 200);
    memo->show();
    QVERIFY(QTest::qWaitForWindowExposed(memo.get()));
    memo->setFocus();
    FInterface = QAccessible::queryAccessibleInterface(memo.get());
    QVERIFY(FInterface);
    FText = FInterface->textInterface();
    FEditable = FInterface->editableTextInterface();
    QVERIFY(FText);
    QVERIFY(FEditable);
    events.clear();
    seenEvents = &events;
}

void tst_MemoAccessible::cleanup()
{
    seenEvents = nullptr;
    FInterface = nullptr;
    FText = nullptr;
    FEditable = nullptr;
    memo.reset();
}

void tst_MemoAccessible::roleStateAndName()
{
    QCOMPARE(FInterface->object(), memo.get());
    QCOMPARE(FInterface->role(), QAccessible::EditableText);
    const QAccessible::State state = FInterface->state();
    QVERIFY(state.editable);
    QVERIFY(state.multiLine);
    QVERIFY(!state.readOnly);
    QVERIFY(state.focusable);
    // As a screen reader meets a plain text edit: the same role, name and
    // text states.
    QPlainTextEdit peer;
    QAccessibleInterface* plain = QAccessible::queryAccessibleInterface(&peer);
    QVERIFY(plain);
    QCOMPARE(FInterface->role(), plain->role());
    QCOMPARE(FInterface->text(QAccessible::Name), plain->text(QAccessible::Name));
    QCOMPARE(FInterface->text(QAccessible::Description), plain->text(QAccessible::Description));
    const QAccessible::State peerState = plain->state();
    QCOMPARE(state.editable, peerState.editable);
    QCOMPARE(state.multiLine, peerState.multiLine);
    QCOMPARE(state.selectableText, peerState.selectableText);
    QCOMPARE(state.focusable, peerState.focusable);
}

void tst_MemoAccessible::textReadOut()
{
    const QString held = QStringLiteral("one two\r\nthree \U0001F600");
    memo->SetText(held);
    QCOMPARE(text().characterCount(), held.size());
    QCOMPARE(text().text(0, -1), held);
    QCOMPARE(text().text(0, int(held.size())), held);
    QCOMPARE(text().text(4, 7), QStringLiteral("two"));
    QCOMPARE(text().text(7, 9), QStringLiteral("\r\n"));
    QCOMPARE(text().text(9, 1000), held.mid(9));
    QCOMPARE(text().text(5, 5), QString());
}

void tst_MemoAccessible::hugeRequestsGetTheirFirstUnits()
{
    // 5 Mi units selected whole, an emoji astride the 4 Mi cut.
    constexpr int Cut = 1 << 22;
    QString held = QStringLiteral("abcdefghijklmno\r\npqrstuvwxyz0123").repeated(5 << 15);
    held.replace(Cut - 1, 2, QStringLiteral("\U0001F600"));
    memo->SetText(held);
    memo->SelectAll();
    int start = -1;
    int end = -1;
    text().selection(0, &start, &end);
    QCOMPARE(end - start, held.size());
    const QString answered = text().text(start, end);
    QCOMPARE(answered.size(), Cut - 1);
    QVERIFY(held.startsWith(answered));
    QCOMPARE(text().text(0, -1), answered);
    QCOMPARE(text().textAtOffset(7, QAccessible::NoBoundary, &start, &end), answered);
    QCOMPARE(end, held.size());
    // Within the bound an answer is the range asked for.
    QCOMPARE(text().text(Cut + 1, int(held.size())), held.mid(Cut + 1));
}

void tst_MemoAccessible::caretAndSelection()
{
    memo->SetText(QStringLiteral("one two three"));
    text().setCursorPosition(4);
    QCOMPARE(memo->CaretPosition(), 4);
    QCOMPARE(text().cursorPosition(), 4);
    QCOMPARE(text().selectionCount(), 0);

    text().setSelection(0, 4, 7);
    QCOMPARE(memo->SelText(), QStringLiteral("two"));
    QCOMPARE(text().selectionCount(), 1);
    int start = -1;
    int end = -1;
    text().selection(0, &start, &end);
    QCOMPARE(start, 4);
    QCOMPARE(end, 7);
    QCOMPARE(text().cursorPosition(), 7);

    // A selection made backwards reads the same, the caret at its start.
    memo->SetSelection(13, 8);
    text().selection(0, &start, &end);
    QCOMPARE(start, 8);
    QCOMPARE(end, 13);
    QCOMPARE(text().cursorPosition(), 8);

    text().removeSelection(0);
    QCOMPARE(text().selectionCount(), 0);
    QCOMPARE(memo->SelLength(), 0);
    text().addSelection(0, 3);
    QCOMPARE(memo->SelText(), QStringLiteral("one"));
}

void tst_MemoAccessible::textAtOffset_data()
{
    // On "one two\r\nthree \U0001F600": the item at, before and after an
    // offset, as "start end text".
    QTest::addColumn<int>("boundary");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("at");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    const int character = QAccessible::CharBoundary;
    const int word = QAccessible::WordBoundary;
    const int line = QAccessible::LineBoundary;
    const int paragraph = QAccessible::ParagraphBoundary;
    QTest::newRow("char") << character << 1 << "1 2 n"
                          << "0 1 o"
                          << "2 3 e";
    QTest::newRow("char at the start") << character << 0 << "0 1 o"
                                       << "0 0 "
                                       << "1 2 n";
    QTest::newRow("char: CR LF is one") << character << 7 << "7 9 \r\n"
                                        << "6 7 o"
                                        << "9 10 t";
    QTest::newRow("char: a surrogate pair is one") << character << 15 << "15 17 \U0001F600"
                                                   << "14 15  "
                                                   << "17 17 ";
    QTest::newRow("word") << word << 5 << "4 7 two"
                          << "3 4  "
                          << "7 9 \r\n";
    QTest::newRow("word at its start") << word << 4 << "4 7 two"
                                       << "3 4  "
                                       << "7 9 \r\n";
    QTest::newRow("word on the next line") << word << 10 << "9 14 three"
                                           << "7 9 \r\n"
                                           << "14 15  ";
    QTest::newRow("line") << line << 2 << "0 9 one two\r\n"
                          << "0 0 "
                          << "9 17 three \U0001F600";
    QTest::newRow("line, the last") << line << 12 << "9 17 three \U0001F600"
                                    << "0 9 one two\r\n"
                                    << "17 17 ";
    QTest::newRow("paragraph") << paragraph << 8 << "0 9 one two\r\n"
                               << "0 0 "
                               << "9 17 three \U0001F600";
}

void tst_MemoAccessible::textAtOffset()
{
    QFETCH(int, boundary);
    QFETCH(int, offset);
    QFETCH(QString, at);
    QFETCH(QString, before);
    QFETCH(QString, after);
    memo->SetText(QStringLiteral("one two\r\nthree \U0001F600"));
    const auto type = QAccessible::TextBoundaryType(boundary);
    int start = -1;
    int end = -1;
    const auto item = [&](const QString& got) {
        return QStringLiteral("%1 %2 ").arg(start).arg(end) + got;
    };
    QCOMPARE(item(text().textAtOffset(offset, type, &start, &end)), at);
    QCOMPARE(item(text().textBeforeOffset(offset, type, &start, &end)), before);
    QCOMPARE(item(text().textAfterOffset(offset, type, &start, &end)), after);
}

void tst_MemoAccessible::offsetsOnClusters_data()
{
    // On "go a\U0001F600e\u0301b \U0001D400\U0001D401 z" (a surrogate pair at 4, a
    // cluster of two at 6, two pairs at 10 and 12): what an offset between
    // the halves of a pair or inside a cluster becomes. The caret and a
    // selection go to the cluster's start ("anchor caret"); an edit only
    // out of the pair (the text after it); an item is the whole cluster or
    // word ("start end text").
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("result");
    const auto row = [](const char* name, const char* operation, int start, int end,
                        const QString& result) {
        QTest::newRow(name) << QString::fromLatin1(operation) << start << end << result;
    };
    row("cursor inside a pair", "cursor", 5, 5, QStringLiteral("4 4"));
    row("cursor inside a cluster", "cursor", 7, 7, QStringLiteral("6 6"));
    row("cursor on a boundary", "cursor", 8, 8, QStringLiteral("8 8"));
    row("selection inside a pair and a cluster", "select", 5, 7, QStringLiteral("4 6"));
    row("added selection ending inside a pair", "add", 3, 11, QStringLiteral("3 10"));
    row("insert inside a pair", "insert", 5, 5,
        QStringLiteral("go aX\U0001F600e\u0301b \U0001D400\U0001D401 z"));
    row("insert inside a cluster, not a pair", "insert", 7, 7,
        QStringLiteral("go a\U0001F600eX\u0301b \U0001D400\U0001D401 z"));
    row("delete to inside a pair", "delete", 3, 5,
        QStringLiteral("go \U0001F600e\u0301b \U0001D400\U0001D401 z"));
    row("delete from inside a pair", "delete", 11, 14, QStringLiteral("go a\U0001F600e\u0301b  z"));
    row("char inside a pair", "char", 5, 5, QStringLiteral("4 6 \U0001F600"));
    row("char inside a cluster", "char", 7, 7, QStringLiteral("6 8 e\u0301"));
    row("char inside the second pair", "char", 13, 13, QStringLiteral("12 14 \U0001D401"));
    row("word inside a pair", "word", 11, 11, QStringLiteral("10 14 \U0001D400\U0001D401"));
}

void tst_MemoAccessible::offsetsOnClusters()
{
    QFETCH(QString, operation);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, result);
    memo->SetText(QStringLiteral("go a\U0001F600e\u0301b \U0001D400\U0001D401 z"));
    const auto selection = [&] {
        return QStringLiteral("%1 %2").arg(memo->Anchor()).arg(memo->CaretPosition());
    };
    int from = -1;
    int to = -1;
    const auto item = [&](QAccessible::TextBoundaryType type) {
        const QString got = text().textAtOffset(start, type, &from, &to);
        return QStringLiteral("%1 %2 ").arg(from).arg(to) + got;
    };
    if (operation == u"cursor") {
        text().setCursorPosition(start);
        QCOMPARE(selection(), result);
        QCOMPARE(text().cursorPosition(), memo->CaretPosition());
    } else if (operation == u"select") {
        text().setSelection(0, start, end);
        QCOMPARE(selection(), result);
    } else if (operation == u"add") {
        text().addSelection(start, end);
        QCOMPARE(selection(), result);
    } else if (operation == u"insert") {
        editable().insertText(start, QStringLiteral("X"));
        QCOMPARE(memo->Text(), result);
    } else if (operation == u"delete") {
        editable().deleteText(start, end);
        QCOMPARE(memo->Text(), result);
    } else if (operation == u"char") {
        QCOMPARE(item(QAccessible::CharBoundary), result);
    } else {
        QCOMPARE(item(QAccessible::WordBoundary), result);
    }
}

void tst_MemoAccessible::characterRectsAndOffsetsAgree()
{
    const QString held = QStringLiteral("Wide and narrow: WWW iii\r\nsecond line");
    memo->SetText(held);
    int previousRight = -1;
    for (int i = 0; i < held.size(); ++i) {
        if (held.at(i) == u'\r' || held.at(i) == u'\n')
            continue;
        const QRect r = text().characterRect(i);
        QVERIFY2(!r.isEmpty(), qPrintable(QString::number(i)));
        // In screen coordinates, inside the edit area.
        QVERIFY(QRect(memo->mapToGlobal(QPoint(0, 0)), memo->size()).contains(r));
        QCOMPARE(text().offsetAtPoint(r.topLeft() + QPoint(1, r.height() / 2)), i);
        // Left to right along the first line.
        if (i < 24) {
            QVERIFY(r.left() >= previousRight - 1);
            previousRight = r.right();
        }
    }
    // The second line lies below the first.
    QVERIFY(text().characterRect(26).top() > text().characterRect(0).bottom());
    // A point outside the edit area shows no text.
    QCOMPARE(text().offsetAtPoint(memo->mapToGlobal(QPoint(-20, -20))), -1);
}

void tst_MemoAccessible::editableText_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("piece");
    QTest::addColumn<QString>("after");
    QTest::newRow("insert") << "insert" << 3 << 3 << " big"
                            << "one big two";
    QTest::newRow("insert a line break") << "insert" << 3 << 3 << "\n"
                                         << "one\r\n two";
    QTest::newRow("delete") << "delete" << 0 << 4 << ""
                            << "two";
    QTest::newRow("replace") << "replace" << 4 << 7 << "2\r3"
                             << "one 2\r\n3";
}

void tst_MemoAccessible::editableText()
{
    QFETCH(QString, operation);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, piece);
    QFETCH(QString, after);
    memo->SetText(QStringLiteral("one two"));
    memo->SetSelection(1, 2);
    if (operation == u"insert")
        editable().insertText(start, piece);
    else if (operation == u"delete")
        editable().deleteText(start, end);
    else
        editable().replaceText(start, end, piece);
    QCOMPARE(memo->Text(), after);
    QCOMPARE(text().text(0, -1), after);
    const auto selection = [&] {
        return QStringLiteral("%1 %2").arg(memo->Anchor()).arg(memo->CaretPosition());
    };
    // The caret after the new text, nothing selected.
    const qsizetype caret = start + after.size() - (7 - (end - start));
    QCOMPARE(selection(), QStringLiteral("%1 %1").arg(caret));
    // One step of the edit area's history, whose undo selects the range
    // replaced and whose redo puts the caret after the new text again.
    QVERIFY(memo->CanUndo());
    memo->Undo();
    QCOMPARE(memo->Text(), QStringLiteral("one two"));
    QCOMPARE(selection(), QStringLiteral("%1 %2").arg(start).arg(end));
    QVERIFY(!memo->CanUndo());
    memo->Redo();
    QCOMPARE(memo->Text(), after);
    QCOMPARE(selection(), QStringLiteral("%1 %1").arg(caret));
}

void tst_MemoAccessible::editEvents_data()
{
    // Each edit starts from "abcd\r\nef" with the given selection; an undo
    // or a redo undoes or redoes typing "x" at 2.
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("told");
    QTest::newRow("typing one character")
        << 2 << 2 << "type x" << QStringList{R"(inserted 2 "x")", "caret 3"};
    QTest::newRow("typing over a selection")
        << 1 << 3 << "type y" << QStringList{R"(updated 1 "bc" "y")", "caret 2"};
    QTest::newRow("return") << 2 << 2 << "key Return"
                            << QStringList{"inserted 2 \"\r\n\"", "caret 4"};
    QTest::newRow("backspace") << 2 << 2 << "key Backspace"
                               << QStringList{R"(removed 1 "b")", "caret 1"};
    QTest::newRow("delete over CR LF")
        << 4 << 4 << "key Delete" << QStringList{"removed 4 \"\r\n\"", "caret 4"};
    QTest::newRow("paste") << 1 << 1 << "paste p\nq"
                           << QStringList{"inserted 1 \"p\r\nq\"", "caret 5"};
    QTest::newRow("paste over a selection")
        << 0 << 4 << "paste z" << QStringList{R"(updated 0 "abcd" "z")", "caret 1"};
    // The removed text of an undo, a redo or a load is gone by the time it
    // is told; it stands as as many spaces.
    QTest::newRow("undo") << 2 << 2 << "undo" << QStringList{R"(removed 2 " ")", "caret 2"};
    QTest::newRow("redo") << 2 << 2 << "redo" << QStringList{R"(inserted 2 "x")", "caret 3"};
    QTest::newRow("a file opened")
        << 3 << 3 << "open new" << QStringList{R"(updated 0 "        " "new")", "caret 0"};
    // An edit through the interface tells no caret before its own events:
    // the selection is not moved to its range first.
    QTest::newRow("inserted by the interface")
        << 0 << 0 << "insertText 1 yz" << QStringList{R"(inserted 1 "yz")", "caret 3"};
    QTest::newRow("inserted by the interface away from a selection")
        << 0 << 2 << "insertText 6 yz" << QStringList{R"(inserted 6 "yz")", "caret 8"};
    QTest::newRow("deleted by the interface")
        << 0 << 0 << "deleteText 1 3" << QStringList{R"(removed 1 "bc")", "caret 1"};
    QTest::newRow("deleted by the interface, the offsets reversed")
        << 4 << 4 << "deleteText 3 1" << QStringList{R"(removed 1 "bc")", "caret 1"};
    QTest::newRow("replaced by the interface")
        << 7 << 7 << "replaceText 6 8 g" << QStringList{R"(updated 6 "ef" "g")", "caret 7"};
    QTest::newRow("replaced by the interface over the selection")
        << 3 << 0 << "replaceText 0 3 g" << QStringList{R"(updated 0 "abc" "g")", "caret 1"};
}

void tst_MemoAccessible::editEvents()
{
    if (!QAccessible::isActive())
        QSKIP("no accessibility bridge here: tst_memoaccessible_desktop runs this");
    QFETCH(int, anchor);
    QFETCH(int, caret);
    QFETCH(QString, edit);
    QFETCH(QStringList, told);
    memo->SetText(QStringLiteral("abcd\r\nef"));
    const QStringList words = edit.split(u' ');
    const QString& verb = words[0];
    if (verb == u"undo" || verb == u"redo") {
        memo->SetSelection(2, 2);
        QTest::keyClicks(memo.get(), QStringLiteral("x"));
        if (verb == u"redo")
            memo->Undo();
    }
    memo->SetSelection(anchor, caret);
    events.clear();
    if (verb == u"type") {
        QTest::keyClicks(memo.get(), words[1]);
    } else if (verb == u"key") {
        QTest::keySequence(memo.get(), words[1] == u"Return"      ? QKeySequence(Qt::Key_Return)
                                       : words[1] == u"Backspace" ? QKeySequence(Qt::Key_Backspace)
                                                                  : QKeySequence::Delete);
    } else if (verb == u"paste") {
        QGuiApplication::clipboard()->setText(words[1]);
        QTest::keySequence(memo.get(), QKeySequence::Paste);
    } else if (verb == u"undo") {
        QTest::keySequence(memo.get(), QKeySequence::Undo);
    } else if (verb == u"redo") {
        QTest::keySequence(memo.get(), QKeySequence::Redo);
    } else if (verb == u"open") {
        // What a load does: the text replaced within BeginUpdate/EndUpdate.
        memo->Lines()->BeginUpdate();
        memo->SetText(words[1]);
        memo->Lines()->EndUpdate();
    } else if (verb == u"insertText") {
        editable().insertText(words[1].toInt(), words[2]);
    } else if (verb == u"deleteText") {
        editable().deleteText(words[1].toInt(), words[2].toInt());
    } else {
        editable().replaceText(words[1].toInt(), words[2].toInt(), words[3]);
    }
    QCOMPARE(Told(events), told);
    // The text events tell the caret's new place too, and the interface
    // gives it when asked (the bridge asks on a caret event).
    for (const Seen& e : events)
        if (e.type == QAccessible::TextInserted || e.type == QAccessible::TextRemoved ||
            e.type == QAccessible::TextUpdated)
            QCOMPARE(e.caret, memo->CaretPosition());
    QCOMPARE(text().cursorPosition(), memo->CaretPosition());
}

void tst_MemoAccessible::largeChangesCarryBoundedText_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("set") << "set";
    QTest::newRow("paste") << "paste";
    QTest::newRow("undo and redo of a replacement") << "undo";
}

void tst_MemoAccessible::largeChangesCarryBoundedText()
{
    if (!QAccessible::isActive())
        QSKIP("no accessibility bridge here: tst_memoaccessible_desktop runs this");
    QFETCH(QString, change);
    // 10 MB of UTF-16 text, an emoji astride the cut of what is carried.
    QString large = QStringLiteral("0123456789abcdefghijklmnopqrstu\r\n").repeated(160'000);
    large.replace(AccessibleEventUnits - 1, 2, QStringLiteral("\U0001F600"));
    QVERIFY(large.size() * 2 > 10'000'000);
    memo->SetText(QStringLiteral("small"));
    if (change == u"undo") {
        memo->Lines()->BeginUpdate();
        memo->SetText(large);
        memo->Lines()->EndUpdate();
    }
    events.clear();
    if (change == u"set") {
        memo->SetText(large);
    } else if (change == u"paste") {
        QGuiApplication::clipboard()->setText(large);
        QTest::keySequence(memo.get(), QKeySequence::Paste);
        QGuiApplication::clipboard()->clear();
    } else {
        memo->Undo();
        QCOMPARE(memo->Text(), QStringLiteral("small"));
        memo->Redo();
    }
    QVERIFY(memo->Buffer().length() >= large.size());
    // The inserted text travels as its first units, cut outside the emoji;
    // clients are told the content changed, and read the rest.
    const auto inserted = std::find_if(events.rbegin(), events.rend(), [](const Seen& e) {
        return e.type == QAccessible::TextInserted || e.type == QAccessible::TextUpdated;
    });
    QVERIFY(inserted != events.rend());
    QCOMPARE(inserted->inserted, memo->Buffer().mid(inserted->position, AccessibleEventUnits - 1));
    QVERIFY(Told(events).contains(QStringLiteral("content changed")));
    QCOMPARE(Told(events).last(),
             QStringLiteral("caret ") + QString::number(memo->CaretPosition()));
    for (const Seen& e : events)
        QVERIFY(e.removed.size() <= AccessibleEventUnits);
    QCOMPARE(text().characterCount(), memo->Buffer().length());
}

namespace {

constexpr qsizetype TwoGi = qsizetype(1) << 31;
constexpr int LastOffset = std::numeric_limits<int>::max();

} // namespace

QString tst_MemoAccessible::setTextPastTheReach(bool pairAtReach)
{
    const qsizetype block = qsizetype(1) << 20;
    const QByteArray lines = (QByteArray(62, 'x') + "\r\n").repeated(block / 64);
    // The block below 2^31 is wide, its last line without a break.
    QString edge = QString::fromLatin1(lines).replace(u'x', u'y');
    edge.replace(block - 2, 2, pairAtReach ? QStringLiteral("\U0001F600") : QStringLiteral("zz"));
    TTextBlocks blocks;
    AppendRepeated(blocks, lines, TwoGi / block - 1);
    blocks.appendUtf16(edge);
    AppendRepeated(blocks, lines, 2);
    memo->Controller().replaceText(blocks, false);
    events.clear();
    return edge.right(64);
}

void tst_MemoAccessible::textEndsAtTheReach_data()
{
    QTest::addColumn<bool>("pairAtReach");
    QTest::newRow("2^31 - 1 a letter") << false;
    QTest::newRow("an emoji astride 2^31 - 1") << true;
}

void tst_MemoAccessible::textEndsAtTheReach()
{
    QFETCH(bool, pairAtReach);
    const QString edge = setTextPastTheReach(pairAtReach);
    const qsizetype lineStart = TwoGi - 64;
    const int reach = pairAtReach ? LastOffset - 1 : LastOffset;
    const auto before = [&](int from) { return edge.mid(from - lineStart, reach - from); };
    QCOMPARE(AccessibleReach(memo.get()), reach);
    QCOMPARE(text().characterCount(), reach);
    QCOMPARE(text().text(reach - 4, LastOffset), before(reach - 4));
    QCOMPARE(text().text(reach - 4, -1), before(reach - 4));

    // An item across the reach ends there, its text with it.
    int start = -1;
    int end = -1;
    QCOMPARE(text().textAtOffset(LastOffset, QAccessible::ParagraphBoundary, &start, &end),
             before(int(lineStart)));
    QCOMPARE(start, lineStart);
    QCOMPARE(end, reach);
    QCOMPARE(text().textAtOffset(reach - 1, QAccessible::CharBoundary, &start, &end),
             before(reach - 1));
    QCOMPARE(text().textAfterOffset(reach - 1, QAccessible::CharBoundary, &start, &end), QString());
    QCOMPARE(start, reach);
    QCOMPARE(end, reach);
    QCOMPARE(text().characterRect(reach), QRect());

    // A caret past the reach is told at it; a selection across it ends
    // there, one wholly past it is none.
    const qsizetype far = qsizetype(3) << 30;
    memo->SetSelStart(far);
    QCOMPARE(text().cursorPosition(), reach);
    memo->SetSelection(far, far + 5);
    QCOMPARE(text().selectionCount(), 0);
    text().selection(0, &start, &end);
    QCOMPARE(start, 0);
    QCOMPARE(end, 0);
    memo->SetSelection(reach - 10, far);
    QCOMPARE(text().selectionCount(), 1);
    text().selection(0, &start, &end);
    QCOMPARE(start, reach - 10);
    QCOMPARE(end, reach);

    // An offset a client gives goes no further than the reach.
    text().setCursorPosition(LastOffset);
    QCOMPARE(memo->CaretPosition(), reach);
    editable().insertText(LastOffset, QStringLiteral("!"));
    QCOMPARE(memo->Buffer().mid(reach, 1), QStringLiteral("!"));
}

void tst_MemoAccessible::eventsEndAtTheReach_data()
{
    QTest::addColumn<bool>("pairAtReach");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("told");
    for (const bool pair : {false, true}) {
        const QString row = pair ? QStringLiteral("emoji astride 2^31 - 1, ")
                                 : QStringLiteral("2^31 - 1 a letter, ");
        const int reach = pair ? LastOffset - 1 : LastOffset;
        const QString caretAtReach = QStringLiteral("caret ") + QString::number(reach);
        QTest::newRow(qPrintable(row + "typed past the reach"))
            << pair << "type far" << QStringList{caretAtReach};
        // The removed piece is told up to the reach; the caret is back
        // before it.
        QTest::newRow(qPrintable(row + "deleted across the reach"))
            << pair << "delete across"
            << QStringList{QStringLiteral("removed %1 \"%2\"")
                               .arg(reach - 3)
                               .arg(pair ? QStringLiteral("yyy") : QStringLiteral("yyz")),
                           QStringLiteral("content changed"),
                           QStringLiteral("caret ") + QString::number(reach - 3)};
        // Typed before the emoji, a letter moves the reach on past itself.
        QTest::newRow(qPrintable(row + "typed at the reach"))
            << pair << "type at reach"
            << (pair ? QStringList{QStringLiteral("inserted %1 \"!\"").arg(reach),
                                   QStringLiteral("caret ") + QString::number(reach + 1)}
                     : QStringList{caretAtReach});
        QTest::newRow(qPrintable(row + "typed before the reach"))
            << pair << "type near"
            << QStringList{QStringLiteral("inserted 10 \"!\""), QStringLiteral("caret 11")};
    }
}

void tst_MemoAccessible::eventsEndAtTheReach()
{
    if (!QAccessible::isActive())
        QSKIP("no accessibility bridge here: tst_memoaccessible_desktop runs this");
    QFETCH(bool, pairAtReach);
    QFETCH(QString, edit);
    QFETCH(QStringList, told);
    setTextPastTheReach(pairAtReach);
    const qsizetype reach = AccessibleReach(memo.get());
    EditController& controller = memo->Controller();
    if (edit == u"type far") {
        memo->SetSelStart(qsizetype(3) << 30);
        events.clear();
        controller.type(QStringLiteral("!"));
    } else if (edit == u"delete across") {
        memo->SetSelection(reach - 3, reach + 5);
        events.clear();
        controller.deleteSelection();
    } else if (edit == u"type at reach") {
        memo->SetSelStart(reach);
        events.clear();
        controller.type(QStringLiteral("!"));
    } else {
        memo->SetSelStart(10);
        events.clear();
        controller.type(QStringLiteral("!"));
    }
    QCOMPARE(Told(events), told);
    QCOMPARE(text().cursorPosition(), told.last().mid(6).toInt());
}

QTEST_MAIN(tst_MemoAccessible)
#include "tst_memoaccessible.moc"
