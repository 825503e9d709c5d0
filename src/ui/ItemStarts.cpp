#include "ui/ItemStarts.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <ranges>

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

bool isIsolateStart(Dir dir)
{
    return dir == QChar::DirLRI || dir == QChar::DirRLI || dir == QChar::DirFSI;
}

// Two units that belong together: an isolate initiator and its PDI, or two
// paired brackets; `end` -1 for an opening bracket left unmatched.
struct UnitPair {
    qsizetype start;
    qsizetype end;
};

// Whether `u` is an opening or closing bracket (BD14, BD15).
bool isBracket(char16_t u)
{
    const QChar::Category category = QChar::category(char32_t(u));
    return QChar::mirroredChar(char32_t(u)) != u &&
           (category == QChar::Punctuation_Open || category == QChar::Punctuation_Close);
}

// Qt's bracket pairs (BD16) among `units` of `text`, in their order, of
// those `isOn` says are of class ON: each opening bracket with the closing
// one that matches it; none when more than 63 are open at once.
template <class Units, class IsOn>
void pairBrackets(QStringView text, const Units& units, IsOn isOn, std::vector<UnitPair>& pairs)
{
    struct Open {
        char16_t closing;
        std::size_t pair;
    };
    constexpr int MaxOpen = 63;
    Open open[MaxOpen];
    int opened = 0;
    pairs.clear();
    for (const auto i : units) {
        if (!isOn(qsizetype(i)))
            continue;
        const char16_t u = text[i].unicode();
        if (!isBracket(u))
            continue;
        if (QChar::category(char32_t(u)) == QChar::Punctuation_Open) {
            if (opened < MaxOpen)
                open[opened] = Open{char16_t(QChar::mirroredChar(char32_t(u))), pairs.size()};
            if (++opened > MaxOpen) {
                pairs.clear();
                return;
            }
            pairs.push_back(UnitPair{qsizetype(i), -1});
        } else {
            for (int p = opened; --p >= 0;) {
                const char16_t c = open[p].closing;
                if (c == u || (c == 0x3009 && u == 0x232A) || (c == 0x232A && u == 0x3009)) {
                    opened = p;
                    pairs[open[p].pair].end = qsizetype(i);
                    break;
                }
            }
        }
    }
}

// The bidi levels of a paragraph as Qt 6.4's own pass (QTextEngine's)
// resolves them, quirks included: the explicit rules with their depth limit
// of 125 and overflow counts, isolating run sequences, the weak rules, bracket
// pairs, the neutral and implicit rules, L1, and each boundary neutral or
// explicit control at the lower level of its neighbours. Works on per-unit
// arrays; the second half of a surrogate pair is a non-spacing mark.
class BidiLevels {
  public:
    BidiLevels(QStringView text, bool rtl)
        : m_text(text), m_n(text.size()), m_base(rtl ? 1 : 0), m_dir(std::size_t(m_n)),
          m_flags(std::size_t(m_n), 0), m_levels(std::size_t(m_n), 0)
    {
    }

    // The levels, or empty when Qt finds no bidi work in the text (a
    // left-to-right paragraph without a right-to-left or explicit class in
    // its units), when every level is 0.
    std::vector<quint8> resolve()
    {
        if (!needsBidi())
            return {};
        classify();
        explicitRuns();
        for (std::size_t i = 0; i < m_runs.size(); ++i)
            if (!m_runs[i].continued)
                resolveSequence(i);
        resetTrailing();
        levelBoundaries();
        return std::move(m_levels);
    }

    // After resolve(): where an embedding, override or isolate is open, as
    // BidiContext::embedded gives it.
    std::vector<std::pair<qsizetype, qsizetype>> takeEmbedded() { return std::move(m_embedded); }

  private:
    enum : quint8 { Reset = 1, MaybeReset = 2, Boundary = 4 };

    struct Run {
        qsizetype start;
        qsizetype end;  // the last unit
        qsizetype next; // the run continuing its sequence; -2: none, the paragraph's end after it
        quint8 level;
        bool continued;
        bool content;
    };

