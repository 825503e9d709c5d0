// The edit area as a user works it, offscreen on the shown main window:
// keys, wrapping, scrolling, the mouse, the clipboard, undo and redo, input
// methods, drops, the context menu, its font, and texts too long to lay out
// whole.
//
// Texts in the tables carry the selection as marks (see MarkedText.h).

#include "../common/GraphemeBreakTest.h"
#include "../common/ProcessMemory.h"
#include "../common/ScriptedDialog.h"
#include "../editcontroller/MarkedText.h"
#include "app/GuiApplication.h"
#include "textfile/Encoding.h"
#include "ui/Font.h"
#include "ui/Memo.h"
#include "ui/Unit1.h"

#include <QAction>
#include <QClipboard>
#include <QDrag>
#include <QFile>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCharFormat>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// The edit area's text with its selection marked.
QString Marks(const TMemo& memo)
{
    // The anchor and the caret go in apart from each other, so the direction of a selection shows
    // in the result: `^bc|` has its caret at the end, `|bc^` at the start. With nothing selected
    // only `|` appears.
    return Marks(memo.Text(), memo.Anchor(), memo.CaretPosition());
}

// Gives the edit area a marked string's text and selection.
void SetMarked(TMemo& memo, const QString& marked)
{
    // The text goes in before the selection, since the positions count in the new text and SetText
    // itself puts the caret at its start. SetText also begins a fresh undo history, so a test that
    // starts here can count undo steps from zero.
    const Marked m = Unmark(marked);
    memo.SetText(m.text);
    memo.SetSelection(m.anchor, m.caret);
}

// A point inside the character at `position`, a pixel right of its left
// edge, halfway down its line.
QPoint PointOf(TMemo& memo, qsizetype position)
{
    // The position has to be in view: CharacterRect gives a null rectangle for one below it, and
    // the point made from that would name no character.
    const QRect r = memo.CharacterRect(position);
    // A click goes to the nearer edge of a character, so one pixel right of the left edge resolves
    // to `position` itself and not to the position after it.
    return {r.left() + 1, r.center().y()};
}

// Sends a mouse event as it comes from the window system, with the buttons
// held during it.
void SendMouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    // `button` is the one whose state changes and `buttons` those held, so a move during a drag
    // passes NoButton with LeftButton held. sendEvent returns only after the widget has handled
    // the event, which lets it live on the stack.
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, {});
    QApplication::sendEvent(widget, &event);
}

// The number of pixels of `image` close to `color`.
int PixelsNear(const QImage& image, const QColor& color)
{
    // Each channel may be off by up to 59, which takes in part of the blended edges of the
    // letters. For pure red, (255, 0, 0), a pixel of (196, 59, 59) still counts and one of (195,
    // 0, 0) does not.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 60 && std::abs(c.green() - color.green()) < 60 &&
                std::abs(c.blue() - color.blue()) < 60)
                ++count;
        }
    return count;
}

// The edit area as painted, without the caret (it blinks).
QImage Painted(TMemo& memo)
{
    // The focus is not given back, so a test that needs it afterwards has to set it again. Taking
    // it away also ends an open composition (see the "focus out" row of preeditEndsBeforeAction),
    // so call this once before the preedit is shown if the preedit is to stay.
    memo.clearFocus();
    return memo.grab().toImage();
}

// Numbered short lines with CR LF breaks, at least `units` long.
QString NumberedLines(qsizetype units)
{
    // The length is tested before a whole line is added, so the text ends with a complete CR LF
    // and may run past `units`. The first lines are 23 units long, so asking for 24 gives two of
    // them, 46 units.
    QString text;
    for (int i = 0; text.size() < units; ++i)
        text += QStringLiteral("line of text number %1\r\n").arg(i);
    return text;
}

// An edit area whose drags run no modal loop: each drag of its selection is
// recorded and, when `dropAt` is set, dropped on the edit area itself at that
// position (as the window system's drag sends the events, with `modifiers`
// held), else ends as `outside` (the action another program took).
class DragMemo : public TMemo {
  public:
    // Counts the calls of ExecDrag, so a test can tell a drag that never started from one that was
    // refused.
    int drags = 0;
    // The text form of the drag's data, taken before the drop can change the edit area. Its line
    // breaks are LF, although the text holds CR LF.
    QString dragged;
    // Counted in the text as it stands when the drag starts, before a move takes the selection
    // out. Any negative value means that the drag ends elsewhere.
    qsizetype dropAt = -1;
    Qt::KeyboardModifiers modifiers;
    Qt::DropAction outside = Qt::IgnoreAction;
    // Stays -1 when no drop is played on the edit area, the same value as `dropAt` then has, so
    // one comparison of the two covers both kinds of drag.
    qsizetype dropShownWhileMoving = -1;

  protected:
    // Stands in for the modal loop inside the mouse move that starts the drag, so the whole drag
    // is over when that move's sendEvent returns. The action returned decides what becomes of the
    // dragged text: after a MoveAction from outside, the selection is removed.
    Qt::DropAction ExecDrag(QDrag& drag) override
    {
        ++drags;
        dragged = drag.mimeData()->text();
        if (dropAt < 0)
            return outside;
        // The target point is worked out now, from the layout the drag starts in; the drop may
        // shift the characters.
        const QPoint at = PointOf(*this, dropAt);
        // Both actions are offered, as for a drag that may move or copy, so it is the edit area
        // that has to choose between them from the modifiers held.
        const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
        QDragEnterEvent enter(at, actions, drag.mimeData(), Qt::LeftButton, modifiers);
        QApplication::sendEvent(this, &enter);
        QDragMoveEvent move(at, actions, drag.mimeData(), Qt::LeftButton, modifiers);
        QApplication::sendEvent(this, &move);
        // Read between the move and the drop, since the drop takes the drop caret away again.
        dropShownWhileMoving = DropPosition();
        QDropEvent drop(at, actions, drag.mimeData(), Qt::LeftButton, modifiers);
        QApplication::sendEvent(this, &drop);
        // A refused drop has to end as IgnoreAction: the event's action alone might still say
        // MoveAction, and the source would then remove text that nobody took.
        return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
    }
};

// Shows `memo` as a window of its own with a marked string's text and
// selection.
void ShowMarked(TMemo& memo, const QString& marked)
{
    // A fixed size, large enough that the short texts of the drag tests stand on one line each and
    // their characters are in view for PointOf.
    memo.resize(400, 200);
    memo.show();
    // A failing QVERIFY returns from this helper only, not from the test that called it. Callers
    // therefore look at QTest::currentTestFailed() before they go on.
    QVERIFY(QTest::qWaitForWindowExposed(&memo));
    SetMarked(memo, marked);
}

} // namespace

// Qt Test runs each private slot as a test and, where a slot of the same name with `_data` exists,
// calls that first and runs the test once for each row it adds. init and cleanup surround every
// such run, so no row sees the text, history or window of another.
class tst_Memo : public QObject {
    Q_OBJECT
  private slots:
    // Read once before the first test, because clicksLandOnClusterBoundaries_data builds its rows
    // from the list.
    void initTestCase() { ReadGraphemeBreakTest(unicode); }
    void init();
    void cleanup();

    void keys_data();
    void keys();
    void wrapsAtTheWidth_data();
    void wrapsAtTheWidth();
    void wrappedLinesMoveByDisplayLine();
    void caretFollowedPastTheBottom_data();
    void caretFollowedPastTheBottom();
    void mouse_data();
    void mouse();
    void clicksLandOnClusterBoundaries_data();
    void clicksLandOnClusterBoundaries();
    void clickNearestBoundary_data();
    void clickNearestBoundary();
    void doubleClickSelectsAWord_data();
    void doubleClickSelectsAWord();
    void selectionFromCodeOutOfPairs();
    void clipboard_data();
    void clipboard();
    void copyKeepsLoneBreaks();
    void undoRedo_data();
    void undoRedo();
    void inputMethodEvents_data();
    void inputMethodEvents();
    void preeditShownTextUnchanged();
    void preeditEndsBeforeAction_data();
    void preeditEndsBeforeAction();
    void preeditFormatsDrawn_data();
    void preeditFormatsDrawn();
    void preeditCaret();
    void inputMethodQuery();
    void inputMethodQueryKeepsPairsWhole();
    void drop_data();
    void drop();
    void xSelectionKeepsTheLastSelected_data();
    void xSelectionKeepsTheLastSelected();
    void selectingCopiesNothing();
    void dragStarts_data();
    void dragStarts();
    void dragMovesOrCopies_data();
    void dragMovesOrCopies();
    void dropCaretPainted();
    void contextMenu_data();
    void contextMenu();
    void fontAndColourPainted_data();
    void fontAndColourPainted();
    void longLineWithoutBreak();
    void longLineMovesByDisplayLines();
    void deepViewMadeExactOnItsOwn_data();
    void deepViewMadeExactOnItsOwn();
    void pagesThroughTwoMegabytes();
    void typingRepaintsItsParagraph_data();
    void typingRepaintsItsParagraph();
    void undoRepaintsTheSelectionItLeaves();

  private:
    // Runs one action of an undo script (see undoRedo_data).
    void act(const QString& action);

    // Owns the main window under test and, with it, the edit area that `memo` points to.
    std::unique_ptr<TForm1> form;
    // Borrowed from `form` and valid only from init to cleanup of the same row; it must not be
    // kept over a reset of `form`.
    TMemo* memo = nullptr;
    // Holds the files that act writes for its load and open actions; removed with its contents
    // after each row.
    std::unique_ptr<QTemporaryDir> dir;
    // Unlike the other fields, filled once for the whole run and not touched by init or cleanup.
    QList<GraphemeBreakCase> unicode;
};

void tst_Memo::init()
{
    // A new form for each row gives an empty text, an empty undo history and the default font and
    // size, which the tests take as their starting point.
    form = std::make_unique<TForm1>();
    form->show();
    // Positions, pictures and mouse points depend on the laid out window, so nothing may go on
    // before it is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    memo = form->Memo1;
    memo->setFocus();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The clipboard outlives the form. Text left by an earlier row would enable Paste in the
    // context menu, whose rows expect it disabled unless they set a text themselves.
    QGuiApplication::clipboard()->clear();
}

void tst_Memo::cleanup()
{
    // The borrowed pointer goes before the form it points into. The directory goes last, when no
    // form is left that could use a file in it.
    memo = nullptr;
    form.reset();
    dir.reset();
}

// --- keys ------------------------------------------------------------------

void tst_Memo::keys_data()
{
    // The rules themselves are tst_editcontroller's; these rows are keys
    // whose route through the widget matters: typed text, the focus keys,
    // the shortcuts the edit area takes before the form's, key sequences.
    using QKS = QKeySequence;
    // Each row is a marked text, the keys sent to it in turn, and the marked text expected after
    // them; a sequence of two chords is pressed one after the other.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("after");
    // Two UTF-16 units, so the step over it goes from position 1 to 3; a caret at 2 would split
    // the pair.
    const QString pair = QStringLiteral("\U0001F600");
    QTest::newRow("next char over a surrogate pair")
        << "a|" + pair + "b" << QKS(QKS::MoveToNextChar) << "a" + pair + "|b";
    // The middle line has one character, so the first Down has to stop short. The second returns
    // to the place after three characters, which shows that the column aimed at is remembered and
    // not replaced by the shorter line's end.
    QTest::newRow("two lines down over a shorter one")
        << "aaa|a\r\na\r\naaaa" << QKS(Qt::Key_Down, Qt::Key_Down) << "aaaa\r\na\r\naaa|a";
    // The anchor is at 1 and the caret at 2. The first chord brings the caret to 1, where nothing
    // is selected, the second to 0; the anchor stays at 1 and is now the end of the selection.
    QTest::newRow("select back past the anchor")
        << "a^b|c" << QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left) << "|a^bc";
    QTest::newRow("select all") << "a|b\r\nc" << QKS(QKS::SelectAll) << "^ab\r\nc|";
    // A CR LF is one character to the user, so a single Backspace takes both of its units.
    QTest::newRow("backspace over CR LF") << "a\r\n|b" << QKS(Qt::Key_Backspace) << "a|b";
    QTest::newRow("delete to start of word")
        << "one two|" << QKS(QKS::DeleteStartOfWord) << "one |";
    QTest::newRow("enter") << "ab|c" << QKS(Qt::Key_Return) << "ab\r\n|c";
    // Plain Tab and Shift+Tab belong to the focus and leave the text alone, as the next rows
    // check, so Ctrl is what gets a tab character typed.
    QTest::newRow("ctrl+tab types a tab") << "a|b" << QKS(Qt::CTRL | Qt::Key_Tab) << "a\t|b";
    QTest::newRow("tab types nothing") << "a|b" << QKS(Qt::Key_Tab) << "a|b";
    QTest::newRow("shift+tab types nothing") << "a|b" << QKS(Qt::SHIFT | Qt::Key_Tab) << "a|b";
    QTest::newRow("a letter") << "a|b" << QKS(Qt::Key_X) << "ax|b";
    QTest::newRow("alt+letter types nothing") << "a|b" << QKS(Qt::ALT | Qt::Key_X) << "a|b";
}

