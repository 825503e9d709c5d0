#pragma once

#include "textbuffer/TextBuffer.h"

#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

// What the editing controller asks of the view for the moves that depend on
// how the text is shown: display lines, pages. Positions are text positions,
// never inside a surrogate pair; x is in the text's own pixels.
class CaretGeometry {
  public:
    virtual ~CaretGeometry() = default;
    // The start and the end (where End puts the caret) of the display line
    // holding `position`, in the text's order whichever way the line runs.
    virtual qsizetype displayLineStart(qsizetype position) = 0;
    virtual qsizetype displayLineEnd(qsizetype position) = 0;
    // Whether the paragraph holding `position` runs right to left.
    virtual bool rightToLeft(qsizetype position) = 0;
    // The x of `position` on its display line.
    virtual qreal xOfPosition(qsizetype position) = 0;
    // The position at `x` on the display line `count` lines below (above,
    // when negative) the one holding `position`, or as far as the text
    // goes; none when there is no line at all in that direction.
    virtual std::optional<qsizetype> positionLinesAway(qsizetype position, qsizetype count,
                                                       qreal x) = 0;
    // The display lines one page holds; the view scrolls by `lines` (down
    // when positive) as a page move takes the caret along.
    virtual int pageLines() = 0;
    virtual void scrollPage(qsizetype lines) = 0;
};

// Told by the controller what it changed, after the change is made.
class EditObserver {
  public:
    virtual ~EditObserver() = default;
    // The most units of an edit's removed and inserted text the observer
    // wants carried to edited() (0: none).
    virtual qsizetype editedTextWanted() const { return 0; }
    // The units [position, position + removed) are about to be replaced by
    // an edit, an undo or a redo (the whole text for a whole replacement).
    // May throw; the change is then not made.
    virtual void aboutToChange(qsizetype /*position*/, qsizetype /*removed*/) {}
    // An edit replaced `change.removed` units at `change.position`; the
    // pieces are given when each fits in editedTextWanted(), else empty.
    virtual void edited(const TextBuffer::Change& change, const QString& removedText,
                        const QString& insertedText) = 0;
    // The whole text was replaced (`whole`), or an undo or a redo applied
    // `change`.
    virtual void replaced(const TextBuffer::Change& change, bool whole) = 0;
    // The caret or the anchor moved; the text is unchanged.
    virtual void selectionMoved(TextBuffer::Selection old) = 0;
};

// The editing rules of the edit area over its text store: the caret, the
// anchor, the x kept over vertical moves, the typing step, every editing
// command and every caret movement. Knows no widget: what depends on the
// display it asks of a CaretGeometry, what it changed it tells an
// EditObserver. Steps by character and by word, Delete and the word a double
// click selects are Unicode's grapheme clusters and words (TextBoundaries);
// the caret and the anchor never stand between the two halves of a
// surrogate pair, whoever sets them.
//
// Every command that can fail throws before it changes anything
// (EOutOfMemory from the store, EInvalidOperation "Text exceeds memo
// capacity"): text, selection and history stay as they were.
class EditController {
  public:
    // The most code units the text holds: beyond any memory, so that memory
    // is the limit (EOutOfMemory); positions and counts are 64-bit.
    static constexpr qsizetype MaxLength = std::numeric_limits<qsizetype>::max() / 4;
    // Throws EInvalidOperation "Text exceeds memo capacity" when a text of
    // `length` units would pass MaxLength.
    static void checkLength(qsizetype length);
    // A pause longer than this (in milliseconds) between two typed edits
    // ends the typing step.
    static constexpr qint64 TypingPauseMs = 1000;

    // A monotonic clock in milliseconds.
    using Clock = std::function<qint64()>;

    enum class Movement {
        NextChar,
        PreviousChar,
        NextWord,
        PreviousWord,
        // The arrow keys' steps: toward the left is back in a left-to-right
        // paragraph and on in a right-to-left one (the caret's paragraph).
        Left,
        Right,
        WordLeft,
        WordRight,
        NextLine,
        PreviousLine,
        NextPage,
        PreviousPage,
        StartOfLine, // of the display line
        EndOfLine,
        StartOfParagraph,
        EndOfParagraph,
        StartOfText,
        EndOfText,
    };

    enum class Command {
        Backspace,         // one code point back, or a whole CR LF
        Delete,            // one grapheme cluster forward
        DeleteWordBack,    // to the start of the word
        DeleteWordForward, // to the end of the word
        DeleteToEndOfLine, // to the end of the display line
        Enter,             // a CR LF, typed
        Tab,               // a tab, typed
    };

    EditController(TextBuffer& buffer, CaretGeometry& geometry, EditObserver& observer);

    // Replaces the clock the typing pause is measured with.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    const TextBuffer& buffer() const { return m_buffer; }

    qsizetype anchor() const { return m_anchor; }
    qsizetype caret() const { return m_caret; }
    qsizetype selStart() const { return std::min(m_anchor, m_caret); }
    qsizetype selLength() const { return std::abs(m_caret - m_anchor); }
    bool hasSelection() const { return m_anchor != m_caret; }
    // The selected text. Throws EOutOfMemory.
    QString selectedText() const;

