// The editing rules without a widget: an EditController over a text store,
// with a Viewport (no widget) as its geometry. Keys go through the edit
// area's key table (KeyActionFor) to the controller.
//
// Texts in the tables carry the selection as marks (see MarkedText.h).

#include "../common/GraphemeBreakTest.h"
#include "MarkedText.h"
#include "textbuffer/TextBuffer.h"
#include "ui/EditController.h"
#include "ui/MemoKeys.h"
#include "ui/Viewport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>

#include <memory>
#include <vector>

namespace {

// The controller, its store and its view, as the widget wires them: the
// view follows every change, the observer's calls are recorded.
class Editor : public EditObserver {
  public:
    // Members are built in the order they are declared, so the buffer exists before the view that
    // reads it, and both before the controller that takes references to them. The controller also
    // gets this object as its observer.
    Editor() : view(buffer), controller(buffer, view, *this)
    {
        // PlainReference sets the same font. The two must agree, or the texts would wrap at
        // different places and the carets stand at different x.
        view.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        // 1000 pixels keeps the short texts of the tables on one display line per paragraph, and
        // 300 pixels is taller than the few lines of the page rows. Tests that need wrapping set a
        // narrower rectangle themselves.
        view.setTextRect(QRect(0, 0, 1000, 300));
        // The controller reads the time from `now`, which stands still until a test advances it.
        // Pauses are therefore exact and take no real time. The lambda holds `this`, so an Editor
        // must stay at its address while it is in use.
        controller.setClock([this] { return now; });
    }

    // Loads a marked text as a fresh start. The replacement is not undoable, which also drops
    // earlier undo steps, so undoAll() later gives back just what the test itself did.
    void set(const QString& marked)
    {
        const Marked m = Unmark(marked);
        controller.replaceText(m.text, false);
        // Has to follow the text: offsets are clamped to the text that is there, so a selection
        // set first would be cut to the old one.
        controller.setSelection(m.anchor, m.caret);
        // Loading the text and setting the selection are reported to the observer as well. Both
        // records are emptied last, so that a test compares the calls of its own action alone.
        calls.clear();
        about.clear();
    }
    // The reverse of set(): with the text "abcd", anchor 1 and caret 3 it gives "a^bc|d". One
    // string then checks the text and both ends of the selection together.
    QString marks() const { return Marks(buffer.text(), controller.anchor(), controller.caret()); }
    // Presses one key as the widget dispatches it, leaving out the
    // clipboard's keys.
    bool press(QKeyCombination key)
    {
        const int code = key.key();
        // A printable ASCII key pressed without Shift carries its character. Key codes of letters
        // are the capitals, hence the lower case: Key_X types "x". Ctrl and Alt do not empty the
        // text, so it is left to the key table to turn down Alt+X. Return, the arrows and the like
        // lie above Key_AsciiTilde and carry no text.
        const QString text = code >= Qt::Key_Space && code <= Qt::Key_AsciiTilde &&
                                     !(key.keyboardModifiers() & Qt::ShiftModifier)
                                 ? QString(QChar(code)).toLower()
                                 : QString();
        const QKeyEvent event(QEvent::KeyPress, code, key.keyboardModifiers(), text);
        // The event is never sent to a widget. It is just the input of the key table, whose answer
        // is carried out on the controller below.
        const KeyAction action = KeyActionFor(event);
        using Kind = KeyAction::Kind;
        switch (action.kind) {
        // A key without an action still counts as handled. The rows saying that a key types
        // nothing rely on this: press() succeeds and the unchanged marks are the proof.
        case Kind::None:
            return true;
        case Kind::Move:
            controller.move(action.movement, action.select);
            return true;
        case Kind::Edit:
            controller.execute(action.command);
            return true;
        case Kind::Type:
            controller.type(action.text);
            return true;
        case Kind::Undo:
            controller.undo();
            return true;
        case Kind::Redo:
            controller.redo();
            return true;
        case Kind::SelectAll:
            controller.selectAll();
            return true;
        // The clipboard's actions are not carried out here. They leave the switch and give false,
        // so a table row with such a key fails at its QVERIFY instead of passing without effect.
        case Kind::Cut:
        case Kind::Copy:
        case Kind::Paste:
            break;
        }
        return false;
    }
    // The text after each undo in turn, until nothing is left to undo.
    QStringList undoAll()
    {
        QStringList got;
        // The limit of 100 steps ends the loop even if an undo left its step in place, so that
        // such an error shows as a wrong list and not as a test that hangs.
        while (controller.canUndo() && got.size() < 100) {
            controller.undo();
            got.append(marks());
        }
        return got;
    }

    // The longest removed or inserted piece, in UTF-16 units, that edited() wants to be handed as
    // text. With 3, typing "xy" arrives as "xy", while "wxyz" arrives as an empty string with its
    // length 4 still told.
    qsizetype editedTextWanted() const override { return wanted; }
    // Called ahead of the change, with the range in positions of the old text. Tests compare it
    // with the later call: for a backspace after "ab" it is "1 1", and edited() then starts with
    // the same two numbers.
    void aboutToChange(qsizetype position, qsizetype removed) override
    {
        about.append(QStringLiteral("%1 %2").arg(position).arg(removed));
    }
    void edited(const TextBuffer::Change& change, const QString& removedText,
                const QString& insertedText) override
    {
        // The view has to take in the change before it is asked for geometry: snapTop() and
        // ensureVisible() work on display lines, and those lines are out of date until
        // textChanged() has run.
        view.textChanged(change);
        view.snapTop();
        view.ensureVisible(controller.caret());
        // Position, units removed, units inserted, then both pieces in quotes. Typing "xy" at 2 is
        // recorded as: edited 2 0 2 "" "xy".
        calls.append(QStringLiteral("edited %1 %2 %3 \"%4\" \"%5\"")
                         .arg(change.position)
                         .arg(change.removed)
                         .arg(change.inserted)
                         .arg(removedText, insertedText));
    }
    void replaced(const TextBuffer::Change& change, bool whole) override
    {
        // A whole replacement resets the view, since nothing of the old layout applies to the new
        // text. An undo or redo arrives with `whole` false and goes through textChanged(), even
        // when the step it takes back had replaced the whole text.
        if (whole)
            view.reset();
        view.textChanged(change);
        view.snapTop();
        view.ensureVisible(controller.caret());
        calls.append(QStringLiteral("replaced %1 %2 %3 %4")
                         .arg(change.position)
                         .arg(change.removed)
                         .arg(change.inserted)
                         .arg(whole ? "whole" : "step"));
    }
    void selectionMoved(TextBuffer::Selection old) override
    {
        // The text is the same as before, so the view has nothing to lay out again and just
        // scrolls to the caret. The record holds the selection that was left, the new one being
        // readable from the controller.
        view.ensureVisible(controller.caret());
        calls.append(QStringLiteral("moved from %1 %2").arg(old.anchor).arg(old.caret));
    }