void tst_Memo::keys()
{
    QFETCH(QString, before);
    QFETCH(QKeySequence, keys);
    QFETCH(QString, after);
    // A standard key such as DeleteStartOfWord has no binding on some platforms, and the sequence
    // is then empty. Sending it would do nothing and the row would fail for no reason of the edit
    // area's.
    if (keys.isEmpty())
        QSKIP("no key on this platform");
    SetMarked(*memo, before);
    // Reads the text back before a key is sent, so a start position that was not taken as given
    // shows up here and not as a wrong effect of the keys.
    QCOMPARE(Marks(*memo), before);
    QTest::keySequence(memo, keys);
    QCOMPARE(Marks(*memo), after);
}

// --- wrapping and scrolling --------------------------------------------------

void tst_Memo::wrapsAtTheWidth_data()
{
    // Both texts are one paragraph of 600 units, far wider than either window width; only the
    // first offers places to break between words.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("atWords");
    QTest::newRow("words") << QStringLiteral("word ").repeated(120) << true;
    QTest::newRow("one word longer than the width") << QString(600, u'x') << false;
}

void tst_Memo::wrapsAtTheWidth()
{
    QFETCH(QString, text);
    QFETCH(bool, atWords);
    memo->SetText(text);
    // The first display line's end, at two widths of the window.
    qsizetype wrapAt[2] = {0, 0};
    // The narrow width comes first, so the last check can compare the two wraps: the wider window
    // has to fit more units on its first line.
    const int widths[2] = {250, 500};
    for (int i = 0; i < 2; ++i) {
        form->resize(widths[i], 300);
        // The edit area follows the form's width through the event loop, so the new width is
        // waited for before any rectangle is read.
        QTRY_COMPARE(memo->width(), widths[i]);
        const int firstTop = memo->CharacterRect(0).top();
        const QRect inside = memo->contentsRect();
        // Goes through the units in text order, which makes the first one found lower than the
        // first line the start of the second display line. Zero in `wrapAt` stands for not found
        // yet; it can't be a real result, as unit 0 is on the first line.
        for (qsizetype p = 0; p < text.size(); ++p) {
            const QRect r = memo->CharacterRect(p);
            if (r.isNull())
                break; // below the view
            // No horizontal scrolling: every character stands inside.
            QVERIFY2(
                r.left() >= inside.left() && r.right() <= inside.right(),
                qPrintable(
                    QStringLiteral("unit %1 at x %2..%3").arg(p).arg(r.left()).arg(r.right())));
            if (!wrapAt[i] && r.top() > firstTop)
                wrapAt[i] = p;
        }
        // Also fails when the text never wrapped, in which case the two reads at `wrapAt[i] - 1`
        // below would be out of range.
        QVERIFY(wrapAt[i] > 0);
        if (atWords)
            QCOMPARE(text.at(wrapAt[i] - 1), u' ');
        // The caret stands lower from the wrap on.
        memo->SetSelStart(wrapAt[i] - 1);
        // One position before the wrap the caret is still on the first display line, and at the
        // wrap it stands at the start of the second, not at the end of the first.
        const int above = memo->CaretRect().top();
        memo->SetSelStart(wrapAt[i]);
        QVERIFY(memo->CaretRect().top() > above);
        // Wrapping is a matter of display only: the text still counts as one line, however many
        // rows it takes.
        QCOMPARE(memo->Lines()->Count(), 1);
    }
    // A wider window wraps later.
    QVERIFY(wrapAt[1] > wrapAt[0]);
}

void tst_Memo::wrappedLinesMoveByDisplayLine()
{
    // 600 units with no line break, so any movement between rows here is within a single
    // paragraph.
    const QString text = QStringLiteral("word ").repeated(120);
    memo->SetText(text);
    memo->SetSelStart(0);
    const int firstTop = memo->CaretRect().top();
    // End goes to the end of the display line, not of the paragraph.
    QTest::keyClick(memo, Qt::Key_End);
    // Kept as a position and not as a fixed number, because the wrap depends on the font and the
    // window's width.
    const qsizetype end = memo->CaretPosition();
    QVERIFY(end > 0 && end < text.size());
    QCOMPARE(memo->CaretRect().top(), firstTop);
    // Down goes to the next display line; Home to its start, just after the
    // first one's end.
    QTest::keyClick(memo, Qt::Key_Down);
    QVERIFY(memo->CaretRect().top() > firstTop);
    QVERIFY(memo->CaretPosition() > end && memo->CaretPosition() < text.size());
    QTest::keyClick(memo, Qt::Key_Home);
    // End may stop before the space at the wrap while the next row begins after it, so the row's
    // start can be one further than `end`. It can't be `end` itself, since that position was shown
    // on the first row.
    QVERIFY(memo->CaretPosition() > end && memo->CaretPosition() <= end + 1);
    QVERIFY(memo->CaretRect().top() > firstTop);
}

void tst_Memo::caretFollowedPastTheBottom_data()
{
    // The text to type is `unit` repeated `count` times. A final LF stands for the Return key and
    // a final space for the space bar; both are sent apart from the letters.
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("count");
    QTest::newRow("lines") << QStringLiteral("line\n") << 60;
    QTest::newRow("one wrapped paragraph") << QStringLiteral("words ") << 600;
}

void tst_Memo::caretFollowedPastTheBottom()
{
    QFETCH(QString, unit);
    QFETCH(int, count);
    for (int i = 0; i < count; ++i) {
        // The last character is cut off here and sent as a key of its own below, because a line
        // break has to come from Return.
        QTest::keyClicks(memo, unit.chopped(1));
        QTest::keyClick(memo, unit.endsWith(u'\n') ? Qt::Key_Return : Qt::Key_Space);
    }
    // Return types CR LF, so a unit ending in LF counts one more than its size. The lines row
    // gives (5 + 1) * 60 = 360 units, the words row 6 * 600 = 3600.
    QCOMPARE(memo->Buffer().length(), (unit.size() + (unit.endsWith(u'\n') ? 1 : 0)) * count);
    // The view scrolled to keep the caret in sight.
    QVERIFY(memo->TopPosition() > 0);
    QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
    QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
    // Ctrl+Home has to scroll back all the way. The caret alone at 0 would not show that, so the
    // view's top is checked as well.
    QCOMPARE(memo->TopPosition(), 0);
    QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
    QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
    // TopPosition counts units of the text, so it is above zero even in the row whose text is one
    // single paragraph scrolled part of the way.
    QVERIFY(memo->TopPosition() > 0);
    QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
}

// --- the mouse -------------------------------------------------------------

void tst_Memo::mouse_data()
{
    // On "one two three\r\nsecond line here\r\nlast": a gesture from one
    // unit to another (-1: right of the first line's end, -2: below and
    // right of the text's end), from the caret at `from` for a shift-click.
    QTest::addColumn<QString>("gesture");
    // The positions of the text used: the first line is 0 to 13, the second 15 to 31 and the third
    // 33 to 37, with a CR LF at 13 and at 31. A plain click and a drag tell `anchor` and `caret`
    // apart by being equal or not.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    QTest::newRow("click") << "click" << 0 << 4 << 4 << 4;
    // A click beyond the line's last character goes to 13, before the CR, and not into the break
    // or on to the next line.
    QTest::newRow("click right of a line's end") << "click" << 0 << -1 << 13 << 13;
    QTest::newRow("click below the text's end") << "click" << 0 << -2 << 37 << 37;
    QTest::newRow("drag") << "drag" << 4 << 7 << 4 << 7;
    QTest::newRow("drag backwards") << "drag" << 7 << 4 << 7 << 4;
    QTest::newRow("drag across lines") << "drag" << 4 << 22 << 4 << 22;
    QTest::newRow("double-click a word") << "double" << 5 << 5 << 4 << 7;
    // Pressed in "two" (4 to 7) and dragged into "three" (8 to 13): the selection grows by whole
    // words, so it ends at 13 although the pointer is at 9.
    QTest::newRow("double-click and drag by words") << "double-drag" << 5 << 9 << 4 << 13;
    // The line selected includes its break, so it runs from 15 to 33, the start of the line after
    // it.
    QTest::newRow("triple-click a line") << "triple" << 17 << 17 << 15 << 33;
    QTest::newRow("shift-click") << "shift" << 4 << 10 << 4 << 10;
    QTest::newRow("shift-click before the caret") << "shift" << 10 << 2 << 10 << 2;
}

void tst_Memo::mouse()
{
    QFETCH(QString, gesture);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, anchor);
    QFETCH(int, caret);
    memo->SetText(QStringLiteral("one two three\r\nsecond line here\r\nlast"));
    // Turns a row's unit into a point, with the two negative values as places where no character
    // stands. Both points are taken before the gesture, while the text is laid out as first shown.
    const auto point = [&](int at) {
        if (at == -1)
            return QPoint(memo->contentsRect().right() - 5, PointOf(*memo, 0).y());
        if (at == -2)
            return memo->contentsRect().bottomRight() - QPoint(5, 5);
        return PointOf(*memo, at);
    };
    const QPoint start = point(from);
    const QPoint end = point(to);
    if (gesture == u"click") {
        QTest::mouseClick(memo, Qt::LeftButton, {}, end);
    } else if (gesture == u"drag") {
        // The button stays down between press and release, and the move in between says so through
        // its held buttons; without that it would be a plain hover and select nothing.
        QTest::mousePress(memo, Qt::LeftButton, {}, start);
        SendMouse(memo, QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
        QTest::mouseRelease(memo, Qt::LeftButton, {}, end);
    } else if (gesture == u"double") {
        QTest::mouseDClick(memo, Qt::LeftButton, {}, start);
    } else if (gesture == u"double-drag") {
        // Built event by event, because a ready-made double-click releases the button at its end,
        // and here it has to stay down for the move that extends the selection.
        QTest::mouseClick(memo, Qt::LeftButton, {}, start);
        QTest::mousePress(memo, Qt::LeftButton, {}, start);
        SendMouse(memo, QEvent::MouseButtonDblClick, start, Qt::LeftButton, Qt::LeftButton);
        SendMouse(memo, QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
        QTest::mouseRelease(memo, Qt::LeftButton, {}, end);
    } else if (gesture == u"triple") {
        // A triple click is a double-click with one more press at the same point, which widens the
        // selection from the word to the line.
        QTest::mouseDClick(memo, Qt::LeftButton, {}, start);
        QTest::mouseClick(memo, Qt::LeftButton, {}, start);
    } else if (gesture == u"shift") {
        // Sets both anchor and caret to `from`; the shift-click then moves the caret alone.
        memo->SetSelStart(from);
        QTest::mouseClick(memo, Qt::LeftButton, Qt::ShiftModifier, end);
    }
    QCOMPARE(memo->Anchor(), anchor);
    QCOMPARE(memo->CaretPosition(), caret);
}

void tst_Memo::clicksLandOnClusterBoundaries_data()
{
    // The list was filled by initTestCase. The rows carry the two columns that the test fetches, a
    // string and the positions where it may be divided.
    AddGraphemeBreakRows(unicode, false);
}

// Each string of GraphemeBreakTest.txt without control characters, clicked
// at every x along its line, from left of it to right of its end, and
// reached with Down from the line above: the caret lands on one of the
// file's boundaries, never inside a cluster.
void tst_Memo::clicksLandOnClusterBoundaries()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, boundaries);
    memo->SetText(text);
    // SetText leaves the caret at position 0, so this gives the height of the line and, with the
    // next line, a smallest right end for the sweep.
    const int y = memo->CaretRect().center().y();
    const int right = memo->CaretRect().left() + 4;
    memo->SetSelStart(text.size());
    // The caret at the text's end need not stand to the right of the one at its start, as in
    // right-to-left text or a string without width. The larger value keeps the sweep at least four
    // pixels past the start.
    const int end = std::max(right, memo->CaretRect().right() + 4);
    for (int x = memo->contentsRect().left(); x <= end; ++x) {
        // PositionAt answers for a point without moving the caret, which makes it cheap enough for
        // each x. The real click after the loop checks that the mouse takes the same way.
        const qsizetype at = memo->PositionAt(QPoint(x, y));
        QVERIFY2(boundaries.contains(at), qPrintable(QStringLiteral("x %1: %2").arg(x).arg(at)));
    }
    QTest::mouseClick(memo, Qt::LeftButton, {}, QPoint(end / 2, y));
    QVERIFY(boundaries.contains(memo->CaretPosition()));
    // Down from each boundary onto the same string, and End there.
    memo->SetText(text + QStringLiteral("\r\n") + text);
    // The second copy starts after the first and the two units of its CR LF.
    const qsizetype second = text.size() + 2;
    for (const qsizetype b : boundaries) {
        memo->SetSelStart(b);
        QTest::keyClick(memo, Qt::Key_Down);
        // Taking off the start of the second line turns the caret into an offset in the string. A
        // caret that stayed on the first line gives a negative number, which is no boundary, so a
        // Down that did nothing fails as well.
        QVERIFY2(boundaries.contains(memo->CaretPosition() - second),
                 qPrintable(QStringLiteral("down from %1: %2").arg(b).arg(memo->CaretPosition())));
    }
    QTest::keyClick(memo, Qt::Key_End);
    QVERIFY(boundaries.contains(memo->CaretPosition() - second));
}