    using IsolatePair = UnitPair;

    Dir dirAt(qsizetype i) const { return Dir(m_dir[std::size_t(i)]); }
    void setDir(qsizetype i, Dir dir) { m_dir[std::size_t(i)] = quint8(dir); }

    // Qt looks at each unit alone (a surrogate is L), and only from U+0590.
    bool needsBidi() const
    {
        if (m_base)
            return true;
        for (const QChar c : m_text) {
            if (c.unicode() < 0x590)
                continue;
            switch (c.direction()) {
            case QChar::DirR:
            case QChar::DirAN:
            case QChar::DirAL:
            case QChar::DirLRE:
            case QChar::DirLRO:
            case QChar::DirRLE:
            case QChar::DirRLO:
            case QChar::DirPDF:
            case QChar::DirLRI:
            case QChar::DirRLI:
            case QChar::DirFSI:
            case QChar::DirPDI:
                return true;
            default:
                break;
            }
        }
        return false;
    }

    // The classes, the flags of L1 and of boundary neutrals, and the isolate
    // pairs (each initiator to its PDI or the end, no deeper than 128).
    void classify()
    {
        const BmpProps& bmp = bmpProps();
        qsizetype open[128];
        int depth = 0;
        for (qsizetype i = 0, next = 0; i < m_n; i = next) {
            const Dir dir = propsAt(bmp, m_text, i, next).direction;
            if (next > i + 1)
                setDir(i + 1, QChar::DirNSM);
            setDir(i, dir);
            quint8& flags = m_flags[std::size_t(i)];
            switch (dir) {
            case QChar::DirLRE:
            case QChar::DirRLE:
            case QChar::DirLRO:
            case QChar::DirRLO:
            case QChar::DirPDF:
            case QChar::DirBN:
                flags = MaybeReset | Boundary;
                break;
            case QChar::DirLRI:
            case QChar::DirRLI:
            case QChar::DirFSI:
                if (depth < 128) {
                    open[depth] = qsizetype(m_pairs.size());
                    m_pairs.push_back(IsolatePair{i, m_n});
                }
                ++depth;
                flags = MaybeReset;
                break;
            case QChar::DirPDI:
                if (depth > 0 && --depth < 128)
                    m_pairs[std::size_t(open[depth])].end = i;
                flags = MaybeReset;
                break;
            case QChar::DirWS:
                flags = MaybeReset;
                break;
            case QChar::DirS:
            case QChar::DirB:
                flags = Reset;
                if (m_text[i] == QChar::ParagraphSeparator)
                    for (; depth > 0; --depth)
                        if (depth <= 128)
                            m_pairs[std::size_t(open[depth - 1])].end = i;
                break;
            default:
                break;
            }
        }
    }

