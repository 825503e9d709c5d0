#pragma once

#include "textbuffer/TextBuffer.h"
#include "ui/ControlGlyphs.h"
#include "ui/ItemStarts.h"

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

// Lays out the edit area's text for display, only where asked.
//
// A paragraph is one line of the text (up to its CR LF). A paragraph of up
// to SegmentUnits code units is one segment, laid out by one QTextLayout. A
// longer one is cut into segments that each start at one of its display
// lines' starts, so its lines wrap exactly as one layout of the whole
// paragraph would wrap them. Those starts are found by a forward walk from
// the paragraph's start (each step lays out a window of about SegmentUnits
// units, the one holding the position a view asked for only about a
// screenful past it, and keeps all of its lines but the last two, which the
// window's end may have changed); the walk goes only as far as the view has
// asked, and what it found is kept until an edit, the font or the width
// changes it.
// Every segment of a paragraph takes its text direction from the
// paragraph's first strong character.
//
// Qt 6.4 shapes a layout's text, and finds the words of Thai and the like,
// one script item at a time, and ends an item after 4096 units counted from
// its start. So every window of the walk and every segment's layout gets the
// item starts one layout of the whole paragraph has inside it (ItemStarts)
// as format boundaries, found forward as far as the walk has gone; a window
// is longer than 4096 units only when that many units hold fewer than three
// lines, and then Qt's own limit may still cut it elsewhere.
//
// A paragraph longer than ExactUnits would cost too much to walk from its
// start: it is cut into blocks of about BlockUnits units, each walked from
// its own start, and each block starts a new display line. A block starts at
// a line-break opportunity (UAX #14) a little before its nominal place, or,
// where there is none near, at a grapheme boundary, so a block boundary
// depends only on the units near it.
//
// A view that asks for a position far past what a walk has found is not
// kept waiting for the walk: the lines there come first from a provisional
// run, a walk of its own from a line-break opportunity a little before the
// position (a run stops where the next run starts). walkProvisional walks
// the exact wrap on, a slice at a time; where it meets a run's segment
// start, the run's starts from there on are the exact ones (a line's start
// depends only on the text from the line before), and the starts it passes
// without meeting them are dropped. Once no run is left, every segment is
// the whole paragraph's again.
//
// Layouts are cached by their segment's start. An edit drops those of the
// paragraphs it touched (but those of a walked paragraph's segments before
// it whose starts the walk keeps) and keeps the others, shifted with the
// text; within a walked paragraph it keeps the line starts before the edit
// and takes the old ones after it back once the new walk meets one of them.
// A change of the font or the width drops them all.
class MemoLayout {
  public:
    static constexpr qsizetype SegmentUnits = 2048;
    static constexpr qsizetype ExactUnits = qsizetype(1) << 18;
    static constexpr qsizetype BlockUnits = qsizetype(1) << 12;

    struct Segment {
        qsizetype line = 0;      // the paragraph's line number in the text
        qsizetype paraStart = 0; // absolute position of the paragraph
        qsizetype paraEnd = 0;   // absolute position of its CR, or the text's end
        qsizetype start = 0;     // absolute position of the segment
        qsizetype end = 0;       // absolute end of the segment (exclusive)
        qsizetype index = 0;     // 0 for the paragraph's first segment, -1 for one
                                 // of a provisional run, else its number within
                                 // its block plus one
        bool last = true;        // the paragraph's last segment
        // The paragraph's direction for a segment of a longer paragraph;
        // auto for a paragraph that is one segment.
        Qt::LayoutDirection direction = Qt::LayoutDirectionAuto;
        bool operator==(const Segment&) const = default;
    };

    // One display line: a line of a segment's layout.
    struct Line {
        Segment segment;
        int index = 0;
        bool operator==(const Line&) const = default;
    };

    explicit MemoLayout(const TextBuffer& buffer);
    ~MemoLayout();

    void setFont(const QFont& font);
    const QFont& font() const { return m_font; }
    // How the layouts show control characters, at the font.
    const ControlGlyphs& controlGlyphs() const { return m_controls; }
    // The width lines wrap at, in pixels (at least one character is placed
    // on each line whatever the width).
    void setWidth(qreal width);
    qreal width() const { return m_width; }
    // The height of the view that shows the layouts, in pixels: a walk
    // asked for a position lays out about that many lines past it before
    // it goes on in whole windows. None (0, at first): whole windows only.
    void setViewHeight(qreal height);
    // The preedit text of an input method, shown at `position` with
    // `formats` (ranges within the text) over it; an empty text shows none.
    void setPreedit(qsizetype position, const QString& text, int cursor,
                    const QList<QTextLayout::FormatRange>& formats = {});
    qsizetype preeditPosition() const { return m_preeditPos; }
    // Forgets every layout.
    void invalidate();
    // After an edit that replaced `change.removed` units at
    // `change.position` by `change.inserted` and changed the number of
    // lines by `lineDelta`: drops the layouts of the paragraphs the edit
    // touched (also those it joined or split) and keeps every other one,
    // those after the edit shifted with the text. Returns the height the
    // edited paragraph's layout had when the edit lay inside one paragraph
    // of one segment that was laid out, else none.
    std::optional<qreal> textChanged(const TextBuffer::Change& change, qsizetype lineDelta);
    // The segment layouts built so far.
    qsizetype layoutsBuilt() const { return m_built; }
    // Whether some segments come from a provisional run.
    bool hasProvisional() const;
    // Walks the exact wrap on under the provisional runs for about `budget`
    // (at least one window); returns true when segments the view may hold
    // changed. Forgets the layouts of provisional segments then.
    bool walkProvisional(std::chrono::nanoseconds budget);
    // The first cached layout whose segment or text no longer matches the
    // text, described; empty when every one matches.
    QString cacheMismatch() const;

