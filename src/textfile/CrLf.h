#pragma once

// Internal to the textfile library and its tests: the steps of the CR LF
// rule of NormalizeLineBreaks (LineBreaks.h) for callers that build the
// text themselves, a piece at a time. A piece must not end between a CR and
// its LF: each piece is taken as if nothing came before or after it.

#include "core/CrLfCount.h"

#include <QtGlobal>

// Writes the text to `out` with every lone CR and lone LF made CR LF; `out`
// has room for length + CrLfGain(units, length) units and nothing is written
// past them. Returns the units written.
qsizetype CopyWithCrLf(const char16_t* units, qsizetype length, char16_t* out);

// The same for UTF-16 little-endian bytes, `units` pairs of them (any
// alignment); CrLfGainUtf16LE gives the room it needs.
qsizetype CopyUtf16LEWithCrLf(const unsigned char* bytes, qsizetype units, char16_t* out);

// The same, each unit written as its byte (Latin-1) to `out`, which has room
// for units + CrLfGainUtf16LE(bytes, units) bytes; every unit must be at most
// U+00FF (IsLatin1Utf16LE).
qsizetype NarrowUtf16LEWithCrLf(const unsigned char* bytes, qsizetype units, unsigned char* out);
