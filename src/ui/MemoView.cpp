// The edit area's view: where lines stand, scrolling, painting, the caret.

#include "ui/Memo.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethod>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleHints>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// The exact wrap under a provisional one is walked in slices of about
// WalkSlice, WalkPause apart.
constexpr std::chrono::milliseconds WalkSlice{6};
constexpr std::chrono::milliseconds WalkPause{2};

} // namespace

// The area the text is laid out in: the frame's contents less a margin of 2 pixels at each side
// and 1 above and below, so contents of 100 by 50 leave 96 by 48. Painting, resizing and drag
// scrolling all measure from this rectangle.
QRect TMemo::TextRect() const
{
    return contentsRect().adjusted(2, 1, -2, -1);
}

void TMemo::EnsureCaretVisible()
{
    FView.ensureVisible(CaretPosition());
}

// Besides the repaint, a focused edit area tells the input method that the caret's place on screen
// has changed, although its text position has not.
void TMemo::ViewScrolled()
{
    update();
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
}

void TMemo::ScrollLines(qsizetype count)
{
    FView.scrollLines(count);
    ViewScrolled();
}

QRect TMemo::CaretRect()
{
    return FView.caretRect(CaretPosition());
}

QRect TMemo::CharacterRect(qsizetype position)
{
    return FView.characterRect(position);
}

qsizetype TMemo::PositionAt(QPoint point)
{
    return FView.positionAt(point);
}

// Paints segment by segment, starting at the one that holds the view's top line, with `y` carrying
// each segment's top. It also records FCaretRect, which the blinking relies on, so the loop may
// run past the damaged area to reach the caret.
void TMemo::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect clip = event->rect() & contentsRect();
    painter.fillRect(event->rect(), palette().brush(QPalette::Base));
    // A repaint that lies wholly inside the contents, such as a caret blink, leaves the frame
    // alone.
    if (!contentsRect().contains(event->rect()))
        drawFrame(&painter);
    const QRect text = TextRect();
    // The clip takes the full contents width, so a caret at the text's left edge can reach into
    // the side margin, but only the text's height, so partly scrolled lines stay out of the top
    // and bottom margins.
    painter.setClipRect(QRect(contentsRect().left(), text.top(), contentsRect().width(),
                              std::max(1, text.height())) &
                        clip);
    painter.setPen(palette().color(QPalette::Text));

    MemoLayout& layouts = FView.layout();
    const qsizetype caret = CaretPosition();
    const MemoLayout::Line top = layouts.lineAt(FView.top());
    const qsizetype selStart = SelStart();
    const qsizetype selEnd = selStart + SelLength();
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));

    const bool showCaret = FCaretShown && hasFocus();
    // Stays null when the loop ends before the caret's segment, and UpdateCaret then repaints
    // nothing.
    FCaretRect = QRect();
    std::optional<MemoLayout::Segment> segment = top.segment;
    // The top line may lie inside its segment, whose layout is drawn from its own first line. With
    // a line top of 32, the segment starts 32 pixels above the text area and the top line lands on
    // its edge.
    qreal y = text.top() - layouts.lineTop(top);
    // Down to the bottom of what is painted, and on to the caret.
    while (segment) {
        QTextLayout* layout = layouts.layout(*segment);
        const QTextLine last = layout->lineAt(layout->lineCount() - 1);
        const qreal segmentHeight = last.y() + last.height();
        const QPointF origin(text.left(), y);
        // A segment outside the clip is not drawn, but its height still counts towards `y`.
        if (y + segmentHeight >= clip.top() && y <= clip.bottom()) {
            QList<QTextLayout::FormatRange> selections;
            int from = 0;
            int to = 0;
            if (selStart < segment->end && selEnd > segment->start) {
                // The selection is cut to the segment: for a segment 100 to 200 and a selection
                // 150 to 260, this one marks 150 to 200 and the next goes on from 200. Layout
                // positions are needed because preedit text shifts what follows it.
                from = layouts.toLayout(*segment, std::max(selStart, segment->start));
                to = layouts.toLayout(*segment, std::min(selEnd, segment->end));
                selections.append({from, to - from, selected});
            }
            layout->draw(&painter, origin, selections, QRectF(clip));
            // `from` and `to` let the marks of selected control characters take the highlighted
            // colour; both are 0 when nothing here is selected.
            layouts.controlGlyphs().draw(painter, *layout, origin, QRectF(clip), from, to,
                                         palette().color(QPalette::Text),
                                         palette().color(QPalette::HighlightedText));
        }
        // The caret's segment (found by position: a caret far below the
        // view is not worth a walk).
        const bool holdsCaret =
            caret >= segment->start &&
            (caret < segment->end || (segment->last && caret < segment->paraEnd + 2));
        // A caret on a boundary between two segments belongs to the later one. The last segment
        // also takes the two positions of the CR LF: with a paragraph ending at 40, the next one
        // starts at 42.
        if (holdsCaret) {
            int at = layouts.toLayout(*segment, caret);
            if (layouts.hasPreedit())
                at += layouts.preeditCursor();
            const QTextLine line = layout->lineForTextPosition(at);
            if (line.isValid()) {
                const qreal x = origin.x() + line.cursorToX(at);
                // One pixel wider on each side than the drawn caret, which absorbs the rounding of
                // `x`. It is recorded even while the caret is hidden, since the next blink needs
                // it to show the caret again.
                FCaretRect = QRect(int(x) - 1, int(y + line.y()), 3, int(std::ceil(line.height())));
                if (showCaret && (FPreedit.isEmpty() || FPreeditCaretShown))
                    layout->drawCursor(&painter, origin, at, 1);
            }
        }
        y += segmentHeight;
        // The next segment's start, known before it is found (a long
        // paragraph's next segment may need a walk).
        const qsizetype nextStart = segment->last ? segment->paraEnd + 2 : segment->end;
        // Below the text area the loop always ends. Below the clip it ends only once the caret's
        // segment has been passed, so a small repaint near the top still finds a visible caret
        // further down.
        if (y > text.bottom() || (y > clip.bottom() && nextStart > caret))
            break;
        segment = layouts.nextSegment(*segment);
    }
    // Where a dragged text would land.
    if (FDropPosition >= 0) {
        const QRect drop = FView.caretRect(FDropPosition);
        if (!drop.isNull())
            painter.fillRect(drop.adjusted(0, 0, -1, 0), palette().color(QPalette::Text));
    }
    // The slices leave the event loop a moment between them for input.
    if (FView.walking() && !FWalkTimer.isActive())
        FWalkTimer.start(int(WalkPause.count()), this);
}

