/*
 * Carries out caret moves, selection changes and edits on a text buffer, with the selection held
 * as an anchor and a caret. Insertions, deletions and drops funnel down to edit, which warns the
 * observer, changes the buffer, updates the caret and flags, and reports last, so that the
 * observer is told only once buffer and selection agree. Undo, redo and whole-text replacement
 * follow the same order on paths of their own. Movements are first turned into text order, then
 * into a target position, and only then applied. Consecutive typed edits share an undo step until
 * a pause, a caret move or a new selection closes it.
 */
#include "ui/EditController.h"

#include "core/Exception.h"
#include "core/SysUtils.h"
#include "core/TextBlocks.h"
#include "textbuffer/TextBoundaries.h"
#include "textfile/LineBreaks.h"

#include <QElapsedTimer>

namespace {

// Milliseconds since the first call, which starts the timer; only differences between two readings
// mean anything.
qint64 monotonicMs()
{
    static QElapsedTimer since = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return since.elapsed();
}

bool isVertical(EditController::Movement m)
{
    using M = EditController::Movement;
    return m == M::NextLine || m == M::PreviousLine || m == M::NextPage || m == M::PreviousPage;
}

} // namespace

EditController::EditController(TextBuffer& buffer, CaretGeometry& geometry, EditObserver& observer)
    : m_buffer(buffer), m_geometry(geometry), m_observer(observer), m_clock(monotonicMs)
{
}

QString EditController::selectedText() const
{
    return m_buffer.mid(selStart(), selLength());
}

// --- the selection ---

void EditController::selectionUpdated(TextBuffer::Selection old)
{
    // Setting the selection to what it already is stays silent, so the observer is not told of
    // moves that did not happen.
    if (old.anchor != m_anchor || old.caret != m_caret)
        m_observer.selectionMoved(old);
}

qsizetype EditController::outOfSurrogatePair(qsizetype position) const
{
    // Clamping comes first, so the reads of the units at and before the position below stay inside
    // the text. The two ends need no check, since a pair cannot straddle them.
    position = std::clamp<qsizetype>(position, 0, m_buffer.length());
    if (position > 0 && position < m_buffer.length() &&
        QChar::isLowSurrogate(m_buffer.at(position)) &&
        QChar::isHighSurrogate(m_buffer.at(position - 1)))
        --position;
    return position;
}

qsizetype EditController::toGraphemeBoundary(qsizetype position) const
{
    return snapToGrapheme(m_buffer, std::clamp<qsizetype>(position, 0, m_buffer.length()));
}

// Unlike moveCaret, this closes the typing step even when neither end changes.
void EditController::setSelection(qsizetype anchor, qsizetype caret)
{
    const TextBuffer::Selection old{m_anchor, m_caret};
    m_anchor = outOfSurrogatePair(anchor);
    m_caret = outOfSurrogatePair(caret);
    m_keptX = -1;
    m_buffer.closeTypingStep();
    selectionUpdated(old);
}

// Leaves the kept x alone, because move calls this in the middle of a vertical move and settles
// the x itself afterwards.
void EditController::moveCaret(qsizetype position, bool select)
{
    const TextBuffer::Selection old{m_anchor, m_caret};
    m_caret = outOfSurrogatePair(position);
    if (!select)
        m_anchor = m_caret;
    if (m_caret != old.caret)
        m_buffer.closeTypingStep();
    selectionUpdated(old);
}

void EditController::selectAll()
{
    setSelection(0, m_buffer.length());
}

std::pair<qsizetype, qsizetype> EditController::wordAt(qsizetype position) const
{
    return ::wordAt(m_buffer, position);
}

std::pair<qsizetype, qsizetype> EditController::paragraphAt(qsizetype position) const
{
    const qsizetype line = m_buffer.lineOf(position);
    const qsizetype end = m_buffer.lineEnd(line);
    // A line end short of the text's end is followed by CR LF, hence the two units added. In
    // "ab\r\ncd" position 1 gives [0, 4), while position 5 lies in the last paragraph, which has
    // no break, and gives [4, 6).
    return {m_buffer.lineStart(line), end < m_buffer.length() ? end + 2 : end};
}

