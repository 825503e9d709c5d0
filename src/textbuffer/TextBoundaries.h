#pragma once

#include <QtGlobal>

#include <utility>

class TextBuffer;

// Where the caret may stand and where words begin and end in a TextBuffer:
// extended grapheme clusters and words as Unicode 15 defines them (UAX #29),
// through ICU's break iterators (ICU 72), whose word iterator segments Thai,
// Lao, Khmer, Burmese and CJK with its dictionaries.
//
// Each call reads only a bounded window of the text around the position,
// within the position's line: a line start and a line's CR LF are always
// boundaries, and a CR LF is one cluster. Positions are clamped to
// 0..length(). Every function throws EOutOfMemory when memory runs out and
// Exception when ICU fails otherwise; the text is never changed.
//
// Grapheme clusters. A position is a boundary exactly as Unicode says
// whenever, within GraphemeReach units before it, there is the line's start
// or a boundary that the two characters around it decide alone (all but a
// regional indicator after another, or an emoji after U+200D ZWJ). Where
// there is none (inside a run of combining marks, regional indicators or
// ZWJ-joined emoji longer than GraphemeReach), every code-point boundary
// counts as a boundary, so the caret steps by code points there. The
// boundaries are thus a property of the text alone: walking forward and
// walking back stop at the same places, isGraphemeBoundary agrees with both,
// and no boundary ever falls between the two halves of a surrogate pair.
inline constexpr qsizetype GraphemeReach = 512;

// The first grapheme boundary after `position` (length() at the end).
qsizetype nextGraphemeBoundary(const TextBuffer& buffer, qsizetype position);
// The last grapheme boundary before `position` (0 at the start).
qsizetype previousGraphemeBoundary(const TextBuffer& buffer, qsizetype position);
bool isGraphemeBoundary(const TextBuffer& buffer, qsizetype position);
// `position` when it is a grapheme boundary, else the boundary before it:
// what a position from the mouse, the accessible interface or an input
// method becomes before the caret stands there.
qsizetype snapToGrapheme(const TextBuffer& buffer, qsizetype position);

// Words, read from at most WordReach units on each side of the position
// within its line. A word longer than that is cut at the window's edge (at a
// grapheme boundary). Every position the word functions give is a grapheme
// boundary.
inline constexpr qsizetype WordReach = 256;

// Where Ctrl+Right goes: the next start of a word or of a run of punctuation
// after `position`, passing over white space, or the end of the line; at the
// end of a line, the start of the next one (over its CR LF).
qsizetype nextWordBoundary(const TextBuffer& buffer, qsizetype position);
// Where Ctrl+Left goes: the last start of a word or of a run of punctuation
// before `position`, or the start of the line; at the start of a line, the
// end of the one before.
qsizetype previousWordBoundary(const TextBuffer& buffer, qsizetype position);
// The segment [start, end) that holds the unit at `position` (a word, a run
// of white space or one punctuation mark), what a double-click selects; at a
// line's end (or between its CR and LF), the line's last segment, empty on an
// empty line.
std::pair<qsizetype, qsizetype> wordAt(const TextBuffer& buffer, qsizetype position);

// Line-break opportunities as Unicode's line-breaking rules give them
// (UAX #14): after a space, between two words of a script written without
// spaces, around CJK ideographs; never inside a word. The last position p in
// (from, position] before which a line may break, read from [from, to)
// within the line of `from` (to is clamped to that line's end, and at least
// `position`); -1 when there is none in that stretch. The stretch's end
// counts only where the line ends there, since what follows decides it.
qsizetype previousLineBreakOpportunity(const TextBuffer& buffer, qsizetype from, qsizetype position,
                                       qsizetype to);

// ICU sets itself up on its first segmentation (and loads a script's word
// dictionary on the first word of that script), and an allocation failing
// during that setup can crash or hang it. Walks a short text through every
// iterator this unit uses, with a word of each script that has a dictionary
// (Thai, Lao, Khmer, Burmese, and Chinese for the one of Chinese and
// Japanese), once per process, so that every later call finds ICU ready;
// called while the program starts (about 2.5 ms). Throws EOutOfMemory.
void PrepareTextBoundaries();
