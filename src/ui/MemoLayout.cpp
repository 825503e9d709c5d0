#include "ui/MemoLayout.h"

#include "textbuffer/TextBuffer.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// How far before a nominal cut a space or tab is looked for, and how far
// after it a grapheme boundary. Their sum stays well below SegmentUnits, so
// segment starts always increase.
constexpr qsizetype LookBack = 256;
constexpr qsizetype LookAhead = 64;
static_assert(LookBack + LookAhead < MemoLayout::SegmentUnits / 2);

// At most this many segments keep their layout.
constexpr std::size_t MaxCachedLayouts = 128;

} // namespace

MemoLayout::MemoLayout(const TextBuffer& buffer) : m_buffer(buffer)
{
    setFont(m_font);
}

MemoLayout::~MemoLayout() = default;

void MemoLayout::setFont(const QFont& font)
{
    m_font = font;
    m_controls = ControlGlyphs(font);
    // Tab stops every 8 average character widths.
    m_tabStop = std::max<qreal>(1, 8 * QFontMetricsF(font).averageCharWidth());
    invalidate();
}

void MemoLayout::setWidth(qreal width)
{
    width = std::max<qreal>(1, width);
    if (width == m_width)
        return;
    m_width = width;
    invalidate();
}

void MemoLayout::setPreedit(qsizetype position, const QString& text, int cursor)
{
    // Only the segments that show the preedit, before and after, change.
    if (m_preeditSegment >= 0)
        m_cache.erase(m_preeditSegment);
    m_preedit = text;
    m_preeditPos = text.isEmpty() ? -1 : position;
    m_preeditCursor = cursor;
    m_preeditSegment = -1;
    if (!text.isEmpty()) {
        m_preeditSegment = segmentAt(position).start;
        m_cache.erase(m_preeditSegment);
    }
}

void MemoLayout::invalidate()
{
    m_cache.clear();
    m_recent = {};
}

namespace {

qreal heightOf(const QTextLayout& layout)
{
    const QTextLine last = layout.lineAt(layout.lineCount() - 1);
    return last.y() + last.height();
}

} // namespace

std::optional<qreal> MemoLayout::textChanged(const TextBuffer::Change& change, qsizetype lineDelta)
{
    m_recent = {};
    // The preedit's segment is found again when the preedit is set again.
    if (!m_preedit.isEmpty()) {
        m_cache.clear();
        m_preeditSegment = -1;
        return std::nullopt;
    }
    std::optional<qreal> editedHeight;
    // A paragraph's segments depend on its own units only, so a paragraph
    // the edit does not touch keeps them. Untouched means: the paragraph
    // and its CR LF end before the edit (an insertion right after the LF
    // cannot pair with it), or the CR LF before the paragraph starts at or
    // after the removed range's end (an insertion before the CR leaves the
    // pair as it is).
    const qsizetype delta = change.inserted - change.removed;
    const qsizetype editEnd = change.position + change.removed;
    std::unordered_map<qsizetype, Entry> kept;
    kept.reserve(m_cache.size());
    for (auto& [start, entry] : m_cache) {
        Segment& s = entry.segment;
        if (lineDelta == 0 && s.index == 0 && s.last && s.paraStart <= change.position &&
            editEnd <= s.paraEnd)
            editedHeight = heightOf(*entry.layout);
        if (s.paraEnd + 2 <= change.position) {
            kept.emplace(start, std::move(entry));
        } else if (s.line > 0 && s.paraStart - 2 >= editEnd) {
            s.line += lineDelta;
            s.paraStart += delta;
            s.paraEnd += delta;
            s.start += delta;
            s.end += delta;
            kept.emplace(s.start, std::move(entry));
        }
    }
    m_cache.swap(kept);
    return editedHeight;
}

QString MemoLayout::cacheMismatch() const
{
    for (const auto& [start, entry] : m_cache) {
        const Segment& s = entry.segment;
        const auto describe = [&](const char* what) {
            return QStringLiteral("the layout cached at %1 (line %2, %3..%4): %5")
                .arg(start)
                .arg(s.line)
                .arg(s.start)
                .arg(s.end)
                .arg(QLatin1String(what));
        };
        if (start != s.start)
            return describe("keyed at another start");
        if (s.end > m_buffer.length() || segmentAt(s.start) != s)
            return describe("not the segment the text has there");
        if (m_preeditSegment != s.start && entry.layout->text() != displayText(s))
            return describe("shows other text");
    }
    return {};
}