    // X1-X9: the level of each run of units between explicit controls, and
    // which runs continue which (X10's isolating run sequences).
    void explicitRuns()
    {
        struct Entry {
            quint8 level;
            bool override;
            bool isolate;
            qsizetype runBefore;
        };
        Entry stack[128];
        int depth = 0;
        stack[depth++] = Entry{m_base, false, false, -1};
        constexpr int MaxLevel = 125;
        int overflowIsolates = 0;
        int overflowEmbeddings = 0;
        int validIsolates = 0;
        quint8 level = m_base;
        bool override = false;
        qsizetype runStart = 0;
        qsizetype continueFrom = -1;
        qsizetype lastWithContent = -1;
        bool content = false;
        std::size_t pairAt = 0;
        qsizetype openFrom = -1;

        const auto endRun = [&](qsizetype end) {
            if (end < runStart)
                return;
            bool continued = false;
            const qsizetype index = qsizetype(m_runs.size());
            if (continueFrom != -1) {
                m_runs[std::size_t(continueFrom)].next = index;
                continued = true;
            } else if (lastWithContent != -1 &&
                       level == m_runs[std::size_t(lastWithContent)].level) {
                m_runs[std::size_t(lastWithContent)].next = index;
                continued = true;
            }
            if (content)
                lastWithContent = index;
            m_runs.push_back(Run{runStart, end, -1, level, continued, content});
            content = false;
            runStart = end + 1;
            continueFrom = -1;
        };
        // Under an override, a unit takes its direction; an explicit control
        // otherwise is a boundary neutral.
        const auto overrideAt = [&](qsizetype i) {
            if (override)
                setDir(i, (level & 1) ? QChar::DirR : QChar::DirL);
        };
        const auto controlAt = [&](qsizetype i) {
            setDir(i, override ? ((level & 1) ? QChar::DirR : QChar::DirL) : QChar::DirBN);
        };
        const auto embed = [&](qsizetype i, bool rtl, bool isOverride, bool isolate) {
            if (isolate) {
                overrideAt(i);
                content = true;
                lastWithContent = -1;
                ++pairAt;
            }
            qsizetype runBefore = qsizetype(m_runs.size());
            const int top = stack[depth - 1].level;
            const int newLevel = rtl ? ((top + 1) | 1) : ((top + 2) & ~1);
            if (newLevel <= MaxLevel && !overflowEmbeddings && !overflowIsolates) {
                if (isolate)
                    ++validIsolates;
                else
                    runBefore = -1;
                endRun(isolate ? i : i - 1);
                stack[depth++] = Entry{quint8(newLevel), isOverride, isolate, runBefore};
                override = isOverride;
                level = quint8(newLevel);
            } else if (isolate) {
                ++overflowIsolates;
            } else if (!overflowIsolates) {
                ++overflowEmbeddings;
            }
            if (!isolate)
                controlAt(i);
        };

        for (qsizetype i = 0; i < m_n; ++i) {
            const Dir dir = dirAt(i);
            switch (dir) {
            case QChar::DirLRE:
            case QChar::DirRLE:
            case QChar::DirLRO:
            case QChar::DirRLO:
            case QChar::DirLRI:
            case QChar::DirRLI:
                embed(i, dir == QChar::DirRLE || dir == QChar::DirRLO || dir == QChar::DirRLI,
                      dir == QChar::DirLRO || dir == QChar::DirRLO, dir >= QChar::DirLRI);
                break;
            case QChar::DirFSI: {
                bool rtl = false;
                if (pairAt < m_pairs.size()) {
                    const IsolatePair& pair = m_pairs[pairAt];
                    rtl = m_text.mid(pair.start + 1, pair.end - pair.start - 1).isRightToLeft();
                }
                embed(i, rtl, false, true);
                break;
            }
            case QChar::DirPDF:
                controlAt(i);
                if (overflowIsolates) {
                } else if (overflowEmbeddings) {
                    --overflowEmbeddings;
                } else if (!stack[depth - 1].isolate && depth >= 2) {
                    endRun(i);
                    --depth;
                    override = stack[depth - 1].override;
                    level = stack[depth - 1].level;
                }
                break;
            case QChar::DirPDI:
                content = true;
                if (overflowIsolates) {
                    --overflowIsolates;
                } else if (validIsolates) {
                    endRun(i - 1);
                    overflowEmbeddings = 0;
                    while (!stack[depth - 1].isolate)
                        --depth;
                    continueFrom = stack[depth - 1].runBefore;
                    --depth;
                    override = stack[depth - 1].override;
                    level = stack[depth - 1].level;
                    lastWithContent = -1;
                    --validIsolates;
                }
                overrideAt(i);
                break;
            case QChar::DirB:
                // A paragraph separator closes every embedding and isolate,
                // and leaves an override as it was.
                if (m_text[i] == QChar::ParagraphSeparator) {
                    endRun(i - 1);
                    for (; depth > 1; --depth)
                        if (stack[depth - 1].isolate)
                            m_runs[std::size_t(stack[depth - 1].runBefore)].next = -2;
                    continueFrom = -1;
                    lastWithContent = -1;
                    validIsolates = 0;
                    overflowIsolates = 0;
                    overflowEmbeddings = 0;
                    level = m_base;
                }
                break;
            case QChar::DirBN:
                overrideAt(i);
                break;
            default:
                content = true;
                overrideAt(i);
                break;
            }
            const bool open = depth > 1 || overflowIsolates || overflowEmbeddings;
            if (open && openFrom < 0) {
                openFrom = i + 1;
            } else if (!open && openFrom >= 0) {
                m_embedded.emplace_back(openFrom, i + 1);
                openFrom = -1;
            }
        }
        if (openFrom >= 0)
            m_embedded.emplace_back(openFrom, m_n + 1);
        endRun(m_n - 1);
        // Isolates left open take the paragraph's end as what follows them.
        for (; depth > 1; --depth)
            if (stack[depth - 1].isolate)
                m_runs[std::size_t(stack[depth - 1].runBefore)].next = -2;
    }