void tst_Memo::clickNearestBoundary_data()
{
    // A click on a cluster that Qt's own segmentation would cut: the caret
    // goes to the cluster's edge nearer the point.
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("start"); // of the cluster
    QTest::addColumn<qsizetype>("end");
    // The cluster is two units, the letter and its mark, so it spans 1 to 3; position 2 lies
    // inside and must not be returned.
    QTest::newRow("a spacing mark")
        << QStringLiteral("x\u0915\u0903\u0915\u0903x") << qsizetype(1) << qsizetype(3);
    // Two surrogate pairs with a joiner between them, 2 + 1 + 2 = 5 units, so the cluster spans 1
    // to 6.
    QTest::newRow("an emoji ZWJ sequence")
        << QStringLiteral("x\U0001F469\u200D\U0001F52Cx") << qsizetype(1) << qsizetype(6);
    // Three jamo of one unit each that are read as one syllable, so the positions 2 and 3 lie
    // inside the cluster.
    QTest::newRow("a Hangul syllable of jamo")
        << QStringLiteral("x\u1100\u1161\u11A8x") << qsizetype(1) << qsizetype(4);
}

void tst_Memo::clickNearestBoundary()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, start);
    QFETCH(qsizetype, end);
    memo->SetText(text);
    memo->SetSelStart(start);
    // The edges are measured by putting the caret on each of them, and not from a glyph's
    // rectangle, so the halfway point is the one between the two places where a user sees the
    // caret.
    const int left = memo->CaretRect().center().x();
    const int y = memo->CaretRect().center().y();
    memo->SetSelStart(end);
    const int right = memo->CaretRect().center().x();
    // The cluster has to have some width, or no point would be clearly nearer to one edge than to
    // the other and the loop would prove nothing.
    QVERIFY(right > left + 2);
    for (int x = left; x <= right; ++x) {
        const qsizetype at = memo->PositionAt(QPoint(x, y));
        // With the edges at x 10 and 20, the point 14 is 4 from the start and 6 from the end, so
        // it must give the start; 15 is as far from both and may give either.
        const qsizetype nearer = x - left <= right - x ? start : end;
        // A point halfway between may go either way.
        if (std::abs((x - left) - (right - x)) > 1)
            QCOMPARE(at, nearer);
        else
            QVERIFY(at == start || at == end);
    }
    QTest::mouseClick(memo, Qt::LeftButton, {}, QPoint(left + 1, y));
    QCOMPARE(memo->CaretPosition(), start);
    QTest::mouseClick(memo, Qt::LeftButton, {}, QPoint(right - 1, y));
    QCOMPARE(memo->CaretPosition(), end);
}

void tst_Memo::doubleClickSelectsAWord_data()
{
    // A double click on the unit at `at` selects [start, end).
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    // The word spans 3 to 8 with the apostrophe at 6, so a selection that ended at the apostrophe
    // would stop at 6.
    QTest::newRow("a word with an apostrophe") << QStringLiteral("go don't stop") << 4 << 3 << 8;
    // The accent is a unit of its own after the "e", at 7. The word therefore ends at 8, and an
    // end at 7 would cut the accent off its letter.
    QTest::newRow("a word with a combining mark")
        << QStringLiteral("un cafe\u0301 noir") << 3 << 3 << 8;
    // "We study at Peking University": women, zai, Beijing, daxue, xuexi.
    QTest::newRow("a Chinese word") << QStringLiteral("我们在北京大学学习") << 5 << 5 << 7;
    // "I eat rice already": chan, kin, khao, laeo.
    QTest::newRow("a Thai word") << QStringLiteral("ฉันกินข้าวแล้ว") << 3 << 3 << 6;
    // The two letters take a surrogate pair each, so the word spans 2 to 6 and its bounds must
    // fall between pairs.
    QTest::newRow("a word outside the BMP")
        << QStringLiteral("a \U0001D400\U0001D401 b") << 2 << 2 << 6;
}

void tst_Memo::doubleClickSelectsAWord()
{
    QFETCH(QString, text);
    QFETCH(int, at);
    QFETCH(int, start);
    QFETCH(int, end);
    memo->SetText(text);
    // The point is in the left half of the character at `at`. In the Chinese and Thai rows that is
    // the first unit of the word, where a wrong choice would take the word before it.
    QTest::mouseDClick(memo, Qt::LeftButton, {}, PointOf(*memo, at));
    QCOMPARE(memo->Anchor(), start);
    QCOMPARE(memo->CaretPosition(), end);
}

// SelStart, SelLength and SetSelection set from code between the two halves
// of a surrogate pair: the position moves back to the pair's start.
void tst_Memo::selectionFromCodeOutOfPairs()
{
    // The units are a at 0, a pair at 1 and 2, b at 3 and a second pair at 4 and 5, so positions 2
    // and 5 are the ones inside a pair.
    memo->SetText(QStringLiteral("a\U0001F600b\U0001F600"));
    memo->SetSelStart(2);
    QCOMPARE(Marks(*memo), QStringLiteral("a|\U0001F600b\U0001F600"));
    memo->SetSelStart(0);
    // A length is checked by the end it leads to: 0 + 2 ends inside the first pair, so the
    // selection is shortened to the "a" alone.
    memo->SetSelLength(2);
    QCOMPARE(Marks(*memo), QStringLiteral("^a|\U0001F600b\U0001F600"));
    // 0 + 5 ends inside the second pair and goes back to 4, which leaves "a", the first pair and
    // "b" selected.
    memo->SetSelLength(5);
    QCOMPARE(Marks(*memo), QStringLiteral("^a\U0001F600b|\U0001F600"));
    // Anchor and caret are moved back each on its own, 5 to 4 and 2 to 1, and the selection keeps
    // its backward direction.
    memo->SetSelection(5, 2);
    QCOMPARE(Marks(*memo), QStringLiteral("a|\U0001F600b^\U0001F600"));
    // Replaces the units 1 to 4, the first pair and "b". The second pair stays whole because the
    // anchor had been moved to its start.
    memo->SetSelText(QStringLiteral("X"));
    QCOMPARE(Marks(*memo), QStringLiteral("aX|\U0001F600"));
}

// --- the clipboard -----------------------------------------------------------

void tst_Memo::clipboard_data()
{
    using QKS = QKeySequence;
    // A row gives the marked text and the clipboard before the keys and both of them after, so a
    // copy that changed the text, or a paste that changed the clipboard, is seen too.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("clipboardBefore");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("clipboardAfter");
    QTest::newRow("copy") << "a^bc|d"
                          << "old" << QKS(QKS::Copy) << "a^bc|d"
                          << "bc";
    QTest::newRow("copy with ctrl+ins") << "a|bc^d"
                                        << "old" << QKS(Qt::CTRL | Qt::Key_Insert) << "a|bc^d"
                                        << "bc";
    // Out of the edit area a line break is LF, as other Linux programs
    // want it; a lone CR or LF goes out as held.
    QTest::newRow("copy gives LF") << "^a\r\nb\r\n|"
                                   << "" << QKS(QKS::Copy) << "^a\r\nb\r\n|"
                                   << "a\nb\n";
    // The break character U+2028 and the NUL are text like any other here, and only the CR LF
    // changes. The strings are QStringLiteral because a plain char string would end at the NUL.
    QTest::newRow("copy keeps other units")
        << QStringLiteral("^a\u0000\u2028\tb\r\n|") << "" << QKS(QKS::Copy)
        << QStringLiteral("^a\u0000\u2028\tb\r\n|") << QStringLiteral("a\u0000\u2028\tb\n");
    QTest::newRow("cut gives LF") << "x^a\r\nb|y"
                                  << "" << QKS(QKS::Cut) << "x|y"
                                  << "a\nb";
    // With nothing selected the old clipboard text stays: a copy must not replace it with an empty
    // one. The same holds for the cut further down.
    QTest::newRow("copy with nothing selected") << "ab|c"
                                                << "old" << QKS(QKS::Copy) << "ab|c"
                                                << "old";
    QTest::newRow("cut") << "a^bc|d"
                         << "old" << QKS(QKS::Cut) << "a|d"
                         << "bc";
    QTest::newRow("cut with shift+del") << "a^bc|d"
                                        << "old" << QKS(Qt::SHIFT | Qt::Key_Delete) << "a|d"
                                        << "bc";
    QTest::newRow("cut with nothing selected") << "ab|c"
                                               << "old" << QKS(QKS::Cut) << "ab|c"
                                               << "old";
    QTest::newRow("paste") << "a|d"
                           << "bc" << QKS(QKS::Paste) << "abc|d"
                           << "bc";
    QTest::newRow("paste with shift+ins") << "a|d"
                                          << "bc" << QKS(Qt::SHIFT | Qt::Key_Insert) << "abc|d"
                                          << "bc";
    QTest::newRow("paste over a selection") << "a^xy|d"
                                            << "bc" << QKS(QKS::Paste) << "abc|d"
                                            << "bc";
    // Pasting from an empty clipboard is no edit at all. It does not even remove the selection, as
    // replacing it with an empty text would do.
    QTest::newRow("paste nothing") << "a^x|d"
                                   << "" << QKS(QKS::Paste) << "a^x|d"
                                   << "";
    // Line breaks pasted become CR LF, as a load makes them.
    QTest::newRow("paste LF") << "|"
                              << "a\nb" << QKS(QKS::Paste) << "a\r\nb|"
                              << "a\nb";
    QTest::newRow("paste CR") << "|"
                              << "a\rb\r" << QKS(QKS::Paste) << "a\r\nb\r\n|"
                              << "a\rb\r";
    // LF followed by CR is not a pair, so it makes two line breaks and not one.
    QTest::newRow("paste LF CR") << "x|y"
                                 << "\n\r" << QKS(QKS::Paste) << "x\r\n\r\n|y"
                                 << "\n\r";
    // The run of CR, CR, LF is read as a lone CR and then a CR LF, which gives two breaks between
    // 4 and 5.
    QTest::newRow("paste mixed breaks")
        << "|"
        << "1\r\n2\n3\r4\r\r\n5" << QKS(QKS::Paste) << "1\r\n2\r\n3\r\n4\r\n\r\n5|"
        << "1\r\n2\n3\r4\r\r\n5";
}

// A lone CR or LF (left where half of a CR LF was deleted) goes out as
// held; only whole pairs become LF.
void tst_Memo::copyKeepsLoneBreaks()
{
    // Goes in through the controller, because SetText and paste are the ways by which breaks
    // become CR LF, and the lone ones would be lost.
    memo->Controller().replaceText(QStringLiteral("a\rb\nc\r\r\nd\n\r"), false);
    memo->SelectAll();
    memo->CopyToClipboard();
    // After the "c" the text holds a lone CR and then a CR LF. The CR goes out as held and the
    // pair as LF, so the clipboard shows CR LF there without any pair having been copied as one.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a\rb\nc\r\nd\n\r"));
}

void tst_Memo::clipboard()
{
    QFETCH(QString, before);
    QFETCH(QString, clipboardBefore);
    QFETCH(QKeySequence, keys);
    QFETCH(QString, after);
    QFETCH(QString, clipboardAfter);
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Clears the clipboard where the row has no text, so that a paste finds no text offered, as
    // opposed to a text of length zero.
    if (clipboardBefore.isEmpty())
        clipboard->clear();
    else
        clipboard->setText(clipboardBefore);
    // Set up after the clipboard and with a fresh undo history, so the check at the end that
    // nothing is left to undo speaks only of what the keys did.
    SetMarked(*memo, before);
    QTest::keySequence(memo, keys);
    QCOMPARE(Marks(*memo), after);
    QCOMPARE(clipboard->text(), clipboardAfter);
    // Whatever changed the text is one step, which gives the selection back.
    if (memo->Text() != Unmark(before).text) {
        memo->Undo();
        QCOMPARE(Marks(*memo), before);
    }
    // Reached after one undo when the text changed and after none when it did not. It fails for a
    // paste or cut made of two steps, and for a copy that left a step behind.
    QVERIFY(!memo->CanUndo());
}