    // Keep the order of these three: the view refers to the buffer and the controller to both.
    // They are destroyed in reverse, so the controller goes first and the buffer last.
    TextBuffer buffer;
    Viewport view;
    // Built before the records below it, while it already holds this object as its observer. A
    // call to the observer from the controller's constructor would reach lists that do not exist
    // yet.
    EditController controller;
    // The time in milliseconds that the controller's clock returns. Tests add to it to make a
    // pause.
    qint64 now = 0;
    // At 0 the observer asks for no text in edited(). A test that compares the pieces raises it
    // first.
    qsizetype wanted = 0;
    QStringList calls;
    QStringList about; // the ranges aboutToChange was told, as "position removed"
};

// A bare QPlainTextEdit with the editor's font, its text wrapped at the
// width the editor's view wraps at: what the edit area's keys are held to on
// right-to-left and mixed lines. Its text has LF where the editor's has
// CR LF; positions are given and returned in the editor's units.
class PlainReference {
  public:
    PlainReference(const QString& crLfText, int width) : m_text(crLfText)
    {
        m_edit.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        // No frame, no scroll bars and no document margin: the text area is then exactly `width`
        // pixels wide and begins at x 0, like the text rectangle of the editor's view. Something
        // left at the sides would move both the wrapping and the caret's x.
        m_edit.setFrameStyle(QFrame::NoFrame);
        m_edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_edit.document()->setDocumentMargin(0);
        m_edit.resize(width, 300);
        // Shown before the text is set, because a hidden widget gets its resize event when it is
        // first shown. Until then its text area does not have the width asked for, and the text
        // would wrap at another one.
        m_edit.show();
        m_edit.setPlainText(
            QString(crLfText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    }
    void select(qsizetype anchor, qsizetype caret)
    {
        // textCursor() gives a copy. The first setPosition() moves both of its ends, the second
        // leaves the anchor behind, so an anchor after the caret works as well. The widget sees
        // nothing of it until setTextCursor().
        QTextCursor cursor = m_edit.textCursor();
        cursor.setPosition(plain(anchor));
        cursor.setPosition(plain(caret), QTextCursor::KeepAnchor);
        m_edit.setTextCursor(cursor);
    }
    void press(QKeyCombination key)
    {
        // Goes through the widget's own key handling, unlike Editor::press(). The keys must not
        // change the text, since positions are converted with m_text, which stays as it was given.
        QTest::keyClick(&m_edit, key.key(), key.keyboardModifiers());
    }
    qsizetype anchor() const { return ours(m_edit.textCursor().anchor()); }
    qsizetype caret() const { return ours(m_edit.textCursor().position()); }
    // The caret's x on its display line.
    qreal caretX() const
    {
        // A QTextLine counts from the start of its paragraph, so the position in the block is used
        // here and not the one in the document.
        const QTextCursor cursor = m_edit.textCursor();
        const int at = cursor.positionInBlock();
        const QTextLine line = cursor.block().layout()->lineForTextPosition(at);
        return line.x() + line.cursorToX(at);
    }
    // The starts of its display lines.
    QList<qsizetype> lineStarts()
    {
        // A QPlainTextEdit lays its paragraphs out when they are needed. Without
        // ensureBlockLayout() a paragraph not yet drawn could report no lines at all, and its
        // starts would be missing from the list.
        auto* layout = qobject_cast<QPlainTextDocumentLayout*>(m_edit.document()->documentLayout());
        QList<qsizetype> starts;
        for (QTextBlock block = m_edit.document()->firstBlock(); block.isValid();
             block = block.next()) {
            layout->ensureBlockLayout(block);
            // textStart() counts from the paragraph's start, so the block's position is added
            // before the sum is converted to the editor's units.
            for (int i = 0; i < block.layout()->lineCount(); ++i)
                starts.append(ours(block.position() + block.layout()->lineAt(i).textStart()));
        }
        return starts;
    }

  private:
    // Each CR LF before a position is one unit in the reference.
    int plain(qsizetype position) const
    {
        // In "a\r\nb" the position 3, before "b", has one CR LF to its left and becomes 2.
        return int(position - m_text.left(position).count(QStringLiteral("\r\n")));
    }
    qsizetype ours(int position) const
    {
        // Steps through the reference's units and counts two for a CR LF and one for other
        // characters. In "a\r\nb" the reference's 2 becomes 1 and then 3, which undoes plain().
        // The result never lies between a CR and its LF.
        qsizetype at = 0;
        for (int plainAt = 0; plainAt < position; ++plainAt)
            at += m_text.mid(at, 2) == u"\r\n" ? 2 : 1;
        return at;
    }

    // The text with CR LF, kept because the widget's own text no longer shows which breaks took
    // two units.
    QString m_text;
    QPlainTextEdit m_edit;
};

// The starts of the view's display lines, from the text's start.
QList<qsizetype> LineStarts(Viewport& view)
{
    // Follows the layout from line to line until nextLine() has none to give. Paragraph starts and
    // the starts of wrapped lines are both in the list, just as in PlainReference::lineStarts(),
    // so the two lists can be compared directly.
    MemoLayout& layout = view.layout();
    QList<qsizetype> starts;
    for (std::optional<MemoLayout::Line> line = layout.lineAt(0); line;
         line = layout.nextLine(*line))
        starts.append(layout.lineStart(*line));
    return starts;
}

} // namespace

// QTest calls init() and cleanup() around every row of a table, not just around every function.
// Each row therefore gets an Editor of its own, with an empty text, no undo steps and a clock at
// 0.
class tst_EditController : public QObject {
    Q_OBJECT
  private slots:
    // QTest runs this before the first data function, so the cases are there when
    // unicodeClusters_data() makes its rows from them.
    void initTestCase() { ReadGraphemeBreakTest(unicode); }
    void init() { editor = std::make_unique<Editor>(); }
    void cleanup() { editor.reset(); }

    void keys_data();
    void keys();
    void typingPause_data();
    void typingPause();
    void typingStep_data();
    void typingStep();
    void observerTold_data();
    void observerTold();
    void cutAndInsert();
    void drops_data();
    void drops();
    void rangeReplacedInPlace_data();
    void rangeReplacedInPlace();
    void wholeText_data();
    void wholeText();
    void keptXOverVerticalMoves();
    void keysAsQPlainTextEdit_data();
    void keysAsQPlainTextEdit();
    void endOnALineWrappedInsideAWord();
    void unicodeClusters_data();
    void unicodeClusters();
    void wordAt_data();
    void wordAt();
    void outOfSurrogatePairs_data();
    void outOfSurrogatePairs();

