#pragma once

// Moving UTF-16 code units between their 16-bit form and the 8-bit form the
// compact text store holds when every unit is at most U+00FF (Latin-1, as
// QLatin1StringView reads it). Each has a scalar loop that defines it and
// SSE2 steps that give exactly the same on the path simdLevel() chooses.

#include <QtGlobal>

// Whether every one of `count` units is at most U+00FF.
bool IsLatin1(const char16_t* units, qsizetype count) noexcept;

// The same for UTF-16 little-endian bytes, `units` pairs of them (any
// alignment).
bool IsLatin1Utf16LE(const unsigned char* bytes, qsizetype units) noexcept;

// Writes the low byte of each of `count` units to `out`; the units must all
// be at most U+00FF.
void NarrowToLatin1(unsigned char* out, const char16_t* units, qsizetype count) noexcept;

// Writes each of `count` bytes to `out` as the unit of the same value.
void WidenLatin1(char16_t* out, const unsigned char* bytes, qsizetype count) noexcept;

// Whether the `count` bytes, each read as the unit of its value, equal the
// `count` units.
bool SameAsLatin1(const unsigned char* bytes, const char16_t* units, qsizetype count) noexcept;