// --- undo and redo -------------------------------------------------------------

void tst_Memo::act(const QString& action)
{
    // An action is a verb, a colon and an argument. Only the first colon divides them, so the
    // argument may hold more.
    const qsizetype colon = action.indexOf(u':');
    const QString verb = action.left(colon);
    const QString arg = action.mid(colon + 1);
    if (verb == u"type") {
        QTest::keyClicks(memo, arg);
    } else if (verb == u"key") {
        QTest::keySequence(memo, QKeySequence::fromString(arg));
    } else if (verb == u"paste") {
        // Replaces what is on the clipboard, and the key then takes the same way as a user's
        // paste, with its change of line breaks.
        QGuiApplication::clipboard()->setText(arg);
        QTest::keySequence(memo, QKeySequence::Paste);
    } else if (verb == u"set") {
        // The one verb that is not undoable: it drops the history, where `load` and `open` add a
        // step to it.
        memo->SetText(arg);
    } else if (verb == u"load" || verb == u"open") {
        // One name is enough for each row, since the file is truncated and written again each time
        // it is used.
        const QString path = dir->filePath(QStringLiteral("loaded.txt"));
        QFile file(path);
        // A failure here leaves only act. Tests that run a script of actions look at
        // currentTestFailed() after each one.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(arg.toUtf8());
        file.close();
        if (verb == u"load") {
            // Loads through the line list, without a dialog, which leaves the form's own handling
            // of File > Open File out of it.
            memo->Lines()->LoadFromFile(path, TEncoding::UTF8());
            return;
        }
        // The form's dialog is replaced by one that answers from the script. The old one is
        // deleted before its pointer is overwritten, and the menu's handler then finds the new one
        // in the same field.
        auto* open = new ScriptedDialog<TOpenTextFileDialog>(form.get());
        delete form->OpenTextFileDialog1;
        form->OpenTextFileDialog1 = open;
        open->answerName = path;
        open->answerEncoding = 2; // UTF8
        form->MenuItemOpenFile->trigger();
        // The handler has to have asked the dialog exactly once. Zero would mean that the menu did
        // not reach it, and the text could then be right only by chance.
        QCOMPARE(open->uses, 1);
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown action ") + action));
    }
}

void tst_Memo::undoRedo_data()
{
    // After the actions, `undone` lists the text (with its selection) after
    // each undo in turn, until nothing is left to undo; redoing all of them
    // then gives `redone` (the text after the actions, unless they undid).
    QTest::addColumn<QStringList>("actions");
    // `text` is compared before any undo. It differs from `redone` only in a row whose actions end
    // with an undo, and there something must be left to redo.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("undone");
    QTest::addColumn<QString>("redone");
    QTest::addColumn<QKeySequence>("undoKey");
    QTest::addColumn<QKeySequence>("redoKey");
    // Undo is tried with two keys and redo with two, spread over the rows, as each of them has to
    // reach the edit area.
    const QKeySequence ctrlZ(QKeySequence::Undo);
    const QKeySequence ctrlY(Qt::CTRL | Qt::Key_Y);
    const QKeySequence ctrlShiftZ(Qt::CTRL | Qt::SHIFT | Qt::Key_Z);

    QTest::newRow("a typing run is one step")
        << QStringList{"type:abc"} << "abc" << QStringList{"|"} << "abc" << ctrlZ << ctrlY;
    // The Left between the letters splits them into two steps, so "c" goes first and the caret
    // returns to where it was typed, after the "a".
    QTest::newRow("a caret jump ends the run")
        << QStringList{"type:ab", "key:Left", "type:c"} << "acb" << QStringList{"a|b", "|"} << "acb"
        << ctrlZ << ctrlY;
    QTest::newRow("a paste ends the run and is one step")
        << QStringList{"type:ab", "paste:X\nY", "type:cd"} << "abX\r\nYcd"
        << QStringList{"abX\r\nY|", "ab|", "|"} << "abX\r\nYcd" << ctrlZ << ctrlShiftZ;
    // Removing the selection and typing both letters form one step, and undoing it brings the
    // selection back, not just the text.
    QTest::newRow("typing over a selection is one step")
        << QStringList{"set:abc", "key:Ctrl+A", "type:xy"} << "xy" << QStringList{"^abc|"} << "xy"
        << ctrlZ << ctrlY;
    QTest::newRow("a run of backspaces is one step")
        << QStringList{"set:abc", "key:Ctrl+End", "key:Backspace", "key:Backspace"} << "a"
        << QStringList{"abc|"} << "a" << ctrlZ << ctrlY;
    QTest::newRow("a load is one step that gives the old text back")
        << QStringList{"type:old", "load:new\ncontent"} << "new\r\ncontent"
        << QStringList{"old|", "|"} << "new\r\ncontent" << ctrlZ << ctrlY;
    QTest::newRow("File > Open File over typed text")
        << QStringList{"type:typed", "open:opened"} << "opened" << QStringList{"typed|", "|"}
        << "opened" << ctrlZ << ctrlShiftZ;
    // The step for "ab" is gone after the text is set, so one undo is all there is. The "x" goes
    // in front because the caret is at the start after SetText.
    QTest::newRow("text set from code starts the history afresh")
        << QStringList{"type:ab", "set:fresh", "type:x"} << "xfresh" << QStringList{"|fresh"}
        << "xfresh" << ctrlZ << ctrlY;
    QTest::newRow("undo with alt+backspace")
        << QStringList{"type:ab", "key:Home", "type:c"} << "cab" << QStringList{"|ab", "|"} << "cab"
        << QKeySequence(Qt::ALT | Qt::Key_Backspace) << ctrlY;
    // The script itself undoes the "c", so one undo is left but two redos are, "ab" and then "c".
    QTest::newRow("an undo leaves a redo")
        << QStringList{"type:ab", "key:Left", "type:c", "key:Ctrl+Z"} << "ab" << QStringList{"|"}
        << "acb" << ctrlZ << ctrlY;
    // The "d" takes the place of the undone "c", so that "acb" can no longer be reached and
    // redoing ends at "adb".
    QTest::newRow("an edit after an undo drops the redo")
        << QStringList{"type:ab", "key:Left", "type:c", "key:Ctrl+Z", "type:d"} << "adb"
        << QStringList{"a|b", "|"} << "adb" << ctrlZ << ctrlY;
}

void tst_Memo::undoRedo()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, text);
    QFETCH(QStringList, undone);
    QFETCH(QString, redone);
    QFETCH(QKeySequence, undoKey);
    QFETCH(QKeySequence, redoKey);
    for (const QString& action : actions) {
        act(action);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(memo->Text(), text);
    QCOMPARE(memo->CanRedo(), redone != text);
    QStringList got;
    // The bound lets one undo more than expected through. A surplus step then shows in the
    // comparison, and a history that never ran out would not hang the test.
    while (memo->CanUndo() && got.size() <= undone.size()) {
        QTest::keySequence(memo, undoKey);
        got.append(Marks(*memo));
    }
    QCOMPARE(got, undone);
    // Nothing is left: another undo changes nothing.
    const QString first = Marks(*memo);
    QTest::keySequence(memo, undoKey);
    QCOMPARE(Marks(*memo), first);
    // Up to two presses more than there were undos, since a script that ended with an undo has one
    // more step to redo than `undone` lists.
    for (int redos = 0; memo->CanRedo() && redos <= undone.size() + 1; ++redos)
        QTest::keySequence(memo, redoKey);
    QCOMPARE(memo->Text(), redone);
    QVERIFY(!memo->CanRedo());
}

// --- input methods -------------------------------------------------------------

void tst_Memo::inputMethodEvents_data()
{
    // An event replaces `replaceLength` units from `replaceFrom` with `commit`. Both numbers are
    // zero for a plain commit, which replaces the selection if there is one.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("commit");
    QTest::addColumn<int>("replaceFrom"); // relative to the caret
    QTest::addColumn<int>("replaceLength");
    QTest::addColumn<QString>("after");
    QTest::newRow("commit") << "ab|" << QStringLiteral("\u4F60\u597D") << 0 << 0
                            << QStringLiteral("ab\u4F60\u597D|");
    QTest::newRow("commit with line breaks") << "a|b"
                                             << "x\ny" << 0 << 0 << "ax\r\ny|b";
    QTest::newRow("commit over a selection") << "a^bc|d"
                                             << "X" << 0 << 0 << "aX|d";
    // From two units before the caret at 3, so 1 to 3 is replaced and "bc" makes way for the "X".
    QTest::newRow("commit replacing units before the caret") << "abc|"
                                                             << "X" << -2 << 2 << "aX|";
    QTest::newRow("a surrogate pair")
        << "|" << QStringLiteral("\U0001F600") << 0 << 0 << QStringLiteral("\U0001F600|");
    // A replacement reaching into a surrogate pair takes the whole character
    // at its start and none of it at its end.
    QTest::newRow("replacing from inside a surrogate pair")
        << QStringLiteral("a\U0001F600|b") << "X" << -1 << 1 << "aX|b";
    // The caret is at 1 and one unit is to be replaced, which would end at 2, inside the pair. The
    // end moves back to 1, so nothing is removed and the "X" is only inserted.
    QTest::newRow("replacing to inside a surrogate pair")
        << QStringLiteral("a|\U0001F600b") << "X" << 0 << 1 << QStringLiteral("aX|\U0001F600b");
}

void tst_Memo::inputMethodEvents()
{
    QFETCH(QString, before);
    QFETCH(QString, commit);
    QFETCH(int, replaceFrom);
    QFETCH(int, replaceLength);
    QFETCH(QString, after);
    SetMarked(*memo, before);
    QInputMethodEvent event;
    event.setCommitString(commit, replaceFrom, replaceLength);
    QApplication::sendEvent(memo, &event);
    QCOMPARE(Marks(*memo), after);
    // The commit, with whatever it replaced, has to be one step: one undo gives the old text back
    // and leaves nothing more.
    QVERIFY(memo->CanUndo());
    memo->Undo();
    QCOMPARE(memo->Text(), Unmark(before).text);
    QVERIFY(!memo->CanUndo());
}

void tst_Memo::preeditShownTextUnchanged()
{
    memo->SetText(QStringLiteral("ab"));
    memo->SetSelStart(1);
    // Also takes the focus away before the composition starts. The next picture is taken with the
    // preedit open, and losing the focus then would end it.
    const QImage plain = Painted(*memo);
    const int caretBefore = memo->CaretRect().left();
    // The cursor attribute places the caret after the fourth character of the preedit, and its
    // length of 1 makes the caret visible.
    QInputMethodEvent preedit(QStringLiteral("WWWW"),
                              {{QInputMethodEvent::Cursor, 4, 1, QVariant()}});
    QApplication::sendEvent(memo, &preedit);
    // Shown at the caret, but not text yet.
    QCOMPARE(memo->Text(), QStringLiteral("ab"));
    QVERIFY(!memo->CanUndo());
    // The input method is told only the real text. If the preedit were included, the input method
    // would take its own unfinished input for text around the caret.
    QCOMPARE(memo->inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("ab"));
    const QImage shown = Painted(*memo);
    QVERIFY(shown != plain);
    // The caret is drawn after the preedit.
    QVERIFY(memo->CaretRect().left() > caretBefore + 10);
    // The commit replaces it.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("W"));
    QApplication::sendEvent(memo, &commit);
    QCOMPARE(Marks(*memo), QStringLiteral("aW|b"));
    memo->Undo();
    QCOMPARE(Marks(*memo), QStringLiteral("a|b"));
    // The whole picture is compared, so nothing of the preedit may be left on the screen, not even
    // a changed place of the "b".
    QCOMPARE(Painted(*memo), plain);
}

// An action from outside the composition while one is open: the input
// method is asked to commit it (offscreen there is none, so it is
// cancelled), and only then does the action act, at the place it was aimed
// at before the preedit moved the text after it.
void tst_Memo::preeditEndsBeforeAction_data()
{
    // The text is "abQ|cd" when the preedit opens, with the committed "Q" as the one step to undo.
    // The preedit itself never shows up in `after`, as it is cancelled and not committed.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("steps"); // undo steps after the action
    QTest::newRow("click") << "click"
                           << "abQc|d" << 1;
    QTest::newRow("caret key") << "Left"
                               << "ab|Qcd" << 1;
    QTest::newRow("selecting key") << "Shift+End"
                                   << "abQ^cd|" << 1;
    // The typed letter is a step of its own and does not join the committed "Q", hence two.
    QTest::newRow("typed key") << "x"
                               << "abQx|cd" << 2;
    // The undo acts on the "Q" and not on the preedit, which is gone by then and never was a step.
    QTest::newRow("undo") << "Undo"
                          << "ab|cd" << 0;
    QTest::newRow("select all") << "SelectAll"
                                << "^abQcd|" << 1;
    QTest::newRow("context menu") << "menu Select &All"
                                  << "^abQcd|" << 1;
    QTest::newRow("font") << "Font"
                          << "abQ|cd" << 1;
    QTest::newRow("focus out") << "FocusOut"
                               << "abQ|cd" << 1;
    QTest::newRow("text set") << "SetText"
                              << "|xyz" << 0;
    // The load adds a step on top of the "Q", unlike the text set from code above, which leaves
    // none.
    QTest::newRow("file loaded") << "load:xyz"
                                 << "|xyz" << 2;
}

