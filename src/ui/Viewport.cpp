/*
 * Turns text positions into places on screen and back by walking display lines from the top of the
 * view and adding up their heights. The shared state is the top, a text position kept on a display
 * line's start; scrolling moves it and the rectangles are measured from it. After an edit the
 * order matters: textChanged shifts the top and notes the edited paragraph, snapTop puts the top
 * back on a line, and changedRect then tells whether repainting that paragraph is enough.
 */
#include "ui/Viewport.h"

#include "textbuffer/TextBoundaries.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

Viewport::Viewport(const TextBuffer& buffer)
    : m_buffer(buffer), m_layout(buffer), m_lineCount(buffer.lineCount())
{
}

void Viewport::setTextRect(const QRect& rect)
{
    m_rect = rect;
    // A rectangle without width still leaves the layout one pixel to wrap at. The top is not moved
    // here, so snapTop has to follow once the wrap has changed.
    m_layout.setWidth(std::max(1, rect.width()));
    m_layout.setViewHeight(rect.height());
}

void Viewport::setFont(const QFont& font)
{
    m_layout.setFont(font);
}

void Viewport::setTop(qsizetype position)
{
    m_top = position;
    snapTop();
}

void Viewport::snapTop()
{
    // The clamp comes first: after a deletion the top may lie past the end of the text, and the
    // layout is only asked about positions inside it.
    m_top = std::clamp<qsizetype>(m_top, 0, m_buffer.length());
    m_top = m_layout.lineStart(m_layout.lineAt(m_top));
}

bool Viewport::walkOn(std::chrono::nanoseconds budget)
{
    if (!m_layout.walkProvisional(budget))
        return false;
    // The exact wrap may have moved lines, so the height noted at the last edit no longer
    // describes what is on screen.
    m_edited.reset();
    snapTop();
    return true;
}

void Viewport::reset()
{
    m_edited.reset();
    m_layout.invalidate();
    // Counted anew, so that the next textChanged takes its difference from this text and not from
    // the one before.
    m_lineCount = m_buffer.lineCount();
    m_top = 0;
}

void Viewport::textChanged(const TextBuffer::Change& change)
{
    m_edited.reset();
    const qsizetype lines = m_buffer.lineCount();
    // The buffer already holds the change, so the lines gained or lost are the new count less the
    // remembered one: 10 lines that became 12 give 2.
    const std::optional<qreal> height = m_layout.textChanged(change, lines - m_lineCount);
    m_lineCount = lines;
    // The top of the view moves with the text before it.
    if (change.position < m_top) {
        // With the top at 100, removing 20 characters at 90 takes the top's own text away, and it
        // falls back to 90. Removing 5 and inserting 8 there moves it to 103.
        if (m_top < change.position + change.removed)
            m_top = change.position;
        else
            m_top += change.inserted - change.removed;
    } else if (height) {
        // The top is stored as well, so that changedRect notices any scrolling since the edit.
        m_edited = Edited{change.position, *height, m_top};
    }
}

std::optional<QRect> Viewport::changedRect(qsizetype caret)
{
    if (!m_edited || m_edited->top != m_top)
        return std::nullopt;
    const MemoLayout::Segment segment = m_layout.segmentAt(m_edited->position);
    // Only a paragraph laid out as a single segment qualifies, because the height compared below
    // is that of one segment's layout.
    if (segment.index != 0 || !segment.last || caret < segment.start || caret > segment.end)
        return std::nullopt;
    QTextLayout* laid = m_layout.layout(segment);
    const QTextLine last = laid->lineAt(laid->lineCount() - 1);
    const qreal height = last.y() + last.height();
    // Another height means that the lines below have moved, and one rectangle no longer covers the
    // change.
    if (height != m_edited->height)
        return std::nullopt;
    // A paragraph that starts above the top is shown in part: its rectangle
    // is not worth the walk.
    if (segment.start < m_top)
        return std::nullopt;
    const auto y = lineY(segment.start);
    if (!y)
        return QRect(); // below the view
    // The extra pixel makes up for cutting y down to a whole number: y 10.6 and height 20.2 end at
    // 30.8, and the rectangle runs from 10 for 22 pixels.
    return QRect(m_rect.left(), int(*y), m_rect.width(), int(std::ceil(height)) + 1);
}

