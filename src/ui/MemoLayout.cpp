#include "ui/MemoLayout.h"

#include "textbuffer/TextBoundaries.h"
#include "textbuffer/TextBuffer.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace {

// How far before a block's nominal start a line-break opportunity is looked
// for, and how much text after it decides one. Their sum stays well below
// BlockUnits, so block starts always increase.
constexpr qsizetype LookBack = 256;
constexpr qsizetype LookAhead = 64;
static_assert(LookBack + LookAhead < MemoLayout::BlockUnits / 2);

// At most this many blocks keep their walk.
constexpr std::size_t MaxWalks = 64;

// A position further than this past what a walk has found is shown from a
// provisional run, which starts about RunLead units before it (a screenful,
// endUnits, before the block's end for the end itself, so that a view of the
// end holds no line cut short where an earlier run ends at its start); a run
// made before another, for a view that goes up, about BackLead units.
constexpr qsizetype FarUnits = 8 * MemoLayout::SegmentUnits;
constexpr qsizetype RunLead = 256;
constexpr qsizetype BackLead = MemoLayout::SegmentUnits / 2;

// Whether a layout of [start, end) of the paragraph at `paraStart` starts
// its script items where one layout of the whole paragraph does without
// being told: one from the paragraph's start no longer than an item.
bool itemsAsWhole(qsizetype paraStart, qsizetype start, qsizetype end)
{
    return start == paraStart && end - start <= MaxItemUnits;
}

// The least window a walk lays out for a view (viewUnits).
constexpr qsizetype MinViewUnits = 256;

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
    const QFontMetricsF metrics(font);
    m_tabStop = std::max<qreal>(1, 8 * metrics.averageCharWidth());
    m_charWidth = std::max<qreal>(1, metrics.averageCharWidth());
    m_lineHeight = std::max<qreal>(1, metrics.height());
    m_unitsPerLine = 0;
    invalidate();
    m_itemCuts.clear();
}

void MemoLayout::setViewHeight(qreal height)
{
    m_viewHeight = height;
}

qsizetype MemoLayout::screenUnits() const
{
    // The lines shown, the two a window's end may change and one more, of
    // as many units as average characters fill the width.
    const qreal lines = std::ceil(m_viewHeight / m_lineHeight) + 3;
    return m_viewHeight <= 0 ? 0 : qsizetype(lines * std::ceil(m_width / m_charWidth));
}

qsizetype MemoLayout::endUnits() const
{
    // The lines shown and one more, of as many units as this width's lines
    // were seen to hold (average characters before any was seen).
    const qreal lines = std::ceil(m_viewHeight / m_lineHeight) + 1;
    const qreal perLine = m_unitsPerLine > 0 ? m_unitsPerLine : std::ceil(m_width / m_charWidth);
    return m_viewHeight <= 0 ? 0 : qsizetype(std::ceil(lines * perLine));
}

qsizetype MemoLayout::viewUnits() const
{
    if (m_viewHeight <= 0)
        return SegmentUnits;
    return std::clamp(screenUnits(), MinViewUnits, SegmentUnits);
}

void MemoLayout::setWidth(qreal width)
{
    width = std::max<qreal>(1, width);
    if (width == m_width)
        return;
    m_width = width;
    m_unitsPerLine = 0;
    // The item starts depend on the text alone.
    auto cuts = std::move(m_itemCuts);
    invalidate();
    m_itemCuts = std::move(cuts);
}

void MemoLayout::setPreedit(qsizetype position, const QString& text, int cursor,
                            const QList<QTextLayout::FormatRange>& formats)
{
    // Only the segments that show the preedit, before and after, change.
    if (m_preeditSegment >= 0)
        m_cache.erase(m_preeditSegment);
    m_preedit = text;
    m_preeditPos = text.isEmpty() ? -1 : position;
    m_preeditCursor = cursor;
    m_preeditFormats = formats;
    m_preeditSegment = -1;
    if (!text.isEmpty()) {
        m_preeditSegment = segmentAt(position).start;
        m_cache.erase(m_preeditSegment);
    }
}