void tst_Memo::preeditEndsBeforeAction()
{
    QFETCH(QString, action);
    QFETCH(QString, after);
    QFETCH(int, steps);
    // Without an active window the edit area would not really have the focus, and the row that
    // takes the focus away would send no event.
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    memo->setFocus();
    QVERIFY(memo->hasFocus());
    SetMarked(*memo, QStringLiteral("ab|cd"));
    QInputMethodEvent commit;
    // Committed as an input method does it, so there is a step in the history for the undo row to
    // act on.
    commit.setCommitString(QStringLiteral("Q"));
    QApplication::sendEvent(memo, &commit);
    // Aimed at "d" before the preedit pushes it right.
    const QPoint click = PointOf(*memo, 4);
    QInputMethodEvent preedit(QStringLiteral("WWWW"),
                              {{QInputMethodEvent::Cursor, 4, 1, QVariant()}});
    QApplication::sendEvent(memo, &preedit);
    // Makes sure that a composition is open. Otherwise each action would run on plain text and the
    // row would pass without testing anything.
    QVERIFY(memo->View().layout().hasPreedit());

    if (action == QLatin1String("click")) {
        SendMouse(memo, QEvent::MouseButtonPress, click, Qt::LeftButton, Qt::LeftButton);
        SendMouse(memo, QEvent::MouseButtonRelease, click, Qt::LeftButton, Qt::NoButton);
    } else if (action == QLatin1String("Undo")) {
        memo->Undo();
    } else if (action == QLatin1String("SelectAll")) {
        memo->SelectAll();
    } else if (action.startsWith(QLatin1String("menu "))) {
        // The menu belongs to the caller and is built while the preedit is open; the entry is
        // triggered only afterwards, so it is the trigger that has to end the composition.
        std::unique_ptr<QMenu> menu(memo->CreateContextMenu());
        const QList<QAction*> actions = menu->actions();
        // The entry is looked up by its full text, access mark included, after the five characters
        // of "menu ".
        const auto found = std::find_if(actions.begin(), actions.end(),
                                        [&](QAction* a) { return a->text() == action.mid(5); });
        QVERIFY(found != actions.end());
        (*found)->trigger();
    } else if (action == QLatin1String("Font")) {
        TFont font;
        font.Assign(memo->Font());
        // Six more than the current size forces a new layout of the text, during which the preedit
        // must not be laid out again.
        font.SetSize(memo->Font().Size() + 6);
        memo->SetFont(font);
    } else if (action == QLatin1String("FocusOut")) {
        memo->clearFocus();
    } else if (action == QLatin1String("SetText")) {
        memo->SetText(QStringLiteral("xyz"));
    } else if (action.startsWith(QLatin1String("load:"))) {
        act(action);
    } else {
        // The remaining rows name a key or a chord, which QKeySequence reads from the text.
        QTest::keySequence(memo, QKeySequence(action));
    }

    QCOMPARE(Marks(*memo), after);
    QVERIFY(memo->PreeditText().isEmpty());
    QVERIFY(!memo->View().layout().hasPreedit());
    // The preedit is held in more than one place: by the edit area, by the view's layout and in
    // the text layout of its segment. One left in the last would still be drawn, though the others
    // were empty.
    MemoLayout& layouts = memo->View().layout();
    QVERIFY(layouts.layout(layouts.segmentAt(memo->CaretPosition()))->preeditAreaText().isEmpty());
    int undone = 0;
    // Stops one undo after the expected number, so a surplus step fails the comparison instead of
    // looping on.
    while (memo->CanUndo() && undone <= steps) {
        memo->Undo();
        ++undone;
    }
    QCOMPARE(undone, steps);
}

// Each format the input method gives a range of the preedit is drawn over
// that range, and only there.
void tst_Memo::preeditFormatsDrawn_data()
{
    // A row is a format and the range of the four-character preedit it covers, counted from the
    // preedit's start.
    QTest::addColumn<QTextCharFormat>("format");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTextCharFormat underline;
    underline.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    QTextCharFormat background;
    background.setBackground(QColor(Qt::blue));
    background.setForeground(QColor(Qt::white));
    // Covers all four characters, so the changed pixels may lie anywhere along the preedit.
    QTest::newRow("underline, whole preedit") << underline << 0 << 4;
    // Covers the second and third character, so that pixels of the first and the last must stay as
    // they were.
    QTest::newRow("converted segment highlighted") << background << 1 << 2;
}

void tst_Memo::preeditFormatsDrawn()
{
    QFETCH(QTextCharFormat, format);
    QFETCH(int, start);
    QFETCH(int, length);
    memo->SetText(QStringLiteral("ab"));
    memo->SetSelStart(1);
    // Painted without the caret, which blinks.
    memo->clearFocus();
    // The left edge of the preedit, measured before it is shown, since the caret moves with it
    // afterwards.
    const int left = memo->CaretRect().center().x();
    // Sends the same preedit with other attributes each time. Two pictures taken this way differ
    // only by the format, not by the text or its place.
    const auto show = [&](QList<QInputMethodEvent::Attribute> attributes) {
        QInputMethodEvent preedit(QStringLiteral("WWWW"), attributes);
        QApplication::sendEvent(memo, &preedit);
        return memo->grab().toImage();
    };
    const QImage plain = show({});
    // With no cursor attribute the caret stands after the preedit, and its four characters are the
    // same letter, so a quarter of the caret's way is the width of one.
    const qreal unit = (memo->CaretRect().center().x() - left) / 4.0;
    QVERIFY(unit > 2);
    const QImage formatted = show({{QInputMethodEvent::TextFormat, start, length, format}});
    QCOMPARE(formatted.size(), plain.size());
    int differing = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            if (plain.pixel(x, y) != formatted.pixel(x, y)) {
                ++differing;
                // Two pixels are left on each side for rounding and for strokes that reach over a
                // letter's edge. For start 1 and length 2 the pixels may lie between one and three
                // letter widths from the left edge.
                QVERIFY2(x >= left + start * unit - 2 && x <= left + (start + length) * unit + 2,
                         qPrintable(QStringLiteral("pixel changed at x %1").arg(x)));
            }
    // An underline one pixel high already changes about `length * unit` pixels. Half of that is
    // asked for, which still rules out a format drawn over a fraction of its range.
    QVERIFY(differing >= int(length * unit / 2));
    // Still not text.
    QCOMPARE(memo->Text(), QStringLiteral("ab"));
}

// The input method's cursor attribute places the caret inside the preedit,
// and one of length 0 hides it; the input method hears where it went.
void tst_Memo::preeditCaret()
{
    // A flash time of 0 stops the caret's blinking, so its presence in a picture does not depend
    // on when it was taken. The setting belongs to the application, so it is kept here and put
    // back at the end.
    const int flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    // This test wants the caret in its pictures, and it is painted only with the focus. That is
    // why the window is made active and the picture taken directly, not through Painted.
    QApplication::setActiveWindow(form.get());
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    memo->setFocus();
    memo->SetText(QStringLiteral("ab"));
    memo->SetSelStart(1);
    const int left = memo->CaretRect().center().x();
    // `cursor` is the caret's offset in the preedit, and `shown` the attribute's length, where 0
    // hides the caret.
    const auto show = [&](int cursor, int shown) {
        QInputMethodEvent preedit(QStringLiteral("WWWW"),
                                  {{QInputMethodEvent::Cursor, cursor, shown, QVariant()}});
        QApplication::sendEvent(memo, &preedit);
        return memo->grab().toImage();
    };
    // Puts the caret after the fourth letter, so a letter's width can be read from how far it
    // went.
    show(4, 1);
    const qreal unit = (memo->CaretRect().center().x() - left) / 4.0;
    QVERIFY(unit > 2);
    // Made after the first preedit, so that only the caret's way from the fourth letter back to
    // the first is counted.
    const QSignalSpy moved(QGuiApplication::inputMethod(), &QInputMethod::cursorRectangleChanged);
    // Both pictures have the caret at the same offset and differ only in whether it is shown. The
    // pixels that differ are therefore the caret's stroke, which the loop below holds to within 3
    // pixels of its place.
    const QImage hidden = show(1, 0);
    const QImage atOne = show(1, 1);
    // The input method is told, so its candidate window follows.
    QVERIFY(moved.count() > 0);
    QCOMPARE(memo->inputMethodQuery(Qt::ImCursorRectangle).toRect(), memo->CaretRect());
    // The caret stands after the preedit's first character.
    QVERIFY(std::abs(memo->CaretRect().center().x() - (left + unit)) <= 2);
    QVERIFY(hidden != atOne);
    for (int y = 0; y < hidden.height(); ++y)
        for (int x = 0; x < hidden.width(); ++x)
            if (hidden.pixel(x, y) != atOne.pixel(x, y))
                QVERIFY2(std::abs(x - (left + unit)) <= 3,
                         qPrintable(QStringLiteral("pixel changed at x %1").arg(x)));
    QApplication::setCursorFlashTime(flashTime);
}

void tst_Memo::inputMethodQuery()
{
    // The second line starts at 7, the anchor is at 8 and the caret at 10. Within the line these
    // are 1 and 3, while the absolute position stays 10.
    SetMarked(*memo, QStringLiteral("first\r\ns^ec|ond\r\nthird"));
    const auto query = [&](Qt::InputMethodQuery q) { return memo->inputMethodQuery(q); };
    QVERIFY(query(Qt::ImEnabled).toBool());
    // The surrounding text is the caret's line, positions within it.
    QCOMPARE(query(Qt::ImSurroundingText).toString(), QStringLiteral("second"));
    QCOMPARE(query(Qt::ImCursorPosition).toInt(), 3);
    QCOMPARE(query(Qt::ImAnchorPosition).toInt(), 1);
    QCOMPARE(query(Qt::ImCurrentSelection).toString(), QStringLiteral("ec"));
    QCOMPARE(query(Qt::ImTextBeforeCursor).toString(), QStringLiteral("sec"));
    // Before and after are taken at the caret, not at the edges of the selection, so the selected
    // "ec" is part of the text before.
    QCOMPARE(query(Qt::ImTextAfterCursor).toString(), QStringLiteral("ond"));
    QCOMPARE(query(Qt::ImAbsolutePosition).toLongLong(), 10);
    QVERIFY(Qt::InputMethodHints(query(Qt::ImHints).toInt()).testFlag(Qt::ImhMultiLine));
    const QRect cursor = query(Qt::ImCursorRectangle).toRect();
    QVERIFY(!cursor.isEmpty());
    QCOMPARE(cursor, memo->CaretRect());
    // It lies on the second line, at the caret.
    QVERIFY(cursor.top() > memo->CharacterRect(0).top());
    // The caret's middle is compared with the left edge of the character after it, with room for
    // the width of the stroke.
    QVERIFY(std::abs(cursor.center().x() - memo->CharacterRect(10).left()) <= 2);
}

