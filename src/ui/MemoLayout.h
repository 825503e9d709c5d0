#pragma once

#include "textbuffer/TextBuffer.h"
#include "ui/ControlGlyphs.h"

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

// Lays out the edit area's text for display, only where asked.
//
// A paragraph is one line of the text (up to its CR LF). A paragraph is cut
// into segments of at most about SegmentUnits code units, each laid out by
// its own QTextLayout and each starting on a new display line, so no single
// layout is ever larger than that, whatever the length of the paragraph.
// Segment boundaries depend only on the units near them (after a space or
// tab within a short look-back, else at a grapheme boundary), so a segment
// is found without reading the paragraph before it.
//
// Layouts are cached by their segment's start. An edit drops those of the
// paragraphs it touched and keeps the others, shifted with the text; a
// change of the font or the width drops them all.
class MemoLayout {
  public:
    static constexpr qsizetype SegmentUnits = 2048;

    struct Segment {
        qsizetype line = 0;      // the paragraph's line number in the text
        qsizetype paraStart = 0; // absolute position of the paragraph
        qsizetype paraEnd = 0;   // absolute position of its CR, or the text's end
        qsizetype start = 0;     // absolute position of the segment
        qsizetype end = 0;       // absolute end of the segment (exclusive)
        qsizetype index = 0;     // the segment's number within its paragraph
        bool last = true;        // the paragraph's last segment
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
    // The preedit text of an input method, shown at `position`; an empty
    // text shows none.
    void setPreedit(qsizetype position, const QString& text, int cursor);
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
    // The first cached layout whose segment or text no longer matches the
    // text, described; empty when every one matches.
    QString cacheMismatch() const;

    // The segment holding `position`; a position on a boundary belongs to
    // the later segment, the end of a paragraph to its last segment.
    Segment segmentAt(qsizetype position) const;
    std::optional<Segment> nextSegment(const Segment& segment) const;
    std::optional<Segment> previousSegment(const Segment& segment) const;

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
    // The start, relative to the paragraph, of segment `k` of a paragraph
    // of `length` units at `paraStart`; none when the paragraph has no such
    // segment.
    std::optional<qsizetype> segmentStart(qsizetype paraStart, qsizetype length, qsizetype k) const;
    Segment findSegment(qsizetype position) const;
    // The end (its CR, or the text's end) of paragraph `line`, which starts
    // at `paraStart`.
    qsizetype paragraphEnd(qsizetype line, qsizetype paraStart) const;
    Segment makeSegment(qsizetype line, qsizetype paraStart, qsizetype paraEnd, qsizetype k,
                        qsizetype start) const;
    // What a segment shows: its units, with each control character and
    // separator as the stand-in of its mark (ControlGlyphs), unit for unit;
    // and, when asked, the format ranges that size the marks.
    QString displayText(const Segment& segment,
                        QList<QTextLayout::FormatRange>* marks = nullptr) const;

    struct Entry {
        Segment segment;
        std::unique_ptr<QTextLayout> layout;
    };

    const TextBuffer& m_buffer;
    QFont m_font;
    ControlGlyphs m_controls;
    qreal m_width = 100;
    qreal m_tabStop = 64;
    QString m_preedit;
    qsizetype m_preeditPos = -1;
    qsizetype m_preeditSegment = -1; // start of the segment that shows it
    int m_preeditCursor = 0;
    std::unordered_map<qsizetype, Entry> m_cache;
    // The segments segmentAt found last, until the text changes.
    mutable std::array<std::optional<Segment>, 4> m_recent;
    mutable std::size_t m_recentNext = 0;
    qsizetype m_built = 0;
};
