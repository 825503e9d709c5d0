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
    // False for a byte that only continues a character begun before it.
    virtual bool startsCharacter(uchar8 b) const = 0;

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
    // byteCount and toBytes for Latin-1 text, each byte the unit of its value.
    virtual qsizetype latin1ByteCount(const uchar8* chars, qsizetype charCount) const = 0;
    virtual qsizetype latin1ToBytes(const uchar8* chars, qsizetype charCount, uchar8* out,
                                    qsizetype room) const = 0;
    // The most bytes one code unit encodes to.
    virtual qsizetype maxBytesPerUnit() const = 0;

  protected:
    TCodePageConverter() = default;
    ~TCodePageConverter() = default;
};

// The range decoded by `converter` with every lone CR and lone LF made CR LF
// on the way, exactly NormalizeLineBreaks of its decodeRange, in chunks on
// every core when the range is large (Chunks.h). Empty when the range is
// empty or cannot be decoded; when several chunks cannot, the first in byte
// order decides. The code page's line breaks must be the single bytes 0D and
// 0A. Throws std::bad_alloc.
QString decodeWithCrLf(const TCodePageConverter& converter, const uchar8* bytes,
                       qsizetype byteCount, bool strict);
// The same for UTF-16 little-endian bytes (an odd last byte is dropped).
QString decodeUtf16LEWithCrLf(const uchar8* bytes, qsizetype byteCount);

// The text encoded by `converter`, exactly its encodeRange, in chunks on
// every core when the text is large; below the threshold it is encodeRange.
// Throws std::bad_alloc.
TBytes encodeInChunks(const TCodePageConverter& converter, const char16_t* chars,
                      qsizetype charCount);
// The same for UTF-16 little-endian: every unit as two bytes, low byte first.
TBytes encodeUtf16LEInChunks(const char16_t* chars, qsizetype charCount);

// Walks the chunks as one text in runs that each convert as if they stood
// alone: UTF-16 runs, Latin-1 runs, and each surrogate pair whose halves end
// one chunk and start the next, as a UTF-16 run of its two units. Calls
// utf16(const char16_t*, qsizetype) and latin1(const uchar8*, qsizetype)
// for them in order; stops and returns false as soon as one returns false.
template <class Utf16, class Latin1>
bool forEachChunkRun(std::span<const TTextChunk> chunks, Utf16 utf16, Latin1 latin1)
{
    char16_t pair[2] = {0, 0};
    bool held = false; // pair[0] is a high surrogate that ended a chunk
    for (const TTextChunk& c : chunks) {
        if (c.isEmpty())
            continue;
        if (c.isLatin1()) {
            if (held && !utf16(pair, 1))
                return false;
            held = false;
            if (!latin1(Latin1Bytes(c.latin1()), c.size()))
                return false;
            continue;
        }
        const char16_t* s = c.utf16().utf16();
        qsizetype n = c.size();
        if (held) {
            held = false;
            const bool paired = isLowSurrogate(s[0]);
            if (paired)
                pair[1] = s[0];
            if (!utf16(pair, paired ? 2 : 1))
                return false;
            if (paired) {
                ++s;
                --n;
            }
        }
        if (n > 0 && isHighSurrogate(s[n - 1])) {
            pair[0] = s[n - 1];
            held = true;
            --n;
        }
        if (n > 0 && !utf16(s, n))
            return false;
    }
    return !held || utf16(pair, 1);
}

// The converters of code pages 65001 (UTF-8) and 20127 (US-ASCII): one
// stateless object each, living for the whole run.
const TCodePageConverter& utf8Converter();
const TCodePageConverter& asciiConverter();