  private:
    // Null outside init() and cleanup(). The data functions run at such a time and must not use
    // it.
    std::unique_ptr<Editor> editor;
    QList<GraphemeBreakCase> unicode;
};

// A standard key stands for the platform's own binding, so the rows name what a key does and not
// which key it is. Where a platform has no binding the sequence is empty, and keys() skips the
// row.
void tst_EditController::keys_data()
{
    using QKS = QKeySequence;
    QTest::addColumn<QString>("before");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("after");
    // One character in two UTF-16 units. The flag below is two regional indicators of two units
    // each, four units that form a single cluster.
    const QString pair = QStringLiteral("\U0001F600");
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");

    // Characters.
    QTest::newRow("next char") << "a|bc" << QKS(QKS::MoveToNextChar) << "ab|c";
    QTest::newRow("next char at the end") << "ab|" << QKS(QKS::MoveToNextChar) << "ab|";
    QTest::newRow("previous char") << "ab|c" << QKS(QKS::MoveToPreviousChar) << "a|bc";
    QTest::newRow("previous char at the start") << "|ab" << QKS(QKS::MoveToPreviousChar) << "|ab";
    // A CR LF is one stop: the caret goes from 1 to 3 and never stands at 2, between the two
    // units.
    QTest::newRow("next char over CR LF") << "a|\r\nb" << QKS(QKS::MoveToNextChar) << "a\r\n|b";
    QTest::newRow("previous char over CR LF")
        << "a\r\n|b" << QKS(QKS::MoveToPreviousChar) << "a|\r\nb";
    QTest::newRow("next char over a surrogate pair")
        << "a|" + pair + "b" << QKS(QKS::MoveToNextChar) << "a" + pair + "|b";
    QTest::newRow("previous char over a surrogate pair")
        << "a" + pair + "|b" << QKS(QKS::MoveToPreviousChar) << "a|" + pair + "b";
    // "e" and U+0301 are two characters but one cluster, so a single key takes the caret from 0 to
    // 2.
    QTest::newRow("next char over a combining mark")
        << "|e\u0301x" << QKS(QKS::MoveToNextChar) << "e\u0301|x";
    QTest::newRow("previous char over a combining mark")
        << "e\u0301|x" << QKS(QKS::MoveToPreviousChar) << "|e\u0301x";
    QTest::newRow("next char over a flag")
        << "|" + flag + "!" << QKS(QKS::MoveToNextChar) << flag + "|!";
    QTest::newRow("next char over a spacing mark")
        << "|\u0915\u0903x" << QKS(QKS::MoveToNextChar) << "\u0915\u0903|x";
    QTest::newRow("previous char over a spacing mark")
        << "\u0915\u0903|x" << QKS(QKS::MoveToPreviousChar) << "|\u0915\u0903x";
    QTest::newRow("next char over an emoji sequence")
        << "|\U0001F469\u200D\U0001F52C!" << QKS(QKS::MoveToNextChar)
        << "\U0001F469\u200D\U0001F52C|!";
    // With a selection the key does not step on from the caret. It drops the selection and puts
    // the caret at the end in the key's direction: here from 1 to 3, although the caret was at the
    // start.
    QTest::newRow("next char ends a selection at its end")
        << "a|bc^d" << QKS(QKS::MoveToNextChar) << "abc|d";
    QTest::newRow("previous char ends a selection at its start")
        << "a^bc|d" << QKS(QKS::MoveToPreviousChar) << "a|bcd";

    // Words.
    QTest::newRow("next word") << "|one two" << QKS(QKS::MoveToNextWord) << "one |two";
    QTest::newRow("previous word") << "one two|" << QKS(QKS::MoveToPreviousWord) << "one |two";
    // A line break is a stop for word moves. The caret halts at the next line's start and does not
    // run on past "two".
    QTest::newRow("next word over CR LF")
        << "one|\r\ntwo" << QKS(QKS::MoveToNextWord) << "one\r\n|two";
    QTest::newRow("previous word over CR LF")
        << "one\r\n|two" << QKS(QKS::MoveToPreviousWord) << "one|\r\ntwo";

    QTest::newRow("next word over an apostrophe")
        << "|don't stop" << QKS(QKS::MoveToNextWord) << "don't |stop";
    QTest::newRow("previous word over an elision")
        << "don't l'homme|" << QKS(QKS::MoveToPreviousWord) << "don't |l'homme";
    // The full stop inside "e.g" belongs to the word, the one after it does not, so the move ends
    // at 3. It ends there and not at a later word because no white space follows directly.
    QTest::newRow("next word over an abbreviation")
        << "|e.g. this" << QKS(QKS::MoveToNextWord) << "e.g|. this";
    // "We study at Peking University": women, zai, Beijing, daxue, xuexi.
    QTest::newRow("next word in Chinese")
        << "我们|在北京大学学习" << QKS(QKS::MoveToNextWord) << "我们在|北京大学学习";
    // Chinese has no spaces between words, so the stop at 5 has to come from a dictionary: the
    // four characters before the caret are taken as two words, and the move goes back over the
    // second.
    QTest::newRow("previous word in Chinese")
        << "我们在北京大学|学习" << QKS(QKS::MoveToPreviousWord) << "我们在北京|大学学习";
    // "I eat rice already": chan, kin, khao, laeo.
    QTest::newRow("next word in Thai")
        << "ฉันกิน|ข้าวแล้ว" << QKS(QKS::MoveToNextWord) << "ฉันกินข้าว|แล้ว";
    // "The Lao language": phasa, lao.
    QTest::newRow("next word in Lao") << "|ພາສາລາວ" << QKS(QKS::MoveToNextWord) << "ພາສາ|ລາວ";
    // The change of script ends the word, with no space between: the caret stops at 3, where the
    // Thai begins.
    QTest::newRow("next word from Latin into Thai")
        << "|abcภาษาdef" << QKS(QKS::MoveToNextWord) << "abc|ภาษาdef";
    QTest::newRow("previous word from Thai into Latin")
        << "abcภาษาde|f" << QKS(QKS::MoveToPreviousWord) << "abcภาษา|def";

    // Lines: the column is kept, also over a shorter line between.
    QTest::newRow("next line") << "aa|aa\r\naaaa" << QKS(QKS::MoveToNextLine) << "aaaa\r\naa|aa";
    // With no line below, the key goes to the end of the text and does not keep its column. Up on
    // the first line goes to the start in the same way.
    QTest::newRow("next line on the last line")
        << "aaaa\r\naa|aa" << QKS(QKS::MoveToNextLine) << "aaaa\r\naaaa|";
    QTest::newRow("previous line")
        << "aaaa\r\naa|aa" << QKS(QKS::MoveToPreviousLine) << "aa|aa\r\naaaa";
    QTest::newRow("previous line on the first line")
        << "aa|aa" << QKS(QKS::MoveToPreviousLine) << "|aaaa";
    QTest::newRow("next line onto a shorter one")
        << "aaa|a\r\na" << QKS(QKS::MoveToNextLine) << "aaaa\r\na|";
    // The short line has no room for the column, so the caret rests at its end, but the x is
    // remembered: the second press is back at column 3.
    QTest::newRow("two lines down over a shorter one")
        << "aaa|a\r\na\r\naaaa" << QKS(Qt::Key_Down, Qt::Key_Down) << "aaaa\r\na\r\naaa|a";

    // Pages: a text shorter than a page goes to its last or first line.
    QTest::newRow("next page") << "a|aa\r\naaa\r\naaa" << QKS(QKS::MoveToNextPage)
                               << "aaa\r\naaa\r\na|aa";
    QTest::newRow("previous page")
        << "aaa\r\naaa\r\naa|a" << QKS(QKS::MoveToPreviousPage) << "aa|a\r\naaa\r\naaa";

    // Line and text ends.
    QTest::newRow("start of line") << "ab\r\ncd|e" << QKS(QKS::MoveToStartOfLine) << "ab\r\n|cde";
    // The end of a line is before its CR LF. A caret after the break would already be on the next
    // line.
    QTest::newRow("end of line") << "ab\r\nc|de\r\nf" << QKS(QKS::MoveToEndOfLine)
                                 << "ab\r\ncde|\r\nf";
    QTest::newRow("start of text")
        << "ab\r\ncd|e" << QKS(QKS::MoveToStartOfDocument) << "|ab\r\ncde";
    QTest::newRow("end of text") << "a|b\r\ncde" << QKS(QKS::MoveToEndOfDocument) << "ab\r\ncde|";

    // Selecting forms.
    QTest::newRow("select next char") << "a|bc" << QKS(QKS::SelectNextChar) << "a^b|c";
    QTest::newRow("select next char over CR LF")
        << "a|\r\nb" << QKS(QKS::SelectNextChar) << "a^\r\n|b";
    QTest::newRow("select next char over a surrogate pair")
        << "|" + pair << QKS(QKS::SelectNextChar) << "^" + pair + "|";
    QTest::newRow("select previous char") << "ab|c" << QKS(QKS::SelectPreviousChar) << "a|b^c";
    QTest::newRow("select further") << "a^b|c" << QKS(QKS::SelectNextChar) << "a^bc|";
    QTest::newRow("select less") << "a^bc|" << QKS(QKS::SelectPreviousChar) << "a^b|c";
    // The anchor stays at 1 while the caret goes from 2 over 1 to 0. In between nothing is
    // selected, and the next press must still remember the anchor and select on its other side.
    QTest::newRow("select back past the anchor")
        << "a^b|c" << QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left) << "|a^bc";
    // Selects what the plain word move passes over, the space after the word included.
    QTest::newRow("select next word") << "|one two" << QKS(QKS::SelectNextWord) << "^one |two";
    QTest::newRow("select previous word")
        << "one two|" << QKS(QKS::SelectPreviousWord) << "one |two^";
    QTest::newRow("select next word in Chinese")
        << "我们|在北京" << QKS(QKS::SelectNextWord) << "我们^在|北京";
    QTest::newRow("select previous word over an apostrophe")
        << "go don't|" << QKS(QKS::SelectPreviousWord) << "go |don't^";
    QTest::newRow("select previous char over a spacing mark")
        << "\u0915\u0903|" << QKS(QKS::SelectPreviousChar) << "|\u0915\u0903^";
    QTest::newRow("select next line")
        << "aa|aa\r\naaaa" << QKS(QKS::SelectNextLine) << "aa^aa\r\naa|aa";
    QTest::newRow("select previous line")
        << "aaaa\r\naa|aa" << QKS(QKS::SelectPreviousLine) << "aa|aa\r\naa^aa";
    QTest::newRow("select next page")
        << "a|aa\r\naaa" << QKS(QKS::SelectNextPage) << "a^aa\r\na|aa";
    QTest::newRow("select previous page")
        << "aaa\r\naa|a" << QKS(QKS::SelectPreviousPage) << "aa|a\r\naa^a";
    QTest::newRow("select to start of line")
        << "ab\r\ncd|e" << QKS(QKS::SelectStartOfLine) << "ab\r\n|cd^e";
    QTest::newRow("select to end of line")
        << "ab\r\nc|de\r\nf" << QKS(QKS::SelectEndOfLine) << "ab\r\nc^de|\r\nf";
    QTest::newRow("select to start of text")
        << "ab\r\ncd|e" << QKS(QKS::SelectStartOfDocument) << "|ab\r\ncd^e";
    QTest::newRow("select to end of text")
        << "a|b\r\ncde" << QKS(QKS::SelectEndOfDocument) << "a^b\r\ncde|";
    QTest::newRow("select all") << "a|b\r\nc" << QKS(QKS::SelectAll) << "^ab\r\nc|";

    // Deleting.
    QTest::newRow("backspace") << "ab|c" << QKS(Qt::Key_Backspace) << "a|c";
    QTest::newRow("backspace at the start") << "|ab" << QKS(Qt::Key_Backspace) << "|ab";
    // Takes both units. Deleting just the LF would leave a lone CR in a text whose breaks are CR
    // LF.
    QTest::newRow("backspace over CR LF") << "a\r\n|b" << QKS(Qt::Key_Backspace) << "a|b";
    QTest::newRow("backspace over a surrogate pair")
        << "a" + pair + "|b" << QKS(Qt::Key_Backspace) << "a|b";
    // Backspace takes one character and not the whole cluster, so the "e" is left without its
    // accent. Delete, in the rows below, takes the cluster: from the start of the same text it
    // leaves "x" alone.
    QTest::newRow("backspace takes a combining mark alone")
        << "e\u0301|x" << QKS(Qt::Key_Backspace) << "e|x";
    QTest::newRow("backspace on a selection") << "a^bc|d" << QKS(Qt::Key_Backspace) << "a|d";
    QTest::newRow("delete") << "a|bc" << QKS(QKS::Delete) << "a|c";
    QTest::newRow("delete at the end") << "ab|" << QKS(QKS::Delete) << "ab|";
    QTest::newRow("delete over CR LF") << "a|\r\nb" << QKS(QKS::Delete) << "a|b";
    QTest::newRow("delete over a surrogate pair") << "a|" + pair + "b" << QKS(QKS::Delete) << "a|b";
    QTest::newRow("delete a whole cluster") << "|e\u0301x" << QKS(QKS::Delete) << "|x";
    QTest::newRow("delete on a selection") << "a|bc^d" << QKS(QKS::Delete) << "a|d";
    QTest::newRow("delete to start of word")
        << "one two|" << QKS(QKS::DeleteStartOfWord) << "one |";
    // The space goes with the word, as in the move to the next word. Deleting back from the end of
    // "one two" leaves the space, since that word starts after it.
    QTest::newRow("delete to end of word") << "|one two" << QKS(QKS::DeleteEndOfWord) << "|two";
    QTest::newRow("delete a spacing mark with its base")
        << "|\u0915\u0903x" << QKS(QKS::Delete) << "|x";
    QTest::newRow("delete a flag") << "|" + flag + "!" << QKS(QKS::Delete) << "|!";
    QTest::newRow("backspace takes a spacing mark alone")
        << "\u0915\u0903|x" << QKS(Qt::Key_Backspace) << "\u0915|x";
    // Two units go, one regional indicator. Deleting one unit would split a surrogate pair,
    // deleting four would take the whole flag.
    QTest::newRow("backspace takes one regional indicator")
        << flag + "|" << QKS(Qt::Key_Backspace) << "🇩|";
    QTest::newRow("delete to start of word over an apostrophe")
        << "go don't|" << QKS(QKS::DeleteStartOfWord) << "go |";
    QTest::newRow("delete to end of word in Chinese")
        << "|我们在北京" << QKS(QKS::DeleteEndOfWord) << "|在北京";
    // A selection comes first: it alone is removed, and the word around it is not looked at.
    QTest::newRow("delete to start of word on a selection")
        << "o^ne t|wo" << QKS(QKS::DeleteStartOfWord) << "o|wo";