void MemoLayout::invalidate()
{
    m_cache.clear();
    m_walks.clear();
    m_itemCuts.clear();
    m_window.reset();
    m_recent = {};
    m_runsChanged = m_staleLayouts = false;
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
    m_window.reset();
    if (m_staleLayouts)
        dropProvisionalLayouts();
    // The preedit's segment is found again when the preedit is set again.
    if (!m_preedit.isEmpty()) {
        m_cache.clear();
        m_itemCuts.clear();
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
    // The layouts of a walked paragraph's segments that end, text and all,
    // before the edit: they stay where the paragraph's walk keeps their
    // starts (below).
    std::vector<Entry> before;
    // Where the second display line of a walked segment holding the edit
    // starts, by the segment's start.
    std::map<qsizetype, qsizetype> secondLines;
    for (auto& [start, entry] : m_cache) {
        Segment& s = entry.segment;
        if (s.index >= 0 && s.start <= change.position && change.position < s.end &&
            entry.layout->lineCount() > 1)
            secondLines[s.start] = s.start + entry.layout->lineAt(1).textStart();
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
        } else if (lineDelta == 0 && s.index >= 0 && !s.last &&
                   s.start + entry.layout->text().size() <= change.position) {
            before.push_back(std::move(entry));
        }
    }
    m_cache.swap(kept);

    // Item starts: an untouched paragraph keeps them, shifted with the text.
    // The edited one has them found anew; its old line starts after the
    // edit may be taken back only from `resync` on, where its new item starts
    // are the old ones shifted (before that, a start of the length limit may
    // have moved).
    std::map<qsizetype, ItemCuts> cuts;
    std::map<qsizetype, qsizetype> resync;
    // The edited paragraphs: their old starts after the edit, shifted, and
    // how far they had been found.
    struct Edited {
        qsizetype paraStart = 0;
        qsizetype editedEnd = 0;
        std::vector<ItemStart> old;
        qsizetype oldReached = 0;
        bool oldWhole = false;
        bool oldComplete = false;
        // Where the new starts after it are the old ones, when they were
        // found near the edit.
        std::optional<qsizetype> met;
    };
    std::vector<Edited> edits;
    for (auto& [start, entry] : m_itemCuts) {
        if (entry.paraEnd + 2 <= change.position) {
            cuts.emplace(start, std::move(entry));
        } else if (entry.paraStart > 0 && entry.paraStart - 2 >= editEnd) {
            entry.paraStart += delta;
            entry.paraEnd += delta;
            cuts.emplace(entry.paraStart, std::move(entry));
        } else if (lineDelta == 0) {
            Edited edited;
            edited.paraStart = entry.paraStart;
            edited.editedEnd = change.position + change.inserted - entry.paraStart;
            edited.oldReached = entry.whole ? entry.paraEnd - entry.paraStart + delta
                                            : entry.scanner.reached() + delta;
            edited.oldWhole = entry.whole.has_value();
            edited.oldComplete =
                entry.whole || entry.scanner.reached() == entry.paraEnd - entry.paraStart;
            entry.paraEnd += delta;
            if (entry.whole) {
                // Found near the edit where its levels changed only there.
                const qsizetype paraStart = entry.paraStart;
                edited.met = editItemStarts(
                    [this, paraStart](qsizetype from, qsizetype to) {
                        return displayText(paraStart + from, paraStart + to);
                    },
                    entry.paraEnd - paraStart, entry.direction, *entry.whole, entry.context,
                    change.position - paraStart, change.removed, change.inserted);
            }
            if (!edited.met) {
                for (ItemStart item : entry.starts()) {
                    item.at += delta;
                    if (item.at - delta >= editEnd - entry.paraStart && item.at > edited.editedEnd)
                        edited.old.push_back(item);
                }
                if (entry.whole) {
                    entry.scanner = ItemScanner(entry.direction);
                    entry.whole.reset();
                } else {
                    entry.scanner.rewind(change.position - entry.paraStart);
                }
            }
            edits.push_back(std::move(edited));
            cuts.emplace(start, std::move(entry));
        }
    }
    m_itemCuts.swap(cuts);
    for (const Edited& edited : edits) {
        const auto entry = m_itemCuts.find(edited.paraStart);
        if (entry == m_itemCuts.end())
            continue;
        const qsizetype paraStart = edited.paraStart;
        const qsizetype paraEnd = entry->second.paraEnd;
        // While the bidi levels are the paragraph's before and after the
        // edit, the item starts after one that both have, with the same
        // scan state, are the same: scanned past the edit far enough to
        // meet one (a start of the length limit may have moved). Else the
        // two lists must have the same tail.
        const qsizetype length = paraEnd - paraStart;
        if (edited.met) {
            resync[paraStart] = paraStart + *edited.met;
            continue;
        }
        const ItemCuts* now = itemCutsFor(
            paraStart, paraEnd, entry->second.direction,
            paraStart + std::min(edited.oldReached, edited.editedEnd + 2 * MaxItemUnits));
        const bool bidi = now && (now->whole || edited.oldWhole);
        if (bidi)
            now = itemCutsFor(paraStart, paraEnd, entry->second.direction, paraEnd);
        qsizetype from = 0;
        if (now) {
            from = length;
            const auto after = [&edited](const ItemStart& item) {
                return item.at > edited.editedEnd;
            };
            std::vector<ItemStart> tail;
            std::copy_if(now->starts().begin(), now->starts().end(), std::back_inserter(tail),
                         after);
            const std::vector<ItemStart>& old = edited.old;
            if (bidi) {
                const auto same =
                    std::mismatch(tail.rbegin(), tail.rend(), old.rbegin(), old.rend());
                if (!edited.oldComplete)
                    from = length;
                else if (same.first == tail.rend() && same.second == old.rend())
                    from = edited.editedEnd + 1;
                else if (same.first != tail.rbegin())
                    from = std::prev(same.first)->at;
            } else {
                auto o = old.begin();
                for (const ItemStart& item : tail) {
                    while (o != old.end() && o->at < item.at)
                        ++o;
                    if (o != old.end() && *o == item) {
                        from = item.at;
                        break;
                    }
                }
                if (tail.empty() && old.empty() && edited.oldComplete &&
                    now->scanner.reached() == length)
                    from = edited.editedEnd + 1;
            }
        }
        resync[paraStart] = paraStart + from;
    }

    // A walk of a block the edit lies in keeps the segment starts whose next
    // display line starts before the edit (a line's start depends only on
    // the text up to the next line's end), when the paragraph keeps its
    // direction and the block its start; the old starts after the edit wait
    // in `pending` for the new walk to meet them.
    std::map<qsizetype, Walk> walks;
    for (auto& [start, walk] : m_walks) {
        if (walk.paraEnd + 2 <= change.position) {
            walks.emplace(start, std::move(walk));
            continue;
        }
        if (walk.paraStart > 0 && walk.paraStart - 2 >= editEnd) {
            walk.paraStart += delta;
            walk.paraEnd += delta;
            walk.blockEnd += delta;
            for (qsizetype& at : walk.starts)
                at += delta;
            for (qsizetype& at : walk.pending)
                at += delta;
            for (Run& run : walk.runs) {
                for (qsizetype& at : run.starts)
                    at += delta;
                run.end += delta;
            }
            walks.emplace(start + delta, std::move(walk));
            continue;
        }
        const qsizetype oldLength = walk.paraEnd - walk.paraStart;
        const qsizetype newLength = oldLength + delta;
        if (lineDelta != 0 || (oldLength > ExactUnits) != (newLength > ExactUnits) ||
            newLength <= SegmentUnits || change.position < start || editEnd > walk.blockEnd)
            continue;
        // A block of a paragraph too long to walk keeps its walk when the
        // edit leaves the block's start where it was.
        if (blockStart(walk.paraStart, newLength, walk.block) != start - walk.paraStart)
            continue;
        if (paragraphDirection(walk.paraStart, walk.paraStart + newLength) != walk.direction)
            continue;
        const auto next = blockStart(walk.paraStart, newLength, walk.block + 1);
        const qsizetype blockEnd = next ? walk.paraStart + *next : walk.paraStart + newLength;
        std::vector<qsizetype>& starts = walk.starts;
        const auto after = std::upper_bound(starts.begin(), starts.end(), change.position);
        std::size_t keep = std::size_t(after - starts.begin());
        // The segment holding the edit goes, and the one before when the
        // edit begins right at a segment's start; but the segment holding
        // it stays when its second line starts before the edit.
        const auto second = secondLines.find(starts[keep - 1]);
        const bool keepHolding = second != secondLines.end() && second->second < change.position;
        if (keep > 1 && !keepHolding)
            --keep;
        if (keep > 1 && !keepHolding && starts[keep] == change.position)
            --keep;
        // Old starts still waiting from an earlier edit were never met by
        // the walk: they go, the walk's own starts stand for the old text.
        walk.pending.clear();
        for (std::size_t i = keep; i < starts.size(); ++i)
            if (starts[i] >= editEnd && starts[i] > change.position && starts[i] + delta < blockEnd)
                walk.pending.push_back(starts[i] + delta);
        walk.pendingComplete = walk.complete && blockEnd == walk.blockEnd + delta;
        const auto synced = resync.find(walk.paraStart);
        const qsizetype keepFrom =
            synced != resync.end() ? synced->second
            : itemCutsFor(walk.paraStart, walk.paraEnd + delta, walk.direction, walk.paraStart)
                ? walk.paraEnd + delta
                : walk.paraStart;
        std::erase_if(walk.pending, [keepFrom](qsizetype at) { return at < keepFrom; });
        for (Entry& entry : before) {
            Segment& s = entry.segment;
            if (entry.layout && s.paraStart == walk.paraStart && s.start >= start &&
                s.end <= starts[keep - 1]) {
                s.paraEnd += delta;
                m_cache.emplace(s.start, std::move(entry));
            }
        }
        starts.resize(keep);
        walk.runs.clear();
        walk.complete = false;
        walk.paraEnd += delta;
        walk.blockEnd = blockEnd;
        walks.emplace(start, std::move(walk));
    }
    m_walks.swap(walks);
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
        // A segment's layout may hold more of the paragraph after its lines.
        const QString shown = entry.layout->text();
        if (m_preeditSegment != s.start &&
            (s.start + shown.size() > s.paraEnd || shown.size() < s.end - s.start ||
             shown != displayText(s.start, s.start + shown.size())))
            return describe("shows other text");
    }
    for (const auto& [start, walk] : m_walks) {
        if (walk.starts.empty() || walk.starts.front() != start)
            return QStringLiteral("the walk at %1: its first start is not the block's").arg(start);
        // Every start kept must be a display line's start in one layout of
        // the whole block.
        const auto whole = makeLayout(start, walk.blockEnd, walk.direction, false);
        std::vector<qsizetype> lineStarts;
        for (int i = 0; i < whole->lineCount(); ++i)
            lineStarts.push_back(start + whole->lineAt(i).textStart());
        for (qsizetype at : walk.starts)
            if (!std::binary_search(lineStarts.begin(), lineStarts.end(), at))
                return QStringLiteral("the walk at %1 keeps %2, no display line's start")
                    .arg(start)
                    .arg(at);
    }
    return {};
}