    // The units of the sequence from run `first`, into m_seq.
    void collect(std::size_t first)
    {
        m_seq.clear();
        for (qsizetype r = qsizetype(first); r >= 0; r = m_runs[std::size_t(r)].next)
            for (qsizetype i = m_runs[std::size_t(r)].start; i <= m_runs[std::size_t(r)].end; ++i)
                m_seq.push_back(int(i));
    }

    void resolveSequence(std::size_t first)
    {
        const Run& run = m_runs[first];
        const int level = run.level;
        qsizetype before = qsizetype(first) - 1;
        while (before >= 0 && !m_runs[std::size_t(before)].content)
            --before;
        const int levelBefore = before >= 0 ? m_runs[std::size_t(before)].level : m_base;
        std::size_t last = first;
        while (m_runs[last].next >= 0)
            last = std::size_t(m_runs[last].next);
        std::size_t after = m_runs.size();
        if (m_runs[last].next != -2) {
            after = last + 1;
            while (after < m_runs.size() && !m_runs[after].content)
                ++after;
        }
        const int levelAfter = after == m_runs.size() ? m_base : m_runs[after].level;
        const Dir sos = (std::max(levelBefore, level) & 1) ? QChar::DirR : QChar::DirL;
        const Dir eos = (std::max(levelAfter, level) & 1) ? QChar::DirR : QChar::DirL;
        collect(first);
        weakTypes(sos);
        brackets(level, sos);
        neutrals(level, sos, eos);
        for (const qsizetype i : m_seq) {
            quint8& l = m_levels[std::size_t(i)];
            switch (dirAt(i)) {
            case QChar::DirL:
                l = quint8((level + 1) & ~1);
                break;
            case QChar::DirR:
                l = quint8(level | 1);
                break;
            case QChar::DirAN:
            case QChar::DirEN:
                l = quint8((level + 2) & ~1);
                break;
            default:
                break;
            }
        }
    }