    // Typing.
    QTest::newRow("enter") << "ab|c" << QKS(Qt::Key_Return) << "ab\r\n|c";
    QTest::newRow("keypad enter") << "ab|c" << QKS(Qt::Key_Enter) << "ab\r\n|c";
    QTest::newRow("shift+enter") << "ab|c" << QKS(QKS::InsertLineSeparator) << "ab\r\n|c";
    // The break takes the place of the selected "b", as a typed letter does.
    QTest::newRow("enter on a selection") << "a^b|c" << QKS(Qt::Key_Return) << "a\r\n|c";
    QTest::newRow("ctrl+tab types a tab") << "a|b" << QKS(Qt::CTRL | Qt::Key_Tab) << "a\t|b";
    QTest::newRow("tab types nothing") << "a|b" << QKS(Qt::Key_Tab) << "a|b";
    QTest::newRow("shift+tab types nothing") << "a|b" << QKS(Qt::SHIFT | Qt::Key_Tab) << "a|b";
    QTest::newRow("a letter") << "a|b" << QKS(Qt::Key_X) << "ax|b";
    QTest::newRow("a letter on a selection") << "a^b|c" << QKS(Qt::Key_X) << "ax|c";
    // The event made by press() does carry the text "x", so this row holds the key table to
    // leaving out letters pressed with Alt.
    QTest::newRow("alt+letter types nothing") << "a|b" << QKS(Qt::ALT | Qt::Key_X) << "a|b";
}

void tst_EditController::keys()
{
    QFETCH(QString, before);
    QFETCH(QKeySequence, keys);
    QFETCH(QString, after);
    if (keys.isEmpty())
        QSKIP("no key on this platform");
    editor->set(before);
    // Checks the start itself: if the marks did not come back as written, set() would have moved
    // the selection and the result below would prove nothing.
    QCOMPARE(editor->marks(), before);
    // A key sequence holds up to four keys, which is how one row can press several in turn.
    for (uint i = 0; i < uint(keys.count()); ++i)
        QVERIFY(editor->press(keys[i]));
    QCOMPARE(editor->marks(), after);
}

void tst_EditController::typingPause_data()
{
    // Keys typed `gap` ms apart after "a": one undo step while each pause is
    // at most a second.
    QTest::addColumn<QList<int>>("gaps");
    QTest::addColumn<QStringList>("undone");
    QTest::newRow("at once") << QList<int>{0} << QStringList{"|"};
    QTest::newRow("999 ms") << QList<int>{999} << QStringList{"|"};
    QTest::newRow("exactly a second") << QList<int>{1000} << QStringList{"|"};
    QTest::newRow("1001 ms") << QList<int>{1001} << QStringList{"a|", "|"};
    QTest::newRow("five seconds") << QList<int>{5000} << QStringList{"a|", "|"};
    // The pauses add up to 2.7 seconds, yet the run is one step: the limit holds for the time
    // since the last key, not since the first.
    QTest::newRow("each pause counts from the key before")
        << QList<int>{900, 900, 900} << QStringList{"|"};
    // The letters come at 0, 500, 2000 and 2500 ms. The gap of 1500 ms splits them into "ab" and
    // "cd", so the first undo leaves "ab" and the second nothing.
    QTest::newRow("a long pause in a run") << QList<int>{500, 1500, 500} << QStringList{"ab|", "|"};
}

void tst_EditController::typingPause()
{
    QFETCH(QList<int>, gaps);
    QFETCH(QStringList, undone);
    editor->controller.type(QStringLiteral("a"));
    for (int i = 0; i < gaps.size(); ++i) {
        // The clock moves before the key, so gaps[i] is the pause between this letter and the one
        // before it. The letters run on from "b", which makes the undone texts show where a step
        // ended.
        editor->now += gaps[i];
        editor->controller.type(QString(QChar(u'b' + i)));
    }
    QCOMPARE(editor->undoAll(), undone);
}

void tst_EditController::typingStep_data()
{
    // Keys pressed in a row (F35: a pause of two seconds), then the text
    // after each undo.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QList<QKeyCombination>>("keys");
    QTest::addColumn<QStringList>("undone");
    const QKeyCombination a(Qt::Key_A), b(Qt::Key_B), enter(Qt::Key_Return),
        backspace(Qt::Key_Backspace), left(Qt::Key_Left), tab(Qt::CTRL | Qt::Key_Tab),
        del(Qt::Key_Delete);
    QTest::newRow("letters are one step") << "|" << QList{a, b, a} << QStringList{"|"};
    QTest::newRow("enter joins the step") << "|" << QList{a, enter, b} << QStringList{"|"};
    QTest::newRow("enter first") << "x|" << QList{enter, a} << QStringList{"x|"};
    QTest::newRow("ctrl+tab joins the step") << "|" << QList{a, tab, b} << QStringList{"|"};
    // The last "a" is typed into "a|b". Its undo brings back that caret as well as the text, and a
    // second undo takes "ab" away in one go.
    QTest::newRow("a caret move ends the step")
        << "|" << QList{a, b, left, a} << QStringList{"a|b", "|"};
    QTest::newRow("backspaces are one step")
        << "abc|" << QList{backspace, backspace} << QStringList{"abc|"};
    QTest::newRow("deletes are one step") << "|abc" << QList{del, del} << QStringList{"|abc"};
    // Removing "c" and typing "a" are undone together: one undo leads from "aba" straight to
    // "abc".
    QTest::newRow("typing after backspaces joins the step")
        << "abc|" << QList{backspace, a} << QStringList{"abc|"};
    QTest::newRow("typing after a pause is another step")
        << "|" << QList{a, QKeyCombination(Qt::Key_F35), b} << QStringList{"a|", "|"};
}

void tst_EditController::typingStep()
{
    QFETCH(QString, before);
    QFETCH(QList<QKeyCombination>, keys);
    QFETCH(QStringList, undone);
    editor->set(before);
    for (const QKeyCombination key : keys) {
        if (key.key() == Qt::Key_F35)
            editor->now += 2000; // a pause, no key
        else
            QVERIFY(editor->press(key));
    }
    QCOMPARE(editor->undoAll(), undone);
}

void tst_EditController::observerTold_data()
{
    // One action on "ab\r\ncd" with the caret after "b", what the observer
    // hears, and the range it hears of before the change ("" for none); the
    // observer wants pieces up to 3 units.
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("about");
    QTest::newRow("typing") << "type:xy" << QStringList{"edited 2 0 2 \"\" \"xy\""} << "abxy|\r\ncd"
                            << "2 0";
    // The four units are more than the three the observer wants, so the inserted text comes empty.
    // The counts stay true, and an observer that needs the text has to read it from the store.
    QTest::newRow("a piece too long to carry")
        << "type:wxyz" << QStringList{"edited 2 0 4 \"\" \"\""} << "abwxyz|\r\ncd"
        << "2 0";
    QTest::newRow("backspace") << "key:Backspace" << QStringList{"edited 1 1 0 \"b\" \"\""}
                               << "a|\r\ncd"
                               << "1 1";
    QTest::newRow("delete a CR LF")
        << "key:Delete" << QStringList{"edited 2 2 0 \"\r\n\" \"\""} << "ab|cd"
        << "2 2";
    QTest::newRow("a move") << "key:Home" << QStringList{"moved from 2 2"} << "|ab\r\ncd"
                            << "";
    // The caret is already at the end of its line. A move that changes nothing is not reported at
    // all.
    QTest::newRow("a move that goes nowhere") << "key:End" << QStringList{} << "ab|\r\ncd"
                                              << "";
    // An undo or a redo tells the range it changes, not the whole text.
    QTest::newRow("undo") << "undo" << QStringList{"replaced 2 1 0 step"} << "ab|\r\ncd"
                          << "2 1";
    QTest::newRow("redo") << "redo" << QStringList{"replaced 2 0 1 step"} << "abx|\r\ncd"
                          << "2 0";
    // "new" gives way to "ab\r\ncd": 3 units out, 6 in. The call says step and not whole, and the
    // caret is back at 2, where it stood before the replacement.
    QTest::newRow("undo of a whole replacement")
        << "undo whole" << QStringList{"replaced 0 3 6 step"} << "ab|\r\ncd"
        << "0 3";
    // The observer is told the text as it was stored: one LF was handed in, two units went in.
    QTest::newRow("external text made CR LF")
        << "insert:\n"
        << QStringList{"edited 2 0 2 \"\" \"\r\n\""} << "ab\r\n|\r\ncd"
        << "2 0";
}

void tst_EditController::observerTold()
{
    QFETCH(QString, action);
    QFETCH(QStringList, calls);
    QFETCH(QString, after);
    QFETCH(QString, about);
    editor->set(QStringLiteral("ab|\r\ncd"));
    // Set after the text is loaded and before the action, so it holds for the single edit the row
    // describes.
    editor->wanted = 3;
    // What comes before the first colon is the verb, the rest its argument. Actions without a
    // colon, such as "undo whole", are verbs with an empty argument.
    const QString verb = action.section(u':', 0, 0);
    const QString arg = action.section(u':', 1);
    if (verb == u"type") {
        editor->controller.type(arg);
    } else if (verb == u"key") {
        QVERIFY(editor->press(QKeySequence::fromString(arg)[0]));
    } else if (verb == u"insert") {
        editor->controller.insertExternal(arg);
    } else if (verb == u"undo" || verb == u"redo") {
        // Something to undo first: typing "x" (and taking it back, for a
        // redo).
        editor->controller.type(QStringLiteral("x"));
        if (verb == u"redo")
            editor->controller.undo();
        // Drops the calls made while preparing the step, so that the undo or the redo alone is
        // compared.
        editor->calls.clear();
        editor->about.clear();
        if (verb == u"undo")
            editor->controller.undo();
        else
            editor->controller.redo();
    } else if (verb == u"undo whole") {
        editor->controller.replaceText(QStringLiteral("new"), true);
        editor->controller.setSelection(2, 2);
        editor->calls.clear();
        editor->about.clear();
        editor->controller.undo();
    }
    QCOMPARE(editor->calls, calls);
    QCOMPARE(editor->marks(), after);
    // An empty cell means that nothing was heard. It has to become an empty list, as a list
    // holding one empty string would not compare equal to it.
    QCOMPARE(editor->about, about.isEmpty() ? QStringList() : QStringList{about});
    // Every change of the text counts as a modification, a move does not.
    QCOMPARE(editor->controller.modified(),
             !calls.isEmpty() && !calls[0].startsWith(QLatin1String("moved")));
}

void tst_EditController::cutAndInsert()
{
    editor->set(QStringLiteral("a^bc|d"));
    QCOMPARE(editor->controller.selectedText(), QStringLiteral("bc"));
    QCOMPARE(editor->controller.cut(), QStringLiteral("bc"));
    QCOMPARE(editor->marks(), QStringLiteral("a|d"));
    // Nothing selected: nothing cut, nothing changed.
    QCOMPARE(editor->controller.cut(), QString());
    QCOMPARE(editor->marks(), QStringLiteral("a|d"));
    // External text replaces the selection as a step of its own.
    editor->controller.setSelection(0, 2);
    // The lone CR becomes CR LF as well, so three units handed in are stored as four.
    editor->controller.insertExternal(QStringLiteral("x\ry"));
    QCOMPARE(editor->marks(), QStringLiteral("x\r\ny|"));
    editor->controller.type(QStringLiteral("z"));
    // The clock has not moved, yet the "z" does not join the inserted text: an insertion from
    // outside closes its step. The second undo also restores the selection that the insertion
    // replaced, here all of "ad".
    QCOMPARE(editor->undoAll(), (QStringList{"x\r\ny|", "^ad|", "a^bc|d"}));
    // Deleting nothing changes nothing.
    editor->controller.setSelection(1, 1);
    // undoAll() has emptied the history, so a step recorded for the empty deletion would show in
    // canUndo().
    editor->controller.deleteSelection();
    QVERIFY(!editor->controller.canUndo());
}

void tst_EditController::drops_data()
{
    // The selection of `before` moved (copied when `copy`) to `position`, or
    // `text` inserted there when it is not null: the text after it, the
    // range the observer heard of before the change ("" for none); an undo
    // gives `before` back.
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("copy");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("about");
    const QString pair = QStringLiteral("\U0001F600");
    // The position counts in the old text. Once "bc" is out, 5 becomes 3, and "bc" goes in after
    // "ade". The move is one change from the selection's start to the drop: the 4 units "bcde" are
    // replaced by "debc", hence "1 4".
    QTest::newRow("moved forward") << "a^bc|def" << 5 << false << QString() << "adebc|f"
                                   << "1 4";
    // Going backward the range runs from the drop at 1 to the selection's end at 5, again 4 units.
    QTest::newRow("moved backward") << "abc|de^f" << 1 << false << QString() << "ade|bcf"
                                    << "1 4";
    QTest::newRow("moved over a CR LF to the end")
        << "^a\r\n|b" << 4 << false << QString() << "ba\r\n|"
        << "0 4";
    // A copy leaves the selection's text where it is, so the change is a plain insertion that
    // removes nothing.
    QTest::newRow("copied") << "a^bc|def" << 5 << true << QString() << "abcdebc|f"
                            << "5 0";
    // Position 4 lies between the halves of the pair that starts at 3. The drop is taken back to
    // 3, and the changed range 0 to 3 ends before the pair.
    QTest::newRow("into a surrogate pair: before it")
        << "^ab|c" + pair + "d" << 4 << false << QString() << "cab|" + pair + "d"
        << "0 3";
    // A drop at an end of the selection or inside it changes nothing, even when copying. The
    // selection stays, the observer hears nothing and no undo step is made.
    QTest::newRow("at its start") << "a^bc|d" << 1 << false << QString() << "a^bc|d"
                                  << "";
    QTest::newRow("inside it, copied") << "a^bc|d" << 2 << true << QString() << "a^bc|d"
                                       << "";
    QTest::newRow("at its end") << "a|bc^d" << 3 << false << QString() << "a|bc^d"
                                << "";
    QTest::newRow("nothing selected") << "ab|cd" << 0 << false << QString() << "ab|cd"
                                      << "";
    // Text from outside goes in at the position and leaves the selected "b" alone, unlike
    // insertExternal(), which replaces the selection.
    QTest::newRow("text from outside, made CR LF") << "a^b|c" << 3 << false << "x\ny"
                                                   << "abcx\r\ny|"
                                                   << "3 0";
    QTest::newRow("text from outside into a surrogate pair") << "a|" + pair << 2 << false << "x"
                                                             << "ax|" + pair << "1 0";
}

void tst_EditController::drops()
{
    QFETCH(QString, before);
    QFETCH(int, position);
    QFETCH(bool, copy);
    QFETCH(QString, text);
    QFETCH(QString, after);
    QFETCH(QString, about);
    editor->set(before);
    // A null text marks the rows that drop the selection. For those, the return value must say
    // whether the text was changed.
    if (text.isNull())
        QCOMPARE(editor->controller.dropSelection(position, copy), after != before);
    else
        editor->controller.insertAt(position, text);
    QCOMPARE(editor->marks(), after);
    QCOMPARE(editor->about, about.isEmpty() ? QStringList() : QStringList{about});
    // One undo restores text and selection: a move is a single step and not a deletion followed by
    // an insertion.
    QCOMPARE(editor->undoAll(), after == before ? QStringList() : QStringList{before});
}

void tst_EditController::rangeReplacedInPlace_data()
{
    // From `before`, [start, end) replaced by `text`: the text after it, and
    // after its undo (the range selected, anchor at `start`).
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("undone");
    const QString pair = QStringLiteral("\U0001F600");
    // The caret goes to the end of the inserted text. The undo leaves it at the changed place, 4,
    // and not at 2, where it was before.
    QTest::newRow("inserted away from the caret") << "ab|cd" << 4 << 4 << "x"
                                                  << "abcdx|"
                                                  << "abcd|";
    // The offsets may come in either order. The undo keeps the order given: the anchor is at 3,
    // the start as passed, and the caret at 1.
    QTest::newRow("over the selection, the offsets reversed, made CR LF")
        << "a^bc|d" << 3 << 1 << "x\ny"
        << "ax\r\ny|d"
        << "a|bc^d";
    QTest::newRow("away from the selection") << "^ab|cd" << 2 << 4 << "z"
                                             << "abz|"
                                             << "ab^cd|";
    // Both offsets lie inside the pair and are taken back to 1, so the text goes in before it and
    // the pair stays whole.
    QTest::newRow("into a surrogate pair") << "|a" + pair + "b" << 2 << 2 << "x"
                                           << "ax|" + pair + "b"
                                           << "a|" + pair + "b";
    QTest::newRow("beyond the text, clamped") << "a|b" << -5 << 99 << ""
                                              << "|"
                                              << "^ab|";
    // An empty range and an empty text make no edit and no undo step. The empty last column tells
    // the test to expect neither.
    QTest::newRow("nothing to change") << "a^b|c" << 1 << 1 << ""
                                       << "a^b|c"
                                       << "";
}

void tst_EditController::rangeReplacedInPlace()
{
    QFETCH(QString, before);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, text);
    QFETCH(QString, after);
    QFETCH(QString, undone);
    editor->set(before);
    editor->controller.replaceRange(start, end, text);
    QCOMPARE(editor->marks(), after);
    // The observer hears of the edit alone, no move of the selection first.
    QCOMPARE(editor->calls.size(), undone.isEmpty() ? 0 : 1);
    if (!undone.isEmpty())
        QVERIFY2(editor->calls[0].startsWith(QLatin1String("edited")),
                 qPrintable(editor->calls[0]));
    QCOMPARE(editor->undoAll(), undone.isEmpty() ? QStringList() : QStringList{undone});
    if (!undone.isEmpty()) {
        // undoAll() has just taken the edit back, so the redo must lead to the same text and caret
        // as the edit did.
        editor->controller.redo();
        QCOMPARE(editor->marks(), after);
    }
}