// A caret more than the surrounding reach from its line's edges, with
// surrogate pairs where the reach ends: the surrounding text and the
// selection handed to an input method split no pair.
void tst_Memo::inputMethodQueryKeepsPairsWhole()
{
    // 600 pairs make 1200 units, more than the 1000 that are handed over on one side of the caret.
    // Whether a cut falls inside a pair depends on the units put in front of them.
    QString pairs;
    for (int i = 0; i < 600; ++i)
        pairs += QStringLiteral("\U0001F600");
    const auto query = [&](Qt::InputMethodQuery q) { return memo->inputMethodQuery(q); };
    // Looks only at the two ends, because a cut can split a pair nowhere else.
    const auto whole = [](const QString& piece) {
        return !piece.isEmpty() && !piece.front().isLowSurrogate() &&
               !piece.back().isHighSurrogate();
    };
    // 1000 units before the caret fall inside the pair at 202.
    memo->SetText(QStringLiteral("ab") + pairs + QStringLiteral("c"));
    // The caret is at the text's end. 1203 - 1000 = 203 is the second half of the pair that starts
    // at 202, so the text starts at 202 instead and is 1001 units long.
    memo->SetSelStart(1203);
    const QString before = query(Qt::ImSurroundingText).toString();
    QVERIFY(whole(before));
    QCOMPARE(before.size(), 1001);
    // The caret's place in the surrounding text has to grow with it. An offset of 1000 would point
    // one unit short of the caret.
    QCOMPARE(query(Qt::ImCursorPosition).toInt(), 1001);
    QVERIFY(whole(query(Qt::ImTextBeforeCursor).toString()));
    // 1000 units after the caret, and 1000 selected, fall inside the pair
    // at 999.
    memo->SetText(QStringLiteral("a") + pairs);
    memo->SetSelStart(0);
    const QString after = query(Qt::ImSurroundingText).toString();
    QVERIFY(whole(after));
    // With one unit in front, the pairs start at odd positions. A cut at 1000 would fall inside
    // the pair at 999, so the text ends there.
    QCOMPARE(after.size(), 999);
    QVERIFY(whole(query(Qt::ImTextAfterCursor).toString()));
    // All 1201 units are selected, but the query hands over only as much as fits without splitting
    // a pair.
    memo->SelectAll();
    const QString selected = query(Qt::ImCurrentSelection).toString();
    QVERIFY(whole(selected));
    QCOMPARE(selected.size(), 999);
}

// --- drops -----------------------------------------------------------------

void tst_Memo::drop_data()
{
    // The text is "ab|cd" each time and the drop is at position 1, away from the caret, so `after`
    // shows that the text lands at the point and not at the caret.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("withUrls");
    QTest::addColumn<QString>("after");
    // Files are refused even when they come with a text form, or a dropped file would put its path
    // into the text.
    QTest::newRow("files with a text form") << "file:///tmp/a.txt" << true << "ab|cd";
    QTest::newRow("files alone") << "" << true << "ab|cd";
    QTest::newRow("text") << "xy" << false << "axy|bcd";
    QTest::newRow("text with LF") << "x\ny" << false << "ax\r\ny|bcd";
    QTest::newRow("text with CR") << "x\r" << false << "ax\r\n|bcd";
}

void tst_Memo::drop()
{
    QFETCH(QString, text);
    QFETCH(bool, withUrls);
    QFETCH(QString, after);
    SetMarked(*memo, QStringLiteral("ab|cd"));
    QMimeData mime;
    if (withUrls)
        mime.setUrls({QUrl(QStringLiteral("file:///tmp/a.txt"))});
    if (!text.isEmpty())
        mime.setText(text);
    const QPoint at = PointOf(*memo, 1);
    // The drop caret is set by the enter event alone, without a move after it.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(memo, &enter);
    QCOMPARE(enter.isAccepted(), !withUrls);
    // The drop caret stands where the text would land, for text only.
    QCOMPARE(memo->DropPosition(), withUrls ? -1 : 1);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(memo, &drop);
    QCOMPARE(drop.isAccepted(), !withUrls);
    // The drop caret goes with the drop. After a refused one it was never set, so the same check
    // holds for both.
    QCOMPARE(memo->DropPosition(), -1);
    QCOMPARE(Marks(*memo), after);
    QCOMPARE(memo->CanUndo(), !withUrls);
    if (!withUrls) {
        memo->Undo();
        QCOMPARE(Marks(*memo), QStringLiteral("ab|cd"));
    }
}

// --- the X selection and dragging the selection --------------------------------

void tst_Memo::xSelectionKeepsTheLastSelected_data()
{
    // After `before` and the actions (see act), the X selection gives
    // `offered`, copied by then or still read from the text.
    QTest::addColumn<QString>("before");
    // Each row selects something and then moves, edits or undoes. The offered text outlives the
    // selection, so it has to follow its place in the text until an edit reaches into it.
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("copied");
    QTest::newRow("nothing selected yet") << "ab|c" << QStringList{"key:Right"} << "" << false;
    QTest::newRow("selected, line breaks as LF") << "|a\r\nb\r\n"
                                                 << QStringList{"key:Ctrl+A"} << "a\nb\n"
                                                 << false;
    QTest::newRow("selection cleared by a move")
        << "a|bcd" << QStringList{"key:Shift+Right", "key:Shift+Right", "key:Right"} << "bc"
        << false;
    // Typing replaces the offered units themselves, so they have to be copied before they go.
    QTest::newRow("typed over") << "ab|cd" << QStringList{"key:Shift+End", "type:x"} << "cd"
                                << true;
    QTest::newRow("deleted") << "ab|c\r\nd"
                             << QStringList{"key:Shift+Right", "key:Shift+Right", "key:Delete"}
                             << "c\n"
                             << true;
    QTest::newRow("cut") << "ab|cd" << QStringList{"key:Shift+Left", "key:Ctrl+X"} << "b" << true;
    // The "b" stands before the typed text and keeps its place, so there is still no need for a
    // copy.
    QTest::newRow("typing after it reads the text still")
        << "ab|cd" << QStringList{"key:Shift+Left", "key:End", "type:xy"} << "b" << false;
    // The offered "cd" starts at 2, is pushed to 5 by three letters and drawn back to 4 by the
    // Backspace. A range that did not follow would read other units.
    QTest::newRow("typing before it moves it along")
        << "ab|cd" << QStringList{"key:Shift+End", "key:Home", "type:xyz", "key:Backspace"} << "cd"
        << false;
    QTest::newRow("typing at its start moves it along")
        << "ab|cd" << QStringList{"key:Shift+End", "key:Left", "key:Left", "type:x"} << "cd"
        << false;
    // A letter typed between the two offered ones would make the range read "axb", so the text as
    // it was selected is copied first.
    QTest::newRow("typing inside it")
        << "ab|cd" << QStringList{"key:Shift+Home", "key:Left", "key:Right", "type:x"} << "ab"
        << true;
    // An undo or a redo copies the offered text only when it reaches into it.
    QTest::newRow("undo after it reads the text still")
        << "ab|cd" << QStringList{"key:End", "type:e", "key:Home", "key:Shift+Right", "key:Ctrl+Z"}
        << "a" << false;
    // The "x" in front puts the "d" at 4, where it is selected; undoing the "x" takes the range
    // back to 3.
    QTest::newRow("undo of an insertion before it moves it back")
        << "ab|cd" << QStringList{"key:Home", "type:x", "key:End", "key:Shift+Left", "key:Ctrl+Z"}
        << "d" << false;
    QTest::newRow("undo of an insertion at its start moves it back")
        << "ab|cd" << QStringList{"type:x", "key:Shift+End", "key:Ctrl+Z"} << "cd" << false;
    // The "b" is missing when the "d" is selected at 2, and its return pushes the range to 3.
    QTest::newRow("undo of a removal before it moves it along")
        << "ab|cd" << QStringList{"key:Backspace", "key:End", "key:Shift+Left", "key:Ctrl+Z"} << "d"
        << false;
    QTest::newRow("undo inside it")
        << "ab|cd" << QStringList{"type:x", "key:Home", "key:Shift+End", "key:Ctrl+Z"} << "abxcd"
        << true;
    // The "d" comes back exactly at the end of the offered range. The range does not grow to take
    // it in, and nothing needs copying.
    QTest::newRow("undo of a removal at its end")
        << "ab|cd"
        << QStringList{"key:End", "key:Backspace", "key:Home", "key:Shift+End", "key:Ctrl+Z"}
        << "abc" << false;
    // The "c" returns between units that are offered, so "abd" has to be copied to stay what was
    // selected.
    QTest::newRow("undo of a removal inside it")
        << "ab|cd" << QStringList{"key:Delete", "key:Home", "key:Shift+End", "key:Ctrl+Z"} << "abd"
        << true;
    QTest::newRow("redo before it moves it along")
        << "ab|cd" << QStringList{"key:Home", "type:x",         "key:Ctrl+Z",
                                  "key:End",  "key:Shift+Left", "key:Ctrl+Y"}
        << "d" << false;
    QTest::newRow("redo inside it")
        << "ab|cd" << QStringList{"type:x", "key:Ctrl+Z", "key:Home", "key:Shift+End", "key:Ctrl+Y"}
        << "abcd" << true;
    QTest::newRow("redo after it")
        << "ab|cd" << QStringList{"key:End",  "type:x",          "key:Ctrl+Z",
                                  "key:Home", "key:Shift+Right", "key:Ctrl+Y"}
        << "a" << false;
    // Undoing a load exchanges the whole text, which reaches into any range, so the loaded text is
    // kept as a copy.
    QTest::newRow("undo of a whole replacement")
        << "ab|cd" << QStringList{"open:new", "key:Ctrl+A", "key:Ctrl+Z"} << "new" << true;
    QTest::newRow("File > Open File")
        << "ab|cd" << QStringList{"key:Shift+End", "open:new"} << "cd" << true;
    QTest::newRow("text set from code")
        << "ab|cd" << QStringList{"key:Shift+End", "set:new"} << "cd" << true;
    // The copy made for "cd" is dropped as soon as something new is selected, and the offer is
    // read from the text again.
    QTest::newRow("a new selection takes its place")
        << "ab|cd" << QStringList{"key:Shift+End", "type:x", "key:Shift+Home"} << "abx" << false;
}

void tst_Memo::xSelectionKeepsTheLastSelected()
{
    QFETCH(QString, before);
    QFETCH(QStringList, actions);
    QFETCH(QString, offered);
    QFETCH(bool, copied);
    // Sets the starting text and selection from code; the actions then work as a user would.
    SetMarked(*memo, before);
    for (const QString& action : actions) {
        act(action);
        if (QTest::currentTestFailed())
            return;
    }
    // The text is read first and the copied state after it, so that the rows expecting no copy
    // also show that reading the offer doesn't make one.
    QCOMPARE(memo->XSelectionText(), offered);
    QCOMPARE(memo->XSelectionCopied(), copied);
}

void tst_Memo::selectingCopiesNothing()
{
    // 32 MB of UTF-16: selected whole, nothing of it is copied until an
    // edit is about to change it.
    memo->SetText(QString(16 * 1024 * 1024, u'x'));
    // Taken once the text is in place, so the difference measures the selecting alone.
    const qint64 before = ResidentBytes();
    QTest::keySequence(memo, QKeySequence::SelectAll);
    QVERIFY(!memo->XSelectionCopied());
    // A copy would add about 32 MB. The bound of 8 MB is far below that and leaves room for layout
    // and other small needs.
    QVERIFY(ResidentBytes() - before < 8 * 1024 * 1024);
    QTest::keyClicks(memo, QStringLiteral("y"));
    QVERIFY(memo->XSelectionCopied());
    QCOMPARE(memo->Text(), QStringLiteral("y"));
    // The offered text is still there at its full length although the text is down to one letter.
    QCOMPARE(memo->XSelectionText().size(), 16 * 1024 * 1024);
}

void tst_Memo::dragStarts_data()
{
    // A press at `press` (a character's position), a move by `dx` pixels to
    // the right, a release there: whether a drag of the selection starts,
    // and the anchor and caret after the release (-1: the position at the
    // release point).
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("dx");
    QTest::addColumn<bool>("drags");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("caret");
    // A drag needs more than the platform's start distance: one pixel over it starts a drag, and
    // exactly the distance does not, as a row below checks.
    const int far = QApplication::startDragDistance() + 1;
    QTest::newRow("inside, moved far enough") << "ab^cde|fg" << 3 << far << true << 2 << 5;
    QTest::newRow("on its first character") << "ab^cde|fg" << 2 << far << true << 2 << 5;
    // The caret is at the front here. The drag must find the selection whichever way round it was
    // made, and leave its direction as it was.
    QTest::newRow("on its last character") << "ab|cde^fg" << 4 << far << true << 5 << 2;
    // A press inside a selection can't clear it at once, since it may begin a drag. It is the
    // release without a move that puts the caret there.
    QTest::newRow("inside, not moved: the release places the caret")
        << "ab^cde|fg" << 3 << 0 << false << 3 << 3;
    QTest::newRow("inside, moved just the drag distance")
        << "ab^cde|fg" << 3 << QApplication::startDragDistance() << false << -1 << -1;
    // The selection covers the units 2 to 4, so the character at 5 is outside. The press sets the
    // anchor there and the move selects from it.
    QTest::newRow("just after it selects anew") << "ab^cde|fg" << 5 << far << false << 5 << -1;
    QTest::newRow("before it selects anew") << "ab^cd|efg" << 1 << far << false << 1 << -1;
}

