#include "ui/Memo.h"

#include "core/Application.h"
#include "core/Exception.h"
#include "core/SysUtils.h"
#include "textfile/LineBreaks.h"
#include "ui/MemoAccessible.h"
#include "ui/MemoLayout.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QStyleHints>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// A typing run is broken by a pause this long.
constexpr qint64 TypingPauseMs = 1000;
// Surrounding text given to an input method, each side of the caret.
constexpr qsizetype SurroundingUnits = 1000;
// A removed piece up to this size travels with the accessibility event;
// beyond it, clients ask for what they show.
constexpr qsizetype AccessibleEventUnits = 64 * 1024;

// Hands what an event handler throws to the error box, so that it never
// unwinds through Qt's own frames.
template <class Action> void Guarded(QObject* sender, Action&& action)
{
    try {
        action();
    } catch (...) {
        if (!Application)
            throw;
        Application->HandleException(sender);
    }
}

// The X selection: it offers whatever the edit area has selected when
// another program asks, so selecting costs no copy of the text.
class SelectionMimeData : public QMimeData {
  public:
    explicit SelectionMimeData(TMemo* memo) : m_memo(memo) {}
    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString& mimeType) const override
    {
        return mimeType == QLatin1String("text/plain");
    }

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (!m_memo || mimeType != QLatin1String("text/plain"))
            return QMimeData::retrieveData(mimeType, type);
        return m_memo->SelText();
    }

  private:
    QPointer<TMemo> m_memo;
};

bool isWordBoundaryKey(const QKeyEvent* event)
{
    return event->matches(QKeySequence::DeleteStartOfWord) ||
           event->matches(QKeySequence::DeleteEndOfWord);
}

} // namespace

TMemo::TMemo(QWidget* parent)
    : QFrame(parent), FLines(std::make_unique<TMemoStrings>(this)),
      FLayout(std::make_unique<MemoLayout>(FBuffer))
{
    InstallMemoAccessibility();
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
    setCursor(Qt::IBeamCursor);
    setBackgroundRole(QPalette::Base);
    setAccessibleName(QStringLiteral("Text"));
    FLayout->setFont(font());
    FLayout->setWidth(TextWidth());
}

TMemo::~TMemo() = default;

QString TMemo::Text() const
{
    return FBuffer.text();
}

QSize TMemo::sizeHint() const
{
    return {401, 297};
}

// --- selection ---

qsizetype TMemo::SelStart() const
{
    return std::min(FAnchor, FCaret);
}

qsizetype TMemo::SelLength() const
{
    return std::abs(FCaret - FAnchor);
}

void TMemo::SetSelStart(qsizetype value)
{
    const qsizetype at = std::clamp<qsizetype>(value, 0, FBuffer.length());
    SetSelection(at, at);
}

void TMemo::SetSelLength(qsizetype value)
{
    const qsizetype start = SelStart();
    SetSelection(start, std::clamp<qsizetype>(start + std::max<qsizetype>(0, value), start,
                                              FBuffer.length()));
}

QString TMemo::SelText() const
{
    return FBuffer.mid(SelStart(), SelLength());
}

void TMemo::SetSelText(const QString& value)
{
    InsertExternal(value, EditKind::Other);
}

void TMemo::SetSelection(qsizetype anchor, qsizetype caret)
{
    const qsizetype oldAnchor = FAnchor;
    const qsizetype oldCaret = FCaret;
    FAnchor = std::clamp<qsizetype>(anchor, 0, FBuffer.length());
    FCaret = std::clamp<qsizetype>(caret, 0, FBuffer.length());
    FDesiredX = -1;
    FBuffer.closeTypingStep();
    SelectionUpdated(oldAnchor, oldCaret);
}

void TMemo::SelectAll()
{
    SetSelection(0, FBuffer.length());
    SetXSelection();
}

void TMemo::ClearSelection()
{
    if (HasSelection())
        Edit(SelStart(), SelLength(), {}, EditKind::Other);
}

void TMemo::CopyToClipboard()
{
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelText());
}

void TMemo::CutToClipboard()
{
    if (!HasSelection())
        return;
    CopyToClipboard();
    ClearSelection();
}

void TMemo::PasteFromClipboard()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        InsertExternal(text, EditKind::Other);
}

void TMemo::SetXSelection()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && HasSelection())
        clipboard->setMimeData(new SelectionMimeData(this), QClipboard::Selection);
}

