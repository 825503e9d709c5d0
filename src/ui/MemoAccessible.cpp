#include "ui/MemoAccessible.h"

#include "core/Exception.h"
#include "textbuffer/TextBoundaries.h"
#include "ui/Memo.h"
#include "ui/MemoLayout.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace {

// How far around an offset sentence boundaries are looked for.
constexpr qsizetype BoundaryWindow = 1024;

// The most units one answer holds; a request for more gets its first units.
// A client's call over the accessibility bus fails after 800 ms (libatspi's
// timeout once a program has run 15 s), and orca then takes the edit area
// as dead: the selected text of a 50 MB text took 0.7 s to cross the bus
// whole, where this many units take a tenth of that.
constexpr qsizetype LongestAnswer = qsizetype(1) << 22;

QAccessibleInterface* memoFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("TMemo") && object && object->isWidgetType())
        if (auto* memo = qobject_cast<TMemo*>(object))
            return new TMemoAccessible(memo);
    return nullptr;
}

constexpr qsizetype LastOffset = std::numeric_limits<int>::max();

} // namespace

qsizetype AccessibleReach(const TMemo* memo)
{
    const qsizetype length = memo->Buffer().length();
    if (length <= LastOffset)
        return length;
    return memo->Controller().outOfSurrogatePair(LastOffset);
}

int AccessibleOffset(const TMemo* memo, qsizetype position)
{
    return int(std::clamp<qsizetype>(position, 0, AccessibleReach(memo)));
}

void InstallMemoAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(memoFactory);
        return true;
    }();
    (void)installed;
}

TMemoAccessible::TMemoAccessible(TMemo* memo) : QAccessibleWidget(memo, QAccessible::EditableText)
{
}

TMemo* TMemoAccessible::memo() const
{
    return static_cast<TMemo*>(widget());
}

qsizetype TMemoAccessible::reach() const
{
    return AccessibleReach(memo());
}

qsizetype TMemoAccessible::within(int offset) const
{
    return std::clamp<qsizetype>(offset, 0, reach());
}

QAccessible::State TMemoAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.multiLine = true;
    s.selectableText = true;
    s.focusable = true;
    return s;
}

QString TMemoAccessible::text(QAccessible::Text t) const
{
    // The value of a text is read through the text interface, piece by
    // piece; it is never copied whole for a name or value.
    if (t == QAccessible::Value)
        return {};
    return QAccessibleWidget::text(t);
}

void* TMemoAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

void TMemoAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || selectionCount() == 0)
        return;
    *startOffset = AccessibleOffset(memo(), memo()->SelStart());
    *endOffset = AccessibleOffset(memo(), memo()->SelStart() + memo()->SelLength());
}

int TMemoAccessible::selectionCount() const
{
    // A selection wholly past the reach is out of sight.
    return memo()->HasSelection() && memo()->SelStart() < reach() ? 1 : 0;
}

void TMemoAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TMemoAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        memo()->SetSelStart(memo()->CaretPosition());
}

void TMemoAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    // A selection an assistive technology sets holds whole clusters.
    const EditController& controller = memo()->Controller();
    if (selectionIndex == 0)
        memo()->SetSelection(controller.toGraphemeBoundary(within(startOffset)),
                             controller.toGraphemeBoundary(within(endOffset)));
}

int TMemoAccessible::cursorPosition() const
{
    return AccessibleOffset(memo(), memo()->CaretPosition());
}

void TMemoAccessible::setCursorPosition(int position)
{
    memo()->SetSelStart(memo()->Controller().toGraphemeBoundary(within(position)));
}

QString TMemoAccessible::text(int startOffset, int endOffset) const
{
    const qsizetype end = endOffset < 0 ? reach() : within(endOffset);
    return answer(std::clamp<qsizetype>(startOffset, 0, end), end);
}

QString TMemoAccessible::answer(qsizetype start, qsizetype end) const
{
    if (end - start > LongestAnswer)
        end = memo()->Controller().outOfSurrogatePair(start + LongestAnswer);
    return memo()->Buffer().mid(start, end - start);
}

