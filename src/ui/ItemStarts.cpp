#include "ui/ItemStarts.h"

#include <QChar>

#include <algorithm>
#include <array>

namespace {

using Dir = QChar::Direction;

// What the itemizer asks of a character.
struct Props {
    Dir direction;
    int script;
    bool mark; // a combining mark (Mn, Mc or Me)
};

Props propsOf(char32_t u)
{
    const QChar::Category category = QChar::category(u);
    return Props{QChar::direction(u), QChar::script(u),
                 category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
                     category == QChar::Mark_Enclosing};
}

// The same for every unit of the Basic Multilingual Plane, looked up once:
// the direction in the low 5 bits, a combining mark in bit 5, the script
// above.
const std::array<quint16, 0x10000>& bmpProps()
{
    static const std::array<quint16, 0x10000> table = [] {
        std::array<quint16, 0x10000> t{};
        for (char32_t u = 0; u < 0x10000; ++u) {
            const Props p = propsOf(u);
            t[u] =
                quint16(unsigned(p.direction) | (p.mark ? 0x20u : 0u) | (unsigned(p.script) << 6));
        }
        return t;
    }();
    return table;
}

using BmpProps = std::array<quint16, 0x10000>;

// The properties of the character at `i` of `text` (`bmp` is bmpProps()),
// and the unit after it.
inline Props propsAt(const BmpProps& bmp, QStringView text, qsizetype i, qsizetype& next)
{
    const char16_t unit = text[i].unicode();
    next = i + 1;
    if (QChar::isHighSurrogate(unit) && next < text.size() && text[next].isLowSurrogate()) {
        ++next;
        return propsOf(QChar::surrogateToUcs4(text[i], text[i + 1]));
    }
    const quint16 packed = bmp[unit];
    return Props{Dir(packed & 0x1F), int(packed >> 6), (packed & 0x20) != 0};
}

// Whether `dir` is the class of an explicit embedding, override or isolate.
bool isExplicit(Dir dir)
{
    return (dir >= QChar::DirLRE && dir <= QChar::DirPDF && dir != QChar::DirAL) ||
           dir >= QChar::DirLRI;
}

// Whether a character of class `dir` leaves every bidi level at the
// paragraph's: in a left-to-right paragraph none of the right-to-left
// classes, in a right-to-left one none of the left-to-right or number
// classes, and nowhere an explicit embedding, override or isolate.
bool keepsLevel(Dir dir, bool rtl)
{
    switch (dir) {
    case QChar::DirAN:
        return false;
    case QChar::DirR:
    case QChar::DirAL:
        return rtl;
    case QChar::DirL:
    case QChar::DirEN:
        return !rtl;
    default:
        return !isExplicit(dir);
    }
}

// The bidi class of each unit of `text` (the second half of a surrogate pair
// takes the class NSM, as in Qt's own pass); none when the text holds an
// explicit embedding, override or isolate, or a boundary neutral.
std::optional<std::vector<Dir>> bidiClasses(QStringView text)
{
    const BmpProps& bmp = bmpProps();
    std::vector<Dir> classes(std::size_t(text.size()), QChar::DirNSM);
    for (qsizetype i = 0, next = 0; i < text.size(); i = next) {
        const Dir dir = propsAt(bmp, text, i, next).direction;
        if (isExplicit(dir) || dir == QChar::DirBN)
            return std::nullopt;
        classes[std::size_t(i)] = dir;
    }
    return classes;
}

bool isNeutral(Dir dir)
{
    return dir == QChar::DirB || dir == QChar::DirS || dir == QChar::DirWS || dir == QChar::DirON;
}

// The embedding level of each unit by the Unicode bidi algorithm's weak,
// neutral and implicit rules (W1-W7, N1-N2, I1-I2) in a paragraph of one
// level run at `base`, with segment separators and the whitespace before
// them and at the end at the paragraph's level (L1), as Qt resolves them.
std::vector<quint8> bidiLevels(std::vector<Dir> c, bool rtl)
{
    const Dir sos = rtl ? QChar::DirR : QChar::DirL;
    const std::size_t n = c.size();
    // W1-W3.
    Dir previous = sos;
    Dir strong = sos;
    for (Dir& dir : c) {
        if (dir == QChar::DirNSM)
            dir = previous;
        if (dir == QChar::DirL || dir == QChar::DirR || dir == QChar::DirAL)
            strong = dir;
        else if (dir == QChar::DirEN && strong == QChar::DirAL)
            dir = QChar::DirAN;
        previous = dir;
    }
    for (Dir& dir : c)
        if (dir == QChar::DirAL)
            dir = QChar::DirR;
    // W4.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (c[i] == QChar::DirES && c[i - 1] == QChar::DirEN && c[i + 1] == QChar::DirEN)
            c[i] = QChar::DirEN;
        else if (c[i] == QChar::DirCS && c[i - 1] == c[i + 1] &&
                 (c[i - 1] == QChar::DirEN || c[i - 1] == QChar::DirAN))
            c[i] = c[i - 1];
    }
    // W5, W6.
    for (std::size_t i = 0; i < n;) {
        if (c[i] != QChar::DirET) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < n && c[end] == QChar::DirET)
            ++end;
        const bool number =
            (i > 0 && c[i - 1] == QChar::DirEN) || (end < n && c[end] == QChar::DirEN);
        for (; i < end; ++i)
            c[i] = number ? QChar::DirEN : QChar::DirON;
    }
    for (Dir& dir : c)
        if (dir == QChar::DirES || dir == QChar::DirET || dir == QChar::DirCS)
            dir = QChar::DirON;
    // W7.
    strong = sos;
    for (Dir& dir : c) {
        if (dir == QChar::DirL || dir == QChar::DirR)
            strong = dir;
        else if (dir == QChar::DirEN && strong == QChar::DirL)
            dir = QChar::DirL;
    }
    // N1, N2: numbers count as R.
    const auto side = [](Dir dir) { return dir == QChar::DirL ? QChar::DirL : QChar::DirR; };
    for (std::size_t i = 0; i < n;) {
        if (!isNeutral(c[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < n && isNeutral(c[end]))
            ++end;
        const Dir before = i > 0 ? side(c[i - 1]) : sos;
        const Dir after = end < n ? side(c[end]) : sos;
        const Dir dir = before == after ? before : sos;
        for (; i < end; ++i)
            c[i] = dir;
    }
    // I1, I2.
    const quint8 base = rtl ? 1 : 0;
    std::vector<quint8> levels(n, base);
    for (std::size_t i = 0; i < n; ++i) {
        if (!rtl)
            levels[i] = c[i] == QChar::DirR ? 1 : c[i] == QChar::DirL ? 0 : 2;
        else
            levels[i] = c[i] == QChar::DirR ? 1 : 2;
    }
    return levels;
}

} // namespace