EditController::Movement EditController::inTextOrder(Movement movement)
{
    using M = Movement;
    if (movement != M::Left && movement != M::Right && movement != M::WordLeft &&
        movement != M::WordRight)
        return movement;
    // The comparison flips the direction in right-to-left paragraphs: Left is back when the
    // paragraph runs left to right (true != false), and forward when it runs right to left (true
    // != true).
    const bool back =
        (movement == M::Left || movement == M::WordLeft) != m_geometry.rightToLeft(m_caret);
    if (movement == M::Left || movement == M::Right)
        return back ? M::PreviousChar : M::NextChar;
    return back ? M::PreviousWord : M::NextWord;
}

// Not a pure query: a vertical movement fills in the kept x when none is held, and a page movement
// also scrolls the view.
qsizetype EditController::target(Movement movement)
{
    using M = Movement;
    const auto linesAway = [&](qsizetype count) {
        // Only the first of a run of vertical moves asks for the x. Later ones reuse it, so
        // passing through a short line does not pull the caret toward the left for good.
        if (m_keptX < 0)
            m_keptX = m_geometry.xOfPosition(m_caret);
        // On the first or last line, a move up or down goes to the text's end.
        return m_geometry.positionLinesAway(m_caret, count, m_keptX)
            .value_or(count > 0 ? m_buffer.length() : 0);
    };
    switch (movement) {
    case M::NextChar:
        return nextGraphemeBoundary(m_buffer, m_caret);
    case M::PreviousChar:
        return previousGraphemeBoundary(m_buffer, m_caret);
    case M::NextWord:
        return nextWordBoundary(m_buffer, m_caret);
    case M::PreviousWord:
        return previousWordBoundary(m_buffer, m_caret);
    case M::Left:
    case M::Right:
    case M::WordLeft:
    case M::WordRight:
        return target(inTextOrder(movement));
    case M::NextLine:
        return linesAway(1);
    case M::PreviousLine:
        return linesAway(-1);
    case M::NextPage:
    case M::PreviousPage: {
        // Signed like the line count: a page of 30 lines gives 30 going down and -30 going up, and
        // the same value drives both the caret and the scrolling.
        const qsizetype page =
            movement == M::NextPage ? m_geometry.pageLines() : -qsizetype(m_geometry.pageLines());
        // The target is worked out before the view scrolls, so it is measured from the state the
        // caret was in when the move began.
        const qsizetype to = linesAway(page);
        m_geometry.scrollPage(page);
        return to;
    }
    case M::StartOfLine:
        return m_geometry.displayLineStart(m_caret);
    case M::EndOfLine:
        return m_geometry.displayLineEnd(m_caret);
    case M::StartOfParagraph:
        return m_buffer.lineStart(m_buffer.lineOf(m_caret));
    case M::EndOfParagraph:
        return m_buffer.lineEnd(m_buffer.lineOf(m_caret));
    case M::StartOfText:
        return 0;
    case M::EndOfText:
        return m_buffer.length();
    }
    return m_caret;
}

void EditController::move(Movement movement, bool select)
{
    // Resolved up front so that the arrow keys also reach the collapse cases below, which test for
    // character steps in text order only.
    movement = inTextOrder(movement);
    qsizetype to;
    // With a selection, moving by character collapses it to its edge.
    if (!select && hasSelection() && movement == Movement::NextChar)
        to = std::max(m_anchor, m_caret);
    else if (!select && hasSelection() && movement == Movement::PreviousChar)
        to = selStart();
    else
        to = target(movement);
    const qreal x = m_keptX;
    moveCaret(to, select);
    // Any movement that is not vertical drops the kept x, so the next vertical one starts from the
    // caret's new place.
    m_keptX = isVertical(movement) ? x : -1;
}

// --- editing ---

void EditController::checkLength(qsizetype length)
{
    if (length > MaxLength)
        throw EInvalidOperation(QString::fromLatin1(SMemoCapacity));
}