void tst_Memo::dragStarts()
{
    QFETCH(QString, before);
    QFETCH(int, press);
    QFETCH(int, dx);
    QFETCH(bool, drags);
    QFETCH(int, anchor);
    QFETCH(int, caret);
    // A window of its own instead of the form's edit area, because ExecDrag has to be replaced.
    // Its drags end as IgnoreAction by default, so the text and the selection stay for the checks.
    DragMemo area;
    ShowMarked(area, before);
    if (QTest::currentTestFailed())
        return;
    const QPoint start = PointOf(area, press);
    const QPoint end = start + QPoint(dx, 0);
    QTest::mousePress(&area, Qt::LeftButton, {}, start);
    SendMouse(&area, QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
    QTest::mouseRelease(&area, Qt::LeftButton, {}, end);
    QCOMPARE(area.drags, drags ? 1 : 0);
    // Stands in for the expected -1 of a row, as the character under the release point depends on
    // the font and the drag distance.
    const qsizetype released = area.PositionAt(end);
    QCOMPARE(area.Anchor(), anchor < 0 ? released : anchor);
    QCOMPARE(area.CaretPosition(), caret < 0 ? released : caret);
}

void tst_Memo::dragMovesOrCopies_data()
{
    // The selection of `before` dragged (its data `dragged`) and dropped at
    // `dropAt` here (-1: elsewhere, where the drop took `outside`), with Ctrl
    // held when `ctrl`: the text after it; an undo gives `before` back.
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("dropAt");
    QTest::addColumn<bool>("ctrl");
    QTest::addColumn<int>("outside");
    QTest::addColumn<QString>("dragged");
    QTest::addColumn<QString>("after");
    // Position 5 is counted before the move. Taking "bc" out shifts it to 3, so the text lands
    // between "e" and "f", with the caret after it.
    QTest::newRow("moved forward") << "a^bc|def" << 5 << false << 0 << "bc"
                                   << "adebc|f";
    // The target is before the selection, so removing "de" does not shift it. The caret ends after
    // the moved text, at 3.
    QTest::newRow("moved backward") << "abc|de^f" << 1 << false << 0 << "de"
                                    << "ade|bcf";
    QTest::newRow("copied with Ctrl") << "a^bc|def" << 5 << true << 0 << "bc"
                                      << "abcdebc|f";
    QTest::newRow("copied backward with Ctrl") << "abc^de|f" << 1 << true << 0 << "de"
                                               << "ade|bcdef";
    // Position 2 is inside the selection. Moving a text into itself means nothing, so text,
    // selection and history stay as they are.
    QTest::newRow("onto itself") << "a^bcd|ef" << 2 << false << 0 << "bcd"
                                 << "a^bcd|ef";
    // The end of the selection counts as inside it, even for a copy, which would otherwise double
    // the text.
    QTest::newRow("onto its end with Ctrl") << "a^bcd|ef" << 4 << true << 0 << "bcd"
                                            << "a^bcd|ef";
    // The dragged data has LF, but the moved text has its CR LF again. The units are a, CR, LF, b
    // at 0 to 3 and the drop is at 6, before the "e".
    QTest::newRow("a CR LF leaves as LF and moves as held")
        << "^a\r\nb|cde" << 6 << false << 0 << "a\nb"
        << "cda\r\nb|e";
    // The other program has taken the text, so the edit area removes its own copy; after a
    // CopyAction, in the next row, it keeps it.
    QTest::newRow("moved into another program")
        << "a^bc|def" << -1 << false << int(Qt::MoveAction) << "bc"
        << "a|def";
    QTest::newRow("copied into another program")
        << "a^bc|def" << -1 << false << int(Qt::CopyAction) << "bc"
        << "a^bc|def";
}

void tst_Memo::dragMovesOrCopies()
{
    QFETCH(QString, before);
    QFETCH(int, dropAt);
    QFETCH(bool, ctrl);
    QFETCH(int, outside);
    QFETCH(QString, dragged);
    QFETCH(QString, after);
    DragMemo area;
    ShowMarked(area, before);
    if (QTest::currentTestFailed())
        return;
    area.dropAt = dropAt;
    area.modifiers = ctrl ? Qt::ControlModifier : Qt::NoModifier;
    area.outside = Qt::DropAction(outside);
    // SelStart is the lower end of the selection whichever way it runs, so the press is on its
    // first character in each row.
    const QPoint start = PointOf(area, area.SelStart());
    QTest::mousePress(&area, Qt::LeftButton, {}, start);
    // This one event runs the whole drag, drop included, through ExecDrag. The checks can follow
    // at once.
    SendMouse(&area, QEvent::MouseMove, start + QPoint(QApplication::startDragDistance() + 1, 0),
              Qt::NoButton, Qt::LeftButton);
    QCOMPARE(area.drags, 1);
    QCOMPARE(area.dragged, dragged);
    QCOMPARE(area.dropShownWhileMoving, qsizetype(dropAt));
    QCOMPARE(area.DropPosition(), -1);
    QCOMPARE(Marks(area), after);
    QCOMPARE(area.CanUndo(), after != before);
    if (area.CanUndo()) {
        area.Undo();
        // Removing the text in one place and inserting it in another has to be one step that also
        // restores the selection and its direction.
        QCOMPARE(Marks(area), before);
        QVERIFY(!area.CanUndo());
    }
}

void tst_Memo::dropCaretPainted()
{
    memo->SetText(QStringLiteral("some text to drop into"));
    // The caret stays at 0, away from the drop position, so the two strokes can't be mistaken for
    // each other.
    memo->SetSelStart(0);
    const QImage plain = Painted(*memo);
    QMimeData mime;
    mime.setText(QStringLiteral("x"));
    const QPoint at = PointOf(*memo, 5);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(memo, &enter);
    QCOMPARE(memo->DropPosition(), 5);
    const QImage shown = Painted(*memo);
    // The caret's stroke at the drop position, and nothing else, differs.
    const QRect caret = memo->View().caretRect(5);
    // Starts empty and grows with each differing pixel to the smallest rectangle around them all,
    // which is then held against the caret's own rectangle.
    QRect changed;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            if (plain.pixel(x, y) != shown.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
    // An empty rectangle would pass the check of containment in some form or fail it misleadingly,
    // so a drop caret that was not painted is caught first.
    QVERIFY(!changed.isEmpty());
    QVERIFY2(caret.contains(changed), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                     .arg(changed.x())
                                                     .arg(changed.y())
                                                     .arg(changed.width())
                                                     .arg(changed.height())));
    // A drag that leaves without a drop has to take the drop caret away too, or it would stay on
    // the screen.
    QDragLeaveEvent leave;
    QApplication::sendEvent(memo, &leave);
    QCOMPARE(memo->DropPosition(), -1);
    QCOMPARE(Painted(*memo), plain);
}

// --- the context menu ----------------------------------------------------------

void tst_Memo::contextMenu_data()
{
    // The entries' enabled states, in the order Undo, Redo, Cut, Copy,
    // Paste, Delete, Select All; then the entry triggered and the result.
    QTest::addColumn<QStringList>("actions");
    // `enabled` has one digit for each entry, 1 for enabled, so "0011011" reads as Cut, Copy,
    // Delete and Select All. An empty `trigger` chooses nothing.
    QTest::addColumn<QString>("clipboardText");
    QTest::addColumn<QString>("enabled");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("after");
    QTest::newRow("empty") << QStringList{} << ""
                           << "0000000"
                           << ""
                           << "|";
    QTest::newRow("text, nothing selected") << QStringList{"set:abc"} << ""
                                            << "0000001"
                                            << "Select All"
                                            << "^abc|";
    QTest::newRow("clipboard holds text") << QStringList{"set:abc"} << "x"
                                          << "0000101"
                                          << "Paste"
                                          << "x|abc";
    QTest::newRow("a selection") << QStringList{"set:abc", "key:Shift+Right"} << ""
                                 << "0011011"
                                 << "Delete"
                                 << "|bc";
    QTest::newRow("cut") << QStringList{"set:abc", "key:Shift+Right"} << ""
                         << "0011011"
                         << "Cut"
                         << "|bc";
    QTest::newRow("after typing") << QStringList{"type:ab"} << ""
                                  << "1000001"
                                  << "Undo"
                                  << "|";
    // The undo leaves an empty text, so that Redo is the only entry with something to do.
    QTest::newRow("after an undo") << QStringList{"type:ab", "key:Ctrl+Z"} << ""
                                   << "0100000"
                                   << "Redo"
                                   << "ab|";
}

void tst_Memo::contextMenu()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, clipboardText);
    QFETCH(QString, enabled);
    QFETCH(QString, trigger);
    QFETCH(QString, after);
    for (const QString& action : actions)
        act(action);
    if (!clipboardText.isEmpty())
        QGuiApplication::clipboard()->setText(clipboardText);
    // Made after the actions and the clipboard are in place, as the entries' states are read from
    // the menu as built.
    std::unique_ptr<QMenu> menu(memo->CreateContextMenu());
    QStringList names;
    QString states;
    QString accessLetters;
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        // Every entry has one access letter, and no two share one.
        const QString text = a->text();
        const qsizetype amp = text.indexOf(u'&');
        QVERIFY2(amp >= 0 && amp + 1 < text.size() && text.indexOf(u'&', amp + 1) < 0,
                 qPrintable(text));
        // Compared in lower case, since an access key does not tell the cases apart: "&P" and "&p"
        // would clash.
        const QChar letter = text.at(amp + 1).toLower();
        QVERIFY2(!accessLetters.contains(letter), qPrintable(text));
        accessLetters += letter;
        names.append(QString(text).remove(u'&'));
        states += a->isEnabled() ? u'1' : u'0';
        // Compared without the access mark, so a row may name its entry as the user reads it.
        if (names.last() == trigger)
            chosen = a;
    }
    QCOMPARE(names, (QStringList{"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"}));
    QCOMPARE(states, enabled);
    if (!trigger.isEmpty()) {
        QVERIFY(chosen);
        chosen->trigger();
    }
    QCOMPARE(Marks(*memo), after);
}

// --- font and colour -----------------------------------------------------------

void tst_Memo::fontAndColourPainted_data()
{
    // The height is negative and its amount is the font's size in pixels, as the check of
    // pixelSize shows: -30 gives 30 pixels.
    QTest::addColumn<int>("height");
    // Red is in the lowest byte, the reverse of the usual order, so 0x0000FF is red and 0xFF0000
    // is blue.
    QTest::addColumn<int>("color"); // 0x00BBGGRR
    QTest::newRow("larger") << -30 << int(clWindowText);
    QTest::newRow("red") << -11 << 0x0000FF;
    QTest::newRow("larger and blue") << -24 << 0xFF0000;
}

void tst_Memo::fontAndColourPainted()
{
    QFETCH(int, height);
    QFETCH(int, color);
    memo->SetText(QStringLiteral("MMMM WWWW\r\nHHHH"));
    const QImage before = Painted(*memo);
    // Measured before the change, so that the check for a taller line rests on the real earlier
    // height and not on a number that depends on the font.
    const int lineBefore = memo->CharacterRect(0).height();
    TFont font = memo->Font();
    font.Height = height;
    font.Color = color;
    memo->SetFont(font);
    QCOMPARE(memo->font().pixelSize(), -height);
    const QImage after = Painted(*memo);
    QVERIFY(after != before);
    // The layout follows the font's size.
    if (-height > 11)
        QVERIFY(memo->CharacterRect(0).height() > lineBefore);
    // A system colour stands for whatever the palette says and may equal the colour before, so
    // only rows with a fixed colour are checked by their pixels.
    if (!IsSystemColor(color)) {
        const QColor shown = ColorToQColor(color);
        QCOMPARE(memo->palette().color(QPalette::Text), shown);
        // None of the colour may be there beforehand; otherwise the count after the change would
        // prove nothing about the text.
        QCOMPARE(PixelsNear(before, shown), 0);
        QVERIFY(PixelsNear(after, shown) > 20);
    }
}

// --- texts too long to lay out whole ----------------------------------------------