    bool modified() const { return m_modified; }
    void setModified(bool value) { m_modified = value; }

    // `position` clamped to the text and, when it lies between the two
    // halves of a surrogate pair, moved back to the pair's start.
    qsizetype outOfSurrogatePair(qsizetype position) const;
    // `position` clamped to the text and moved back to the grapheme
    // boundary at or before it. Throws EOutOfMemory.
    qsizetype toGraphemeBoundary(qsizetype position) const;

    // Sets anchor and caret (clamped to the text, out of surrogate pairs);
    // ends the typing step and forgets the kept x.
    void setSelection(qsizetype anchor, qsizetype caret);
    // Puts the caret at `position` (clamped, out of a surrogate pair), the
    // anchor with it unless `select`; ends the typing step when the caret
    // moves.
    void moveCaret(qsizetype position, bool select);
    // Where `movement` takes the caret from the present selection. Throws
    // EOutOfMemory.
    qsizetype target(Movement movement);
    // Moves the caret, selecting from the anchor when `select`; vertical
    // moves keep the x the first of them started from.
    void move(Movement movement, bool select);
    void selectAll();
    // The word around `position` (the item a double click selects: a word,
    // a run of white space or a punctuation mark, as TextBoundaries' wordAt
    // gives it), and its paragraph with its CR LF (what a triple click
    // selects), as [start, end). wordAt throws EOutOfMemory.
    std::pair<qsizetype, qsizetype> wordAt(qsizetype position) const;
    std::pair<qsizetype, qsizetype> paragraphAt(qsizetype position) const;

    // Types `text` at the selection, joining the typing step.
    void type(const QString& text);
    // Inserts text from outside (paste, drop, input method, SetSelText) in
    // place of the selection as a step of its own, line breaks made CR LF.
    void insertExternal(const QString& text);
    // Inserts text from outside (a drop) at `position` (clamped, out of a
    // surrogate pair) as a step of its own, line breaks made CR LF, the
    // caret after it; an undo gives back the selection as it was.
    void insertAt(qsizetype position, const QString& text);
    // Replaces [start, end) (each clamped and out of a surrogate pair, in
    // either order) with text from outside (the accessible editable-text
    // interface) as a step of its own, line breaks made CR LF, the caret
    // after it. The selection is not moved first: the observer hears of the
    // edit alone. An undo gives back [start, end) selected, as though it had
    // been selected and typed over.
    void replaceRange(qsizetype start, qsizetype end, const QString& text);
    // Moves the selected text to `position`, or copies it there when
    // `copy`, as one step, every unit as held, the caret after it; an undo
    // gives back the text and the selection. Does nothing without a
    // selection or with `position` inside it or at its edges; returns
    // whether it moved or copied.
    bool dropSelection(qsizetype position, bool copy);
    void execute(Command command);
    // Deletes the selected text (nothing without a selection).
    void deleteSelection();
    // The selected text, then deleted; empty without a selection.
    QString cut();

    void undo();
    void redo();
    bool canUndo() const { return m_buffer.canUndo(); }
    bool canRedo() const { return m_buffer.canRedo(); }
    // Replaces the whole text, whose breaks are CR LF already: kept in the
    // history when `undoable`, else with the history emptied; caret and
    // anchor go to the start and the text counts as unmodified.
    void replaceText(QString text, bool undoable);
    // The same with the text in blocks, taken over (`blocks` emptied).
    void replaceText(TTextBlocks& blocks, bool undoable);
    void closeTypingStep() { m_buffer.closeTypingStep(); }

  private:
    enum class EditKind { Typing, Other };
    // The step in the text's order that `movement` makes from the caret;
    // any other movement as it is.
    Movement inTextOrder(Movement movement);
    // Replaces [position, position + removed) with `text` as one undo step
    // (a typing step joins the step before it), the caret after it or at
    // `caretAfter`; an undo gives back `before`, else the selection as it was.
    void edit(qsizetype position, qsizetype removed, QStringView text, EditKind kind,
              std::optional<qsizetype> caretAfter = std::nullopt,
              std::optional<TextBuffer::Selection> before = std::nullopt);
    void insert(const QString& text, EditKind kind);
    // Replaces [position, position + removed) with `text`, line breaks made
    // CR LF, after the capacity check; `before` as for edit.
    void replaceWith(qsizetype position, qsizetype removed, const QString& text, EditKind kind,
                     std::optional<TextBuffer::Selection> before = std::nullopt);
    void deleteSelectionOr(qsizetype from, qsizetype to);
    void applyStep(const TextBuffer::Step& step);
    void selectionUpdated(TextBuffer::Selection old);

    TextBuffer& m_buffer;
    CaretGeometry& m_geometry;
    EditObserver& m_observer;
    Clock m_clock;
    qsizetype m_anchor = 0;
    qsizetype m_caret = 0;
    qreal m_keptX = -1; // the x kept over vertical moves, -1 for none
    std::optional<qint64> m_lastTyping;
    bool m_modified = false;
};