    // The option every layout is made with (its text direction aside).
    QTextOption textOption() const;

    // The segment holding `position`; a position on a boundary belongs to
    // the later segment, the end of a paragraph to its last segment.
    Segment segmentAt(qsizetype position) const;
    std::optional<Segment> nextSegment(const Segment& segment) const;
    std::optional<Segment> previousSegment(const Segment& segment) const;
    // The direction of the paragraph holding `position`: its first strong
    // character's, left to right when it has none.
    Qt::LayoutDirection directionAt(qsizetype position) const;

    // The segment's layout, laid out at the width; owned by the cache.
    QTextLayout* layout(const Segment& segment);

    // The display line holding `position` (the start of a wrapped line
    // belongs to that line, not to the end of the one before).
    Line lineAt(qsizetype position);
    std::optional<Line> nextLine(const Line& line);
    std::optional<Line> previousLine(const Line& line);
    // The absolute range of a display line's text.
    qsizetype lineStart(const Line& line);
    qsizetype lineEnd(const Line& line);
    qreal lineHeight(const Line& line);
    // The y of the line's top within its segment's layout.
    qreal lineTop(const Line& line);

    // The position nearest to `x` on the line.
    qsizetype positionAtX(const Line& line, qreal x);
    // The x of `position`, which lies on `line`.
    qreal xOfPosition(const Line& line, qsizetype position);

    // The layout position of an absolute text position within `segment`,
    // and back, accounting for the preedit text shown inside it.
    int toLayout(const Segment& segment, qsizetype position) const;
    qsizetype fromLayout(const Segment& segment, int layoutPosition) const;
    // The preedit's cursor, in layout positions of the segment holding it.
    int preeditCursor() const { return m_preeditCursor; }
    bool hasPreedit() const { return !m_preedit.isEmpty(); }

  private:
    // The walk of one block of a paragraph: the starts of its segments found
    // so far (the first is the block's start), and whether they reach its
    // end. After an edit, `pending` holds the old starts after the edit,
    // shifted with the text, until the new walk meets one of them.
    // A provisional run: its segments' starts (the first a line-break
    // opportunity), and whether they reach `end`, the next run's first start
    // or the block's end.
    struct Run {
        std::vector<qsizetype> starts;
        qsizetype end = 0;
        bool complete = false;
        // The longest window that found one of the starts (laid out without
        // the paragraph's item starts).
        qsizetype window = 0;
    };
    struct Walk {
        qsizetype paraStart = 0;
        qsizetype paraEnd = 0;
        qsizetype blockEnd = 0;
        qsizetype block = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        std::vector<qsizetype> starts;
        bool complete = false;
        std::vector<qsizetype> pending;
        bool pendingComplete = false;
        // The provisional runs, in order, all after the last start found.
        std::vector<Run> runs;
    };