std::pair<qsizetype, qsizetype> TMemoAccessible::itemAt(qsizetype offset,
                                                        QAccessible::TextBoundaryType type) const
{
    const TextBuffer& buffer = memo()->Buffer();
    const qsizetype length = buffer.length();
    offset = std::clamp<qsizetype>(offset, 0, length);
    MemoLayout& layout = memo()->View().layout();
    switch (type) {
    case QAccessible::CharBoundary: {
        // The grapheme cluster holding the offset.
        const qsizetype start = memo()->Controller().toGraphemeBoundary(offset);
        return {start, nextGraphemeBoundary(buffer, start)};
    }
    case QAccessible::LineBoundary: {
        const MemoLayout::Line line = layout.lineAt(offset);
        qsizetype end = layout.lineEnd(line);
        // A paragraph's last display line takes its CR LF with it.
        if (line.segment.last && end == line.segment.paraEnd && end < length &&
            layout.lineAt(end) == line)
            end = std::min(length, end + 2);
        return {layout.lineStart(line), end};
    }
    case QAccessible::ParagraphBoundary:
        return memo()->Controller().paragraphAt(offset);
    case QAccessible::NoBoundary:
        return {0, length};
    case QAccessible::WordBoundary:
    case QAccessible::SentenceBoundary:
        break;
    }
    const qsizetype line = buffer.lineOf(offset);
    const qsizetype paraStart = buffer.lineStart(line);
    const qsizetype paraEnd = buffer.lineEnd(line);
    // At the paragraph's end the item is its line break (or nothing).
    if (offset >= paraEnd)
        return {paraEnd, memo()->Controller().paragraphAt(offset).second};
    // A word is what a double click selects.
    if (type == QAccessible::WordBoundary)
        return memo()->Controller().wordAt(offset);
    // Sentences within a window of the paragraph around the offset, whose
    // edges split no surrogate pair.
    const qsizetype from =
        memo()->Controller().outOfSurrogatePair(std::max(paraStart, offset - BoundaryWindow));
    const qsizetype to =
        memo()->Controller().outOfSurrogatePair(std::min(paraEnd, offset + BoundaryWindow));
    const QString window = buffer.mid(from, to - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Sentence, window);
    finder.setPosition(offset - from + 1);
    qsizetype start = finder.toPreviousBoundary();
    finder.setPosition(offset - from);
    qsizetype end = finder.toNextBoundary();
    return {from + std::max<qsizetype>(0, start), end < 0 ? to : from + end};
}

QString TMemoAccessible::piece(std::pair<qsizetype, qsizetype> range, int* startOffset,
                               int* endOffset) const
{
    // An item that runs past the reach is told up to it.
    const qsizetype last = reach();
    const qsizetype start = std::clamp<qsizetype>(range.first, 0, last);
    const qsizetype end = std::clamp<qsizetype>(range.second, start, last);
    *startOffset = int(start);
    *endOffset = int(end);
    return answer(start, end);
}

QString TMemoAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                      int* startOffset, int* endOffset) const
{
    return piece(itemAt(within(offset), boundaryType), startOffset, endOffset);
}

QString TMemoAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                          int* startOffset, int* endOffset) const
{
    const auto at = itemAt(within(offset), boundaryType);
    if (at.first == 0)
        return piece({0, 0}, startOffset, endOffset);
    return piece(itemAt(at.first - 1, boundaryType), startOffset, endOffset);
}

QString TMemoAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                         int* startOffset, int* endOffset) const
{
    const auto at = itemAt(within(offset), boundaryType);
    const qsizetype last = reach();
    if (at.second >= last)
        return piece({last, last}, startOffset, endOffset);
    return piece(itemAt(at.second, boundaryType), startOffset, endOffset);
}

int TMemoAccessible::characterCount() const
{
    return int(reach());
}

QRect TMemoAccessible::characterRect(int offset) const
{
    if (offset >= reach())
        return {};
    const QRect local = memo()->CharacterRect(offset);
    if (local.isNull())
        return {};
    return QRect(memo()->mapToGlobal(local.topLeft()), local.size());
}

int TMemoAccessible::offsetAtPoint(const QPoint& point) const
{
    const QPoint local = memo()->mapFromGlobal(point);
    if (!memo()->rect().contains(local))
        return -1;
    const qsizetype at = memo()->PositionAt(local);
    return at < 0 ? -1 : AccessibleOffset(memo(), at);
}

void TMemoAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    // The caret goes to the substring, which scrolls it into view.
    memo()->SetSelection(within(startIndex), within(endIndex));
}

