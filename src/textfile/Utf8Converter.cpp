#include "core/Simd.h"
#include "textfile/CodePageConverter.h"
#include "textfile/CrLf.h"
#include "textfile/Utf8Steps.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

// The UTF-8 converter. The scalar loops here define the conversion; where
// simdLevel() allows, the vector steps of Utf8Steps.h take whole blocks first
// and the loops go on wherever they stop.

namespace {

// One character of UTF-8 after the table of well-formed byte sequences of the
// Unicode standard: its code point and its length in bytes, or, when the
// bytes are ill-formed, the length of their maximal ill-formed subpart in
// `bad` (0 when well formed).
struct Utf8Char {
    unsigned cp = 0;
    qsizetype length = 0;
    qsizetype bad = 0;
};

// The character whose first byte, at `p`, is not ASCII; `left` bytes
// remain from `p`.
inline Utf8Char readUtf8Char(const uchar8* p, qsizetype left)
{
    const uchar8 b0 = *p;
    if (b0 < 0xC2)
        return {0, 0, 1};
    if (b0 < 0xE0) {
        if (left < 2 || (p[1] & 0xC0) != 0x80)
            return {0, 0, 1};
        return {(static_cast<unsigned>(b0 & 0x1F) << 6) | (p[1] & 0x3Fu), 2, 0};
    }
    if (b0 < 0xF0) {
        const uchar8 lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const uchar8 hi = b0 == 0xED ? 0x9F : 0xBF;
        if (left < 2 || p[1] < lo || p[1] > hi)
            return {0, 0, 1};
        if (left < 3 || (p[2] & 0xC0) != 0x80)
            return {0, 0, 2};
        return {(static_cast<unsigned>(b0 & 0x0F) << 12) |
                    (static_cast<unsigned>(p[1] & 0x3F) << 6) | (p[2] & 0x3Fu),
                3, 0};
    }
    if (b0 < 0xF5) {
        const uchar8 lo = b0 == 0xF0 ? 0x90 : 0x80;
        const uchar8 hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (left < 2 || p[1] < lo || p[1] > hi)
            return {0, 0, 1};
        if (left < 3 || (p[2] & 0xC0) != 0x80)
            return {0, 0, 2};
        if (left < 4 || (p[3] & 0xC0) != 0x80)
            return {0, 0, 3};
        return {(static_cast<unsigned>(b0 & 0x07) << 18) |
                    (static_cast<unsigned>(p[1] & 0x3F) << 12) |
                    (static_cast<unsigned>(p[2] & 0x3F) << 6) | (p[3] & 0x3Fu),
                4, 0};
    }
    return {0, 0, 1};
}

#if QUILLET_SSE2
// The vector steps `level` allows over the whole well-formed blocks from `p`
// on, their units written to [out, out + room). Moves `p` past the blocks
// taken; returns their units.
qsizetype utf8DecodeBlocks(TSimdLevel level, const uchar8*& p, const uchar8* end, char16_t* out,
                           qsizetype room)
{
    qsizetype n = 0;
    if (level >= TSimdLevel::Avx512)
        n += utf8DecodeBlocksAvx512(p, end, out, room);
    if (level >= TSimdLevel::Avx2)
        n += utf8DecodeBlocksAvx2(p, end, out + n, room - n);
    n += level >= TSimdLevel::Ssse3 ? utf8DecodeBlocksSsse3(p, end, out + n, room - n)
                                    : utf8DecodeAsciiBlocks(p, end, out + n, room - n);
    return n;
}
#endif

// Decodes UTF-8 (readUtf8Char). With Write, units go to [out, out + outCap).
// Returns the number of UTF-16 units; -1 when Strict and the bytes are
// ill-formed; -2 when the units do not fit. Without Strict, each maximal
// ill-formed subpart becomes U+FFFD. The block steps take only well-formed
// blocks; everything else, and the last 32 bytes, goes through
// readUtf8Char() one character at a time.
template <bool Write, bool Strict>
qsizetype utf8Decode(const uchar8* in, qsizetype len, char16_t* out, qsizetype outCap)
{
    const uchar8* p = in;
    const uchar8* const end = in + len;
    qsizetype n = 0;
#if QUILLET_SSE2
    const TSimdLevel level = simdLevel();
#endif

    // Emits one unit; false when out of room.
    auto put = [&](char16_t u) {
        if constexpr (Write) {
            if (n >= outCap)
                return false;
            out[n] = u;
        }
        ++n;
        return true;
    };

    while (p < end) {
        const uchar8* stop = end;
#if QUILLET_SSE2
        if (level != TSimdLevel::Scalar) {
            if constexpr (Write)
                n += utf8DecodeBlocks(level, p, end, out + n, outCap - n);
            else
                n += utf8CountBlocks(p, end);
            if (p == end)
                break;
            // Then at least the next 16 bytes one character at a time.
            stop = p + std::min<qsizetype>(16, end - p);
        }
#endif
        while (p < stop) {
            if (*p < 0x80) {
                if (!put(*p))
                    return -2;
                ++p;
                continue;
            }
            const Utf8Char c = readUtf8Char(p, end - p);
            if (c.bad == 0) {
                const bool fits = c.cp < 0x10000
                                      ? put(static_cast<char16_t>(c.cp))
                                      : put(static_cast<char16_t>(0xD7C0 + (c.cp >> 10))) &&
                                            put(static_cast<char16_t>(0xDC00 | (c.cp & 0x3FF)));
                if (!fits)
                    return -2;
                p += c.length;
                continue;
            }
            if constexpr (Strict) {
                return -1;
            } else {
                if (!put(replacementChar))
                    return -2;
                p += c.bad;
            }
        }
    }
    return n;
}

// UTF-8 bytes of one unit that is not part of a surrogate pair: an unpaired
// surrogate is written as U+FFFD, three bytes like every unit from 0x800 up.
qsizetype utf8UnitBytes(char16_t u)
{
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

// UTF-8 bytes the units [i, stop) need, one by one; a pair that starts
// before `stop` is counted whole and `i` ends past it.
qsizetype utf8ByteCountSlow(const char16_t* s, qsizetype len, qsizetype& i, qsizetype stop)
{
    qsizetype total = 0;
    for (; i < stop; ++i) {
        if (isHighSurrogate(s[i]) && i + 1 < len && isLowSurrogate(s[i + 1])) {
            total += 4;
            ++i;
        } else {
            total += utf8UnitBytes(s[i]);
        }
    }
    return total;
}

// UTF-8 bytes the text needs: one per unit below 0x80, two below 0x800, four
// per surrogate pair, three for everything else.
qsizetype utf8ByteCount(const char16_t* s, qsizetype len)
{
    qsizetype total = 0;
    qsizetype i = 0;
#if QUILLET_SSE2
    const bool sse2 = simdLevel() != TSimdLevel::Scalar;
    while (sse2 && len - i >= 8) {
        total += utf8ByteCountBlocks(s, len, i);
        // A chunk that holds a surrogate is counted one unit at a time.
        if (len - i >= 8)
            total += utf8ByteCountSlow(
                s, len, i, i + std::min<qsizetype>(utf8CountChunk, (len - i) & ~qsizetype(7)));
    }
#endif
    return total + utf8ByteCountSlow(s, len, i, len);
}

// Writes one character starting at s[i] into out[o...]; returns false when
// it does not fit in `cap`.
bool utf8EncodeOne(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out, qsizetype& o,
                   qsizetype cap)
{
    const char16_t u = s[i];
    if (u < 0x80) {
        if (o >= cap)
            return false;
        out[o++] = static_cast<uchar8>(u);
        ++i;
    } else if (u < 0x800) {
        if (cap - o < 2)
            return false;
        out[o++] = static_cast<uchar8>(0xC0 | (u >> 6));
        out[o++] = static_cast<uchar8>(0x80 | (u & 0x3F));
        ++i;
    } else if (isHighSurrogate(u) && i + 1 < len && isLowSurrogate(s[i + 1])) {
        if (cap - o < 4)
            return false;
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                            (static_cast<char32_t>(s[i + 1]) - 0xDC00);
        out[o++] = static_cast<uchar8>(0xF0 | (cp >> 18));
        out[o++] = static_cast<uchar8>(0x80 | ((cp >> 12) & 0x3F));
        out[o++] = static_cast<uchar8>(0x80 | ((cp >> 6) & 0x3F));
        out[o++] = static_cast<uchar8>(0x80 | (cp & 0x3F));
        i += 2;
    } else {
        const char16_t c = (u & 0xF800) == 0xD800 ? replacementChar : u;
        if (cap - o < 3)
            return false;
        out[o++] = static_cast<uchar8>(0xE0 | (c >> 12));
        out[o++] = static_cast<uchar8>(0x80 | ((c >> 6) & 0x3F));
        out[o++] = static_cast<uchar8>(0x80 | (c & 0x3F));
        ++i;
    }
    return true;
}

// Writes the text from s[i] as UTF-8 into out[o...] for as long as whole
// characters fit in `cap`, moving `i` and `o` along. Returns true when the
// text is done, false when the next character does not fit.
bool utf8EncodeSome(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out, qsizetype& o,
                    qsizetype cap)
{
#if QUILLET_SSE2
    const TSimdLevel level = simdLevel();
#endif
    while (i < len) {
#if QUILLET_SSE2
        if (level >= TSimdLevel::Avx2)
            utf8EncodeBlocksAvx2(s, len, i, out, o, cap);
        if (level >= TSimdLevel::Ssse3)
            utf8EncodeBlocksSsse3(s, len, i, out, o, cap);
        else if (level == TSimdLevel::Sse2)
            utf8EncodeAsciiBlocks(s, len, i, out, o, cap);
        if (i == len)
            break;
#endif
        // Then up to 16 units one by one (a pair may reach one unit further).
        for (const qsizetype stop = std::min(len, i + 16); i < stop;) {
            if (!utf8EncodeOne(s, len, i, out, o, cap))
                return false;
        }
    }
    return true;
}

// Writes the text as UTF-8 into [out, out + cap). Returns the bytes written,
// or 0 when they do not fit.
qsizetype utf8Encode(const char16_t* s, qsizetype len, uchar8* out, qsizetype cap)
{
    qsizetype i = 0;
    qsizetype o = 0;
    return utf8EncodeSome(s, len, i, out, o, cap) ? o : 0;
}

// The high bits of eight bytes at once, one per byte.
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

std::uint64_t load8(const uchar8* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// UTF-8 bytes of Latin-1 text: one per byte below 0x80, two for the others.
qsizetype latin1Utf8ByteCount(const uchar8* p, qsizetype len)
{
    qsizetype wide = 0;
    qsizetype i = 0;
    for (; len - i >= 8; i += 8)
        wide += std::popcount(load8(p + i) & highBits);
    for (; i < len; ++i)
        wide += p[i] >> 7;
    return len + wide;
}

// Writes Latin-1 text as UTF-8 into [out, out + cap). Returns the bytes
// written, or 0 when they do not fit.
qsizetype latin1Utf8Encode(const uchar8* p, qsizetype len, uchar8* out, qsizetype cap)
{
    qsizetype o = 0;
    qsizetype i = 0;
    while (i < len) {
        // Runs of ASCII eight bytes at a time.
        while (len - i >= 8 && cap - o >= 8) {
            const std::uint64_t w = load8(p + i);
            if ((w & highBits) != 0)
                break;
            std::memcpy(out + o, &w, sizeof w);
            i += 8;
            o += 8;
        }
        for (const qsizetype stop = std::min(len, i + 8); i < stop; ++i) {
            const uchar8 c = p[i];
            if (c < 0x80) {
                if (o >= cap)
                    return 0;
                out[o++] = c;
            } else {
                if (cap - o < 2)
                    return 0;
                out[o++] = static_cast<uchar8>(0xC0 | (c >> 6));
                out[o++] = static_cast<uchar8>(0x80 | (c & 0x3F));
            }
        }
    }
    return o;
}

class TUtf8Converter final : public TCodePageConverter {
  public:
    TBytes preamble() const override { return TBytes("\xEF\xBB\xBF", 3); }
    bool startsCharacter(uchar8 b) const override { return (b & 0xC0) != 0x80; }

    qsizetype charCount(const uchar8* bytes, qsizetype byteCount, bool strict) const override
    {
        return strict ? utf8Decode<false, true>(bytes, byteCount, nullptr, 0)
                      : utf8Decode<false, false>(bytes, byteCount, nullptr, 0);
    }

    qsizetype toChars(const uchar8* bytes, qsizetype byteCount, char16_t* out, qsizetype room,
                      bool strict) const override
    {
        return strict ? utf8Decode<true, true>(bytes, byteCount, out, room)
                      : utf8Decode<true, false>(bytes, byteCount, out, room);
    }

    // One pass that validates and converts: no byte yields more than one unit,
    // so byteCount units are always enough; the string is cut to size after.
    QString decodeRange(const uchar8* bytes, qsizetype byteCount, bool strict) const override
    {
        QString text(byteCount, Qt::Uninitialized);
        const qsizetype n =
            toChars(bytes, byteCount, reinterpret_cast<char16_t*>(text.data()), byteCount, strict);
        if (n <= 0)
            return QString();
        text.resize(n);
        if (n < byteCount - byteCount / 4)
            text.squeeze();
        return text;
    }

    qsizetype byteCount(const char16_t* chars, qsizetype charCount) const override
    {
        return utf8ByteCount(chars, charCount);
    }

    qsizetype toBytes(const char16_t* chars, qsizetype charCount, uchar8* out,
                      qsizetype room) const override
    {
        return utf8Encode(chars, charCount, out, room);
    }

    // One pass into room for mostly-ASCII text; text that needs more is
    // counted from where the room ran out and finished in a larger array.
    TBytes encodeRange(const char16_t* chars, qsizetype charCount) const override
    {
        qsizetype room = charCount + charCount / 8 + 64;
        TBytes bytes(room, Qt::Uninitialized);
        qsizetype i = 0;
        qsizetype o = 0;
        if (!utf8EncodeSome(chars, charCount, i, reinterpret_cast<uchar8*>(bytes.data()), o,
                            room)) {
            room = o + utf8ByteCount(chars + i, charCount - i);
            bytes.resize(room);
            utf8EncodeSome(chars, charCount, i, reinterpret_cast<uchar8*>(bytes.data()), o, room);
        }
        // The spare room (an eighth at most) is kept: giving it back costs
        // more than it saves for bytes that live only until they are written.
        bytes.resize(o);
        return bytes;
    }

    qsizetype latin1ByteCount(const uchar8* chars, qsizetype charCount) const override
    {
        return latin1Utf8ByteCount(chars, charCount);
    }

    qsizetype latin1ToBytes(const uchar8* chars, qsizetype charCount, uchar8* out,
                            qsizetype room) const override
    {
        return latin1Utf8Encode(chars, charCount, out, room);
    }

    // Three for every unit from 0x800 up, an unpaired surrogate too; a pair
    // takes four for its two units.
    qsizetype maxBytesPerUnit() const override { return 3; }
};

} // namespace

// The scalar loop defines it; the block steps take what they can first and
// the loop goes on for at least the next 16 bytes wherever they stop.
qsizetype Utf8ToLatin1WithCrLf(const unsigned char* bytes, qsizetype length, unsigned char* out,
                               qsizetype room)
{
    const uchar8* p = bytes;
    const uchar8* const end = bytes + std::max<qsizetype>(length, 0);
    uchar8* o = out;
#if QUILLET_SSE2
    const TSimdLevel level = simdLevel();
    const uchar8* const outEnd = out + room;
#else
    Q_UNUSED(room);
#endif
    while (p < end) {
        const uchar8* stop = end;
#if QUILLET_SSE2
        if (level != TSimdLevel::Scalar) {
            if (level >= TSimdLevel::Ssse3)
                utf8Latin1BlocksSsse3(p, end, o, outEnd);
            else
                utf8Latin1AsciiBlocks(p, end, o, outEnd);
            if (p == end)
                break;
            stop = p + std::min<qsizetype>(16, end - p);
        }
#endif
        while (p < stop) {
            const uchar8 b = *p;
            if (b == '\r' || b == '\n') {
                p += b == '\r' && end - p >= 2 && p[1] == '\n' ? 2 : 1;
                *o++ = '\r';
                *o++ = '\n';
            } else if (b < 0x80) {
                *o++ = b;
                ++p;
            } else if ((b & 0xFE) == 0xC2 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
                *o++ = static_cast<uchar8>(p[1] + ((b & 1) << 6));
                p += 2;
            } else {
                return -1;
            }
        }
    }
    return o - out;
}

const TCodePageConverter& utf8Converter()
{
    static const TUtf8Converter converter{};
    return converter;
}
