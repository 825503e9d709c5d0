#pragma once

// The CR LF counts that the line-break normalisation (textfile) and the text
// store's line index (textbuffer) take over whole texts: one scalar loop
// each, with vector steps that give exactly what it gives on the path
// simdLevel() chooses (Simd.h).

#include <QtGlobal>

// Where the units come from: a text in memory, or the little-endian bytes
// of UTF-16 (read byte by byte, so they need no alignment). The vector steps
// load 8 units at addr(i); they exist only on x86, which is little-endian.
struct NativeUnits {
    const char16_t* units;
    char16_t at(qsizetype i) const { return units[i]; }
    const void* addr(qsizetype i) const { return units + i; }
};

struct LittleEndianUnits {
    const unsigned char* bytes;
    char16_t at(qsizetype i) const
    {
        return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    const void* addr(qsizetype i) const { return bytes + 2 * i; }
};

// The units a text gains when every lone CR and lone LF becomes CR LF.
qsizetype CrLfGain(const char16_t* units, qsizetype length);

// The same for UTF-16 little-endian bytes, `units` pairs of them (any
// alignment).
qsizetype CrLfGainUtf16LE(const unsigned char* bytes, qsizetype units);

// The units gained by a text whose line breaks are the single bytes 0D and
// 0A, which are never part of a longer character (ASCII, UTF-8).
qsizetype CrLfGainSingleByte(const unsigned char* bytes, qsizetype length);

// CrLfGainSingleByte, and in the same pass how many of the bytes are
// 80..BF (the continuation bytes of UTF-8) and whether every byte is below
// 0x80 (ASCII).
struct TSingleByteCounts {
    qsizetype gain = 0;
    qsizetype continuations = 0;
    bool ascii = true;
};
TSingleByteCounts CountSingleByteText(const unsigned char* bytes, qsizetype length);

// The number of LF units at positions [from, to) of `units` that follow a CR
// (so a pair whose CR is at from - 1 counts). 1 <= from unless from >= to.
qsizetype CrLfPairEnds(const char16_t* units, qsizetype from, qsizetype to);

// The position of the `n`-th (1-based) LF at [from, to) that follows a CR;
// there must be at least `n` of them. 1 <= from.
qsizetype NthCrLfPairEnd(const char16_t* units, qsizetype from, qsizetype to, qsizetype n);

// The same two over Latin-1 bytes, each byte the unit of its value.
qsizetype CrLfPairEnds(const unsigned char* bytes, qsizetype from, qsizetype to);
qsizetype NthCrLfPairEnd(const unsigned char* bytes, qsizetype from, qsizetype to, qsizetype n);