void EditController::edit(qsizetype position, qsizetype removed, QStringView text, EditKind kind,
                          std::optional<qsizetype> caretAfter,
                          std::optional<TextBuffer::Selection> before)
{
    const bool typing = kind == EditKind::Typing;
    // The clock is read for typed edits only; other edits neither consult nor update the time of
    // the last typing.
    const qint64 now = typing ? m_clock() : 0;
    // The pause must exceed the limit: with the last typed edit at 5000 ms, one at 6000 still
    // joins its step, while one at 6001 begins a new step.
    if (typing && m_lastTyping && now - *m_lastTyping > TypingPauseMs)
        m_buffer.closeTypingStep();
    // The pieces the observer wants, copied before the edit so that nothing
    // can fail once it is made.
    QString removedText;
    QString insertedText;
    const qsizetype wanted = m_observer.editedTextWanted();
    if (removed > 0 && removed <= wanted)
        removedText = m_buffer.mid(position, removed);
    if (!text.isEmpty() && text.size() <= wanted)
        insertedText = text.toString();
    // Without an explicit caret it lands after the new text: putting 3 units at position 5 leaves
    // it at 8, however many units were removed.
    const qsizetype caret = caretAfter.value_or(position + text.size());
    // The observer may throw here, so this stands before the buffer is touched and before any
    // member changes.
    m_observer.aboutToChange(position, removed);
    const TextBuffer::Change change = m_buffer.replace(
        position, removed, text, before.value_or(TextBuffer::Selection{m_anchor, m_caret}),
        {caret, caret}, typing);
    // Recorded only after the replacement has succeeded; a failed edit does not count as the last
    // typing.
    if (typing)
        m_lastTyping = now;
    m_anchor = m_caret = caret;
    m_keptX = -1;
    m_modified = true;
    m_observer.edited(change, removedText, insertedText);
}

void EditController::insert(const QString& text, EditKind kind)
{
    replaceWith(selStart(), selLength(), text, kind);
}

void EditController::replaceWith(qsizetype position, qsizetype removed, const QString& text,
                                 EditKind kind, std::optional<TextBuffer::Selection> before)
{
    const QString normalized = NormalizeLineBreaks(text);
    // The check uses the normalized size, since turning lone breaks into CR LF can lengthen the
    // text: "a\nb" counts as 4 units, not 3.
    checkLength(m_buffer.length() - removed + normalized.size());
    // Replacing nothing with nothing returns here, so it leaves no undo step and does not mark the
    // text modified.
    if (normalized.isEmpty() && removed == 0)
        return;
    edit(position, removed, normalized, kind, std::nullopt, before);
}

void EditController::type(const QString& text)
{
    insert(text, EditKind::Typing);
}

void EditController::insertExternal(const QString& text)
{
    insert(text, EditKind::Other);
}

void EditController::insertAt(qsizetype position, const QString& text)
{
    replaceWith(outOfSurrogatePair(position), 0, text, EditKind::Other);
}

void EditController::replaceRange(qsizetype start, qsizetype end, const QString& text)
{
    start = outOfSurrogatePair(start);
    end = outOfSurrogatePair(end);
    // The range is put in order for the edit, but the selection handed to the history keeps the
    // order given, so an undo restores which end was the caret.
    replaceWith(std::min(start, end), std::abs(end - start), text, EditKind::Other,
                TextBuffer::Selection{start, end});
}