void TMemo::SelectionUpdated(qsizetype oldAnchor, qsizetype oldCaret)
{
    if (oldAnchor == FAnchor && oldCaret == FCaret)
        return;
    EnsureCaretVisible();
    RestartBlink();
    update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent cursorEvent(this, int(FCaret));
        QAccessible::updateAccessibility(&cursorEvent);
        if (oldAnchor != oldCaret || HasSelection()) {
            QAccessibleTextSelectionEvent selectionEvent(this, int(SelStart()),
                                                         int(SelStart() + SelLength()));
            QAccessible::updateAccessibility(&selectionEvent);
        }
    }
    if (testAttribute(Qt::WA_InputMethodEnabled) && hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImCursorPosition |
                                               Qt::ImAnchorPosition | Qt::ImSurroundingText |
                                               Qt::ImCurrentSelection);
    emit SelectionChanged();
}

void TMemo::MoveCaret(qsizetype position, bool select)
{
    const qsizetype oldAnchor = FAnchor;
    const qsizetype oldCaret = FCaret;
    FCaret = std::clamp<qsizetype>(position, 0, FBuffer.length());
    if (!select)
        FAnchor = FCaret;
    if (FCaret != oldCaret)
        FBuffer.closeTypingStep();
    SelectionUpdated(oldAnchor, oldCaret);
}

// --- editing ---

void TMemo::ReplaceText(QString text, bool undoable)
{
    const TextBuffer::Change change = FBuffer.replaceAll(std::move(text), {FAnchor, FCaret});
    if (!undoable)
        FBuffer.clearHistory();
    FAnchor = FCaret = 0;
    FTop = 0;
    FModified = false;
    TextChanged(change);
    NotifyAccessibleReplaced(this);
}

void TMemo::Edit(qsizetype position, qsizetype removed, QStringView text, EditKind kind)
{
    const bool typing = kind == EditKind::Typing;
    if (typing && FLastTyping.isValid() && FLastTyping.elapsed() > TypingPauseMs)
        FBuffer.closeTypingStep();
    // The pieces an accessibility client is told of, copied before the edit
    // so that nothing can fail once it is made.
    QString removedText;
    QString insertedText;
    if (QAccessible::isActive()) {
        if (removed > 0 && removed <= AccessibleEventUnits)
            removedText = FBuffer.mid(position, removed);
        if (text.size() <= AccessibleEventUnits)
            insertedText = text.toString();
    }
    const qsizetype caret = position + text.size();
    const TextBuffer::Change change =
        FBuffer.replace(position, removed, text, {FAnchor, FCaret}, {caret, caret}, typing);
    if (typing)
        FLastTyping.start();
    FAnchor = FCaret = caret;
    FDesiredX = -1;
    FModified = true;
    TextChanged(change);
    NotifyAccessibleEdit(this, change, removedText, insertedText);
}

void TMemo::InsertExternal(const QString& text, EditKind kind)
{
    const QString normalized = NormalizeLineBreaks(text);
    if (FBuffer.length() - SelLength() + normalized.size() > MaxLength)
        throw EInvalidOperation(QString::fromLatin1(SMemoCapacity));
    if (normalized.isEmpty() && !HasSelection())
        return;
    Edit(SelStart(), SelLength(), normalized, kind);
}

void TMemo::DeleteSelectionOr(qsizetype from, qsizetype to)
{
    if (HasSelection()) {
        Edit(SelStart(), SelLength(), {}, EditKind::Other);
        return;
    }
    from = std::clamp<qsizetype>(from, 0, FBuffer.length());
    to = std::clamp<qsizetype>(to, 0, FBuffer.length());
    if (from == to)
        return;
    Edit(std::min(from, to), std::abs(to - from), {}, EditKind::Typing);
}

void TMemo::TextChanged(const TextBuffer::Change& change)
{
    // The text has changed by now; whatever follows only shows it, and must
    // not report a failure for an edit that was made.
    try {
        ShowChange(change);
    } catch (const std::bad_alloc&) {
        FLayout->invalidate();
        FTop = 0;
    }
    update();
    emit Changed();
    emit SelectionChanged();
}

void TMemo::ShowChange(const TextBuffer::Change& change)
{
    FLayout->invalidate();
    if (!FPreedit.isEmpty())
        FLayout->setPreedit(FCaret, FPreedit, FPreeditCursor);
    // The top of the view moves with the text before it.
    if (change.position < FTop) {
        if (FTop < change.position + change.removed)
            FTop = change.position;
        else
            FTop += change.inserted - change.removed;
    }
    SnapTop();
    EnsureCaretVisible();
    RestartBlink();
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
}