std::optional<qsizetype> MemoLayout::blockStart(qsizetype paraStart, qsizetype length,
                                                qsizetype k) const
{
    if (k == 0)
        return 0;
    const qsizetype nominal = k * BlockUnits;
    if (length <= ExactUnits || nominal >= length)
        return std::nullopt;
    // At the last line-break opportunity before the nominal start, so that
    // words stay whole across blocks.
    const qsizetype from = paraStart + nominal - LookBack;
    const qsizetype at = previousLineBreakOpportunity(m_buffer, from, paraStart + nominal,
                                                      paraStart + nominal + LookAhead);
    if (at > from)
        return at - paraStart;
    // Else at a grapheme boundary, never inside a surrogate pair.
    const qsizetype boundary = isGraphemeBoundary(m_buffer, paraStart + nominal)
                                   ? paraStart + nominal
                                   : nextGraphemeBoundary(m_buffer, paraStart + nominal);
    return boundary - paraStart < length ? std::optional(boundary - paraStart) : std::nullopt;
}

Qt::LayoutDirection MemoLayout::paragraphDirection(qsizetype paraStart, qsizetype paraEnd) const
{
    // The first strong character outside isolates, as QString's own test.
    std::optional<Qt::LayoutDirection> found;
    int isolates = 0;
    char16_t high = 0;
    m_buffer.forEachChunk(paraStart, paraEnd - paraStart, [&](QStringView chunk) {
        for (const QChar c : chunk) {
            char32_t u = c.unicode();
            if (c.isHighSurrogate()) {
                high = c.unicode();
                continue;
            }
            if (c.isLowSurrogate() && high)
                u = QChar::surrogateToUcs4(high, c.unicode());
            high = 0;
            switch (QChar::direction(u)) {
            case QChar::DirRLI:
            case QChar::DirLRI:
            case QChar::DirFSI:
                ++isolates;
                break;
            case QChar::DirPDI:
                isolates = std::max(0, isolates - 1);
                break;
            case QChar::DirL:
                if (isolates == 0)
                    found = Qt::LeftToRight;
                break;
            case QChar::DirR:
            case QChar::DirAL:
                if (isolates == 0)
                    found = Qt::RightToLeft;
                break;
            default:
                break;
            }
            if (found)
                return false;
        }
        return true;
    });
    return found.value_or(Qt::LeftToRight);
}