bool EditController::dropSelection(qsizetype position, bool copy)
{
    const qsizetype start = selStart();
    const qsizetype end = start + selLength();
    position = outOfSurrogatePair(position);
    if (start == end || (position >= start && position <= end))
        return false;
    if (copy) {
        checkLength(m_buffer.length() + (end - start));
        // Goes straight to edit, without normalizing line breaks, so the copy matches the selected
        // units exactly.
        edit(position, 0, m_buffer.mid(start, end - start), EditKind::Other);
        return true;
    }
    // One replacement of the span from the drop point to the far edge of the
    // selection: the selected text and what lay between them change places.
    const qsizetype from = std::min(position, start);
    const qsizetype to = std::max(position, end);
    // Whichever piece comes first in the result is read first. Take "abcdef" with "cd" selected: a
    // drop at 0 gives first "cd", then "ab", replacing [0, 4); a drop at 6 gives first "ef", then
    // "cd", replacing [2, 6).
    const qsizetype first = position < start ? start : end;
    const qsizetype firstCount = position < start ? end - start : position - end;
    const qsizetype second = position < start ? position : start;
    const qsizetype secondCount = position < start ? start - position : end - start;
    QString text = m_buffer.mid(first, firstCount);
    try {
        text.resize(firstCount + secondCount);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    // The second piece goes directly into the tail made by the resize, which avoids a separate
    // temporary string for it.
    m_buffer.copyTo(second, secondCount, reinterpret_cast<char16_t*>(text.data()) + firstCount);
    // Both cases put the caret at the end of the moved text. Dropping "cd" of "abcdef" at 0 gives
    // 0 + 2 = 2; dropping it at 6 gives 6, because the text's length is unchanged.
    edit(from, to - from, text, EditKind::Other,
         position < start ? position + (end - start) : position);
    return true;
}

void EditController::deleteSelection()
{
    if (hasSelection())
        edit(selStart(), selLength(), {}, EditKind::Other);
}

QString EditController::cut()
{
    if (!hasSelection())
        return {};
    // Copied before the deletion, so if the copy cannot be made the text is still there.
    QString text = selectedText();
    deleteSelection();
    return text;
}

void EditController::deleteSelectionOr(qsizetype from, qsizetype to)
{
    if (hasSelection()) {
        deleteSelection();
        return;
    }
    from = std::clamp<qsizetype>(from, 0, m_buffer.length());
    to = std::clamp<qsizetype>(to, 0, m_buffer.length());
    if (from == to)
        return;
    // Deleting without a selection counts as typing, so repeated Backspace or Delete can share an
    // undo step; deleting a selection does not.
    edit(std::min(from, to), std::abs(to - from), {}, EditKind::Typing);
}

void EditController::execute(Command command)
{
    using C = Command;
    switch (command) {
    case C::Backspace: {
        // Back over one code point (a combining mark alone), or a whole
        // CR LF.
        qsizetype from = m_caret - 1;
        if (from >= 1 && m_buffer.at(from) == u'\n' && m_buffer.at(from - 1) == u'\r')
            --from;
        else
            from = outOfSurrogatePair(from);
        // At the start of the text `from` was -1 and has been clamped to 0, so both ends are equal
        // and nothing is deleted.
        deleteSelectionOr(from, m_caret);
        break;
    }
    case C::Delete:
        deleteSelectionOr(m_caret, nextGraphemeBoundary(m_buffer, m_caret));
        break;
    case C::DeleteWordBack:
        deleteSelectionOr(previousWordBoundary(m_buffer, m_caret), m_caret);
        break;
    case C::DeleteWordForward:
        deleteSelectionOr(m_caret, nextWordBoundary(m_buffer, m_caret));
        break;
    case C::DeleteToEndOfLine:
        deleteSelectionOr(m_caret, m_geometry.displayLineEnd(m_caret));
        break;
    case C::Enter:
        insert(QStringLiteral("\r\n"), EditKind::Typing);
        break;
    case C::Tab:
        insert(QStringLiteral("\t"), EditKind::Typing);
        break;
    }
}

// --- the history ---

void EditController::undo()
{
    const std::optional<TextBuffer::Change> next = m_buffer.nextUndoChange();
    if (!next)
        return;
    // Told from a look at the next change, before the history is stepped; if the observer throws,
    // the step is still there to undo.
    m_observer.aboutToChange(next->position, next->removed);
    applyStep(m_buffer.undo());
}

void EditController::redo()
{
    const std::optional<TextBuffer::Change> next = m_buffer.nextRedoChange();
    if (!next)
        return;
    m_observer.aboutToChange(next->position, next->removed);
    applyStep(m_buffer.redo());
}

void EditController::applyStep(const TextBuffer::Step& step)
{
    m_anchor = step.selection.anchor;
    m_caret = step.selection.caret;
    m_modified = true;
    m_observer.replaced(step.change, false);
}

void EditController::replaceText(QString text, bool undoable)
{
    TTextBlocks blocks;
    try {
        blocks.appendUtf16(std::move(text));
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    replaceText(blocks, undoable);
}

// Neither normalizes line breaks nor checks the length, so callers must pass text that already
// meets both rules.
void EditController::replaceText(TTextBlocks& blocks, bool undoable)
{
    m_observer.aboutToChange(0, m_buffer.length());
    const TextBuffer::Change change = m_buffer.replaceAll(blocks, {m_anchor, m_caret});
    if (!undoable)
        m_buffer.clearHistory();
    // Set before the observer is called, so that it finds a selection valid in the new text.
    m_anchor = m_caret = 0;
    m_modified = false;
    m_observer.replaced(change, true);
}