void TMemo::resizeEvent(QResizeEvent* /*event*/)
{
    // The new rectangle goes in first: a changed width moves the wrap points, and the top has to
    // be settled against the new lines.
    FView.setTextRect(TextRect());
    FView.snapTop();
    update();
}

void TMemo::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        FView.setFont(font());
        FView.snapTop();
        update();
    } else if (event->type() == QEvent::PaletteChange ||
               event->type() == QEvent::ActivationChange) {
        // Colours are applied while painting and are not part of the layouts, so a repaint is
        // enough here.
        update();
    }
    QFrame::changeEvent(event);
}

// --- the caret ---

void TMemo::RestartBlink()
{
    FCaretShown = true;
    // The flash time covers one full on and off cycle, so the timer runs at half of it: 1000 gives
    // 500 ms shown and 500 ms hidden. Below 2 the half would be 0, so the timer stops and the
    // caret stays shown steadily.
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash >= 2)
        FBlinkTimer.start(flash / 2, this);
    else
        FBlinkTimer.stop();
}

// Works on the rectangle of the last paint, which spares a blink from repainting the whole view.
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
    // A popup (a menu) leaves the composition open; a command run from it
    // ends the composition first.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::MenuBarFocusReason)
        CommitPreedit();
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
        // The timer would otherwise repeat; its first tick ends the wait.
        FTripleClickTimer.stop();
    } else if (event->timerId() == FWalkTimer.timerId()) {
        // A slice that changed nothing in view costs no repaint. The timer stops once no walk is
        // left, and paintEvent starts it again when one is needed.
        if (FView.walkOn(WalkSlice))
            ViewScrolled();
        if (!FView.walking())
            FWalkTimer.stop();
    } else if (event->timerId() == FScrollTimer.timerId()) {
        // Dragging a selection past the top or bottom edge scrolls.
        if (FLastMouse.y() < TextRect().top())
            ScrollLines(-1);
        else if (FLastMouse.y() > TextRect().bottom())
            ScrollLines(1);
        else
            FScrollTimer.stop();
        // After a scroll the resting mouse lies over other text, so the caret is moved again
        // without any mouse event.
        FController.moveCaret(PositionAt(FLastMouse), true);
    } else {
        QFrame::timerEvent(event);
    }
}