    // The start, relative to the paragraph, of block `k` of a paragraph of
    // `length` units at `paraStart`; none when the paragraph has no such
    // block.
    std::optional<qsizetype> blockStart(qsizetype paraStart, qsizetype length, qsizetype k) const;
    // The direction of the first strong character of [paraStart, paraEnd),
    // left to right when there is none.
    Qt::LayoutDirection paragraphDirection(qsizetype paraStart, qsizetype paraEnd) const;
    // The walk of block `k` of the paragraph, made when missing.
    Walk& walkFor(qsizetype paraStart, qsizetype paraEnd, qsizetype k, qsizetype start) const;
    // Finds the segment start after the walk's last; takes over the starts
    // of a run it meets, drops those of runs it passes. `wanted`: the
    // position a view asked for, or -1 for a walk on its own.
    void step(Walk& walk, qsizetype wanted = -1) const;
    // Where one layout of a whole paragraph starts its script items,
    // relative to the paragraph's start: found forward as far as asked while
    // its bidi levels are all the paragraph's, else all at once (and after
    // an edit, near it where they can be).
    struct ItemCuts {
        qsizetype paraStart = 0;
        qsizetype paraEnd = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        ItemScanner scanner{direction};
        std::optional<std::vector<ItemStart>> whole;
        // With `whole`: what an edit may change of it far from the edit.
        BidiContext context;
        const std::vector<ItemStart>& starts() const { return whole ? *whole : scanner.starts(); }
    };
    // The item starts of paragraph [paraStart, paraEnd) laid out in
    // `direction`, found up to `upTo` at least; null for a paragraph of one
    // segment or one too long to walk.
    const ItemCuts* itemCutsFor(qsizetype paraStart, qsizetype paraEnd,
                                Qt::LayoutDirection direction, qsizetype upTo) const;
    // The line starts after `from` of a layout of [from, limit) that its
    // window's end cannot change (a window of about `first` units, more
    // when it holds fewer than three lines), kept in m_window; empty when
    // the window reaches `limit`. When `exact`, the window's script items
    // start where those of one layout of the whole paragraph do.
    std::vector<qsizetype> windowStarts(qsizetype from, qsizetype limit, const Walk& walk,
                                        bool exact, qsizetype first = SegmentUnits) const;
    // Whether the walk's paragraph has an item start of the length limit in
    // [from, from + window), which a window of a run did not have.
    bool lacksLimitStart(const Walk& walk, qsizetype from, qsizetype window) const;
    // About the units a screenful of lines holds (the view's height at the
    // width, and three lines more); 0 without a view.
    qsizetype screenUnits() const;
    // About the units the lines a view of the text's end shows hold, and one
    // line more; 0 without a view.
    qsizetype endUnits() const;
    // The window a walk lays out for a view: screenUnits, at most
    // SegmentUnits; SegmentUnits without a view.
    qsizetype viewUnits() const;
    // Drops the runs' starts the walk has passed, and the runs it completed.
    void trimRuns(Walk& walk) const;
    // Starts a run before `position` and after `after`, as run `index`;
    // false when no start lies between.
    bool startRun(Walk& walk, std::size_t index, qsizetype after, qsizetype position) const;
    // The segment of paragraph `line` ([paraStart, paraEnd)) that holds
    // `position`.
    Segment segmentIn(qsizetype line, qsizetype paraStart, qsizetype paraEnd,
                      qsizetype position) const;
    Segment findSegment(qsizetype position) const;
    // The end (its CR, or the text's end) of paragraph `line`, which starts
    // at `paraStart`.
    qsizetype paragraphEnd(qsizetype line, qsizetype paraStart) const;
    // What [start, end) shows: its units, with each control character and
    // separator as the stand-in of its mark (ControlGlyphs), unit for unit;
    // and, when asked, the format ranges that size the marks.
    QString displayText(qsizetype start, qsizetype end,
                        QList<QTextLayout::FormatRange>* marks = nullptr) const;
    // A layout of [start, end) at the width, in `direction`, with the
    // preedit text when `withPreedit` and it lies in the range; its script
    // items start where `cuts` (its paragraph's) has them inside the range.
    // When `open`, the layout is left without its endLayout(), for lineUpTo.
    std::unique_ptr<QTextLayout> makeLayout(qsizetype start, qsizetype end,
                                            Qt::LayoutDirection direction, bool withPreedit,
                                            const ItemCuts* cuts = nullptr,
                                            bool open = false) const;
    // Forgets the layouts of provisional segments.
    void dropProvisionalLayouts();
    // `layout` (made `open`) with its lines made again up to `end` (a layout
    // position at the end of one of its lines), the rest of its text left
    // without lines, its layout ended; null when no line ends there.
    std::unique_ptr<QTextLayout> lineUpTo(std::unique_ptr<QTextLayout> layout, qsizetype end) const;

    struct Entry {
        Segment segment;
        std::unique_ptr<QTextLayout> layout;
    };

    const TextBuffer& m_buffer;
    QFont m_font;
    ControlGlyphs m_controls;
    qreal m_width = 100;
    qreal m_tabStop = 64;
    qreal m_charWidth = 8;
    qreal m_lineHeight = 16;
    qreal m_viewHeight = 0;
    // The units a full line held in the last layout of four lines or more at
    // this width and font; 0 before one is made.
    mutable qreal m_unitsPerLine = 0;
    QString m_preedit;
    qsizetype m_preeditPos = -1;
    qsizetype m_preeditSegment = -1; // start of the segment that shows it
    int m_preeditCursor = 0;
    QList<QTextLayout::FormatRange> m_preeditFormats;
    std::unordered_map<qsizetype, Entry> m_cache;
    // The segments segmentAt found last, until the text changes.
    mutable std::array<std::optional<Segment>, 4> m_recent;
    mutable std::size_t m_recentNext = 0;
    // The item starts of walked paragraphs, by the paragraph's start; they
    // depend on the text alone.
    mutable std::map<qsizetype, ItemCuts> m_itemCuts;
    // The walks of long paragraphs, by their block's start.
    mutable std::map<qsizetype, Walk> m_walks;
    // The window the walk laid out last, from `m_windowStart`, its layout
    // not ended: the layout of the segment that starts there, once its lines
    // are made again up to the segment's end.
    mutable std::unique_ptr<QTextLayout> m_window;
    mutable qsizetype m_windowStart = -1;
    // Set when a run lost starts the view may hold: for walkProvisional's
    // answer, and until the layouts of provisional segments are dropped.
    mutable bool m_runsChanged = false;
    mutable bool m_staleLayouts = false;
    qsizetype m_built = 0;
};