void tst_Memo::longLineWithoutBreak()
{
    // Kept in step with each edit below, so the edit area's text can be compared whole after every
    // change.
    QString text = QStringLiteral("abcdefghij").repeated(20'000);
    QCOMPARE(text.size(), 200'000);
    memo->SetText(text);
    // Typing in the middle.
    memo->SetSelStart(100'000);
    QTest::keyClicks(memo, QStringLiteral("XYZ"));
    text.insert(100'000, QStringLiteral("XYZ"));
    QVERIFY(memo->Text() == text);
    QCOMPARE(memo->CaretPosition(), 100'003);
    QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
    QTest::keyClick(memo, Qt::Key_Backspace);
    // The Backspace takes the unit before the caret at 100,003, which is the "Z" at 100,002.
    text.remove(100'002, 1);
    QVERIFY(memo->Text() == text);
    // To the end and on typing there.
    QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(memo->CaretPosition(), text.size());
    // The top of the view is a position inside the paragraph. Above 100,000 means that the view
    // really went near the end of a line that has no break.
    QVERIFY(memo->TopPosition() > 100'000);
    QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
    QTest::keyClicks(memo, QStringLiteral("!"));
    text += u'!';
    QVERIFY(memo->Text() == text);
    // A click there lands where it points.
    const qsizetype target = text.size() - 150;
    // PointOf needs the target in view; 150 units before the end it still is, as the caret at the
    // end was in sight just before.
    QTest::mouseClick(memo, Qt::LeftButton, {}, PointOf(*memo, target));
    QCOMPARE(memo->CaretPosition(), target);
    // Page Up from there shows the text before, the caret in sight.
    const qsizetype top = memo->TopPosition();
    QTest::keyClick(memo, Qt::Key_PageUp);
    QVERIFY(memo->CaretPosition() < target);
    QVERIFY(memo->TopPosition() < top);
    QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
    QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(memo->CaretPosition(), 0);
    QCOMPARE(memo->TopPosition(), 0);
    // The edits added no break, and the pieces in which the paragraph is laid out must not show as
    // lines of their own.
    QCOMPARE(memo->Lines()->Count(), 1);
}

void tst_Memo::longLineMovesByDisplayLines()
{
    // Far enough to cross many of the pieces a long line is laid out in.
    const QString text = QStringLiteral("abcdefghij").repeated(20'000);
    memo->SetText(text);
    memo->SetSelStart(5);
    // The x that each Down aims at. It is compared in pixels, as the caret can stand only between
    // characters.
    const int x = memo->CaretRect().left();
    // Each position reached on the way down, beginning with the first, to be compared one by one
    // on the way up.
    QList<qsizetype> down{memo->CaretPosition()};
    for (int i = 0; i < 400; ++i) {
        QTest::keyClick(memo, Qt::Key_Down);
        const qsizetype at = memo->CaretPosition();
        // One display line further each time, at about the same x.
        QVERIFY2(
            at > down.last() && at - down.last() < 200,
            qPrintable(QStringLiteral("press %1: %2 after %3").arg(i).arg(at).arg(down.last())));
        QVERIFY2(std::abs(memo->CaretRect().left() - x) <= 12,
                 qPrintable(QStringLiteral("press %1: x %2, was %3")
                                .arg(i)
                                .arg(memo->CaretRect().left())
                                .arg(x)));
        // Checked at every press, since a jump of the view at the edge between two pieces would be
        // made good by a later one.
        QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
        down.append(at);
    }
    // Up retraces the same positions.
    for (qsizetype i = down.size() - 2; i >= 0; --i) {
        // Goes back from the last position but one, as the caret already stands at the last. A
        // line broken at another place on the way up would fail here.
        QTest::keyClick(memo, Qt::Key_Up);
        QCOMPARE(memo->CaretPosition(), down[i]);
    }
    QCOMPARE(memo->TopPosition(), 0);
}

void tst_Memo::deepViewMadeExactOnItsOwn_data()
{
    QTest::addColumn<bool>("resize");
    QTest::newRow("Ctrl+End") << false;
    QTest::newRow("a resize deep in the paragraph") << true;
}

void tst_Memo::deepViewMadeExactOnItsOwn()
{
    // A view far into a long paragraph shows a provisional wrap at first;
    // the edit area walks the exact one on by itself, and then shows what a
    // view that walked from the paragraph's start shows.
    QFETCH(bool, resize);
    // The index runs 0, 3, 4, 1 and round again, so words of 4 and 6 units follow each other and
    // the rows do not all break at the same distance.
    const QString words[] = {QStringLiteral("lorem "), QStringLiteral("ipsum "),
                             QStringLiteral("dolor "), QStringLiteral("sit "),
                             QStringLiteral("amet, ")};
    QString text;
    for (int i = 0; text.size() < 100000; i = (i * 7 + 3) % 5)
        text += words[i];
    memo->SetText(text);
    if (resize) {
        memo->SetSelStart(text.size() * 2 / 3);
        // Setting the caret deep in the text starts a walk of its own. It has to end first, or the
        // check below could not tell it from the one the resize starts.
        QTRY_VERIFY(!memo->View().walking());
        form->resize(form->width() - 37, form->height());
        // Waits until the new width has reached the view, with the 4 pixels by which its text area
        // is narrower than the contents.
        QTRY_COMPARE(memo->View().textRect().width(), memo->contentsRect().width() - 4);
    } else {
        QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
    }
    // The provisional state has to have been reached. If the view were exact from the start, the
    // wait below would end at once and show nothing.
    QVERIFY(memo->View().walking());
    const qsizetype caret = memo->CaretPosition();
    // The walk goes on from the event loop, which this wait keeps running; the caret must not move
    // while the wrap above it is corrected.
    QTRY_VERIFY_WITH_TIMEOUT(!memo->View().walking(), 20000);
    QCOMPARE(memo->CaretPosition(), caret);

    Viewport& view = memo->View();
    // A second view on the same buffer with the same font and text area, so the two can differ
    // only in how they came to their wrap.
    Viewport walked(memo->Buffer());
    walked.setFont(memo->font());
    walked.setTextRect(view.textRect());
    // Steps line by line from the paragraph's start until `top` is reached, so that each wrap
    // follows from the one before it, and then gives the starts of up to ten lines from there.
    const auto shown = [](Viewport& v, qsizetype top) {
        MemoLayout& layout = v.layout();
        for (MemoLayout::Line line = layout.lineAt(0); line.segment.end < top;
             line = *layout.nextLine(line)) {
        }
        QList<qsizetype> starts;
        std::optional<MemoLayout::Line> line = layout.lineAt(top);
        for (int i = 0; line && i < 10; ++i, line = layout.nextLine(*line))
            starts.append(layout.lineStart(*line));
        return starts;
    };
    QCOMPARE(shown(view, view.top()), shown(walked, view.top()));
    // An empty string means that the layout's cached values agree with its lines.
    QCOMPARE(view.layout().cacheMismatch(), QString());
    // Only after Ctrl+End must the caret be in view; the resize row makes no such demand.
    if (!resize)
        QVERIFY(!memo->CaretRect().isNull());
}

void tst_Memo::pagesThroughTwoMegabytes()
{
    // Counted in UTF-16 units, so the text takes twice as many bytes in memory.
    const QString text = NumberedLines(2 * 1024 * 1024);
    memo->SetText(text);
    const TextBuffer& buffer = memo->Buffer();
    // Each Page Down goes the same number of lines further, the caret in
    // sight; Page Up as many times comes back to the first line.
    qsizetype line = 0;
    qsizetype page = -1;
    for (int i = 0; i < 20; ++i) {
        QTest::keyClick(memo, Qt::Key_PageDown);
        const qsizetype now = buffer.lineOf(memo->CaretPosition());
        QVERIFY2(now > line + 1, qPrintable(QStringLiteral("press %1: line %2").arg(i).arg(now)));
        // The first press sets the size of a page, whatever font and window give, and each later
        // one has to go exactly as far.
        if (page < 0)
            page = now - line;
        QCOMPARE(now - line, page);
        line = now;
        QVERIFY(memo->TopPosition() > 0);
        QVERIFY(memo->contentsRect().contains(memo->CaretRect()));
    }
    // As many presses back as there were forward, which comes out at the first line only if both
    // directions use the same page.
    for (int i = 0; i < 20; ++i)
        QTest::keyClick(memo, Qt::Key_PageUp);
    QCOMPARE(buffer.lineOf(memo->CaretPosition()), 0);
    QCOMPARE(memo->TopPosition(), 0);
    QVERIFY(memo->Text() == text);
}

// The bounding rectangle, in widget coordinates, of the pixels that differ
// between two pictures of a widget.
QRect ChangedPixels(const QImage& before, const QImage& after)
{
    QRect changed;
    // Pictures of different sizes can't be compared pixel by pixel, so all of the widget counts as
    // changed.
    if (before.size() != after.size())
        return QRect(QPoint(0, 0), after.deviceIndependentSize().toSize());
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (after.pixel(x, y) != before.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
    // The pictures are in device pixels and paint events in widget coordinates. At a ratio of 2, a
    // change 3 wide from x 11 becomes 2 wide from x 5. With no change the result is an empty
    // rectangle.
    const qreal ratio = after.devicePixelRatio();
    return QRect(int(changed.left() / ratio), int(changed.top() / ratio),
                 int(std::ceil(changed.width() / ratio)), int(std::ceil(changed.height() / ratio)));
}

// The rectangles of the paint events a widget receives.
class PaintRecorder : public QObject {
  public:
    // Records from its construction on, so it should be made after any picture is taken: grab
    // sends paint events too. Qt drops the filter when the recorder is destroyed.
    explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }
    QRegion painted;

  protected:
    // Only looks at the events and passes them on, so the widget still paints itself.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->rect();
        return QObject::eventFilter(watched, event);
    }
};

void tst_Memo::typingRepaintsItsParagraph_data()
{
    // A key at the caret in line 10 of 30 short lines; whether the repaint
    // stays within that line's height.
    QTest::addColumn<QKeySequence>("key");
    QTest::addColumn<bool>("withinTheLine");
    QTest::newRow("a letter") << QKeySequence(Qt::Key_X) << true;
    QTest::newRow("backspace") << QKeySequence(Qt::Key_Backspace) << true;
    QTest::newRow("enter moves the lines below") << QKeySequence(Qt::Key_Return) << false;
}

void tst_Memo::typingRepaintsItsParagraph()
{
    QFETCH(QKeySequence, key);
    QFETCH(bool, withinTheLine);
    QString text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("line %1\r\n").arg(i);
    memo->SetText(text);
    // Three units into the line, so that Backspace has a letter to take and does not join the line
    // with the one above.
    memo->SetSelStart(memo->Buffer().lineStart(10) + 3);
    // Works off the paints still due from the new text, which would otherwise be recorded as the
    // key's.
    QCoreApplication::processEvents();
    const QRect line = memo->CaretRect();
    memo->clearFocus(); // no caret blinking in the pictures
    QCoreApplication::processEvents();
    const QImage before = memo->grab().toImage();
    PaintRecorder recorder(memo);
    // Qt Test hands the keys to the widget named, so they arrive although it has no focus.
    QTest::keySequence(memo, key);
    QTRY_VERIFY(!recorder.painted.isEmpty());
    // Taken before the pictures below, which paint the whole widget.
    const QRegion region = recorder.painted;
    const QRect painted = region.boundingRect();
    QVERIFY(painted.contains(memo->CaretRect()));
    // For Return the comparison must come out false: the lines below move down, so the paint
    // reaches well past the bottom of the caret's old line.
    QCOMPARE(painted.top() <= line.top() + 1 && painted.bottom() <= line.bottom() + 2,
             withinTheLine);
    // Every pixel the key changed lies in what was painted.
    const QRect changed = ChangedPixels(before, memo->grab().toImage());
    QVERIFY(!changed.isEmpty());
    // Subtracts what was painted from what changed. Anything left over would be a place that shows
    // old pixels to the user until the next full paint.
    QVERIFY2((QRegion(changed) - region).isEmpty(), qPrintable(QStringLiteral("changed %1,%2 %3x%4")
                                                                   .arg(changed.x())
                                                                   .arg(changed.y())
                                                                   .arg(changed.width())
                                                                   .arg(changed.height())));
}

void tst_Memo::undoRepaintsTheSelectionItLeaves()
{
    // An undo in one line, the caret there too, that gives back the
    // selection it had there: the selection shown down to another line goes.
    QString text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("line %1\r\n").arg(i);
    memo->SetText(text);
    const TextBuffer& buffer = memo->Buffer();
    memo->SetSelection(buffer.lineStart(3), buffer.lineStart(3) + 4);
    memo->SetSelText(QStringLiteral("LINE"));
    memo->SetSelection(buffer.lineStart(10) + 4, buffer.lineStart(3) + 2);
    memo->clearFocus();
    QCoreApplication::processEvents();
    const QImage before = memo->grab().toImage();
    PaintRecorder recorder(memo);
    memo->Undo();
    QTRY_VERIFY(!recorder.painted.isEmpty());
    const QRegion region = recorder.painted;
    QCOMPARE(memo->SelStart(), buffer.lineStart(3));
    const QRect changed = ChangedPixels(before, memo->grab().toImage());
    QVERIFY(changed.bottom() > memo->CharacterRect(buffer.lineStart(10)).top());
    QVERIFY((QRegion(changed) - region).isEmpty());
}

// Written out because the tests need the program's own application class, which the ready-made Qt
// Test main functions do not create. It has to exist before the first widget and outlive the test
// object.
int main(int argc, char* argv[])
{
    TGuiApplication app(argc, argv);
    tst_Memo test;
    // The number of failed tests becomes the exit code, so zero means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_memo.moc"