void TMemo::Undo()
{
    if (!FBuffer.canUndo())
        return;
    const TextBuffer::Step step = FBuffer.undo();
    FAnchor = step.selection.anchor;
    FCaret = step.selection.caret;
    FModified = true;
    TextChanged(step.change);
    NotifyAccessibleReplaced(this);
}

void TMemo::Redo()
{
    if (!FBuffer.canRedo())
        return;
    const TextBuffer::Step step = FBuffer.redo();
    FAnchor = step.selection.anchor;
    FCaret = step.selection.caret;
    FModified = true;
    TextChanged(step.change);
    NotifyAccessibleReplaced(this);
}

// --- the view ---

int TMemo::TextLeft() const
{
    return contentsRect().left() + 2;
}

int TMemo::TextTop() const
{
    return contentsRect().top() + 1;
}

int TMemo::TextBottom() const
{
    return contentsRect().bottom() - 1;
}

qreal TMemo::TextWidth() const
{
    return std::max(1, contentsRect().width() - 4);
}

int TMemo::VisibleHeight() const
{
    return std::max(1, TextBottom() - TextTop() + 1);
}

void TMemo::SnapTop()
{
    FTop = std::clamp<qsizetype>(FTop, 0, FBuffer.length());
    FTop = FLayout->lineStart(FLayout->lineAt(FTop));
}

std::optional<qreal> TMemo::LineY(qsizetype position)
{
    const MemoLayout::Line target = FLayout->lineAt(position);
    MemoLayout::Line line = FLayout->lineAt(FTop);
    qreal y = TextTop();
    if (FLayout->lineStart(target) < FTop)
        return std::nullopt;
    while (y <= TextBottom()) {
        if (line == target)
            return y;
        y += FLayout->lineHeight(line);
        const auto next = FLayout->nextLine(line);
        if (!next)
            break;
        line = *next;
    }
    return std::nullopt;
}

int TMemo::PageLines()
{
    const qreal lineHeight = std::max<qreal>(1, QFontMetricsF(FLayout->font()).height());
    return std::max(1, int(VisibleHeight() / lineHeight));
}

void TMemo::EnsureCaretVisible()
{
    const MemoLayout::Line caretLine = FLayout->lineAt(FCaret);
    const qsizetype caretLineStart = FLayout->lineStart(caretLine);
    if (caretLineStart < FTop) {
        FTop = caretLineStart;
        return;
    }
    // Shown when its whole line fits above the bottom.
    MemoLayout::Line line = FLayout->lineAt(FTop);
    qreal y = 0;
    const qreal bottom = VisibleHeight();
    for (;;) {
        const qreal h = FLayout->lineHeight(line);
        if (line == caretLine) {
            if (y + h <= bottom || y == 0)
                return;
            break;
        }
        y += h;
        if (y >= bottom)
            break;
        const auto next = FLayout->nextLine(line);
        if (!next)
            return;
        line = *next;
    }
    // Below the view: the caret's line becomes the last one shown.
    line = caretLine;
    y = FLayout->lineHeight(line);
    for (;;) {
        const auto previous = FLayout->previousLine(line);
        if (!previous)
            break;
        const qreal h = FLayout->lineHeight(*previous);
        if (y + h > bottom)
            break;
        y += h;
        line = *previous;
    }
    FTop = FLayout->lineStart(line);
}

void TMemo::ScrollLines(qsizetype count)
{
    MemoLayout::Line line = FLayout->lineAt(FTop);
    if (count < 0) {
        for (; count < 0; ++count) {
            const auto previous = FLayout->previousLine(line);
            if (!previous)
                break;
            line = *previous;
        }
        FTop = FLayout->lineStart(line);
    } else {
        // The view scrolls down until the text's last line is at the bottom.
        MemoLayout::Line last = FLayout->lineAt(FBuffer.length());
        qreal y = FLayout->lineHeight(last);
        for (;;) {
            const auto previous = FLayout->previousLine(last);
            if (!previous || y + FLayout->lineHeight(*previous) > VisibleHeight())
                break;
            y += FLayout->lineHeight(*previous);
            last = *previous;
        }
        const qsizetype maxTop = FLayout->lineStart(last);
        for (; count > 0 && FLayout->lineStart(line) < maxTop; --count) {
            const auto next = FLayout->nextLine(line);
            if (!next)
                break;
            line = *next;
        }
        FTop = std::min(FLayout->lineStart(line), std::max(maxTop, FTop));
    }
    update();
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
}

