#pragma once

// Internal to the textfile library and its tests: the steps of the CR LF
// rule of NormalizeLineBreaks (LineBreaks.h) for callers that build the
// text themselves, a piece at a time. A piece must not end between a CR and
// its LF: each piece is taken as if nothing came before or after it.

#include <QtGlobal>

// The units a text gains when every lone CR and lone LF becomes CR LF.
qsizetype CrLfGain(const char16_t* units, qsizetype length);

// Writes the text to `out` with every lone CR and lone LF made CR LF; `out`
// has room for length + CrLfGain(units, length) units and nothing is written
// past them. Returns the units written.
qsizetype CopyWithCrLf(const char16_t* units, qsizetype length, char16_t* out);

// The same two for UTF-16 little-endian bytes, `units` pairs of them (any
// alignment).
qsizetype CrLfGainUtf16LE(const unsigned char* bytes, qsizetype units);
qsizetype CopyUtf16LEWithCrLf(const unsigned char* bytes, qsizetype units, char16_t* out);

// The units gained by a text whose line breaks are the single bytes 0D and
// 0A, which are never part of a longer character (ASCII, UTF-8).
qsizetype CrLfGainSingleByte(const unsigned char* bytes, qsizetype length);