    // W1-W7 over m_seq, boundary neutrals skipped as Qt skips them.
    void weakTypes(Dir sos)
    {
        const std::size_t n = m_seq.size();
        // W1-W3.
        Dir last = sos;
        Dir lastStrong = sos;
        for (const qsizetype i : m_seq) {
            Dir current = dirAt(i);
            if (current == QChar::DirNSM) {
                current = last;
                setDir(i, current);
            } else if (current == QChar::DirBN) {
                current = last;
            }
            if (current == QChar::DirEN && lastStrong == QChar::DirAL) {
                current = QChar::DirAN;
                setDir(i, current);
            }
            if (current == QChar::DirL || current == QChar::DirR) {
                lastStrong = current;
            } else if (current == QChar::DirAL) {
                lastStrong = current;
                setDir(i, QChar::DirR);
            }
            last = current;
        }
        // W4.
        {
            Dir secondLast = sos;
            qsizetype lastAt = m_seq[0];
            Dir previous = dirAt(lastAt);
            for (std::size_t k = 1; k < n; ++k) {
                const qsizetype i = m_seq[k];
                const Dir current = dirAt(i);
                if (current == QChar::DirBN)
                    continue;
                if (previous == QChar::DirES && current == QChar::DirEN &&
                    secondLast == QChar::DirEN) {
                    previous = QChar::DirEN;
                    setDir(lastAt, previous);
                } else if (previous == QChar::DirCS && current == secondLast &&
                           (current == QChar::DirEN || current == QChar::DirAN)) {
                    previous = current;
                    setDir(lastAt, previous);
                }
                secondLast = previous;
                previous = current;
                lastAt = i;
            }
        }
        // W5.
        {
            std::size_t etFrom = n;
            Dir previous = dirAt(m_seq[0]);
            if (previous == QChar::DirET || previous == QChar::DirBN)
                etFrom = 0;
            for (std::size_t k = 1; k < n; ++k) {
                const qsizetype i = m_seq[k];
                Dir current = dirAt(i);
                if (current == QChar::DirBN)
                    continue;
                if (current == QChar::DirET) {
                    if (previous == QChar::DirEN) {
                        current = QChar::DirEN;
                        setDir(i, current);
                    } else if (etFrom == n) {
                        etFrom = k;
                    }
                } else if (etFrom != n) {
                    if (current == QChar::DirEN)
                        for (std::size_t j = etFrom; j < k; ++j)
                            setDir(m_seq[j], QChar::DirEN);
                    etFrom = n;
                }
                previous = current;
            }
        }
        // W6, W7.
        lastStrong = sos;
        for (const qsizetype i : m_seq) {
            const Dir current = dirAt(i);
            if (current == QChar::DirBN)
                continue;
            if (current == QChar::DirET || current == QChar::DirES || current == QChar::DirCS)
                setDir(i, QChar::DirON);
            else if (current == QChar::DirL || current == QChar::DirR)
                lastStrong = current;
            else if (current == QChar::DirEN && lastStrong == QChar::DirL)
                setDir(i, QChar::DirL);
        }
    }

    // N0: bracket pairs of the sequence (none when more than 63 are open at
    // once) take the direction of what they hold.
    void brackets(int level, Dir sos)
    {
        pairBrackets(
            m_text, m_seq, [this](qsizetype i) { return dirAt(i) == QChar::DirON; },
            m_bracketPairs);
        const Dir embedding = (level & 1) ? QChar::DirR : QChar::DirL;
        Dir lastStrong = sos;
        std::size_t k = 0;
        for (const IsolatePair& pair : m_bracketPairs) {
            if (pair.end <= 0)
                continue;
            const Dir inside = heldDirection(pair, embedding);
            if (inside == QChar::DirON)
                continue;
            Dir dir = embedding;
            if (inside != embedding) {
                for (; m_seq[k] < pair.start; ++k) {
                    switch (dirAt(m_seq[k])) {
                    case QChar::DirR:
                    case QChar::DirEN:
                    case QChar::DirAN:
                        lastStrong = QChar::DirR;
                        break;
                    case QChar::DirL:
                        lastStrong = QChar::DirL;
                        break;
                    default:
                        break;
                    }
                }
                dir = lastStrong;
            }
            setDir(pair.start, dir);
            setDir(pair.end, dir);
            for (qsizetype i = pair.end + 1; i < m_n && m_text[i].direction() == QChar::DirNSM; ++i)
                setDir(i, dir);
        }
    }

    // The strong direction inside a bracket pair, counted over every unit
    // between them outside isolates: `embedding` if any, else the other if
    // any, else ON.
    Dir heldDirection(const IsolatePair& pair, Dir embedding) const
    {
        int isolates = 0;
        Dir held = QChar::DirON;
        for (qsizetype i = pair.start + 1; i < pair.end; ++i) {
            const Dir dir = dirAt(i);
            if (isolates) {
                if (dir == QChar::DirPDI)
                    --isolates;
                continue;
            }
            if (dir == QChar::DirL) {
                held = dir;
                if (embedding == dir)
                    break;
            } else if (dir == QChar::DirR || dir == QChar::DirAN || dir == QChar::DirEN) {
                held = QChar::DirR;
                if (embedding == QChar::DirR)
                    break;
            } else if (isIsolateStart(dir)) {
                ++isolates;
            }
        }
        return held;
    }

