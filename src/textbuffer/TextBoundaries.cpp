#include "textbuffer/TextBoundaries.h"

#include "core/Exception.h"
#include "textbuffer/TextBuffer.h"

#include <QString>
#include <QStringView>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace {

// Throws for an ICU failure: EOutOfMemory when it could not allocate,
// Exception for any other.
void check(UErrorCode status)
{
    if (status == U_MEMORY_ALLOCATION_ERROR)
        RaiseOutOfMemory();
    if (U_FAILURE(status))
        throw Exception(QStringLiteral("The text could not be segmented (ICU: %1).")
                            .arg(QLatin1String(u_errorName(status))));
}

enum class Iterator { Character, Word };

// This thread's break iterator of the kind asked for, made on its first use
// (a new one costs a few microseconds; a reused one only its setText).
icu::BreakIterator& iterator(Iterator kind)
{
    thread_local std::unique_ptr<icu::BreakIterator> iterators[2];
    std::unique_ptr<icu::BreakIterator>& it = iterators[int(kind)];
    if (!it) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            kind == Iterator::Character
                ? icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)
                : icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        check(status);
        if (!made)
            RaiseOutOfMemory();
        it = std::move(made);
    }
    return *it;
}

// The bounds of a position's line: its start and the position of its CR (or
// the text's length on the last line).
struct Line {
    qsizetype start;
    qsizetype end;
};

Line lineAround(const TextBuffer& buffer, qsizetype position)
{
    const qsizetype line = buffer.lineOf(position);
    return {buffer.lineStart(line), buffer.lineEnd(line)};
}

// The answers that a line's edges give. A step forward: the end at the
// text's end, and over the CR LF at the end of a line or between its CR and
// LF. A step back: 0 at the text's start, the CR between CR and LF, and the
// CR of the line before at a line's start. -1 for a position inside the line.
qsizetype nextAtLineEdge(qsizetype p, Line line, qsizetype length)
{
    if (p == length)
        return length;
    return p >= line.end ? line.end + 2 : -1;
}

qsizetype previousAtLineEdge(qsizetype p, Line line)
{
    if (p == 0)
        return 0;
    if (p > line.end)
        return line.end;
    return p == line.start ? p - 2 : -1;
}

