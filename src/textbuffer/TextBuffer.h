#pragma once

#include "core/TextChunk.h"

#include <QString>
#include <QStringView>

#include <memory>
#include <optional>
#include <type_traits>

class TTextBlocks;

// The edit area's text: UTF-16 code units, held exactly (U+0000, U+2029,
// unpaired surrogates, lone CR or LF are all ordinary units). A line break
// is the pair CR LF; a lone CR or LF is not one.
//
// Held as pieces of immutable buffers in a balanced tree, each node keeping
// its subtree's length and CR LF count, so an edit costs O(log n + the
// edit's length) and position <-> line answers in O(log n) (plus a scan of at
// most a few thousand units inside one piece), whatever the size of the text.
// A buffer whose every unit is at most U+00FF is held in 8 bits a unit
// (Latin-1), any other in 16; the width is chosen per buffer as the text
// arrives and changes no unit. Replacing the whole text takes over its
// blocks without copying them.
//
// Every operation that can fail gives the strong guarantee: when it throws
// (EOutOfMemory when memory runs out, nothing else), the text, the line
// index and the history are exactly as they were.
//
// Positions are code-unit offsets 0..length(). Lines are numbered from 0;
// there is always at least one line (the empty text has one empty line).
// Positions, counts and lines outside their ranges are clamped into them (at()
// gives 0 there).
class TextBuffer {
  public:
    // What an edit, an undo or a redo changed: `removed` units at `position`
    // were replaced by `inserted` units.
    struct Change {
        qsizetype position = 0;
        qsizetype removed = 0;
        qsizetype inserted = 0;
    };

    // The caret and selection anchor a history step gives back: those before
    // the step for an undo, those after it for a redo.
    struct Selection {
        qsizetype anchor = 0;
        qsizetype caret = 0;
    };

    // The result of Undo and Redo.
    struct Step {
        Change change;
        Selection selection;
    };

    TextBuffer();
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // --- reading ---

    qsizetype length() const;
    // CR LF pairs + 1.
    qsizetype lineCount() const;
    // The unit at `position` (0 <= position < length()).
    char16_t at(qsizetype position) const;
    // `count` units from `position`, clamped to the text. Throws EOutOfMemory.
    QString mid(qsizetype position, qsizetype count) const;
    // The whole text, built in one pass into a string of its final size.
    // Throws EOutOfMemory.
    QString text() const;
    // Copies `count` units from `position` (both within the text) to `out`.
    void copyTo(qsizetype position, qsizetype count, char16_t* out) const;
    // Whether the text equals `other`, unit for unit, without building it.
    bool equals(QStringView other) const;
    bool equals(const TTextBlocks& other) const;

    // Calls `visit(TTextChunk)` for each contiguous run of the text in
    // [position, position + count), in order, in the width it is held,
    // without copying. `visit` returns false to stop early. No chunk is
    // empty.
    template <class Visit>
    void forEachHeldChunk(qsizetype position, qsizetype count, Visit&& visit) const;
    // The same in UTF-16: calls `visit(QStringView)` for each run, a wide
    // run as it is held, a Latin-1 run widened through a scratch buffer of
    // at most ScratchUnits units (so a run may come in several chunks, and a
    // chunk is valid only during its call). `visit` returns false to stop.
    template <class Visit>
    void forEachChunk(qsizetype position, qsizetype count, Visit&& visit) const;
    static constexpr qsizetype ScratchUnits = 2048;

    // --- the line index ---

    // The first position of `line` (0 <= line < lineCount()).
    qsizetype lineStart(qsizetype line) const;
    // The position of the CR of `line`'s break, or length() for the last line.
    qsizetype lineEnd(qsizetype line) const;
    // The line that holds `position` (0 <= position <= length()). A position
    // between the CR and the LF of a break belongs to the CR's line.
    qsizetype lineOf(qsizetype position) const;

    // --- editing, recorded in the history ---