    // N1, N2: numbers count as R.
    void neutrals(int level, Dir sos, Dir eos)
    {
        const Dir embedding = (level & 1) ? QChar::DirR : QChar::DirL;
        Dir lastStrong = sos;
        std::size_t from = m_seq.size();
        for (std::size_t k = 0; k <= m_seq.size(); ++k) {
            const Dir current = k < m_seq.size() ? dirAt(m_seq[k]) : eos;
            Dir strong = current;
            switch (current) {
            case QChar::DirEN:
            case QChar::DirAN:
                strong = QChar::DirR;
                [[fallthrough]];
            case QChar::DirL:
            case QChar::DirR:
                if (from != m_seq.size()) {
                    const Dir dir = lastStrong == strong ? strong : embedding;
                    for (std::size_t j = from; j < k; ++j)
                        if (dirAt(m_seq[j]) != QChar::DirBN)
                            setDir(m_seq[j], dir);
                    from = m_seq.size();
                }
                lastStrong = strong;
                break;
            default:
                if (from == m_seq.size())
                    from = k;
                break;
            }
        }
    }

    // L1: segment separators, and whitespace, isolate controls and boundary
    // neutrals before them and at the end, at the paragraph's level.
    void resetTrailing()
    {
        bool reset = true;
        for (qsizetype i = m_n; i-- > 0;) {
            const quint8 flags = m_flags[std::size_t(i)];
            if (flags & Reset) {
                m_levels[std::size_t(i)] = m_base;
                reset = true;
            } else if (reset && (flags & MaybeReset)) {
                m_levels[std::size_t(i)] = m_base;
            } else {
                reset = false;
            }
        }
    }

    // Boundary neutrals and explicit controls at the lower level of the
    // units around them (the paragraph's at the end).
    void levelBoundaries()
    {
        int lastLevel = m_base;
        qsizetype from = -1;
        for (qsizetype i = 0; i < m_n; ++i) {
            quint8& l = m_levels[std::size_t(i)];
            if (m_flags[std::size_t(i)] & Boundary) {
                if (from < 0)
                    from = i;
                l = quint8(lastLevel);
                continue;
            }
            if (from >= 0 && l < lastLevel)
                std::fill(m_levels.begin() + from, m_levels.begin() + i, l);
            from = -1;
            lastLevel = l;
        }
        if (from >= 0 && m_base < lastLevel)
            std::fill(m_levels.begin() + from, m_levels.end(), m_base);
    }