// A stretch [from, to) of one line, clamped to the line and widened so that
// neither edge splits a surrogate pair, set as the text of a break iterator.
// Read without a copy when it lies in one piece of the store.
class Window {
  public:
    Window(const TextBuffer& buffer, Line line, qsizetype from, qsizetype to, Iterator kind)
        : m_line(line), m_it(iterator(kind))
    {
        from = std::clamp(from, line.start, line.end);
        to = std::clamp(to, from, line.end);
        if (from > line.start && QChar::isLowSurrogate(buffer.at(from)) &&
            QChar::isHighSurrogate(buffer.at(from - 1)))
            --from;
        if (to > from && to < line.end && QChar::isHighSurrogate(buffer.at(to - 1)) &&
            QChar::isLowSurrogate(buffer.at(to)))
            ++to;
        m_from = from;
        m_size = int32_t(to - from);
        m_data = u"";
        if (m_size > 0) {
            // The store's own units when one wide piece holds the window
            // (they outlive this window); else a copy.
            bool whole = false;
            buffer.forEachHeldChunk(from, m_size, [&](TTextChunk chunk) {
                if (!chunk.isLatin1() && chunk.size() >= m_size) {
                    m_data = chunk.utf16().utf16();
                    whole = true;
                }
                return false;
            });
            if (!whole) {
                m_copy = buffer.mid(from, m_size);
                m_data = QStringView(m_copy).utf16();
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        UText text = UTEXT_INITIALIZER;
        utext_openUChars(&text, m_data, m_size, &status);
        check(status);
        m_it.setText(&text, status);
        utext_close(&text);
        check(status);
    }

    qsizetype from() const { return m_from; }
    qsizetype to() const { return m_from + m_size; }
    icu::BreakIterator& it() { return m_it; }
    int32_t local(qsizetype position) const { return int32_t(position - m_from); }
    // The text position of an iterator's answer; DONE is the window's end.
    qsizetype global(int32_t local) const
    {
        return m_from + (local == icu::BreakIterator::DONE ? m_size : local);
    }

    // Whether the text position lies between the two halves of a surrogate
    // pair, both within the window.
    bool insidePair(qsizetype position) const
    {
        const int32_t i = local(position);
        return i > 0 && i < m_size && QChar::isLowSurrogate(m_data[i]) &&
               QChar::isHighSurrogate(m_data[i - 1]);
    }
    // The code point after and before a local position inside the window.
    UChar32 after(int32_t i) const
    {
        const char16_t u = m_data[i];
        if (QChar::isHighSurrogate(u) && i + 1 < m_size && QChar::isLowSurrogate(m_data[i + 1]))
            return UChar32(QChar::surrogateToUcs4(u, m_data[i + 1]));
        return u;
    }
    UChar32 before(int32_t i) const
    {
        const char16_t u = m_data[i - 1];
        if (QChar::isLowSurrogate(u) && i >= 2 && QChar::isHighSurrogate(m_data[i - 2]))
            return UChar32(QChar::surrogateToUcs4(m_data[i - 2], u));
        return u;
    }
    // The code-point boundary after and before a text position in the
    // window, and the position itself or the one after when it is none.
    qsizetype nextCodePoint(qsizetype position) const
    {
        return position + (insidePair(position + 1) ? 2 : 1);
    }
    qsizetype previousCodePoint(qsizetype position) const
    {
        return position - (insidePair(position - 1) ? 2 : 1);
    }
    qsizetype codePointAtOrAfter(qsizetype position) const
    {
        return insidePair(position) ? position + 1 : position;
    }

    // Whether a grapheme boundary at local position i (0 < i < size) is one
    // whatever comes before the two characters around it: all pairs but a
    // regional indicator after another and an emoji after a ZWJ, whose break
    // depends on the characters further back.
    bool decidesAlone(int32_t i) const
    {
        const UChar32 a = before(i);
        const UChar32 b = after(i);
        const auto regional = [](UChar32 c) {
            return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) ==
                   U_GCB_REGIONAL_INDICATOR;
        };
        if (regional(a) && regional(b))
            return false;
        return !(a == 0x200D && u_hasBinaryProperty(b, UCHAR_EXTENDED_PICTOGRAPHIC));
    }

    // For a character window that starts at least GraphemeReach + 1 units
    // before `position` (or at the line's start): the last grapheme boundary
    // at or before `position`, within GraphemeReach units of it, that is a
    // boundary of the whole text for sure (the line's start, or one that its
    // two characters decide alone); -1 when there is none. The iterator's
    // boundaries from that one on are the text's own.
    qsizetype lastCertainBoundary(qsizetype position)
    {
        const int32_t i = local(position);
        for (int32_t b = m_it.isBoundary(i) ? i : m_it.preceding(i); b != icu::BreakIterator::DONE;
             b = m_it.preceding(b)) {
            const qsizetype at = global(b);
            if (at <= position - GraphemeReach)
                return -1;
            if (at == m_line.start || (b > 0 && decidesAlone(b)))
                return at;
        }
        return -1;
    }

  private:
    Line m_line;
    icu::BreakIterator& m_it;
    qsizetype m_from = 0;
    int32_t m_size = 0;
    const char16_t* m_data = nullptr;
    QString m_copy;
};

// The grapheme boundary at `position` or the first after it.
qsizetype graphemeAtOrAfter(const TextBuffer& buffer, qsizetype position)
{
    return isGraphemeBoundary(buffer, position) ? position : nextGraphemeBoundary(buffer, position);
}

// Whether `c` is of a script written without spaces between words, whose
// words ICU's dictionaries find (Thai, Lao, Khmer, Burmese and their kind).
bool complexContext(UChar32 c)
{
    return u_getIntPropertyValue(c, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT;
}

bool isMark(UChar32 c)
{
    const int32_t kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

// Whether, at local position i (0 < i < size, not inside a surrogate pair),
// letters of such a script meet letters or digits of another script. ICU
// takes "abcภาษาdef" for one word; Qt's segmentation, and the edit area,
// split it there.
bool scriptChange(const Window& w, int32_t i)
{
    const UChar32 b = w.after(i);
    if (isMark(b) || !u_isalnum(b))
        return false;
    UChar32 a;
    int32_t j = i;
    do {
        a = w.before(j);
        j -= a > 0xFFFF ? 2 : 1;
    } while (j > 0 && isMark(a));
    return u_isalnum(a) && complexContext(a) != complexContext(b);
}

// The word boundaries of a word window: ICU's, and script changes inside its
// segments. The first after and the last before local position i, DONE when
// there is none.
int32_t wordFollowing(Window& w, int32_t i)
{
    const int32_t next = w.it().following(i);
    const int32_t end = next == icu::BreakIterator::DONE ? w.local(w.to()) : next;
    for (int32_t j = i + 1; j < end; ++j) {
        if (!w.insidePair(w.global(j)) && scriptChange(w, j))
            return j;
    }
    return next;
}

int32_t wordPreceding(Window& w, int32_t i)
{
    const int32_t previous = w.it().preceding(i);
    if (previous == icu::BreakIterator::DONE)
        return previous;
    for (int32_t j = i - 1; j > previous; --j) {
        if (!w.insidePair(w.global(j)) && scriptChange(w, j))
            return j;
    }
    return previous;
}

bool isWordBreak(Window& w, int32_t i)
{
    return w.it().isBoundary(i) || scriptChange(w, i);
}

// What a word window's segment starting at local boundary i is: white space
// (a line break's unit included), a word (letters, digits, kana, ideographs)
// or a punctuation mark or symbol.
enum class Segment { Space, Word, Punctuation };

Segment segmentAt(Window& w, int32_t i)
{
    if (u_isUWhiteSpace(w.after(i)))
        return Segment::Space;
    w.it().following(i);
    return w.it().getRuleStatus() >= UBRK_WORD_NONE_LIMIT ? Segment::Word : Segment::Punctuation;
}

// Whether word movement stops at local boundary i (0 < i < size): the start
// of a word, or of a run of punctuation.
bool isWordStop(Window& w, int32_t i)
{
    const Segment at = segmentAt(w, i);
    if (at == Segment::Space)
        return false;
    return at == Segment::Word || segmentAt(w, wordPreceding(w, i)) != Segment::Punctuation;
}

} // namespace

qsizetype nextGraphemeBoundary(const TextBuffer& buffer, qsizetype position)
{
    const qsizetype length = buffer.length();
    qsizetype p = std::clamp<qsizetype>(position, 0, length);
    const Line line = lineAround(buffer, p);
    if (const qsizetype edge = nextAtLineEdge(p, line, length); edge >= 0)
        return edge;
    Window w(buffer, line, p - GraphemeReach - 2, p + GraphemeReach + 4, Iterator::Character);
    if (w.insidePair(p))
        --p;
    const qsizetype certain = w.lastCertainBoundary(p);
    if (certain < 0)
        return w.nextCodePoint(p);
    // Past GraphemeReach units from the certain boundary, every code-point
    // boundary counts.
    const qsizetype undecided = certain + GraphemeReach;
    const qsizetype next = w.global(w.it().following(w.local(p)));
    if (next <= undecided || undecided >= w.to())
        return next;
    return std::min(next, w.codePointAtOrAfter(std::max(p + 1, undecided)));
}

qsizetype previousGraphemeBoundary(const TextBuffer& buffer, qsizetype position)
{
    qsizetype p = std::clamp<qsizetype>(position, 0, buffer.length());
    const Line line = lineAround(buffer, p);
    if (const qsizetype edge = previousAtLineEdge(p, line); edge >= 0)
        return edge;
    Window w(buffer, line, p - GraphemeReach - 4, p + 2, Iterator::Character);
    if (w.insidePair(p))
        ++p;
    const qsizetype before = w.previousCodePoint(p);
    if (w.lastCertainBoundary(before) < 0)
        return before;
    return w.global(w.it().preceding(w.local(p)));
}

bool isGraphemeBoundary(const TextBuffer& buffer, qsizetype position)
{
    const qsizetype length = buffer.length();
    const qsizetype p = std::clamp<qsizetype>(position, 0, length);
    if (p == 0 || p == length)
        return true;
    const Line line = lineAround(buffer, p);
    if (p == line.start || p == line.end)
        return true;
    if (p > line.end)
        return false;
    Window w(buffer, line, p - GraphemeReach - 2, p + 4, Iterator::Character);
    if (w.insidePair(p))
        return false;
    if (w.lastCertainBoundary(p) < 0)
        return true;
    return w.it().isBoundary(w.local(p));
}

qsizetype snapToGrapheme(const TextBuffer& buffer, qsizetype position)
{
    const qsizetype p = std::clamp<qsizetype>(position, 0, buffer.length());
    return isGraphemeBoundary(buffer, p) ? p : previousGraphemeBoundary(buffer, p);
}

qsizetype nextWordBoundary(const TextBuffer& buffer, qsizetype position)
{
    const qsizetype length = buffer.length();
    const qsizetype p = std::clamp<qsizetype>(position, 0, length);
    const Line line = lineAround(buffer, p);
    if (const qsizetype edge = nextAtLineEdge(p, line, length); edge >= 0)
        return edge;
    Window w(buffer, line, p - WordReach, p + WordReach, Iterator::Word);
    const int32_t end = w.local(w.to());
    for (int32_t i = wordFollowing(w, w.local(p)); i != icu::BreakIterator::DONE && i < end;
         i = wordFollowing(w, i)) {
        if (isWordStop(w, i))
            return graphemeAtOrAfter(buffer, w.global(i));
    }
    return graphemeAtOrAfter(buffer, w.to());
}

qsizetype previousWordBoundary(const TextBuffer& buffer, qsizetype position)
{
    const qsizetype p = std::clamp<qsizetype>(position, 0, buffer.length());
    const Line line = lineAround(buffer, p);
    if (const qsizetype edge = previousAtLineEdge(p, line); edge >= 0)
        return edge;
    Window w(buffer, line, p - WordReach, p + WordReach, Iterator::Word);
    for (int32_t i = wordPreceding(w, w.local(p)); i > 0; i = wordPreceding(w, i)) {
        if (isWordStop(w, i))
            return snapToGrapheme(buffer, w.global(i));
    }
    return snapToGrapheme(buffer, w.from());
}

std::pair<qsizetype, qsizetype> wordAt(const TextBuffer& buffer, qsizetype position)
{
    qsizetype p = std::clamp<qsizetype>(position, 0, buffer.length());
    const Line line = lineAround(buffer, p);
    if (p >= line.end) {
        Window w(buffer, line, line.end - WordReach, line.end, Iterator::Word);
        const qsizetype start = w.global(std::max(0, wordPreceding(w, w.local(line.end))));
        return {snapToGrapheme(buffer, start), line.end};
    }
    Window w(buffer, line, p - WordReach, p + WordReach, Iterator::Word);
    if (w.insidePair(p))
        --p;
    const int32_t i = w.local(p);
    const int32_t start = isWordBreak(w, i) ? i : wordPreceding(w, i);
    const qsizetype end = w.global(wordFollowing(w, i));
    return {snapToGrapheme(buffer, w.global(std::max(0, start))), graphemeAtOrAfter(buffer, end)};
}

namespace {

// This thread's line break iterator, made on its first use.
icu::BreakIterator& lineIterator()
{
    thread_local std::unique_ptr<icu::BreakIterator> it;
    if (!it) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
        check(status);
        if (!made)
            RaiseOutOfMemory();
        it = std::move(made);
    }
    return *it;
}

} // namespace

qsizetype previousLineBreakOpportunity(const TextBuffer& buffer, qsizetype from, qsizetype position,
                                       qsizetype to)
{
    from = std::clamp<qsizetype>(from, 0, buffer.length());
    const Line line = lineAround(buffer, from);
    position = std::clamp(position, from, line.end);
    to = std::clamp(to, position, line.end);
    if (position <= from)
        return -1;
    const QString text = buffer.mid(from, to - from);
    icu::BreakIterator& it = lineIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUChars(&utext, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()),
                     &status);
    check(status);
    it.setText(&utext, status);
    utext_close(&utext);
    check(status);
    const int32_t local = int32_t(position - from);
    // The window's end is an opportunity only where the line ends there.
    const bool atLineEnd = local == int32_t(text.size()) && to == line.end;
    const int32_t at = (local < int32_t(text.size()) || atLineEnd) && it.isBoundary(local)
                           ? local
                           : it.preceding(local);
    if (at == icu::BreakIterator::DONE || at <= 0)
        return -1;
    return from + at;
}

void PrepareTextBoundaries()
{
    static const bool prepared = [] {
        TextBuffer text;
        text.replaceAll(QStringLiteral("a b \u0E01\u0E32 \u0E81\u0EB2 \u1780\u17B6 "
                                       "\u1000\u102C \u4E2D\u6587"),
                        {});
        for (qsizetype p = 0; p < text.length(); p = nextWordBoundary(text, p))
            nextGraphemeBoundary(text, p);
        previousLineBreakOpportunity(text, 0, text.length(), text.length());
        return true;
    }();
    (void)prepared;
}