MemoLayout::Walk& MemoLayout::walkFor(qsizetype paraStart, qsizetype paraEnd, qsizetype k,
                                      qsizetype start) const
{
    const qsizetype at = paraStart + start;
    const auto found = m_walks.find(at);
    if (found != m_walks.end() && found->second.paraStart == paraStart &&
        found->second.paraEnd == paraEnd && found->second.block == k)
        return found->second;
    if (m_walks.size() >= MaxWalks)
        m_walks.clear();
    Walk walk;
    walk.paraStart = paraStart;
    walk.paraEnd = paraEnd;
    walk.block = k;
    const auto next = blockStart(paraStart, paraEnd - paraStart, k + 1);
    walk.blockEnd = next ? paraStart + *next : paraEnd;
    walk.direction = paragraphDirection(paraStart, paraEnd);
    walk.starts.push_back(at);
    return m_walks[at] = std::move(walk);
}

std::vector<qsizetype> MemoLayout::windowStarts(qsizetype from, qsizetype limit, const Walk& walk,
                                                bool exact, qsizetype first) const
{
    for (qsizetype window = first;; window *= 2) {
        qsizetype end = std::min(limit, from + window);
        if (end < limit) {
            end = snapToGrapheme(m_buffer, end);
            if (end <= from)
                end = nextGraphemeBoundary(m_buffer, from);
        }
        if (end >= limit)
            return {};
        auto laid = makeLayout(from, end, walk.direction, false,
                               exact && !itemsAsWhole(walk.paraStart, from, end)
                                   ? itemCutsFor(walk.paraStart, walk.paraEnd, walk.direction, end)
                                   : nullptr,
                               true);
        const int count = laid->lineCount();
        if (count < 3)
            continue;
        // Lines 0 .. count-3 are the whole paragraph's: the window's end can
        // change only the last two.
        std::vector<qsizetype> starts;
        starts.reserve(std::size_t(count - 2));
        for (int i = 1; i <= count - 2; ++i)
            starts.push_back(from + laid->lineAt(i).textStart());
        m_window = std::move(laid);
        m_windowStart = from;
        return starts;
    }
}