    QStringView m_text;
    qsizetype m_n;
    quint8 m_base;
    std::vector<quint8> m_dir;
    std::vector<quint8> m_flags;
    std::vector<quint8> m_levels;
    std::vector<Run> m_runs;
    std::vector<IsolatePair> m_pairs;
    std::vector<IsolatePair> m_bracketPairs;
    std::vector<int> m_seq; // units: Qt lays out no more than INT_MAX
    std::vector<std::pair<qsizetype, qsizetype>> m_embedded;
};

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
        // The length limit counts units, and a level change is one between
        // units: either may fall inside a surrogate pair (whose halves a
        // boundary neutral outside the BMP leaves at two levels).
        for (qsizetype unit = offset + i; unit < offset + next; ++unit) {
            const bool first = unit == offset + i;
            const bool natural =
                (first && cutHere) || (levels && levelAt(unit) != levelAt(m_itemStart));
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

namespace {

// Whether a character of these properties keeps the bidi levels of a
// paragraph local to its strong characters: no explicit control or
// boundary neutral.
bool keepsLocal(const Props& props)
{
    return !isExplicit(props.direction) && props.direction != QChar::DirBN;
}

// Whether the character at `i` (its properties `props`) is a strong letter
// that starts a scan afresh: its level its own, its script its own.
bool startsAfresh(const Props& props)
{
    return (props.direction == QChar::DirL || props.direction == QChar::DirR ||
            props.direction == QChar::DirAL) &&
           props.script > QChar::Script_Common && !props.mark;
}

// Whether `text` holds what makes levels far from an edit change, or a
// right-to-left character outside the BMP.
bool holdsFarReach(QStringView text)
{
    const BmpProps& bmp = bmpProps();
    for (qsizetype i = 0, next = 0; i < text.size(); i = next) {
        const Props props = propsAt(bmp, text, i, next);
        if (!keepsLocal(props) ||
            (next > i + 1 && (props.direction == QChar::DirR || props.direction == QChar::DirAL)))
            return true;
    }
    return false;
}

// The bracket pairs of a paragraph of implicit levels, whose one isolating
// run sequence is all its units.
std::vector<std::pair<qsizetype, qsizetype>> bracketPairsOf(QStringView text)
{
    const BmpProps& bmp = bmpProps();
    std::vector<UnitPair> pairs;
    pairBrackets(
        text, std::views::iota(qsizetype(0), text.size()),
        [&](qsizetype i) { return Dir(bmp[text[i].unicode()] & 0x1F) == QChar::DirON; }, pairs);
    std::vector<std::pair<qsizetype, qsizetype>> found;
    for (const UnitPair& pair : pairs)
        if (pair.end >= 0)
            found.emplace_back(pair.start, pair.end);
    return found;
}

// The levels of `pass` (over `text`, laid out in `direction`), a tab at the
// paragraph's level.
std::vector<quint8> levelsOf(BidiLevels& pass, QStringView text, Qt::LayoutDirection direction)
{
    std::vector<quint8> levels = pass.resolve();
    if (levels.empty())
        levels.assign(std::size_t(text.size()), 0);
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == u'\t')
            levels[std::size_t(i)] = direction == Qt::RightToLeft ? 1 : 0;
    return levels;
}

} // namespace

std::vector<quint8> bidiLevels(QStringView text, Qt::LayoutDirection direction)
{
    BidiLevels pass(text, direction == Qt::RightToLeft);
    return levelsOf(pass, text, direction);
}

std::vector<ItemStart> itemStarts(QStringView text, Qt::LayoutDirection direction,
                                  BidiContext* context)
{
    if (context) {
        *context = BidiContext{};
        context->local = !holdsFarReach(text);
        if (context->local)
            context->pairs = bracketPairsOf(text);
    }
    ItemScanner uniform(direction);
    if (uniform.scan(text, true))
        return uniform.starts();
    BidiLevels pass(text, direction == Qt::RightToLeft);
    const std::vector<quint8> levels = levelsOf(pass, text, direction);
    if (context)
        context->embedded = pass.takeEmbedded();
    ItemScanner scanner(direction);
    scanner.scan(text, true, levels.data());
    return scanner.starts();
}

qsizetype BidiContext::outsideFrom(qsizetype at) const
{
    const auto range = std::upper_bound(
        embedded.begin(), embedded.end(), at,
        [](qsizetype a, const std::pair<qsizetype, qsizetype>& r) { return a < r.first; });
    return range == embedded.begin() ? at : std::max(at, std::prev(range)->second);
}

BidiContext bidiContext(QStringView text, Qt::LayoutDirection direction)
{
    BidiContext context;
    itemStarts(text, direction, &context);
    return context;
}