std::optional<qreal> Viewport::lineY(qsizetype position)
{
    const MemoLayout::Line target = m_layout.lineAt(position);
    MemoLayout::Line line = m_layout.lineAt(m_top);
    qreal y = m_rect.top();
    if (m_layout.lineStart(target) < m_top)
        return std::nullopt;
    // A line that shows only in part counts as shown. QRect's bottom is the last row inside, so a
    // view from 0 of height 100 still accepts a line at 99.
    while (y <= m_rect.bottom()) {
        if (line == target)
            return y;
        y += m_layout.lineHeight(line);
        const auto next = m_layout.nextLine(line);
        if (!next)
            break;
        line = *next;
    }
    return std::nullopt;
}

int Viewport::pageLines()
{
    const qreal lineHeight = std::max<qreal>(1, QFontMetricsF(m_layout.font()).height());
    // Part of a line does not count, but a page is at least one line, so paging moves even in a
    // very low view.
    return std::max(1, int(visibleHeight() / lineHeight));
}

void Viewport::ensureVisible(qsizetype position)
{
    const MemoLayout::Line caretLine = m_layout.lineAt(position);
    const qsizetype caretLineStart = m_layout.lineStart(caretLine);
    if (caretLineStart < m_top) {
        m_top = caretLineStart;
        return;
    }
    // Shown when its whole line fits above the bottom.
    MemoLayout::Line line = m_layout.lineAt(m_top);
    // Measured from the view's own top here, not in widget coordinates as in lineY.
    qreal y = 0;
    const qreal bottom = visibleHeight();
    for (;;) {
        const qreal h = m_layout.lineHeight(line);
        if (line == caretLine) {
            // A top line taller than the view is accepted as it is, since no scrolling could show
            // more of it.
            if (y + h <= bottom || y == 0)
                return;
            break;
        }
        y += h;
        if (y >= bottom)
            break;
        const auto next = m_layout.nextLine(line);
        if (!next)
            return;
        line = *next;
    }
    // Below the view: the caret's line becomes the last one shown.
    line = caretLine;
    // Lines are added upwards from the caret's while they fit. With a view of 100 and lines of 30,
    // the sum stops at 90, so two lines stand above the caret's.
    y = m_layout.lineHeight(line);
    for (;;) {
        const auto previous = m_layout.previousLine(line);
        if (!previous)
            break;
        const qreal h = m_layout.lineHeight(*previous);
        if (y + h > bottom)
            break;
        y += h;
        line = *previous;
    }
    m_top = m_layout.lineStart(line);
}

void Viewport::scrollLines(qsizetype count)
{
    MemoLayout::Line line = m_layout.lineAt(m_top);
    if (count < 0) {
        for (; count < 0; ++count) {
            const auto previous = m_layout.previousLine(line);
            if (!previous)
                break;
            line = *previous;
        }
        m_top = m_layout.lineStart(line);
        return;
    }
    // The view scrolls down until the text's last line is at the bottom.
    MemoLayout::Line last = m_layout.lineAt(m_buffer.length());
    // Finds the lowest top allowed, by filling the view upwards from the last line of the text.
    qreal y = m_layout.lineHeight(last);
    for (;;) {
        const auto previous = m_layout.previousLine(last);
        if (!previous || y + m_layout.lineHeight(*previous) > visibleHeight())
            break;
        y += m_layout.lineHeight(*previous);
        last = *previous;
    }
    const qsizetype maxTop = m_layout.lineStart(last);
    for (; count > 0 && m_layout.lineStart(line) < maxTop; --count) {
        const auto next = m_layout.nextLine(line);
        if (!next)
            break;
        line = *next;
    }
    // A top already past that limit, as after text at the end was removed, stays put: with a limit
    // of 500 and the top at 620, scrolling down gives 620 and does not jump back.
    m_top = std::min(m_layout.lineStart(line), std::max(maxTop, m_top));
}

QRect Viewport::caretRect(qsizetype caret)
{
    const auto y = lineY(caret);
    if (!y)
        return {};
    const MemoLayout::Line line = m_layout.lineAt(caret);
    const qreal x = m_rect.left() + m_layout.xOfPosition(line, caret);
    return QRect(int(x) - 1, int(*y), 3, int(std::ceil(m_layout.lineHeight(line))));
}

