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

// UTF-8 decoded straight to Latin-1 with every lone CR and lone LF made
// CR LF, each character written as the byte of its value, into `out`, which
// has `room` bytes, at least length + c.gain - c.continuations for the
// counts c of CountSingleByteText(bytes, length) (CrLfCount.h): exactly
// what well-formed bytes of such characters decode to. Returns the bytes
// written, or -1 when the bytes hold anything but ASCII and the two-byte
// characters U+0080..U+00FF: a character past U+00FF or an ill-formed
// sequence, which the 16-bit decoding then takes or refuses. Whatever it
// returns, it may have written anywhere in the room.
qsizetype Utf8ToLatin1WithCrLf(const unsigned char* bytes, qsizetype length, unsigned char* out,
                               qsizetype room);