    // Replaces `removed` units at `position` with `text` as one undo step,
    // with `before` the selection to give back on undo and `after` the one
    // on redo. With `typing` true the edit joins the open typing step when
    // there is one and the edit continues it (inserts where the step's last
    // insertion ended, or removes just before or after it); otherwise it opens a
    // new step, which is a typing step if `typing` is true. An edit that changes
    // nothing (no units removed, none inserted) records nothing. Clears the
    // redo steps. Throws EOutOfMemory.
    Change replace(qsizetype position, qsizetype removed, QStringView text, Selection before,
                   Selection after, bool typing = false);
    // Replaces the whole text with `text`, taking it over without a copy
    // (held in 16 bits), as one undo step whose redo gives back the
    // selection {0, 0}. Replacing the empty text by an empty one records
    // nothing. Throws EOutOfMemory.
    Change replaceAll(QString text, Selection before);
    // The same with the text in `blocks`, each taken over in its own width
    // without a copy (`blocks` is emptied; on a throw it is left whole).
    // A text read whole comes this way, most often in 8 bits a unit.
    Change replaceAll(TTextBlocks& blocks, Selection before);
    // Ends the open typing step: the next typing edit opens a new one.
    void closeTypingStep();

    bool canUndo() const;
    bool canRedo() const;
    // Takes back the last step (re-applies the last undone one); does
    // nothing and returns an empty Step when there is none. Throws
    // EOutOfMemory, leaving text and history as they were.
    Step undo();
    Step redo();
    // The change the next undo (redo) would make, in the present text's
    // positions: what undo() (redo()) would return as its Step's change;
    // none when there is nothing to undo (redo).
    std::optional<Change> nextUndoChange() const;
    std::optional<Change> nextRedoChange() const;
    // Forgets every step; the text stays.
    void clearHistory();

    // Code units held in all buffers alive (the current text's and those the
    // history still refers to), counted by their allocated size, whatever
    // their width ...
    qsizetype heldUnits() const;
    // ... and the bytes those units take: one a unit in a Latin-1 buffer,
    // two in a wide one (the pieces, the tree and the index not counted).
    qsizetype heldBytes() const;

    // For tests: "" when the tree of the text and the trees the history
    // keeps are consistent (every node's length, CR LF pairs and first and
    // last unit against its subtree, each piece's pairs against its
    // buffer's index in the buffer's width, the priorities' heap order),
    // else the first fault. Reads every unit the store refers to.
    QString checkInvariants() const;

    // Bounds of the history: steps beyond these are dropped, oldest first.
    // At most this many whole-text replacements are kept in the history
    // (besides the current text) ...
    static constexpr int MaxReplaceAllSteps = 1;
    // ... and at most this many steps in all.
    static constexpr int MaxSteps = 10000;

  private:
    struct Impl;
    // Whether the units from `position` are those of `other` (which lies
    // within the text).
    bool sameAt(qsizetype position, TTextChunk other) const;
    // Visit pieces with a plain function pointer, for the templates above.
    void visitHeldChunks(qsizetype position, qsizetype count, bool (*visit)(void*, TTextChunk),
                         void* context) const;
    void visitChunks(qsizetype position, qsizetype count, bool (*visit)(void*, QStringView),
                     void* context) const;
    std::unique_ptr<Impl> d;
};

template <class Visit>
void TextBuffer::forEachHeldChunk(qsizetype position, qsizetype count, Visit&& visit) const
{
    using V = std::remove_reference_t<Visit>;
    visitHeldChunks(
        position, count,
        [](void* context, TTextChunk chunk) { return bool((*static_cast<V*>(context))(chunk)); },
        const_cast<void*>(static_cast<const void*>(&visit)));
}

template <class Visit>
void TextBuffer::forEachChunk(qsizetype position, qsizetype count, Visit&& visit) const
{
    using V = std::remove_reference_t<Visit>;
    visitChunks(
        position, count,
        [](void* context, QStringView chunk) { return bool((*static_cast<V*>(context))(chunk)); },
        const_cast<void*>(static_cast<const void*>(&visit)));
}