QRect Viewport::characterRect(qsizetype position)
{
    const auto y = lineY(position);
    if (!y || position >= m_buffer.length())
        return {};
    const MemoLayout::Line line = m_layout.lineAt(position);
    const qreal x1 = m_layout.xOfPosition(line, position);
    // Kept within the line, so that the width is not measured to a place on the next one.
    const qsizetype next = std::min(m_layout.lineEnd(line), position + 1);
    const qreal x2 = next > position ? m_layout.xOfPosition(line, next) : x1;
    // In right-to-left text the next position lies to the left, hence the smaller x and the
    // absolute width. A character without width still gets one pixel.
    return QRect(
        QPoint(int(m_rect.left() + std::min(x1, x2)), int(*y)),
        QSize(std::max(1, int(std::abs(x2 - x1))), int(std::ceil(m_layout.lineHeight(line)))));
}

qsizetype Viewport::positionAt(QPoint point)
{
    MemoLayout::Line line = m_layout.lineAt(m_top);
    qreal y = m_rect.top();
    for (;;) {
        // Below the view, the last line shown is the nearest.
        const qreal h = m_layout.lineHeight(line);
        // A point above the view stops at once on the top line, as its y is less than that line's
        // bottom.
        if (point.y() < y + h || y + h > m_rect.bottom())
            break;
        const auto next = m_layout.nextLine(line);
        if (!next)
            break;
        y += h;
        line = *next;
    }
    return boundaryAtX(line, point.x() - m_rect.left());
}

qsizetype Viewport::boundaryAtX(const MemoLayout::Line& line, qreal x)
{
    // The layout's answer, or the boundaries on either side of it when one
    // of those lies nearer: inside a cluster the layout may stop where
    // Unicode does not, or pass over a boundary that it does not know.
    const qsizetype at = m_layout.positionAtX(line, x);
    const bool atBoundary = isGraphemeBoundary(m_buffer, at);
    const qsizetype candidates[] = {atBoundary ? previousGraphemeBoundary(m_buffer, at)
                                               : snapToGrapheme(m_buffer, at),
                                    nextGraphemeBoundary(m_buffer, at)};
    // Minus one means that no boundary has been accepted yet; the first candidate on this line is
    // then taken at whatever distance.
    qsizetype best = atBoundary ? at : -1;
    qreal bestDistance = atBoundary ? std::abs(m_layout.xOfPosition(line, at) - x) : 0;
    for (const qsizetype candidate : candidates) {
        // The end of a wrapped display line stands on the next one.
        if (candidate < m_layout.lineStart(line) || !(m_layout.lineAt(candidate) == line))
            continue;
        const qreal distance = std::abs(m_layout.xOfPosition(line, candidate) - x);
        // Strictly nearer, so that a tie keeps the layout's own answer.
        if (best < 0 || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best < 0 ? candidates[0] : best;
}

qsizetype Viewport::displayLineStart(qsizetype position)
{
    return m_layout.lineStart(m_layout.lineAt(position));
}

qsizetype Viewport::displayLineEnd(qsizetype position)
{
    // The end of a wrapped line is the next line's start: the caret stops at
    // the boundary before it (before the space the line broke at).
    const MemoLayout::Line line = m_layout.lineAt(position);
    const qsizetype end = m_layout.lineEnd(line);
    // A line is wrapped when another follows it in its segment, or when the paragraph goes on in a
    // further segment.
    const bool wrapped =
        line.index + 1 < m_layout.layout(line.segment)->lineCount() || !line.segment.last;
    if (!wrapped)
        return end;
    // The boundary before the end may lie ahead of the line's start when one cluster fills the
    // line; the start is then the answer.
    return std::max(m_layout.lineStart(line), previousGraphemeBoundary(m_buffer, end));
}

bool Viewport::rightToLeft(qsizetype position)
{
    return m_layout.directionAt(position) == Qt::RightToLeft;
}

qreal Viewport::xOfPosition(qsizetype position)
{
    return m_layout.xOfPosition(m_layout.lineAt(position), position);
}

std::optional<qsizetype> Viewport::positionLinesAway(qsizetype position, qsizetype count, qreal x)
{
    MemoLayout::Line line = m_layout.lineAt(position);
    qsizetype moved = 0;
    // Stops early at either end of the text: asked for 5 lines down with 2 below, it moves 2. Only
    // a walk that moved nowhere gives none.
    for (; moved != count; moved += count > 0 ? 1 : -1) {
        const auto next = count > 0 ? m_layout.nextLine(line) : m_layout.previousLine(line);
        if (!next)
            break;
        line = *next;
    }
    if (moved == 0)
        return std::nullopt;
    return boundaryAtX(line, x);
}