void tst_EditController::wholeText_data()
{
    QTest::addColumn<bool>("undoable");
    QTest::newRow("undoable, as a load") << true;
    QTest::newRow("not undoable, as text set from code") << false;
}

void tst_EditController::wholeText()
{
    QFETCH(bool, undoable);
    editor->set(QStringLiteral("old te|xt"));
    // Leaves a modified text with one undo step behind it, so that the checks below can show what
    // the replacement does to both.
    editor->controller.type(QStringLiteral("!"));
    QVERIFY(editor->controller.modified());
    editor->controller.replaceText(QStringLiteral("new\r\ntext"), undoable);
    QCOMPARE(editor->marks(), QStringLiteral("|new\r\ntext"));
    QVERIFY(!editor->controller.modified());
    // Both texts are 9 units long: "old te!xt" goes out and "new\r\ntext", with its two-unit
    // break, comes in.
    QCOMPARE(editor->calls.last(), QStringLiteral("replaced 0 9 9 whole"));
    QCOMPARE(editor->view.top(), 0);
    // An undoable replacement is a step on top of the earlier ones, so the second undo still takes
    // back the "!". The other kind clears the history, and there is nothing to undo.
    const QStringList undone = undoable ? QStringList{"old te!|xt", "old te|xt"} : QStringList{};
    QCOMPARE(editor->undoAll(), undone);
}