qsizetype TMemo::PositionLinesAway(qsizetype count)
{
    MemoLayout::Line line = FLayout->lineAt(FCaret);
    if (FDesiredX < 0)
        FDesiredX = FLayout->xOfPosition(line, FCaret);
    const qreal x = FDesiredX;
    qsizetype moved = 0;
    for (; moved != count; moved += count > 0 ? 1 : -1) {
        const auto next = count > 0 ? FLayout->nextLine(line) : FLayout->previousLine(line);
        if (!next)
            break;
        line = *next;
    }
    // On the first or last line, a move up or down goes to the text's end.
    if (moved == 0)
        return count > 0 ? FBuffer.length() : 0;
    return FLayout->positionAtX(line, x);
}

QRect TMemo::CaretRect()
{
    const auto y = LineY(FCaret);
    if (!y)
        return {};
    const MemoLayout::Line line = FLayout->lineAt(FCaret);
    const qreal x = TextLeft() + FLayout->xOfPosition(line, FCaret);
    return QRect(int(x) - 1, int(*y), 3, int(std::ceil(FLayout->lineHeight(line))));
}

QRect TMemo::CharacterRect(qsizetype position)
{
    const auto y = LineY(position);
    if (!y || position >= FBuffer.length())
        return {};
    const MemoLayout::Line line = FLayout->lineAt(position);
    const qreal x1 = FLayout->xOfPosition(line, position);
    const qsizetype next = std::min(FLayout->lineEnd(line), position + 1);
    const qreal x2 = next > position ? FLayout->xOfPosition(line, next) : x1;
    return QRect(QPoint(int(TextLeft() + std::min(x1, x2)), int(*y)),
                 QSize(std::max(1, int(std::abs(x2 - x1))),
                       int(std::ceil(FLayout->lineHeight(line)))));
}

qsizetype TMemo::PositionAt(QPoint point)
{
    MemoLayout::Line line = FLayout->lineAt(FTop);
    qreal y = TextTop();
    for (;;) {
        // Below the view, the last line shown is the nearest.
        const qreal h = FLayout->lineHeight(line);
        if (point.y() < y + h || y + h > TextBottom())
            break;
        const auto next = FLayout->nextLine(line);
        if (!next)
            break;
        y += h;
        line = *next;
    }
    return FLayout->positionAtX(line, point.x() - TextLeft());
}

void TMemo::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect clip = event->rect() & contentsRect();
    painter.fillRect(event->rect(), palette().brush(QPalette::Base));
    drawFrame(&painter);
    painter.setClipRect(QRect(contentsRect().left(), TextTop(), contentsRect().width(),
                              VisibleHeight()) &
                        clip);
    painter.setPen(palette().color(QPalette::Text));

    const MemoLayout::Line top = FLayout->lineAt(FTop);
    const qsizetype caretSegment = FLayout->segmentAt(FCaret).start;
    const qsizetype selStart = SelStart();
    const qsizetype selEnd = selStart + SelLength();
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));

    const bool showCaret = FCaretShown && hasFocus();
    FCaretRect = QRect();
    std::optional<MemoLayout::Segment> segment = top.segment;
    qreal y = TextTop() - FLayout->lineTop(top);
    while (segment && y <= TextBottom()) {
        QTextLayout* layout = FLayout->layout(*segment);
        const QTextLine last = layout->lineAt(layout->lineCount() - 1);
        const qreal segmentHeight = last.y() + last.height();
        const QPointF origin(TextLeft(), y);
        if (y + segmentHeight >= clip.top() && y <= clip.bottom()) {
            QList<QTextLayout::FormatRange> selections;
            if (selStart < segment->end && selEnd > segment->start) {
                const int from = FLayout->toLayout(*segment, std::max(selStart, segment->start));
                const int to = FLayout->toLayout(*segment, std::min(selEnd, segment->end));
                selections.append({from, to - from, selected});
            }
            layout->draw(&painter, origin, selections, QRectF(clip));
        }
        if (segment->start == caretSegment) {
            int at = FLayout->toLayout(*segment, FCaret);
            if (FLayout->hasPreedit())
                at += FLayout->preeditCursor();
            const QTextLine line = layout->lineForTextPosition(at);
            if (line.isValid()) {
                const qreal x = origin.x() + line.cursorToX(at);
                FCaretRect = QRect(int(x) - 1, int(y + line.y()), 3, int(std::ceil(line.height())));
                if (showCaret)
                    layout->drawCursor(&painter, origin, at, 1);
            }
        }
        y += segmentHeight;
        segment = FLayout->nextSegment(*segment);
    }
}

