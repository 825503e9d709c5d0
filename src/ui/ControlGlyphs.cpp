#include "ui/ControlGlyphs.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// The format property that carries the shown unit of a range.
constexpr int UnitProperty = QTextFormat::UserProperty + 0x2400;

// The abbreviations Unicode gives the C0 controls, DEL and the C1 controls.
constexpr const char* C0Names[0x20] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                       "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                       "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                       "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
constexpr const char* C1Names[0x20] = {"PAD", "HOP",  "BPH", "NBH", "IND", "NEL", "SSA", "ESA",
                                       "HTS", "HTJ",  "VTS", "PLD", "PLU", "RI",  "SS2", "SS3",
                                       "DCS", "PU1",  "PU2", "STS", "CCH", "MW",  "SPA", "EPA",
                                       "SOS", "SGCI", "SCI", "CSI", "ST",  "OSC", "PM",  "APC"};

} // namespace

ControlGlyphs::ControlGlyphs(const QFont& font) : m_small(font)
{
    // The letters are about 70 % of the text's size; each box is as wide as
    // its letters and a little air, the cell a pixel wider on each side so
    // that neighbouring boxes stay apart.
    const int pixels = QFontInfo(font).pixelSize();
    // Qt wants a pixel size above zero, hence the floor of 1.
    m_small.setPixelSize(std::max(1, int(std::lround(0.7 * pixels))));
    m_small.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    const QFontMetricsF small(m_small);
    const qreal pad = std::max<qreal>(1, std::round(0.25 * m_small.pixelSize()));
    m_boxHeight = std::ceil(small.height()) + 2;
    m_standInWidth = QFontMetricsF(font).horizontalAdvance(QChar(StandIn));
    // A 16 pixel font gives small letters of 11 and a pad of 3, so letters 20 wide make a cell of
    // 20 + 6 + 2 = 28.
    const auto measure = [&](char16_t u) {
        m_cellWidth[index(u)] = std::ceil(small.horizontalAdvance(abbreviation(u))) + 2 * pad + 2;
    };
    for (char16_t u = 0; u <= 0x9F; ++u)
        if (shown(u))
            measure(u);
    measure(0x2028);
    measure(0x2029);
    measure(0xFFFC);
}

bool ControlGlyphs::shown(char16_t unit)
{
    return (unit < 0x20 && unit != u'\t') || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 ||
           unit == 0x2029 || unit == 0xFFFC;
}

// Takes only units that shown() accepts, and each test relies on the ones before it. C0 fills
// slots 0 to 31, DEL 32, C1 33 to 64 (0x85 gives 6 + 32 = 38), U+2028 and U+2029 take 65 and 66,
// and U+FFFC the last.
std::size_t ControlGlyphs::index(char16_t unit)
{
    if (unit < 0x20)
        return unit;
    if (unit <= 0x9F)
        return std::size_t(unit - 0x7F + 0x20);
    if (unit <= 0x2029)
        return std::size_t(0x20 + 1 + 0x20 + (unit - 0x2028));
    return Count - 1;
}

QString ControlGlyphs::abbreviation(char16_t unit)
{
    if (unit < 0x20)
        return QLatin1String(C0Names[unit]);
    if (unit == 0x7F)
        return QStringLiteral("DEL");
    if (unit >= 0x80 && unit <= 0x9F)
        return QLatin1String(C1Names[unit - 0x80]);
    if (unit == 0x2028)
        return QStringLiteral("LSEP");
    if (unit == 0x2029)
        return QStringLiteral("PSEP");
    if (unit == 0xFFFC)
        return QStringLiteral("OBJ");
    return QString::number(unit, 16).toUpper();
}

// Replaces unit for unit, so the length and all text positions stay valid. The ranges come out
// ascending and disjoint, one per run of equal units: 'a', NUL, NUL, SOH, 'b' yields start 1
// length 2 and start 3 length 1.
QList<QTextLayout::FormatRange> ControlGlyphs::substitute(QString& text) const
{
    QList<QTextLayout::FormatRange> ranges;
    QChar* const units = text.data();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        const char16_t u = units[i].unicode();
        if (!shown(u)) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < size && units[end].unicode() == u)
            ++end;
        std::fill(units + i, units + end, QChar(StandIn));
        QTextCharFormat format;
        format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        format.setFontLetterSpacing(cellWidth(u) - m_standInWidth);
        format.setProperty(UnitProperty, int(u));
        ranges.append({int(i), int(end - i), format});
        i = end;
    }
    return ranges;
}

// Adapts the ranges to `size` units inserted at `at`. A range ending exactly at `at` stays as it
// is, one starting there moves, and one spanning it is split so the inserted units get no cell
// format: start 2, length 4 with 3 units at 4 becomes 2 to 4 and 7 to 9.
void ControlGlyphs::makeRoom(QList<QTextLayout::FormatRange>& ranges, int at, int size)
{
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        QTextLayout::FormatRange& range = ranges[i];
        if (range.start < at && range.start + range.length > at) {
            QTextLayout::FormatRange after = range;
            after.start = at;
            after.length = range.start + range.length - at;
            range.length = at - range.start;
            // The second half is inserted unshifted; the loop meets it next and moves it in the
            // other branch. The insertion may invalidate `range`, so it comes last.
            ranges.insert(i + 1, after);
        } else if (range.start >= at) {
            range.start += size;
        }
    }
}

void ControlGlyphs::draw(QPainter& painter, const QTextLayout& layout, QPointF origin,
                         const QRectF& clip, int selFrom, int selTo, const QColor& text,
                         const QColor& selected) const
{
    painter.save();
    painter.setFont(m_small);
    painter.setBrush(Qt::NoBrush);
    for (const QTextLayout::FormatRange& range : layout.formats()) {
        // Ranges without the property were not made by substitute() and are passed over.
        const QVariant property = range.format.property(UnitProperty);
        if (!property.isValid())
            continue;
        const auto unit = char16_t(property.toInt());
        const QString letters = abbreviation(unit);
        for (int at = range.start; at < range.start + range.length; ++at) {
            const QTextLine line = layout.lineForTextPosition(at);
            if (!line.isValid())
                continue;
            const qreal top = origin.y() + line.y();
            if (top > clip.bottom() || top + line.height() < clip.top())
                continue;
            // The cell lies between the unit's leading and trailing edges;
            // in right-to-left text the trailing one stands left.
            int trailing = at;
            // cursorToX() may change the position it is given by pointer, so it gets a copy and
            // the loop counter stays intact.
            const qreal x1 = line.cursorToX(at);
            const qreal x2 = line.cursorToX(&trailing, QTextLine::Trailing);
            const qreal left = origin.x() + std::min(x1, x2);
            const qreal width = std::abs(x2 - x1);
            const qreal height = std::min(m_boxHeight, line.height());
            // The half pixel centres the 1 pixel pen on whole pixels. A cell of 28 gets a
            // rectangle 25 wide, whose outline covers 26 pixels and leaves one free on each side.
            const QRectF box(std::round(left + 1) + 0.5,
                             std::round(top + (line.height() - height) / 2) + 0.5, width - 3,
                             height - 1);
            // The selection is half-open, so equal bounds select nothing.
            painter.setPen(QPen(at >= selFrom && at < selTo ? selected : text, 1));
            painter.drawRect(box);
            painter.drawText(box, Qt::AlignCenter, letters);
        }
    }
    painter.restore();
}