std::optional<qsizetype> MemoLayout::segmentStart(qsizetype paraStart, qsizetype length,
                                                  qsizetype k) const
{
    if (k == 0)
        return 0;
    const qsizetype nominal = k * SegmentUnits;
    if (nominal - LookBack >= length)
        return std::nullopt;
    const qsizetype from = nominal - LookBack;
    const qsizetype to = std::min(length, nominal + LookAhead);
    const QString window = m_buffer.mid(paraStart + from, to - from);
    // After the last space or tab before the nominal cut, so that words
    // stay whole across segments where the text has spaces at all.
    for (qsizetype i = std::min(nominal, to) - from; i > 0; --i) {
        const char16_t u = window.at(i - 1).unicode();
        if (u == u' ' || u == u'\t') {
            const qsizetype start = from + i;
            return start < length ? std::optional(start) : std::nullopt;
        }
    }
    if (nominal >= length)
        return std::nullopt;
    // Else the first grapheme boundary at or after it, never inside a
    // surrogate pair.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(nominal - from);
    qsizetype at = finder.isAtBoundary() ? nominal - from : finder.toNextBoundary();
    if (at < 0 || from + at >= to) {
        at = nominal - from;
        if (window.at(at).isLowSurrogate() && window.at(at - 1).isHighSurrogate())
            ++at;
    }
    const qsizetype start = from + at;
    return start < length ? std::optional(start) : std::nullopt;
}

MemoLayout::Segment MemoLayout::makeSegment(qsizetype line, qsizetype paraStart, qsizetype paraEnd,
                                            qsizetype k, qsizetype start) const
{
    Segment s;
    s.line = line;
    s.paraStart = paraStart;
    s.paraEnd = paraEnd;
    s.index = k;
    s.start = paraStart + start;
    const auto next = segmentStart(paraStart, paraEnd - paraStart, k + 1);
    s.last = !next;
    s.end = next ? paraStart + *next : paraEnd;
    return s;
}

qsizetype MemoLayout::paragraphEnd(qsizetype line, qsizetype paraStart) const
{
    // Most paragraphs are short: a look at their units is cheaper than the
    // line index.
    constexpr qsizetype ScanUnits = 1024;
    const qsizetype length = m_buffer.length();
    const qsizetype scan = std::min(ScanUnits, length - paraStart);
    qsizetype at = paraStart;
    qsizetype end = -1;
    bool afterCr = false;
    m_buffer.forEachChunk(paraStart, scan, [&](QStringView chunk) {
        if (afterCr && !chunk.isEmpty() && chunk.front() == u'\n') {
            end = at - 1;
            return false;
        }
        for (qsizetype lf = chunk.indexOf(u'\n', 1); lf > 0; lf = chunk.indexOf(u'\n', lf + 1)) {
            if (chunk[lf - 1] == u'\r') {
                end = at + lf - 1;
                return false;
            }
        }
        afterCr = !chunk.isEmpty() && chunk.back() == u'\r';
        at += chunk.size();
        return true;
    });
    if (end >= 0)
        return end;
    if (paraStart + scan == length)
        return length;
    return m_buffer.lineEnd(line);
}

MemoLayout::Segment MemoLayout::segmentAt(qsizetype position) const
{
    position = std::clamp<qsizetype>(position, 0, m_buffer.length());
    // The same few segments are asked for again and again between edits.
    for (const std::optional<Segment>& recent : m_recent)
        if (recent && recent->start <= position &&
            (position < recent->end || (recent->last && position <= recent->paraEnd)))
            return *recent;
    const Segment found = findSegment(position);
    m_recent[m_recentNext] = found;
    m_recentNext = (m_recentNext + 1) % m_recent.size();
    return found;
}

MemoLayout::Segment MemoLayout::findSegment(qsizetype position) const
{
    const qsizetype line = m_buffer.lineOf(position);
    const qsizetype paraStart = m_buffer.lineStart(line);
    const qsizetype paraEnd = m_buffer.lineEnd(line);
    const qsizetype length = paraEnd - paraStart;
    const qsizetype rel = std::min(position - paraStart, length);
    // Segment k starts within [k*N - LookBack, k*N + LookAhead]: only the
    // two or three candidates around rel / N need a look.
    for (qsizetype k = (rel + LookBack) / SegmentUnits; k > 0; --k) {
        const auto start = segmentStart(paraStart, length, k);
        if (start && *start <= rel)
            return makeSegment(line, paraStart, paraEnd, k, *start);
    }
    return makeSegment(line, paraStart, paraEnd, 0, 0);
}

std::optional<MemoLayout::Segment> MemoLayout::nextSegment(const Segment& segment) const
{
    if (!segment.last)
        return makeSegment(segment.line, segment.paraStart, segment.paraEnd, segment.index + 1,
                           segment.end - segment.paraStart);
    if (segment.line + 1 >= m_buffer.lineCount())
        return std::nullopt;
    // The next paragraph starts after this one's CR LF.
    const qsizetype line = segment.line + 1;
    const qsizetype paraStart = segment.paraEnd + 2;
    return makeSegment(line, paraStart, paragraphEnd(line, paraStart), 0, 0);
}

std::optional<MemoLayout::Segment> MemoLayout::previousSegment(const Segment& segment) const
{
    if (segment.index > 0) {
        for (qsizetype k = segment.index - 1; k >= 0; --k) {
            const auto start =
                segmentStart(segment.paraStart, segment.paraEnd - segment.paraStart, k);
            if (start)
                return makeSegment(segment.line, segment.paraStart, segment.paraEnd, k, *start);
        }
    }
    if (segment.line == 0)
        return std::nullopt;
    // The last segment of the paragraph before.
    return segmentAt(m_buffer.lineEnd(segment.line - 1));
}