void TMemo::resizeEvent(QResizeEvent* /*event*/)
{
    FLayout->setWidth(TextWidth());
    SnapTop();
    update();
}

void TMemo::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        FLayout->setFont(font());
        SnapTop();
        update();
    } else if (event->type() == QEvent::PaletteChange ||
               event->type() == QEvent::ActivationChange) {
        update();
    }
    QFrame::changeEvent(event);
}

// --- the caret ---

void TMemo::RestartBlink()
{
    FCaretShown = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash >= 2)
        FBlinkTimer.start(flash / 2, this);
    else
        FBlinkTimer.stop();
}

void TMemo::UpdateCaret()
{
    if (!FCaretRect.isNull())
        update(FCaretRect);
}

void TMemo::focusInEvent(QFocusEvent* event)
{
    RestartBlink();
    update();
    QFrame::focusInEvent(event);
}

void TMemo::focusOutEvent(QFocusEvent* event)
{
    FBlinkTimer.stop();
    FCaretShown = false;
    update();
    QFrame::focusOutEvent(event);
}

void TMemo::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == FBlinkTimer.timerId()) {
        FCaretShown = !FCaretShown;
        UpdateCaret();
    } else if (event->timerId() == FTripleClickTimer.timerId()) {
        FTripleClickTimer.stop();
    } else if (event->timerId() == FScrollTimer.timerId()) {
        // Dragging a selection past the top or bottom edge scrolls.
        if (FLastMouse.y() < TextTop())
            ScrollLines(-1);
        else if (FLastMouse.y() > TextBottom())
            ScrollLines(1);
        else
            FScrollTimer.stop();
        MoveCaret(PositionAt(FLastMouse), true);
    } else {
        QFrame::timerEvent(event);
    }
}

// --- keys ---