ItemScanner::ItemScanner(Qt::LayoutDirection direction) : m_rtl(direction == Qt::RightToLeft) {}

bool ItemScanner::scan(QStringView text, bool end, const quint8* levels)
{
    const BmpProps& bmp = bmpProps();
    const qsizetype offset = m_reached;
    // Levels of the units before the piece are the paragraph's.
    const auto levelAt = [&](qsizetype unit) {
        return unit >= offset ? levels[unit - offset] : quint8(m_rtl ? 1 : 0);
    };
    for (qsizetype i = 0, next = 0; i < text.size(); i = next) {
        const Props props = propsAt(bmp, text, i, next);
        if (!end && next == text.size() && QChar::isHighSurrogate(text[i].unicode()))
            break;
        if (!levels && !keepsLevel(props.direction, m_rtl))
            return false;
        const int scriptBefore = m_script;
        const bool tabBefore = m_afterTab;
        // A tab is an item of its own.
        const bool tab = text[i] == u'\t';
        bool cutHere = tab || m_afterTab;
        const int nscript = props.script;
        if (nscript != m_script && nscript > QChar::Script_Common) {
            if (m_script <= QChar::Script_Common) {
                m_script = nscript;
            } else if (!props.mark) {
                m_script = nscript;
                cutHere = true;
            }
        }
        // The length limit counts units: it may fall inside a surrogate pair.
        for (qsizetype unit = offset + i; unit < offset + next; ++unit) {
            const bool first = unit == offset + i;
            const bool natural =
                first && (cutHere || (levels && levelAt(unit) != levelAt(m_itemStart)));
            if (unit > 0 && (natural || unit - m_itemStart >= MaxItemUnits)) {
                m_starts.push_back(ItemStart{unit, !natural, first ? scriptBefore : -1, tabBefore});
                m_itemStart = unit;
            }
        }
        m_afterTab = tab;
        m_reached = offset + next;
    }
    return true;
}

void ItemScanner::rewind(qsizetype position)
{
    if (position >= m_reached)
        return;
    auto it = std::lower_bound(m_starts.begin(), m_starts.end(), position,
                               [](const ItemStart& item, qsizetype at) { return item.at < at; });
    while (it != m_starts.begin() && std::prev(it)->script < 0)
        --it;
    if (it == m_starts.begin()) {
        *this = ItemScanner(m_rtl ? Qt::RightToLeft : Qt::LeftToRight);
        return;
    }
    const ItemStart from = *std::prev(it);
    m_starts.erase(std::prev(it), m_starts.end());
    m_itemStart = m_starts.empty() ? 0 : m_starts.back().at;
    m_script = from.script;
    m_afterTab = from.tabBefore;
    m_reached = from.at;
}

std::optional<std::vector<ItemStart>> itemStarts(QStringView text, Qt::LayoutDirection direction)
{
    const bool rtl = direction == Qt::RightToLeft;
    ItemScanner uniform(direction);
    if (uniform.scan(text, true))
        return uniform.starts();
    const std::optional<std::vector<Dir>> classes = bidiClasses(text);
    if (!classes)
        return std::nullopt;
    std::vector<quint8> levels = bidiLevels(*classes, rtl);
    // L1: segment separators, and the whitespace before them and at the
    // paragraph's end, at the paragraph's level.
    bool reset = true;
    for (std::size_t i = levels.size(); i-- > 0;) {
        const Dir dir = (*classes)[i];
        if (dir == QChar::DirS || dir == QChar::DirB)
            reset = true;
        else if (dir != QChar::DirWS)
            reset = false;
        if (reset)
            levels[i] = rtl ? 1 : 0;
    }
    ItemScanner scanner(direction);
    scanner.scan(text, true, levels.data());
    return scanner.starts();
}
