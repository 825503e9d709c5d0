#pragma once

#include "textbuffer/TextBuffer.h"

#include <QAccessibleWidget>

class TMemo;

// The edit area as assistive technology sees it: editable multi-line text
// with the text and editable-text interfaces. Everything is read from the
// text store on demand, a piece at a time, so a large text costs nothing
// until a client asks for it.
//
// Offsets on these interfaces are int, so clients see the text up to its
// reach (AccessibleReach): all of it up to 2^31 - 1 units, of a longer text
// its first 2^31 - 1 units (one less where that would split a surrogate
// pair). To them the text ends at the reach: the character count is the
// reach, every offset told (caret, selection, an item's bounds, a change's
// place) is clamped to it and every answer ends there, and every offset a
// client gives is clamped to it as well. A caret or a selection past the
// reach is told as being at the reach (no selection at all when it starts
// past it).
class TMemoAccessible : public QAccessibleWidget,
                        public QAccessibleTextInterface,
                        public QAccessibleEditableTextInterface {
  public:
    explicit TMemoAccessible(TMemo* memo);

    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    // Text answers hold at most the first 4 Mi units of the range asked
    // for, so that each crosses the accessibility bus within a client's call
    // timeout; the offsets returned with them are the whole item's (up to
    // the reach).
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int* startOffset, int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int* startOffset, int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString& text) override;
    void replaceText(int startOffset, int endOffset, const QString& text) override;

  private:
    TMemo* memo() const;
    qsizetype reach() const;
    // A client's offset clamped to [0, reach()].
    qsizetype within(int offset) const;
    // The item of the given kind that holds `offset`, as [start, end).
    std::pair<qsizetype, qsizetype> itemAt(qsizetype offset,
                                           QAccessible::TextBoundaryType type) const;
    QString piece(std::pair<qsizetype, qsizetype> range, int* startOffset, int* endOffset) const;
    // The units [start, end) of the text, at most the first 4 Mi of them.
    QString answer(qsizetype start, qsizetype end) const;
};

// Makes TMemoAccessible the interface of every TMemo (once per process).
void InstallMemoAccessibility();

// The units of `memo`'s text that assistive technology can address with int
// offsets: the whole length up to 2^31 - 1, else 2^31 - 1 moved back out of
// a surrogate pair.
qsizetype AccessibleReach(const TMemo* memo);
// `position` as clients are told it: clamped to [0, AccessibleReach(memo)].
int AccessibleOffset(const TMemo* memo, qsizetype position);

// The most units of a removed or inserted piece an accessibility event
// carries; a longer piece travels as its first units.
constexpr qsizetype AccessibleEventUnits = 64 * 1024;

// Tells clients of a change made to the text: the removed and the inserted
// piece at the change's place, then the caret's new offset. A piece not
// given whole is read from the text (the inserted one) or stands as as many
// spaces (the removed one, gone by now), up to AccessibleEventUnits each and
// only its part before the reach (the reach before the change for the
// removed piece); a change in sight carried only in part is also told as a
// change of the content. A change wholly past the reach tells the caret
// only.
void NotifyAccessibleEdit(TMemo* memo, const TextBuffer::Change& change,
                          const QString& removedText = {}, const QString& insertedText = {});