bool TMemo::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys the edit area acts on go to it before any shortcut.
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers();
        const bool text = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                          !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (text || key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
            key->matches(QKeySequence::Cut) || key->matches(QKeySequence::Copy) ||
            key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Delete) || isWordBoundaryKey(key) ||
            key->key() == Qt::Key_Home || key->key() == Qt::Key_End ||
            key->key() == Qt::Key_Left || key->key() == Qt::Key_Right ||
            key->key() == Qt::Key_Up || key->key() == Qt::Key_Down ||
            key->key() == Qt::Key_Backspace) {
            event->accept();
            return true;
        }
    }
    return QFrame::event(event);
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    Guarded(this, [&] {
        using QKS = QKeySequence;
        const auto is = [&](QKS::StandardKey key) { return event->matches(key); };
        // Movement: each standard key and its selecting form.
        struct Move {
            QKS::StandardKey move, select;
            std::function<qsizetype()> to;
        };
        const auto next = [&](QTextLayout::CursorMode mode) {
            // With a selection, moving by character collapses it to its edge.
            return FLayout->nextCursorPosition(FCaret, mode);
        };
        const auto previous = [&](QTextLayout::CursorMode mode) {
            return FLayout->previousCursorPosition(FCaret, mode);
        };
        const auto lineOfCaret = [&] { return FLayout->lineAt(FCaret); };
        const Move moves[] = {
            {QKS::MoveToNextChar, QKS::SelectNextChar,
             [&] { return next(QTextLayout::SkipCharacters); }},
            {QKS::MoveToPreviousChar, QKS::SelectPreviousChar,
             [&] { return previous(QTextLayout::SkipCharacters); }},
            {QKS::MoveToNextWord, QKS::SelectNextWord, [&] { return next(QTextLayout::SkipWords); }},
            {QKS::MoveToPreviousWord, QKS::SelectPreviousWord,
             [&] { return previous(QTextLayout::SkipWords); }},
            {QKS::MoveToNextLine, QKS::SelectNextLine, [&] { return PositionLinesAway(1); }},
            {QKS::MoveToPreviousLine, QKS::SelectPreviousLine,
             [&] { return PositionLinesAway(-1); }},
            {QKS::MoveToNextPage, QKS::SelectNextPage,
             [&] {
                 const int page = PageLines();
                 const qsizetype to = PositionLinesAway(page);
                 ScrollLines(page);
                 return to;
             }},
            {QKS::MoveToPreviousPage, QKS::SelectPreviousPage,
             [&] {
                 const int page = PageLines();
                 const qsizetype to = PositionLinesAway(-page);
                 ScrollLines(-page);
                 return to;
             }},
            {QKS::MoveToStartOfLine, QKS::SelectStartOfLine,
             [&] { return FLayout->lineStart(lineOfCaret()); }},
            {QKS::MoveToEndOfLine, QKS::SelectEndOfLine,
             [&] { return FLayout->positionAtX(lineOfCaret(), 1e9); }},
            {QKS::MoveToStartOfBlock, QKS::SelectStartOfBlock,
             [&] { return FBuffer.lineStart(FBuffer.lineOf(FCaret)); }},
            {QKS::MoveToEndOfBlock, QKS::SelectEndOfBlock,
             [&] { return FBuffer.lineEnd(FBuffer.lineOf(FCaret)); }},
            {QKS::MoveToStartOfDocument, QKS::SelectStartOfDocument, [] { return qsizetype(0); }},
            {QKS::MoveToEndOfDocument, QKS::SelectEndOfDocument, [&] { return FBuffer.length(); }},
        };
        for (const Move& m : moves) {
            const bool select = is(m.select);
            if (!select && !is(m.move))
                continue;
            const bool vertical = m.move == QKS::MoveToNextLine ||
                                  m.move == QKS::MoveToPreviousLine ||
                                  m.move == QKS::MoveToNextPage || m.move == QKS::MoveToPreviousPage;
            qsizetype to;
            if (!select && HasSelection() && m.move == QKS::MoveToNextChar)
                to = std::max(FAnchor, FCaret);
            else if (!select && HasSelection() && m.move == QKS::MoveToPreviousChar)
                to = SelStart();
            else
                to = m.to();
            const qreal x = FDesiredX;
            MoveCaret(to, select);
            FDesiredX = vertical ? x : -1;
            if (select)
                SetXSelection();
            return;
        }

        if (is(QKS::Undo)) {
            Undo();
        } else if (is(QKS::Redo) ||
                   (event->key() == Qt::Key_Y && event->modifiers() == Qt::ControlModifier) ||
                   (event->key() == Qt::Key_Z &&
                    event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier))) {
            Redo();
        } else if (is(QKS::Cut)) {
            CutToClipboard();
        } else if (is(QKS::Copy)) {
            CopyToClipboard();
        } else if (is(QKS::Paste)) {
            PasteFromClipboard();
        } else if (is(QKS::SelectAll)) {
            SelectAll();
        } else if (is(QKS::DeleteStartOfWord)) {
            DeleteSelectionOr(FLayout->previousCursorPosition(FCaret, QTextLayout::SkipWords),
                              FCaret);
        } else if (is(QKS::DeleteEndOfWord)) {
            DeleteSelectionOr(FCaret, FLayout->nextCursorPosition(FCaret, QTextLayout::SkipWords));
        } else if (is(QKS::DeleteEndOfLine)) {
            DeleteSelectionOr(FCaret, FLayout->positionAtX(FLayout->lineAt(FCaret), 1e9));
        } else if (is(QKS::Delete)) {
            DeleteSelectionOr(FCaret,
                              FLayout->nextCursorPosition(FCaret, QTextLayout::SkipCharacters));
        } else if (event->key() == Qt::Key_Backspace &&
                   !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
            // Back over one code point (a combining mark alone), or a whole
            // CR LF.
            qsizetype from = FCaret - 1;
            if (from >= 1 && FBuffer.at(from) == u'\n' && FBuffer.at(from - 1) == u'\r')
                --from;
            else if (from >= 1 && QChar::isLowSurrogate(FBuffer.at(from)) &&
                     QChar::isHighSurrogate(FBuffer.at(from - 1)))
                --from;
            DeleteSelectionOr(from, FCaret);
        } else if (is(QKS::InsertParagraphSeparator) || is(QKS::InsertLineSeparator) ||
                   event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            InsertExternal(QStringLiteral("\r\n"), EditKind::Typing);
        } else if (event->key() == Qt::Key_Tab && (event->modifiers() & Qt::ControlModifier)) {
            // Tab moves the focus; Ctrl+Tab types a tab.
            InsertExternal(QStringLiteral("\t"), EditKind::Typing);
        } else if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
            // Never typed, also when no other control can take the focus.
            event->ignore();
        } else {
            const QString text = event->text();
            const bool printable =
                !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
                    return c.unicode() >= 0x20 && c.unicode() != 0x7F;
                });
            const Qt::KeyboardModifiers mods = event->modifiers();
            if (printable && !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
                InsertExternal(text, EditKind::Typing);
            } else {
                event->ignore();
            }
        }
    });
}