void tst_EditController::keptXOverVerticalMoves()
{
    // Down keeps the x it started from over a shorter line; a move along
    // the line forgets it.
    editor->set(QStringLiteral("aaaaaaaa|a\r\naa\r\naaaaaaaaaa\r\naaaaaaaaaa"));
    editor->controller.move(EditController::Movement::NextLine, false);
    // The caret starts at 8. The second line starts at 11 and has two letters, so the caret rests
    // at its end, 13.
    QCOMPARE(editor->controller.caret(), 13);
    editor->controller.move(EditController::Movement::NextLine, false);
    // The third line starts at 15, and the kept x leads to column 8: 15 + 8 = 23.
    QCOMPARE(editor->controller.caret(), 23);
    editor->controller.move(EditController::Movement::PreviousChar, false);
    editor->controller.move(EditController::Movement::NextLine, false);
    // The step back to 22 made column 7 the new x. The last line starts at 27, so the caret lands
    // at 27 + 7 = 34. With the old x it would be 35.
    QCOMPARE(editor->controller.caret(), 34);
}

void tst_EditController::keysAsQPlainTextEdit_data()
{
    // Keys on right-to-left and mixed lines from a marked text, in a view
    // `width` pixels wide (0: wide enough for every line): the selection
    // after each is the one a QPlainTextEdit shows for the same keys, the
    // caret at the same x (which also holds each paragraph at the left edge).
    using QKS = QKeySequence;
    QTest::addColumn<QString>("before");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<int>("width");
    // Nine units, so 9 is the end of this text in the rows below. The Arabic one ends at 13 and
    // the pointed Hebrew one at 7, its vowel points being units of their own.
    const QString hebrew = QStringLiteral("שלום עולם");
    const QString arabic = QStringLiteral("مرحبا بالعالم");
    const QString pointed = QStringLiteral("שָׁלוֹם");
    const QString vowelled = QStringLiteral("مَرْحَبًا");
    const QString latinInArabic = QStringLiteral("مرحبا abc def عالم");
    const QString digitsInHebrew = QStringLiteral("שלום 123 עולם");
    const QString hebrewInLatin = QStringLiteral("abc שלום def");
    // Eighty units with a space after every word, enough to take several lines at 200 pixels.
    const QString wrapped = (hebrew + u' ').repeated(8);
    const auto at = [](const QString& text, qsizetype caret) {
        return QString(text).insert(caret, u'|');
    };
    const auto selected = [](const QString& text, qsizetype anchor, qsizetype caret) {
        return Marks(text, anchor, caret);
    };
    const auto row = [](const char* name, const QString& before, const QKeySequence& keys,
                        int width = 0) { QTest::newRow(name) << before << keys << width; };

    row("hebrew: end", at(hebrew, 0), QKS(QKS::MoveToEndOfLine));
    row("hebrew: end from the middle", at(hebrew, 3), QKS(QKS::MoveToEndOfLine));
    row("hebrew: home", at(hebrew, 9), QKS(QKS::MoveToStartOfLine));
    row("hebrew: left", at(hebrew, 0), QKS(Qt::Key_Left, Qt::Key_Left, Qt::Key_Left));
    // On a right-to-left line Left goes on in the text. At 9 there is nothing further, so this is
    // the edge that Right has at the end of a left-to-right text.
    row("hebrew: left at the end", at(hebrew, 9), QKS(Qt::Key_Left));
    row("hebrew: right", at(hebrew, 9), QKS(Qt::Key_Right, Qt::Key_Right));
    row("hebrew: right at the start", at(hebrew, 0), QKS(Qt::Key_Right));
    row("hebrew: shift+left", at(hebrew, 2),
        QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left));
    row("hebrew: shift+right", at(hebrew, 6),
        QKS(Qt::SHIFT | Qt::Key_Right, Qt::SHIFT | Qt::Key_Right, Qt::SHIFT | Qt::Key_Right));
    row("hebrew: shift+left then back", at(hebrew, 4),
        QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Right, Qt::SHIFT | Qt::Key_Right));
    row("hebrew: shift+end", at(hebrew, 2), QKS(QKS::SelectEndOfLine));
    row("hebrew: shift+home", at(hebrew, 7), QKS(QKS::SelectStartOfLine));
    row("hebrew: left ends a selection", selected(hebrew, 2, 5), QKS(Qt::Key_Left));
    row("hebrew: left ends a backward selection", selected(hebrew, 5, 2), QKS(Qt::Key_Left));
    row("hebrew: right ends a selection", selected(hebrew, 2, 5), QKS(Qt::Key_Right));
    // Ctrl+Left from the text's start: the arrow goes by the screen, where the text runs on to the
    // left, although the key's name speaks of the previous word.
    row("hebrew: ctrl+left", at(hebrew, 0), QKS(QKS::MoveToPreviousWord));
    row("hebrew: ctrl+right", at(hebrew, 9), QKS(QKS::MoveToNextWord));
    row("hebrew: ctrl+shift+left", at(hebrew, 1), QKS(QKS::SelectPreviousWord));
    row("hebrew: ctrl+shift+right", at(hebrew, 7), QKS(QKS::SelectNextWord));
    row("hebrew: up and down keep to the screen", at(hebrew + QStringLiteral("\r\n") + hebrew, 3),
        QKS(Qt::Key_Down));

    row("arabic: end", at(arabic, 2), QKS(QKS::MoveToEndOfLine));
    row("arabic: home", at(arabic, 8), QKS(QKS::MoveToStartOfLine));
    row("arabic: left", at(arabic, 4), QKS(Qt::Key_Left, Qt::Key_Left));
    row("arabic: right", at(arabic, 7), QKS(Qt::Key_Right, Qt::Key_Right));
    row("arabic: shift+left", at(arabic, 0), QKS(Qt::SHIFT | Qt::Key_Left));
    row("arabic: ctrl+left", at(arabic, 2), QKS(QKS::MoveToPreviousWord));
    row("arabic: ctrl+right", at(arabic, 13), QKS(QKS::MoveToNextWord));

    row("pointed hebrew: left over clusters", at(pointed, 0),
        QKS(Qt::Key_Left, Qt::Key_Left, Qt::Key_Left));
    row("pointed hebrew: right over clusters", at(pointed, 7), QKS(Qt::Key_Right, Qt::Key_Right));
    row("pointed hebrew: shift+left", at(pointed, 0),
        QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left));
    row("vowelled arabic: left over clusters", at(vowelled, 0),
        QKS(Qt::Key_Left, Qt::Key_Left, Qt::Key_Left));
    row("vowelled arabic: end", at(vowelled, 0), QKS(QKS::MoveToEndOfLine));

    row("latin in arabic: end", at(latinInArabic, 0), QKS(QKS::MoveToEndOfLine));
    row("latin in arabic: home", at(latinInArabic, 8), QKS(QKS::MoveToStartOfLine));
    // The steps go from 5 over the space to the Latin letters, which run left to right inside a
    // right-to-left line. Here the order on the screen and the order in the text part.
    row("latin in arabic: left into the latin", at(latinInArabic, 5),
        QKS(Qt::Key_Left, Qt::Key_Left, Qt::Key_Left));
    row("latin in arabic: left out of the latin", at(latinInArabic, 12),
        QKS(Qt::Key_Left, Qt::Key_Left));
    row("latin in arabic: right inside the latin", at(latinInArabic, 9),
        QKS(Qt::Key_Right, Qt::Key_Right));
    row("latin in arabic: shift+left over the latin", at(latinInArabic, 4),
        QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left,
            Qt::SHIFT | Qt::Key_Left));
    row("latin in arabic: ctrl+left", at(latinInArabic, 6), QKS(QKS::MoveToPreviousWord));
    row("latin in arabic: ctrl+right", at(latinInArabic, 10), QKS(QKS::MoveToNextWord));

    row("digits in hebrew: end", at(digitsInHebrew, 0), QKS(QKS::MoveToEndOfLine));
    row("digits in hebrew: left over the digits", at(digitsInHebrew, 5),
        QKS(Qt::Key_Left, Qt::Key_Left, Qt::Key_Left));
    row("digits in hebrew: right over the digits", at(digitsInHebrew, 8),
        QKS(Qt::Key_Right, Qt::Key_Right));
    row("digits in hebrew: shift+right", at(digitsInHebrew, 7),
        QKS(Qt::SHIFT | Qt::Key_Right, Qt::SHIFT | Qt::Key_Right));
    row("digits in hebrew: ctrl+left", at(digitsInHebrew, 4), QKS(QKS::MoveToPreviousWord));

    // Digits do not set a paragraph's direction; its first letter does. The line runs right to
    // left although it begins with "123".
    row("digits first, then hebrew: end", at(QStringLiteral("123 ") + hebrew, 0),
        QKS(QKS::MoveToEndOfLine));
    row("digits first, then hebrew: left", at(QStringLiteral("123 ") + hebrew, 2),
        QKS(Qt::Key_Left, Qt::Key_Left, Qt::Key_Left));

    // The Latin letters come first here, so the paragraph runs left to right with a right-to-left
    // run inside it.
    row("hebrew in latin: end", at(hebrewInLatin, 0), QKS(QKS::MoveToEndOfLine));
    row("hebrew in latin: left", at(hebrewInLatin, 6), QKS(Qt::Key_Left, Qt::Key_Left));
    row("hebrew in latin: right", at(hebrewInLatin, 3), QKS(Qt::Key_Right, Qt::Key_Right));
    row("hebrew in latin: ctrl+right", at(hebrewInLatin, 4), QKS(QKS::MoveToNextWord));
    row("hebrew last in a latin line: end", at(QStringLiteral("hello ") + hebrew, 1),
        QKS(QKS::MoveToEndOfLine));

    row("wrapped hebrew: end", at(wrapped, 0), QKS(QKS::MoveToEndOfLine), 200);
    row("wrapped hebrew: end of the second line", at(wrapped, 23), QKS(QKS::MoveToEndOfLine), 200);
    row("wrapped hebrew: home", at(wrapped, 27), QKS(QKS::MoveToStartOfLine), 200);
    row("wrapped hebrew: shift+end", at(wrapped, 2), QKS(QKS::SelectEndOfLine), 200);
    // End stops on the first line, and the two steps to the left lead over the place where the
    // text wraps, which has no character of its own to mark it.
    row("wrapped hebrew: left over a line's end", at(wrapped, 0),
        QKS(Qt::Key_End, Qt::Key_Left, Qt::Key_Left), 200);
    row("wrapped hebrew: right back over it", at(wrapped, 0),
        QKS(Qt::Key_End, Qt::Key_Left, Qt::Key_Right, Qt::Key_Right), 200);
    row("wrapped hebrew: down", at(wrapped, 3), QKS(Qt::Key_Down, Qt::Key_Down), 200);

    // The direction belongs to the paragraph the caret is in. Left goes on from the Hebrew line's
    // end at 9 to the Latin line, which starts at 11; in the next row the same key goes back from
    // there.
    row("hebrew, then latin: left off the hebrew's end", at(hebrew + QStringLiteral("\r\nabc"), 9),
        QKS(Qt::Key_Left));
    row("hebrew, then latin: left back onto it", at(hebrew + QStringLiteral("\r\nabc"), 11),
        QKS(Qt::Key_Left));
    row("latin, then hebrew: right off the hebrew's start",
        at(QStringLiteral("abc\r\n") + hebrew, 5), QKS(Qt::Key_Right));
    row("hebrew, then arabic: shift+left over the break",
        at(hebrew + QStringLiteral("\r\n") + arabic, 8),
        QKS(Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left, Qt::SHIFT | Qt::Key_Left));
    // The second Hebrew line starts at 13: nine letters and spaces, then two breaks of two units.
    // The keys pass the empty line, which has no letter to give it a direction.
    row("an empty line between: right", at(hebrew + QStringLiteral("\r\n\r\n") + hebrew, 13),
        QKS(Qt::Key_Right, Qt::Key_Right));
}