QString TMemoAccessible::attributes(int offset, int* startOffset, int* endOffset) const
{
    // One font over the whole text.
    *startOffset = 0;
    *endOffset = characterCount();
    (void)offset;
    return {};
}

void TMemoAccessible::deleteText(int startOffset, int endOffset)
{
    replaceText(startOffset, endOffset, QString());
}

void TMemoAccessible::insertText(int offset, const QString& text)
{
    replaceText(offset, offset, text);
}

void TMemoAccessible::replaceText(int startOffset, int endOffset, const QString& text)
{
    // A failure (out of memory, capacity) leaves the text as it was and
    // shows in the error box, as any other edit's does. The selection is
    // not moved to the range first, so that clients hear of the edit and
    // the caret after it only.
    RunHandler(memo(), [&] {
        memo()->CommitPreedit();
        memo()->Controller().replaceRange(within(startOffset), within(endOffset), text);
    });
}

void NotifyAccessibleEdit(TMemo* memo, const TextBuffer::Change& change, const QString& removedText,
                          const QString& insertedText)
{
    if (!QAccessible::isActive())
        return;
    // Only what lies before the reach is told: the removed piece up to where
    // the reach stood before the change, the inserted one up to where it
    // stands now. A change past both is out of sight.
    const qsizetype length = memo->Buffer().length();
    const qsizetype lengthBefore = length - change.inserted + change.removed;
    const qsizetype reach = AccessibleReach(memo);
    const qsizetype removedSeen = std::clamp<qsizetype>(
        std::min(lengthBefore, LastOffset) - change.position, 0, change.removed);
    const qsizetype insertedSeen =
        std::clamp<qsizetype>(reach - change.position, 0, change.inserted);
    // The edit is made by now: short of memory, the pieces stay untold and
    // clients read the content.
    QString removed;
    QString inserted;
    try {
        qsizetype removedUnits = std::min(removedSeen, AccessibleEventUnits);
        if (removedText.size() == change.removed) {
            // A cut between the two halves of a surrogate pair takes neither.
            if (removedUnits < removedText.size() && removedUnits > 0 &&
                removedText.at(removedUnits - 1).isHighSurrogate() &&
                removedText.at(removedUnits).isLowSurrogate())
                --removedUnits;
            removed = removedText.left(removedUnits);
        } else {
            removed = QString(removedUnits, u' ');
        }
        if (insertedText.size() == change.inserted && insertedSeen == change.inserted &&
            change.inserted <= AccessibleEventUnits) {
            inserted = insertedText;
        } else {
            qsizetype end = change.position + std::min(insertedSeen, AccessibleEventUnits);
            if (end < change.position + change.inserted)
                end = memo->Controller().outOfSurrogatePair(end);
            inserted = memo->Buffer().mid(change.position, end - change.position);
        }
    } catch (const EOutOfMemory&) {
        removed.clear();
        inserted.clear();
    } catch (const std::bad_alloc&) {
        removed.clear();
        inserted.clear();
    }
    const int at = AccessibleOffset(memo, change.position);
    const int caret = AccessibleOffset(memo, memo->CaretPosition());
    if (!removed.isEmpty() && !inserted.isEmpty()) {
        QAccessibleTextUpdateEvent event(memo, at, removed, inserted);
        event.setCursorPosition(caret);
        QAccessible::updateAccessibility(&event);
    } else if (!removed.isEmpty()) {
        QAccessibleTextRemoveEvent event(memo, at, removed);
        event.setCursorPosition(caret);
        QAccessible::updateAccessibility(&event);
    } else if (!inserted.isEmpty()) {
        QAccessibleTextInsertEvent event(memo, at, inserted);
        event.setCursorPosition(caret);
        QAccessible::updateAccessibility(&event);
    }
    // Text moved across the reach by a change before it is not told: what
    // lies past the reach stays out of sight.
    const bool inSight = removedSeen > 0 || insertedSeen > 0;
    if (inSight && (removed.size() < change.removed || inserted.size() < change.inserted)) {
        QAccessibleEvent changed(memo, QAccessible::DocumentContentChanged);
        QAccessible::updateAccessibility(&changed);
    }
    QAccessibleTextCursorEvent cursor(memo, caret);
    QAccessible::updateAccessibility(&cursor);
}