// --- input methods ---

void TMemo::inputMethodEvent(QInputMethodEvent* event)
{
    Guarded(this, [&] {
        if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
            if (event->replacementLength() > 0 && !HasSelection()) {
                const qsizetype from = FCaret + event->replacementStart();
                SetSelection(from, from + event->replacementLength());
            }
            InsertExternal(event->commitString(), EditKind::Other);
            FBuffer.closeTypingStep();
        }
        FPreedit = event->preeditString();
        FPreeditCursor = int(FPreedit.size());
        for (const QInputMethodEvent::Attribute& a : event->attributes())
            if (a.type == QInputMethodEvent::Cursor)
                FPreeditCursor = a.start;
        FLayout->setPreedit(FCaret, FPreedit, FPreeditCursor);
        EnsureCaretVisible();
        update();
        event->accept();
    });
}

QVariant TMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    auto* self = const_cast<TMemo*>(this);
    const qsizetype line = FBuffer.lineOf(FCaret);
    const qsizetype from = std::max(FBuffer.lineStart(line), FCaret - SurroundingUnits);
    const qsizetype to = std::min(FBuffer.lineEnd(line), FCaret + SurroundingUnits);
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return self->CaretRect();
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
        return int(FCaret - from);
    case Qt::ImAnchorPosition:
        return int(std::clamp(FAnchor, from, to) - from);
    case Qt::ImAbsolutePosition:
        return FCaret;
    case Qt::ImSurroundingText:
        return FBuffer.mid(from, to - from);
    case Qt::ImTextBeforeCursor:
        return FBuffer.mid(from, FCaret - from);
    case Qt::ImTextAfterCursor:
        return FBuffer.mid(FCaret, to - FCaret);
    case Qt::ImCurrentSelection:
        return FBuffer.mid(SelStart(), std::min(SelLength(), SurroundingUnits));
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImMaximumTextLength:
        return QVariant();
    default:
        return QFrame::inputMethodQuery(query);
    }
}

// --- the mouse ---

std::pair<qsizetype, qsizetype> TMemo::WordAt(qsizetype position)
{
    const qsizetype line = FBuffer.lineOf(position);
    const qsizetype from = std::max(FBuffer.lineStart(line), position - 256);
    const qsizetype to = std::min(FBuffer.lineEnd(line), position + 256);
    const QString window = FBuffer.mid(from, to - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, window);
    finder.setPosition(position - from);
    qsizetype start = finder.isAtBoundary() && finder.boundaryReasons().testFlag(
                                                   QTextBoundaryFinder::StartOfItem)
                          ? position - from
                          : finder.toPreviousBoundary();
    finder.setPosition(position - from);
    qsizetype end = finder.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0)
        end = window.size();
    return {from + start, from + end};
}

std::pair<qsizetype, qsizetype> TMemo::ParagraphAt(qsizetype position) const
{
    const qsizetype line = FBuffer.lineOf(position);
    const qsizetype end = FBuffer.lineEnd(line);
    return {FBuffer.lineStart(line), end < FBuffer.length() ? end + 2 : end};
}

void TMemo::mousePressEvent(QMouseEvent* event)
{
    Guarded(this, [&] {
        const qsizetype at = PositionAt(event->position().toPoint());
        FLastMouse = event->position().toPoint();
        if (event->button() == Qt::LeftButton) {
            FMousePressed = true;
            const bool triple =
                FTripleClickTimer.isActive() &&
                (event->position().toPoint() - FTripleClickPoint).manhattanLength() <
                    QApplication::startDragDistance();
            if (triple) {
                FSelectBy = SelectBy::Line;
                FSelectOrigin = ParagraphAt(at);
                SetSelection(FSelectOrigin.first, FSelectOrigin.second);
            } else if (event->modifiers() & Qt::ShiftModifier) {
                FSelectBy = SelectBy::Character;
                MoveCaret(at, true);
            } else {
                FSelectBy = SelectBy::Character;
                MoveCaret(at, false);
            }
        } else if (event->button() == Qt::MiddleButton) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (clipboard->supportsSelection()) {
                const QString text = clipboard->text(QClipboard::Selection);
                if (!text.isEmpty()) {
                    SetSelection(at, at);
                    InsertExternal(text, EditKind::Other);
                }
            }
        }
        event->accept();
    });
}