void tst_EditController::keysAsQPlainTextEdit()
{
    QFETCH(QString, before);
    QFETCH(QKeySequence, keys);
    QFETCH(int, width);
    if (keys.isEmpty())
        QSKIP("no key on this platform");
    const Marked start = Unmark(before);
    const int shownWidth = width > 0 ? width : 1000;
    editor->view.setTextRect(QRect(0, 0, shownWidth, 300));
    editor->set(before);
    PlainReference plain(start.text, shownWidth);
    plain.select(start.anchor, start.caret);
    // Checks the conversion of positions in both directions before a key is pressed.
    QCOMPARE(Marks(start.text, plain.anchor(), plain.caret()), before);
    // Both wrap the text alike.
    const QList<qsizetype> lines = LineStarts(editor->view);
    // With different wrapping, End, Up and Down would differ for a reason that has nothing to do
    // with the keys.
    QCOMPARE(lines, plain.lineStarts());
    // A row that gives a width is there for its wrapping. If the font were narrow enough to fit
    // the text on one line, the row would test nothing, so it fails.
    QVERIFY(width == 0 || lines.size() > 1);
    // After each key, the same selection, and the caret where the reference
    // shows it on the screen.
    for (uint i = 0; i < uint(keys.count()); ++i) {
        QVERIFY(editor->press(keys[i]));
        plain.press(keys[i]);
        QCOMPARE(editor->marks(), Marks(start.text, plain.anchor(), plain.caret()));
        // Where directions meet, one position in the text can be shown at two places. Equal marks
        // do not settle that, so the x is compared too.
        QCOMPARE(editor->view.xOfPosition(editor->controller.caret()), plain.caretX());
    }
}

void tst_EditController::endOnALineWrappedInsideAWord()
{
    // A Hebrew word too long for its line breaks inside it: End stops before
    // the line's last letter, on that line, as it does on a left-to-right
    // line (a QPlainTextEdit puts the caret on the next line's start).
    const QString word = QString(QChar(0x05D0)).repeated(60);
    for (const QString& text : {word, QString(u'a').repeated(60)}) {
        editor->view.setTextRect(QRect(0, 0, 100, 300));
        editor->set(u'|' + text);
        const QList<qsizetype> starts = LineStarts(editor->view);
        // The checks below read starts[2], so the text must take at least three lines at this
        // width.
        QVERIFY2(starts.size() > 2, qPrintable(QString::number(starts.size())));
        QVERIFY(editor->press(QKeySequence(QKeySequence::MoveToEndOfLine)[0]));
        // The position starts[1] is where the next line begins, so the last one that is still
        // shown on the first line is one letter before it.
        QCOMPARE(editor->controller.caret(), starts[1] - 1);
        QCOMPARE(editor->view.displayLineStart(editor->controller.caret()), 0);
        // Once more from inside the second line, where the line's start is not the paragraph's
        // start.
        editor->controller.setSelection(starts[1] + 1, starts[1] + 1);
        QVERIFY(editor->press(QKeySequence(QKeySequence::MoveToEndOfLine)[0]));
        QCOMPARE(editor->controller.caret(), starts[2] - 1);
    }
}

void tst_EditController::unicodeClusters_data()
{
    AddGraphemeBreakRows(unicode, false);
}