QString MemoLayout::displayText(const Segment& segment,
                                QList<QTextLayout::FormatRange>* marks) const
{
    QString text = m_buffer.mid(segment.start, segment.end - segment.start);
    const auto ranges = m_controls.substitute(text);
    if (marks)
        *marks = ranges;
    return text;
}

QTextLayout* MemoLayout::layout(const Segment& segment)
{
    const auto found = m_cache.find(segment.start);
    if (found != m_cache.end() && found->second.segment == segment)
        return found->second.layout.get();
    if (m_cache.size() >= MaxCachedLayouts)
        m_cache.clear();

    QList<QTextLayout::FormatRange> marks;
    auto layout = std::make_unique<QTextLayout>(displayText(segment, &marks), m_font);
    ++m_built;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(m_tabStop);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    if (m_preeditSegment == segment.start && !m_preedit.isEmpty()) {
        const int at = int(m_preeditPos - segment.start);
        layout->setPreeditArea(at, m_preedit);
        ControlGlyphs::makeRoom(marks, at, int(m_preedit.size()));
    }
    layout->setFormats(marks);
    layout->beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(m_width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();

    QTextLayout* raw = layout.get();
    m_cache[segment.start] = Entry{segment, std::move(layout)};
    return raw;
}

int MemoLayout::toLayout(const Segment& segment, qsizetype position) const
{
    qsizetype rel = std::clamp<qsizetype>(position - segment.start, 0, segment.end - segment.start);
    if (m_preeditSegment == segment.start && !m_preedit.isEmpty() && position > m_preeditPos)
        rel += m_preedit.size();
    return int(rel);
}

qsizetype MemoLayout::fromLayout(const Segment& segment, int layoutPosition) const
{
    qsizetype rel = layoutPosition;
    if (m_preeditSegment == segment.start && !m_preedit.isEmpty()) {
        const qsizetype at = m_preeditPos - segment.start;
        if (rel > at)
            rel = std::max(at, rel - m_preedit.size());
    }
    return segment.start + std::clamp<qsizetype>(rel, 0, segment.end - segment.start);
}

MemoLayout::Line MemoLayout::lineAt(qsizetype position)
{
    const Segment segment = segmentAt(position);
    QTextLayout* lay = layout(segment);
    const QTextLine line = lay->lineForTextPosition(toLayout(segment, position));
    return Line{segment, line.isValid() ? line.lineNumber() : lay->lineCount() - 1};
}

std::optional<MemoLayout::Line> MemoLayout::nextLine(const Line& line)
{
    if (line.index + 1 < layout(line.segment)->lineCount())
        return Line{line.segment, line.index + 1};
    const auto next = nextSegment(line.segment);
    if (!next)
        return std::nullopt;
    return Line{*next, 0};
}

std::optional<MemoLayout::Line> MemoLayout::previousLine(const Line& line)
{
    if (line.index > 0)
        return Line{line.segment, line.index - 1};
    const auto previous = previousSegment(line.segment);
    if (!previous)
        return std::nullopt;
    return Line{*previous, layout(*previous)->lineCount() - 1};
}

qsizetype MemoLayout::lineStart(const Line& line)
{
    const QTextLine l = layout(line.segment)->lineAt(line.index);
    return fromLayout(line.segment, l.textStart());
}

qsizetype MemoLayout::lineEnd(const Line& line)
{
    const QTextLine l = layout(line.segment)->lineAt(line.index);
    return fromLayout(line.segment, l.textStart() + l.textLength());
}

qreal MemoLayout::lineHeight(const Line& line)
{
    return layout(line.segment)->lineAt(line.index).height();
}

qreal MemoLayout::lineTop(const Line& line)
{
    return layout(line.segment)->lineAt(line.index).y();
}

qsizetype MemoLayout::positionAtX(const Line& line, qreal x)
{
    QTextLayout* lay = layout(line.segment);
    const QTextLine l = lay->lineAt(line.index);
    // QTextLine works in 26.6 fixed point: an x far past the line (the end
    // keys ask for 1e9) would overflow it and land at the line's start.
    const qreal right = l.x() + std::max(l.width(), l.naturalTextWidth()) + 1;
    x = std::clamp(x, l.x() - 1, right);
    int at = l.xToCursor(x, QTextLine::CursorBetweenCharacters);
    // Past the end of a wrapped line the caret stays on that line: the end
    // of the line is the start of the next one.
    const bool wrapped = line.index + 1 < lay->lineCount() || !line.segment.last;
    if (wrapped && at >= l.textStart() + l.textLength() && l.textLength() > 0)
        at = lay->previousCursorPosition(l.textStart() + l.textLength());
    return fromLayout(line.segment, at);
}

qreal MemoLayout::xOfPosition(const Line& line, qsizetype position)
{
    int at = toLayout(line.segment, position);
    if (m_preeditSegment == line.segment.start && position == m_preeditPos)
        at += m_preeditCursor;
    return layout(line.segment)->lineAt(line.index).cursorToX(at);
}