void TMemo::mouseMoveEvent(QMouseEvent* event)
{
    Guarded(this, [&] {
        if (!FMousePressed || !(event->buttons() & Qt::LeftButton))
            return;
        FLastMouse = event->position().toPoint();
        if (FLastMouse.y() < TextTop() || FLastMouse.y() > TextBottom())
            FScrollTimer.start(50, this);
        const qsizetype at = PositionAt(FLastMouse);
        if (FSelectBy == SelectBy::Character) {
            MoveCaret(at, true);
            return;
        }
        const auto piece = FSelectBy == SelectBy::Word ? WordAt(at) : ParagraphAt(at);
        if (piece.first < FSelectOrigin.first)
            SetSelection(FSelectOrigin.second, piece.first);
        else
            SetSelection(FSelectOrigin.first, std::max(piece.second, FSelectOrigin.second));
    });
}

void TMemo::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        FMousePressed = false;
        FScrollTimer.stop();
        SetXSelection();
    }
}

void TMemo::mouseDoubleClickEvent(QMouseEvent* event)
{
    Guarded(this, [&] {
        if (event->button() != Qt::LeftButton)
            return;
        const qsizetype at = PositionAt(event->position().toPoint());
        FMousePressed = true;
        FSelectBy = SelectBy::Word;
        FSelectOrigin = WordAt(at);
        SetSelection(FSelectOrigin.first, FSelectOrigin.second);
        SetXSelection();
        FTripleClickPoint = event->position().toPoint();
        FTripleClickTimer.start(QApplication::doubleClickInterval(), this);
    });
}

void TMemo::wheelEvent(QWheelEvent* event)
{
    // Three lines a notch, or what the desktop sets.
    FWheelPending += event->angleDelta().y();
    const int notches = FWheelPending / 120;
    FWheelPending -= notches * 120;
    if (notches != 0)
        ScrollLines(qsizetype(-notches) * QApplication::wheelScrollLines());
    event->accept();
}

// --- the context menu ---

QMenu* TMemo::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    const auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled,
                         auto&& action) {
        QAction* a = menu->addAction(text);
        a->setShortcut(QKeySequence(key));
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, [this, action] { Guarded(this, action); });
        return a;
    };
    const bool selection = HasSelection();
    add(tr("&Undo"), QKeySequence::Undo, CanUndo(), [this] { Undo(); });
    add(tr("&Redo"), QKeySequence::Redo, CanRedo(), [this] { Redo(); });
    menu->addSeparator();
    add(tr("Cu&t"), QKeySequence::Cut, selection, [this] { CutToClipboard(); });
    add(tr("&Copy"), QKeySequence::Copy, selection, [this] { CopyToClipboard(); });
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    add(tr("&Paste"), QKeySequence::Paste, clip && clip->hasText(), [this] {
        PasteFromClipboard();
    });
    add(tr("Delete"), QKeySequence::Delete, selection, [this] { ClearSelection(); });
    menu->addSeparator();
    add(tr("Select All"), QKeySequence::SelectAll, FBuffer.length() > 0, [this] { SelectAll(); });
    return menu;
}

void TMemo::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// --- drag and drop ---

bool TMemo::AcceptsMime(const QMimeData* mime) const
{
    // Files (URLs) are refused, also when they come with a text form.
    return mime && mime->hasText() && !mime->hasUrls();
}

void TMemo::dragEnterEvent(QDragEnterEvent* event)
{
    if (AcceptsMime(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMemo::dragMoveEvent(QDragMoveEvent* event)
{
    if (AcceptsMime(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMemo::dropEvent(QDropEvent* event)
{
    if (!AcceptsMime(event->mimeData())) {
        event->ignore();
        return;
    }
    Guarded(this, [&] {
        const qsizetype at = PositionAt(event->position().toPoint());
        const QString text = event->mimeData()->text();
        SetSelection(at, at);
        InsertExternal(text, EditKind::Other);
        event->acceptProposedAction();
    });
}

void TMemo::SetFont(const TFont& font)
{
    // While the edit area follows the form, FFont is the form's font; a font
    // equal to the current one changes nothing, not even ParentFont.
    TFont next = FFont;
    next.Assign(font);
    if (next == FFont)
        return;
    FFont = next;
    FParentFont = false;
    ApplyFont(this, FFont);
}