// Each string of GraphemeBreakTest.txt without control characters, walked
// with the arrow key that steps on in its paragraph (Right; Left where the
// paragraph runs right to left) and back with the other, selected with the
// first and Shift, and Delete from each stop: the stops are the file's
// boundaries. The walks are made on the string alone and once more after a
// Hebrew letter and a tab (a boundary on either side of the tab), where the
// paragraph runs right to left whatever the string holds.
void tst_EditController::unicodeClusters()
{
    QFETCH(QString, text);
    QFETCH(QList<qsizetype>, boundaries);
    EditController& controller = editor->controller;
    // A QVERIFY that fails in here leaves the lambda and not the test. The loops that call it
    // therefore need an end of their own.
    const auto press = [&](QKeySequence::StandardKey key) {
        QVERIFY(editor->press(QKeySequence(key)[0]));
    };
    // The letter and the tab take positions 0 to 2, so the file's boundaries move up by 2: {0, 2}
    // becomes {0, 1, 2, 4}.
    QList<qsizetype> afterHebrew{0, 1};
    for (const qsizetype b : boundaries)
        afterHebrew.append(b + 2);
    const std::pair<QString, QList<qsizetype>> walks[] = {
        {text, boundaries}, {QStringLiteral("\u05D0\t") + text, afterHebrew}};
    for (const auto& [walked, stopsThere] : walks) {
        using QKS = QKeySequence;
        const bool rightToLeft = walked.isRightToLeft();
        // The string alone may run either way, but the walk after the Hebrew letter must be right
        // to left, or the swapped keys would go untested.
        QVERIFY(rightToLeft || walked == text);
        // Arrow keys go by the screen, so in a right-to-left paragraph it is the key named for the
        // previous character that goes on in the text.
        const QKS::StandardKey on = rightToLeft ? QKS::MoveToPreviousChar : QKS::MoveToNextChar;
        const QKS::StandardKey back = rightToLeft ? QKS::MoveToNextChar : QKS::MoveToPreviousChar;
        const QKS::StandardKey select = rightToLeft ? QKS::SelectPreviousChar : QKS::SelectNextChar;
        controller.replaceText(walked, false);

        // Replacing the text has put the caret at 0, the first stop of the walk.
        QList<qsizetype> stops{controller.caret()};
        // A text of n units has at most n + 1 stops. The second condition ends the loop when the
        // caret stands still or goes back and forth.
        while (controller.caret() < walked.size() && stops.size() <= walked.size()) {
            press(on);
            stops.append(controller.caret());
        }
        QCOMPARE(stops, stopsThere);

        // Starts where the walk forward ended. Each stop is put in front, so the list is in rising
        // order and compares with the same boundaries.
        QList<qsizetype> backStops{controller.caret()};
        while (controller.caret() > 0 && backStops.size() <= walked.size()) {
            press(back);
            backStops.prepend(controller.caret());
        }
        QCOMPARE(backStops, stopsThere);

        // The walk back has left the caret at 0 with nothing selected, so the anchor has to stay
        // at 0 while the selection grows by one cluster per press. The first boundary is 0 itself
        // and is left out.
        for (qsizetype i = 1; i < stopsThere.size(); ++i) {
            press(select);
            QCOMPARE(controller.anchor(), 0);
            QCOMPARE(controller.caret(), stopsThere[i]);
            QCOMPARE(controller.selectedText(), walked.left(stopsThere[i]));
        }
    }

    for (qsizetype i = 0; i + 1 < boundaries.size(); ++i) {
        // Loaded anew for each boundary, as the Delete before has shortened the text. The last
        // boundary is the text's end, with nothing after it to delete, and the loop stops before
        // it.
        controller.replaceText(text, false);
        controller.setSelection(boundaries[i], boundaries[i]);
        press(QKeySequence::Delete);
        QCOMPARE(editor->buffer.text(), text.left(boundaries[i]) + text.mid(boundaries[i + 1]));
        QCOMPARE(controller.caret(), boundaries[i]);
    }
}

void tst_EditController::wordAt_data()
{
    // The word a double click at `position` selects, [start, end).
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<qsizetype>("start");
    QTest::addColumn<qsizetype>("end");
    const auto row = [](const char* name, const QString& text, qsizetype position, qsizetype start,
                        qsizetype end) { QTest::newRow(name) << text << position << start << end; };
    row("word", QStringLiteral("one two three"), 5, 4, 7);
    // On white space the whole run of it is selected, here both spaces.
    row("white space", QStringLiteral("one  two"), 4, 3, 5);
    row("apostrophe", QStringLiteral("go don't"), 5, 3, 8);
    row("abbreviation", QStringLiteral("see e.g. this"), 5, 4, 7);
    // Position 4 lies between the "e" and its accent. The word holds both, so the accent does not
    // start one of its own.
    row("combining mark", QStringLiteral("cafe\u0301 noir"), 4, 0, 5);
    row("spacing mark", QStringLiteral("\u0915\u0903\u0915 x"), 1, 0, 3);
    row("Chinese", QStringLiteral("我们在北京大学学习"), 4, 3, 5);
    row("Thai", QStringLiteral("ฉันกินข้าวแล้ว"), 7, 6, 10);
    row("Latin beside Thai", QStringLiteral("abcภาษาdef"), 1, 0, 3);
    // Position 3 is between the halves of the first letter's pair. The word covers both letters,
    // four units.
    row("inside a surrogate pair", QStringLiteral("a \U0001D400\U0001D401 b"), 3, 2, 6);
    // Position 7 is the line's end, before the CR LF. The word that ends there is taken, and not
    // the line break.
    row("line end", QStringLiteral("one two\r\nthree"), 7, 4, 7);
}

void tst_EditController::wordAt()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, position);
    QFETCH(qsizetype, start);
    QFETCH(qsizetype, end);
    editor->controller.replaceText(text, false);
    QCOMPARE(editor->controller.wordAt(position), std::make_pair(start, end));
}

void tst_EditController::outOfSurrogatePairs_data()
{
    // On "a\U0001F600e\u0301b": a selection set from code (anchor, caret)
    // and where it stands after setSelection, after moveCaret (anchor
    // moved along), and each position's grapheme boundary.
    QTest::addColumn<qsizetype>("anchor");
    QTest::addColumn<qsizetype>("caret");
    QTest::addColumn<qsizetype>("anchorSet");
    QTest::addColumn<qsizetype>("caretSet");
    QTest::addColumn<qsizetype>("anchorCluster");
    QTest::addColumn<qsizetype>("caretCluster");
    const auto row = [](const char* name, qsizetype anchor, qsizetype caret, qsizetype anchorSet,
                        qsizetype caretSet, qsizetype anchorCluster, qsizetype caretCluster) {
        QTest::newRow(name) << anchor << caret << anchorSet << caretSet << anchorCluster
                            << caretCluster;
    };
    // The pair takes the units 1 and 2, so position 2 is between its halves and goes back to 1.
    row("both inside the pair", 2, 2, 1, 1, 1, 1);
    row("caret inside the pair", 0, 2, 0, 1, 0, 1);
    row("anchor inside the pair", 2, 5, 1, 5, 1, 5);
    // Position 4 is between the "e" and its accent. A selection set from code may stand there,
    // since no character is split; toGraphemeBoundary() is what goes back to 3.
    row("inside a cluster, not a pair", 3, 4, 3, 4, 3, 3);
    // The text has 6 units, so the offsets are clamped to 0 and 6.
    row("beyond the text", -3, 99, 0, 6, 0, 6);
}

void tst_EditController::outOfSurrogatePairs()
{
    QFETCH(qsizetype, anchor);
    QFETCH(qsizetype, caret);
    QFETCH(qsizetype, anchorSet);
    QFETCH(qsizetype, caretSet);
    QFETCH(qsizetype, anchorCluster);
    QFETCH(qsizetype, caretCluster);
    EditController& controller = editor->controller;
    controller.replaceText(QStringLiteral("a\U0001F600e\u0301b"), false);
    controller.setSelection(anchor, caret);
    QCOMPARE(controller.anchor(), anchorSet);
    QCOMPARE(controller.caret(), caretSet);
    controller.setSelection(0, 0);
    // Without selecting, both ends go to the new place. The second call selects: the anchor stays
    // where this one put it, and the caret takes the row's anchor value, corrected in the same
    // way.
    controller.moveCaret(caret, false);
    QCOMPARE(controller.anchor(), caretSet);
    QCOMPARE(controller.caret(), caretSet);
    controller.moveCaret(anchor, true);
    QCOMPARE(controller.anchor(), caretSet);
    QCOMPARE(controller.caret(), anchorSet);
    QCOMPARE(controller.outOfSurrogatePair(anchor), anchorSet);
    QCOMPARE(controller.toGraphemeBoundary(anchor), anchorCluster);
    QCOMPARE(controller.toGraphemeBoundary(caret), caretCluster);
}

int main(int argc, char* argv[])
{
    // A QApplication and not a lesser one, because PlainReference is a real widget. It has to
    // exist before the tests make fonts or widgets.
    QApplication app(argc, argv);
    tst_EditController test;
    // Gives the number of failed tests, so the process ends with 0 when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_editcontroller.moc"
