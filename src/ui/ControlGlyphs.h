#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTextLayout>

#include <array>

class QPainter;

// How the edit area shows the units that have no glyph of their own: the C0
// controls but tab, DEL, the C1 controls, the line and paragraph separators
// U+2028 and U+2029 (QTextLayout would break the line at the one and draw
// nothing for the other), and U+FFFC, which QTextLayout takes for an inline
// object and draws as nothing. Each is drawn as its abbreviation ("NUL",
// "ESC", "NEL", "LSEP", "OBJ" ...) in small letters inside a box of the
// text's colour, whatever fonts are installed. Format characters (ZWJ,
// U+FEFF ...) keep their meaning and stay as they are.
//
// A shown unit stays one unit of the layout: it is replaced there by a
// no-break space widened to its box by a format range, so positions,
// wrapping, hit-testing and the caret come from the layout as for any other
// character, and a line breaks only where the text wraps or at CR LF. The
// box and its letters are painted over that cell afterwards (draw).
class ControlGlyphs {
  public:
    // The unit that stands in the layout for each shown unit.
    static constexpr char16_t StandIn = 0x00A0;

    explicit ControlGlyphs(const QFont& font = QFont());

    // Whether `unit` is shown as a mark.
    static bool shown(char16_t unit);
    // The mark's letters: the unit's abbreviation.
    static QString abbreviation(char16_t unit);

    // The width of the mark's cell, in pixels of the font given; 0 for a
    // unit not shown as a mark.
    qreal cellWidth(char16_t unit) const { return shown(unit) ? m_cellWidth[index(unit)] : 0; }

    // Replaces each shown unit of `text` by the stand-in; returns the format
    // ranges, one for each run of equal shown units, that widen the
    // stand-ins to their cells, at positions in `text`.
    QList<QTextLayout::FormatRange> substitute(QString& text) const;

    // Moves the ranges of `ranges` at or after `at` by `size` positions, for
    // a text inserted there (an input method's preedit); a range across
    // `at` is split.
    static void makeRoom(QList<QTextLayout::FormatRange>& ranges, int at, int size);

    // Paints the marks of `layout`, laid out from a text with the ranges
    // substitute gave, at `origin`: those on the lines that meet `clip`.
    // Marks in the layout positions [selFrom, selTo) take `selected` as
    // their colour, the others `text`.
    void draw(QPainter& painter, const QTextLayout& layout, QPointF origin, const QRectF& clip,
              int selFrom, int selTo, const QColor& text, const QColor& selected) const;

  private:
    static constexpr std::size_t Count = 0x20 + 1 + 0x20 + 2 + 1;
    // The unit's slot in the tables; shown(unit) must hold.
    static std::size_t index(char16_t unit);

    QFont m_small;
    qreal m_standInWidth = 0;
    qreal m_boxHeight = 0;
    std::array<qreal, Count> m_cellWidth{};
};