void MemoLayout::step(Walk& walk, qsizetype wanted) const
{
    const qsizetype from = walk.starts.back();
    // The window that holds the position wanted reaches only about a
    // screenful past it.
    qsizetype window = SegmentUnits;
    if (wanted >= 0) {
        const qsizetype view = viewUnits();
        window = std::clamp(wanted - from + view, view, SegmentUnits);
    }
    std::vector<qsizetype> found = windowStarts(from, walk.blockEnd, walk, true, window);
    // A segment starts where no embedding, override or isolate is open, so
    // that its layout has the whole paragraph's levels: the window grows
    // until one of its line starts is such a place, while that keeps it
    // within an item's length (else it starts inside). Such a paragraph
    // takes no old starts over.
    const auto cutsTo = [&](qsizetype at) {
        return itemCutsFor(walk.paraStart, walk.paraEnd, walk.direction, at + 1);
    };
    const auto outsideFrom = [&](qsizetype at) {
        const ItemCuts* cuts = cutsTo(at);
        return cuts && cuts->whole ? walk.paraStart + cuts->context.outsideFrom(at - walk.paraStart)
                                   : at;
    };
    auto next = found.rbegin();
    while (!found.empty() && outsideFrom(found.back()) != found.back()) {
        next = std::find_if(found.rbegin(), found.rend(),
                            [&](qsizetype at) { return outsideFrom(at) == at; });
        if (next != found.rend())
            break;
        const qsizetype exit = outsideFrom(found.back()) - from;
        if (exit + RunLead > MaxItemUnits || window >= MaxItemUnits) {
            next = found.rbegin();
            break;
        }
        window = std::min(MaxItemUnits, std::max(2 * window, exit + SegmentUnits / 4));
        found = windowStarts(from, walk.blockEnd, walk, true, window);
        next = found.rbegin();
    }
    const ItemCuts* cuts = found.empty() ? nullptr : cutsTo(found.back());
    const bool embedded = cuts && cuts->whole && !cuts->context.embedded.empty();
    if (found.empty()) {
        walk.complete = true;
        walk.pending.clear();
        trimRuns(walk);
        return;
    }
    if (embedded) {
        walk.pending.clear();
        walk.starts.push_back(*next);
        trimRuns(walk);
        return;
    }
    // The old starts after an edit: the first that is one of these line
    // starts is one of the new text's, and so is every old one after it.
    auto pending = walk.pending.begin();
    while (pending != walk.pending.end() && *pending <= from)
        ++pending;
    for (const qsizetype lineStart : found) {
        if (pending == walk.pending.end())
            break;
        while (pending != walk.pending.end() && *pending < lineStart)
            ++pending;
        if (pending != walk.pending.end() && *pending == lineStart) {
            walk.starts.insert(walk.starts.end(), pending, walk.pending.end());
            walk.complete = walk.pendingComplete;
            walk.pending.clear();
            trimRuns(walk);
            return;
        }
    }
    walk.pending.erase(walk.pending.begin(), pending);
    // So are a run's starts from the first that is one of them.
    if (!walk.runs.empty()) {
        Run& run = walk.runs.front();
        for (const qsizetype lineStart : found) {
            const auto met = std::lower_bound(run.starts.begin(), run.starts.end(), lineStart);
            if (met == run.starts.end() || *met != lineStart)
                continue;
            // Up to the first start found by a window that lacked one of the
            // whole paragraph's starts of the length limit.
            auto upTo = std::next(met);
            while (upTo != run.starts.end() && !lacksLimitStart(walk, *std::prev(upTo), run.window))
                ++upTo;
            walk.starts.insert(walk.starts.end(), met, upTo);
            m_runsChanged = m_staleLayouts = true;
            m_recent = {};
            if (upTo == run.starts.end()) {
                walk.complete = run.complete && run.end == walk.blockEnd;
                walk.runs.erase(walk.runs.begin());
            }
            trimRuns(walk);
            return;
        }
    }
    walk.starts.push_back(found.back());
    trimRuns(walk);
}

bool MemoLayout::lacksLimitStart(const Walk& walk, qsizetype from, qsizetype window) const
{
    const ItemCuts* cuts = itemCutsFor(walk.paraStart, walk.paraEnd, walk.direction, from + window);
    if (!cuts)
        return false;
    const std::vector<ItemStart>& starts = cuts->starts();
    for (auto it =
             std::upper_bound(starts.begin(), starts.end(), from - walk.paraStart,
                              [](qsizetype at, const ItemStart&item) { return at < item.at; });
         it != starts.end() && walk.paraStart + it->at < from + window; ++it)
        if (it->limit)
            return true;
    return false;
}

