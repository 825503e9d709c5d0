#pragma once

// Internal to the textfile library: the conversions of one code page, which a
// TMBCSEncoding picks once, when it is created. Each direction has a counting
// step and a converting step of its own, and a whole-range pass built on
// them. Decoding is strict (a range holding anything ill-formed fails as a
// whole) or lenient (each ill-formed piece becomes U+FFFD); encoding never
// fails for any text.

#include "textfile/Encoding.h"

#include <QString>

using uchar8 = unsigned char;

constexpr char16_t replacementChar = 0xFFFD;

inline bool isHighSurrogate(char16_t u)
{
    return (u & 0xFC00) == 0xD800;
}

inline bool isLowSurrogate(char16_t u)
{
    return (u & 0xFC00) == 0xDC00;
}

class TCodePageConverter {
  public:
    TCodePageConverter(const TCodePageConverter&) = delete;
    TCodePageConverter& operator=(const TCodePageConverter&) = delete;

    // The byte-order mark the code page writes ahead of a text (may be empty).
    virtual TBytes preamble() const = 0;

    // The UTF-16 units the bytes decode to; -1 when `strict` and they are
    // ill-formed.
    virtual qsizetype charCount(const uchar8* bytes, qsizetype byteCount, bool strict) const = 0;
    // The bytes decoded into [out, out + room). Returns the units written; -1
    // when `strict` and the bytes are ill-formed, -2 when the units do not fit.
    virtual qsizetype toChars(const uchar8* bytes, qsizetype byteCount, char16_t* out,
                              qsizetype room, bool strict) const = 0;
    // The whole range in a string of exactly its decoded length; empty when
    // it cannot be decoded. Throws std::bad_alloc.
    virtual QString decodeRange(const uchar8* bytes, qsizetype byteCount, bool strict) const = 0;

    // The bytes the text encodes to.
    virtual qsizetype byteCount(const char16_t* chars, qsizetype charCount) const = 0;
    // The text encoded into [out, out + room). Returns the bytes written, or 0
    // when they do not fit.
    virtual qsizetype toBytes(const char16_t* chars, qsizetype charCount, uchar8* out,
                              qsizetype room) const = 0;
    // The whole text in an array of exactly its encoded size. Throws
    // std::bad_alloc.
    virtual TBytes encodeRange(const char16_t* chars, qsizetype charCount) const = 0;

  protected:
    TCodePageConverter() = default;
    ~TCodePageConverter() = default;
};

// The converters of code pages 65001 (UTF-8) and 20127 (US-ASCII): one
// stateless object each, living for the whole run.
const TCodePageConverter& utf8Converter();
const TCodePageConverter& asciiConverter();
