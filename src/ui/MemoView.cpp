// The edit area's view: where lines stand, scrolling, painting, the caret.

#include "ui/Memo.h"

#include "ui/MemoLayout.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethod>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleHints>

#include <algorithm>
#include <cmath>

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
    return QRect(
        QPoint(int(TextLeft() + std::min(x1, x2)), int(*y)),
        QSize(std::max(1, int(std::abs(x2 - x1))), int(std::ceil(FLayout->lineHeight(line)))));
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
    painter.setClipRect(
        QRect(contentsRect().left(), TextTop(), contentsRect().width(), VisibleHeight()) & clip);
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