void MemoLayout::trimRuns(Walk& walk) const
{
    if (walk.runs.empty())
        return;
    if (walk.complete) {
        walk.runs.clear();
        m_runsChanged = m_staleLayouts = true;
        m_recent = {};
        return;
    }
    const qsizetype reached = walk.starts.back();
    while (!walk.runs.empty()) {
        std::vector<qsizetype>& starts = walk.runs.front().starts;
        const auto passed = std::upper_bound(starts.begin(), starts.end(), reached);
        if (passed == starts.begin())
            return;
        m_runsChanged = m_staleLayouts = true;
        m_recent = {};
        starts.erase(starts.begin(), passed);
        if (!starts.empty())
            return;
        walk.runs.erase(walk.runs.begin());
    }
}

bool MemoLayout::startRun(Walk& walk, std::size_t index, qsizetype after, qsizetype position) const
{
    // A little before the position, so that the lines just above it come
    // from the run too, at a line-break opportunity; a screenful before the
    // block's end for the end, which a view shows above it: one that fits a
    // segment is checked below, a taller one gets the wider estimate.
    const bool forEnd = index >= walk.runs.size() && position >= walk.blockEnd;
    qsizetype lead = index < walk.runs.size() ? BackLead : RunLead;
    if (forEnd) {
        lead = std::max(lead, endUnits());
        if (lead > SegmentUnits)
            lead = std::max(lead, screenUnits());
    }
    const auto startBefore = [&](qsizetype near) {
        near = std::max(after + 1, near);
        const qsizetype at = previousLineBreakOpportunity(
            m_buffer, std::max(after, near - LookBack), near, near + LookAhead);
        return at > after ? at : snapToGrapheme(m_buffer, near);
    };
    qsizetype at = startBefore(position - lead);
    if (at <= after)
        return false;
    if (forEnd && m_viewHeight > 0) {
        // The end's screen is this run's one layout, laid out now (the
        // segment's layout once ended), from earlier while it holds fewer
        // lines than the view shows.
        const qsizetype wanted = qsizetype(std::ceil(m_viewHeight / m_lineHeight));
        while (walk.blockEnd - at <= SegmentUnits) {
            auto laid = makeLayout(at, walk.blockEnd, walk.direction, false, nullptr, true);
            const qsizetype count = laid->lineCount();
            m_window = std::move(laid);
            m_windowStart = at;
            if (count >= wanted)
                break;
            // The lines missing, at this layout's units a line, and a
            // quarter more.
            const qsizetype perLine = (walk.blockEnd - at) / std::max<qsizetype>(1, count) + 1;
            const qsizetype earlier = startBefore(at - (wanted - count) * perLine * 5 / 4);
            if (earlier <= after || earlier >= at)
                break;
            at = earlier;
        }
    }
    Run run;
    run.starts.push_back(at);
    run.end = index < walk.runs.size() ? walk.runs[index].starts.front() : walk.blockEnd;
    if (index > 0)
        walk.runs[index - 1].end = at;
    walk.runs.insert(walk.runs.begin() + std::ptrdiff_t(index), std::move(run));
    return true;
}

void MemoLayout::dropProvisionalLayouts()
{
    for (auto it = m_cache.begin(); it != m_cache.end();)
        it = it->second.segment.index < 0 ? m_cache.erase(it) : std::next(it);
    m_staleLayouts = false;
}

bool MemoLayout::hasProvisional() const
{
    return std::any_of(m_walks.begin(), m_walks.end(),
                       [](const auto& entry) { return !entry.second.runs.empty(); });
}