std::optional<qsizetype> editItemStarts(const std::function<QString(qsizetype, qsizetype)>& text,
                                        qsizetype length, Qt::LayoutDirection direction,
                                        std::vector<ItemStart>& starts, BidiContext& context,
                                        qsizetype position, qsizetype removed, qsizetype inserted)
{
    // How far from the edit the scan may reach to meet the old starts.
    constexpr qsizetype Reach = 4 * MaxItemUnits;
    // The candidates after the edit tried as a place to meet.
    constexpr std::size_t Meetings = 3;
    if (!context.local)
        return std::nullopt;
    const qsizetype delta = inserted - removed;
    const qsizetype insertedEnd = position + inserted;
    const QString added = text(position, insertedEnd);
    if (holdsFarReach(added))
        return std::nullopt;
    if (std::any_of(added.begin(), added.end(), [](QChar c) { return isBracket(c.unicode()); }))
        return std::nullopt;
    // No bracket comes or goes: the pairs are the old ones, shifted.
    const auto removes = [&](qsizetype at) { return at >= position && at < position + removed; };
    const auto moved = [&](qsizetype at) { return at >= position ? at + delta : at; };
    for (const auto& [open, close] : context.pairs)
        if (removes(open) || removes(close))
            return std::nullopt;
    // The latest close of the pairs opened up to each.
    std::vector<qsizetype> reach(context.pairs.size());
    for (std::size_t i = 0; i < reach.size(); ++i)
        reach[i] = std::max(i > 0 ? reach[i - 1] : -1, moved(context.pairs[i].second));
    // Whether a bracket pair holds `at`, or opens before it and closes at it:
    // its brackets' levels depend on what it holds.
    const auto paired = [&](qsizetype at) {
        const auto opened =
            std::lower_bound(context.pairs.begin(), context.pairs.end(), at,
                             [&](const auto& pair, qsizetype a) { return moved(pair.first) < a; });
        const std::size_t n = std::size_t(opened - context.pairs.begin());
        return n > 0 && reach[n - 1] >= at;
    };
    const BmpProps& bmp = bmpProps();
    const auto freshAt = [&](qsizetype at) {
        const QString unit = text(at, std::min(length, at + 2));
        qsizetype next = 0;
        return !unit.isEmpty() && startsAfresh(propsAt(bmp, unit, 0, next)) && !paired(at);
    };
    const auto before = [](const ItemStart& item, qsizetype at) { return item.at < at; };

    // From a start before the edit at a strong letter (from the paragraph's
    // start when none is near): the levels from there on do not depend on
    // what comes before it, nor the item starts after it.
    const auto edited = std::lower_bound(starts.begin(), starts.end(), position, before);
    auto first = starts.begin();
    qsizetype from = 0;
    for (auto it = edited; it != starts.begin();) {
        --it;
        if (it->at < position - Reach)
            break;
        if (!it->limit && freshAt(it->at)) {
            from = it->at;
            first = std::next(it);
            break;
        }
    }
    if (from == 0 && position > Reach)
        return std::nullopt;
    // To a few such starts after the edit, the character of the last one
    // included so that the units before it are resolved against it.
    std::vector<qsizetype> meetings;
    const auto tail = std::lower_bound(edited, starts.end(), position + removed, before);
    for (auto it = tail; it != starts.end() && meetings.size() < Meetings; ++it) {
        const qsizetype at = it->at + delta;
        if (at > insertedEnd + Reach)
            break;
        if (at > insertedEnd && !it->limit && freshAt(at))
            meetings.push_back(at);
    }
    if (meetings.empty() && length - insertedEnd > Reach)
        return std::nullopt;
    const qsizetype to = meetings.empty() ? length : std::min(length, meetings.back() + 2);
    std::vector<ItemStart> found = itemStarts(text(from, to), direction);
    for (ItemStart& item : found)
        item.at += from;

    // The scan's starts up to the first place met, then the old ones after
    // it, shifted.
    qsizetype meet = length;
    auto keep = found.end();
    auto rest = starts.end();
    if (!meetings.empty()) {
        const auto met = std::find_if(meetings.begin(), meetings.end(), [&](qsizetype at) {
            const auto item = std::lower_bound(found.begin(), found.end(), at, before);
            return item != found.end() && item->at == at && !item->limit;
        });
        if (met == meetings.end())
            return std::nullopt;
        meet = *met;
        keep = std::next(std::lower_bound(found.begin(), found.end(), meet, before));
        rest = std::upper_bound(tail, starts.end(), meet - delta,
                                [](qsizetype at, const ItemStart& item) { return at < item.at; });
    }
    for (auto it = rest; it != starts.end(); ++it)
        it->at += delta;
    const auto at = starts.erase(first, rest);
    starts.insert(at, found.begin(), keep);
    for (auto& [open, close] : context.pairs) {
        open = moved(open);
        close = moved(close);
    }
    return meet;
}