bool MemoLayout::walkProvisional(std::chrono::nanoseconds budget)
{
    const auto until = std::chrono::steady_clock::now() + budget;
    for (auto& [start, walk] : m_walks) {
        while (!walk.runs.empty()) {
            step(walk);
            if (std::chrono::steady_clock::now() >= until)
                break;
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    if (!m_runsChanged)
        return false;
    m_runsChanged = false;
    dropProvisionalLayouts();
    if (m_preeditSegment >= 0) {
        m_cache.erase(m_preeditSegment);
        m_preeditSegment = segmentAt(m_preeditPos).start;
        m_cache.erase(m_preeditSegment);
    }
    return true;
}

MemoLayout::Segment MemoLayout::segmentIn(qsizetype line, qsizetype paraStart, qsizetype paraEnd,
                                          qsizetype position) const
{
    Segment s;
    s.line = line;
    s.paraStart = paraStart;
    s.paraEnd = paraEnd;
    const qsizetype length = paraEnd - paraStart;
    if (length <= SegmentUnits) {
        s.start = paraStart;
        s.end = paraEnd;
        return s;
    }
    const qsizetype rel = std::clamp<qsizetype>(position - paraStart, 0, length);
    // Block k starts within [k*B - LookBack, k*B + a grapheme]: only the
    // two or three candidates around rel / B need a look.
    qsizetype k = 0;
    qsizetype start = 0;
    for (qsizetype c = (rel + LookBack) / BlockUnits; c > 0; --c) {
        const auto at = blockStart(paraStart, length, c);
        if (at && *at <= rel) {
            k = c;
            start = *at;
            break;
        }
    }
    Walk& walk = walkFor(paraStart, paraEnd, k, start);
    const qsizetype at = paraStart + rel;
    s.direction = walk.direction;
    const auto found = [&](const std::vector<qsizetype>& starts, qsizetype end, bool exact) {
        const auto after = std::upper_bound(starts.begin(), starts.end(), at);
        const std::size_t i = std::size_t(after - starts.begin()) - 1;
        s.start = starts[i];
        s.end = i + 1 < starts.size() ? starts[i + 1] : end;
        s.index = !exact ? -1 : k == 0 ? qsizetype(i) : qsizetype(i) + 1;
        s.last = s.end == paraEnd;
        return s;
    };
    for (;;) {
        const qsizetype reached = walk.starts.back();
        if (walk.complete || at < reached)
            return found(walk.starts, walk.blockEnd, true);
        // The run holding the position, if one does.
        std::size_t r = walk.runs.size();
        while (r > 0 && walk.runs[r - 1].starts.front() > at)
            --r;
        if (r > 0) {
            Run& run = walk.runs[r - 1];
            if (run.complete || at < run.starts.back())
                return found(run.starts, run.end, false);
            const qsizetype runReached = run.starts.back();
            if (at - runReached > FarUnits && startRun(walk, r, runReached, at))
                continue;
            // Without the item starts, which would cost a scan from the
            // paragraph's start.
            const std::vector<qsizetype> more = windowStarts(runReached, run.end, walk, false);
            if (more.empty()) {
                run.complete = true;
            } else {
                run.starts.push_back(more.back());
                run.window = std::max(run.window, m_window->text().size());
            }
            continue;
        }
        if (at - reached > FarUnits && startRun(walk, 0, reached, at))
            continue;
        step(walk, at);
    }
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
    return segmentIn(line, m_buffer.lineStart(line), m_buffer.lineEnd(line), position);
}

std::optional<MemoLayout::Segment> MemoLayout::nextSegment(const Segment& segment) const
{
    if (!segment.last)
        return segmentIn(segment.line, segment.paraStart, segment.paraEnd, segment.end);
    if (segment.line + 1 >= m_buffer.lineCount())
        return std::nullopt;
    // The next paragraph starts after this one's CR LF.
    const qsizetype line = segment.line + 1;
    const qsizetype paraStart = segment.paraEnd + 2;
    return segmentIn(line, paraStart, paragraphEnd(line, paraStart), paraStart);
}

std::optional<MemoLayout::Segment> MemoLayout::previousSegment(const Segment& segment) const
{
    if (segment.start > segment.paraStart)
        return segmentIn(segment.line, segment.paraStart, segment.paraEnd, segment.start - 1);
    if (segment.line == 0)
        return std::nullopt;
    // The last segment of the paragraph before.
    return segmentAt(m_buffer.lineEnd(segment.line - 1));
}

Qt::LayoutDirection MemoLayout::directionAt(qsizetype position) const
{
    // A paragraph of one segment is laid out with the direction its text
    // implies, by the same rule.
    const Segment segment = segmentAt(position);
    if (segment.direction != Qt::LayoutDirectionAuto)
        return segment.direction;
    return paragraphDirection(segment.paraStart, segment.paraEnd);
}

QString MemoLayout::displayText(qsizetype start, qsizetype end,
                                QList<QTextLayout::FormatRange>* marks) const
{
    QString text = m_buffer.mid(start, end - start);
    const auto ranges = m_controls.substitute(text);
    if (marks)
        *marks = ranges;
    return text;
}

QTextOption MemoLayout::textOption() const
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(m_tabStop);
    return option;
}

namespace {

// Format boundaries in `ranges` (of a layout of [start, end), with `preedit`
// units of preedit text at layout position `preeditAt` when it is not -1) at
// the item starts `starts` (of the paragraph at `paraStart`) that a layout of
// the range would not make itself: those of the length limit, and the first
// one inside it, which a layout from a start of Common characters would not
// make.
void addItemStarts(QList<QTextLayout::FormatRange>& ranges, const std::vector<ItemStart>& starts,
                   qsizetype paraStart, qsizetype start, qsizetype end, int preeditAt, int preedit)
{
    auto it = std::upper_bound(starts.begin(), starts.end(), start - paraStart,
                               [](qsizetype at, const ItemStart& item) { return at < item.at; });
    int from = 0;
    for (bool first = true; it != starts.end() && paraStart + it->at < end; ++it) {
        if (!it->limit && !first)
            continue;
        first = false;
        int at = int(paraStart + it->at - start);
        if (preeditAt >= 0 && at >= preeditAt)
            at += preedit;
        ranges.append(QTextLayout::FormatRange{from, at - from, QTextCharFormat()});
        from = at;
    }
}

} // namespace

const MemoLayout::ItemCuts* MemoLayout::itemCutsFor(qsizetype paraStart, qsizetype paraEnd,
                                                    Qt::LayoutDirection direction,
                                                    qsizetype upTo) const
{
    const qsizetype length = paraEnd - paraStart;
    if (length <= SegmentUnits || length > ExactUnits ||
        m_font.capitalization() != QFont::MixedCase)
        return nullptr;
    auto found = m_itemCuts.find(paraStart);
    if (found == m_itemCuts.end() || found->second.paraEnd != paraEnd ||
        found->second.direction != direction) {
        if (m_itemCuts.size() >= MaxWalks)
            m_itemCuts.clear();
        ItemCuts fresh;
        fresh.paraStart = paraStart;
        fresh.paraEnd = paraEnd;
        fresh.direction = direction;
        fresh.scanner = ItemScanner(direction);
        found = m_itemCuts.insert_or_assign(paraStart, std::move(fresh)).first;
    }
    ItemCuts& cuts = found->second;
    // Scanned a little past what is asked, not to copy every few units.
    const qsizetype until = std::min(length, upTo - paraStart);
    while (!cuts.whole && cuts.scanner.reached() < until) {
        const qsizetype from = cuts.scanner.reached();
        const qsizetype to = std::min(length, std::max(until, from + MaxItemUnits / 4));
        if (!cuts.scanner.scan(displayText(paraStart + from, paraStart + to), to == length)) {
            cuts.whole = itemStarts(displayText(paraStart, paraEnd), direction, &cuts.context);
        }
    }
    return &cuts;
}

std::unique_ptr<QTextLayout> MemoLayout::makeLayout(qsizetype start, qsizetype end,
                                                    Qt::LayoutDirection direction, bool withPreedit,
                                                    const ItemCuts* cuts, bool open) const
{
    QList<QTextLayout::FormatRange> marks;
    auto layout = std::make_unique<QTextLayout>(displayText(start, end, &marks), m_font);
    QTextOption option = textOption();
    option.setTextDirection(direction);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    if (withPreedit && !m_preedit.isEmpty() && m_preeditPos >= start && m_preeditPos <= end) {
        const int at = int(m_preeditPos - start);
        layout->setPreeditArea(at, m_preedit);
        ControlGlyphs::makeRoom(marks, at, int(m_preedit.size()));
        for (QTextLayout::FormatRange range : m_preeditFormats) {
            range.start += at;
            marks.append(range);
        }
    }
    if (cuts)
        addItemStarts(marks, cuts->starts(), cuts->paraStart, start, end,
                      layout->preeditAreaText().isEmpty() ? -1 : layout->preeditAreaPosition(),
                      int(layout->preeditAreaText().size()));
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
    if (!open)
        layout->endLayout();
    // Lines but the last are full.
    if (const int count = layout->lineCount(); count >= 4)
        m_unitsPerLine = qreal(layout->lineAt(count - 1).textStart()) / (count - 1);
    return layout;
}

QTextLayout* MemoLayout::layout(const Segment& segment)
{
    const auto found = m_cache.find(segment.start);
    if (found != m_cache.end() && found->second.segment == segment)
        return found->second.layout.get();
    if (m_staleLayouts)
        dropProvisionalLayouts();
    if (m_cache.size() >= MaxCachedLayouts)
        m_cache.clear();

    std::unique_ptr<QTextLayout> layout;
    if (m_window && m_windowStart == segment.start && m_preeditSegment != segment.start &&
        m_window->text().size() >= segment.end - segment.start)
        layout = lineUpTo(std::move(m_window), segment.end - segment.start);
    if (!layout)
        layout = makeLayout(
            segment.start, segment.end, segment.direction, m_preeditSegment == segment.start,
            segment.index < 0 || itemsAsWhole(segment.paraStart, segment.start, segment.end)
                ? nullptr
                : itemCutsFor(segment.paraStart, segment.paraEnd, segment.direction, segment.end));
    ++m_built;
    QTextLayout* raw = layout.get();
    m_cache[segment.start] = Entry{segment, std::move(layout)};
    return raw;
}

std::unique_ptr<QTextLayout> MemoLayout::lineUpTo(std::unique_ptr<QTextLayout> layout,
                                                  qsizetype end) const
{
    // The layout is still being laid out (makeLayout's `open`): its lines
    // are made again from the shaping it holds, which beginLayout() would
    // drop; those it has already end there when it ends there.
    if (end == layout->text().size() && layout->lineCount() > 0) {
        const QTextLine last = layout->lineAt(layout->lineCount() - 1);
        if (last.textStart() + last.textLength() == end) {
            layout->endLayout();
            return layout;
        }
    }
    layout->clearLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            return nullptr;
        line.setLineWidth(m_width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        if (line.textStart() + line.textLength() >= end)
            break;
    }
    layout->endLayout();
    const QTextLine last = layout->lineAt(layout->lineCount() - 1);
    if (last.textStart() + last.textLength() != end)
        return nullptr;
    return layout;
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
