#include "textfile/Encoding.h"

#include "core/SysUtils.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUILLET_SSE2 1
#endif

// The converters work on raw pointers with explicit ends, one tight loop per
// direction and encoding; the virtual functions dispatch once per call. With
// SSE2 they take 16 bytes or code units a step: ASCII runs go straight
// through, blocks of ASCII mixed with two-byte UTF-8 characters (most
// European text) are handled whole, and anything else falls back to one
// character at a time from its first non-ASCII byte or unit.

namespace {

using uchar8 = unsigned char;

constexpr char16_t replacementChar = 0xFFFD;

[[noreturn]] void throwNoMapping()
{
    throw EEncodingError(QString::fromLatin1(SNoMappingForUnicodeCharacter));
}

[[noreturn]] void throwOutOfMemory()
{
    throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
}

const uchar8* asBytes(const char* p)
{
    return reinterpret_cast<const uchar8*>(p);
}

bool isHighSurrogate(char16_t u)
{
    return (u & 0xFC00) == 0xD800;
}

bool isLowSurrogate(char16_t u)
{
    return (u & 0xFC00) == 0xDC00;
}

#if QUILLET_SSE2
__m128i load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

void store16(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// The 16 units at `p` narrowed to 16 bytes (units above 0xFF saturate).
__m128i narrow16(const char16_t* p)
{
    return _mm_packus_epi16(load16(p), load16(p + 8));
}

// The 16 bytes of `v` widened to 16 units at `out`.
void storeWidened16(char16_t* out, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    store16(out, _mm_unpacklo_epi8(v, zero));
    store16(out + 8, _mm_unpackhi_epi8(v, zero));
}

#endif

// --- UTF-8 -----------------------------------------------------------------

// Decodes UTF-8 after the table of well-formed byte sequences of the Unicode
// standard. With Write, units go to [out, out + outCap). Returns the number of
// UTF-16 units; -1 when Strict and the bytes are ill-formed; -2 when the units
// do not fit. Without Strict, each maximal ill-formed subpart becomes U+FFFD.
// The block steps store up to 32 units ahead (only into [out, out + outCap));
// with outCap >= len they always have the room, as no byte yields more than
// one unit, and the rest of the output is written one unit at a time.
template <bool Write, bool Strict>
qsizetype utf8Decode(const uchar8* in, qsizetype len, char16_t* out, qsizetype outCap)
{
    const uchar8* p = in;
    const uchar8* const end = in + len;
    qsizetype n = 0;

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
#if QUILLET_SSE2
        // Whole 16-byte blocks while there is slack for the stores that reach
        // ahead: an all-ASCII block, or one made of ASCII and two-byte
        // sequences that lie wholly inside it, goes in one step; anything
        // else stops at its first non-ASCII byte for the code below.
        while (end - p >= 32 && (!Write || outCap - n >= 32)) {
            const __m128i v = load16(p);
            if constexpr (Write)
                storeWidened16(out + n, v);
            const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
            if (high == 0) {
                p += 16;
                n += 16;
                continue;
            }
            // Continuation bytes 80..BF and two-byte leads C2..DF, as signed bytes.
            const unsigned cont =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
            const unsigned lead = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
                _mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))));
            // Every lead followed by a continuation byte and nothing else high;
            // a lead in the last byte fails this too, as `cont` has 16 bits.
            if (cont == (lead << 1) && (lead | cont) == high) {
                // The m-th sequence's unit goes m units before its lead's place;
                // the bytes after it are widened again right behind it (the
                // next sequence or block overwrites what reaches too far).
                qsizetype m = 0;
                for (unsigned bits = lead; bits != 0; bits &= bits - 1, ++m) {
                    const int j = std::countr_zero(bits);
                    if constexpr (Write) {
                        out[n + j - m] =
                            static_cast<char16_t>(((p[j] & 0x1F) << 6) | (p[j + 1] & 0x3F));
                        storeWidened16(out + n + j - m + 1, load16(p + j + 2));
                    }
                }
                p += 16;
                n += 16 - m;
                continue;
            }
            const int k = std::countr_zero(high);
            p += k;
            n += k;
            break;
        }
        while (end - p >= 16 && (!Write || outCap - n >= 16)) {
            const __m128i v = load16(p);
            if constexpr (Write)
                storeWidened16(out + n, v);
            const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
            if (high == 0) {
                p += 16;
                n += 16;
                continue;
            }
            const int k = std::countr_zero(high);
            p += k;
            n += k;
            break;
        }
        if (p == end)
            break;
#endif
        const uchar8 b0 = *p;
        if (b0 < 0x80) {
            if (!put(b0))
                return -2;
            ++p;
            continue;
        }

        // Number of bytes of an ill-formed sequence to replace; 0 when well formed.
        qsizetype bad = 0;
        const qsizetype left = end - p;
        if (b0 < 0xC2) {
            bad = 1;
        } else if (b0 < 0xE0) {
            if (left < 2 || (p[1] & 0xC0) != 0x80) {
                bad = 1;
            } else {
                if (!put(static_cast<char16_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F))))
                    return -2;
                p += 2;
                continue;
            }
        } else if (b0 < 0xF0) {
            const uchar8 lo = b0 == 0xE0 ? 0xA0 : 0x80;
            const uchar8 hi = b0 == 0xED ? 0x9F : 0xBF;
            if (left < 2 || p[1] < lo || p[1] > hi) {
                bad = 1;
            } else if (left < 3 || (p[2] & 0xC0) != 0x80) {
                bad = 2;
            } else {
                const unsigned cp = (static_cast<unsigned>(b0 & 0x0F) << 12) |
                                    (static_cast<unsigned>(p[1] & 0x3F) << 6) | (p[2] & 0x3Fu);
                if (!put(static_cast<char16_t>(cp)))
                    return -2;
                p += 3;
                continue;
            }
        } else if (b0 < 0xF5) {
            const uchar8 lo = b0 == 0xF0 ? 0x90 : 0x80;
            const uchar8 hi = b0 == 0xF4 ? 0x8F : 0xBF;
            if (left < 2 || p[1] < lo || p[1] > hi) {
                bad = 1;
            } else if (left < 3 || (p[2] & 0xC0) != 0x80) {
                bad = 2;
            } else if (left < 4 || (p[3] & 0xC0) != 0x80) {
                bad = 3;
            } else {
                const unsigned cp = (static_cast<unsigned>(b0 & 0x07) << 18) |
                                    (static_cast<unsigned>(p[1] & 0x3F) << 12) |
                                    (static_cast<unsigned>(p[2] & 0x3F) << 6) | (p[3] & 0x3Fu);
                if (!put(static_cast<char16_t>(0xD7C0 + (cp >> 10))) ||
                    !put(static_cast<char16_t>(0xDC00 | (cp & 0x3FF))))
                    return -2;
                p += 4;
                continue;
            }
        } else {
            bad = 1;
        }

        if constexpr (Strict) {
            return -1;
        } else {
            if (!put(replacementChar))
                return -2;
            p += bad;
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
    // Chunks of up to 4096 units, 8 at a time. Without surrogates a unit takes
    // 3 bytes, less one when below 0x800 and one more when below 0x80: the
    // compare masks (-1 per hit) are summed in 16-bit lanes. A chunk that
    // holds a surrogate is counted again one by one.
    const __m128i zero = _mm_setzero_si128();
    const __m128i lim1 = _mm_set1_epi16(0x7F);
    const __m128i lim2 = _mm_set1_epi16(0x7FF);
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i sur = _mm_set1_epi16(static_cast<short>(0xD800));
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (len - i >= 8) {
        const qsizetype chunk = std::min<qsizetype>(4096, (len - i) & ~qsizetype(7));
        // All ASCII is the common case and needs only an OR of the chunk.
        __m128i any = zero;
        for (qsizetype k = i; k < i + chunk; k += 8)
            any = _mm_or_si128(any, load16(s + k));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, highBits), zero)) == 0xFFFF) {
            total += chunk;
            i += chunk;
            continue;
        }
        __m128i acc = zero;
        __m128i acc2 = zero;
        __m128i hit = zero;
        for (qsizetype k = i; k < i + chunk; k += 8) {
            const __m128i v = load16(s + k);
            acc = _mm_add_epi16(acc, _mm_cmpeq_epi16(_mm_subs_epu16(v, lim1), zero));
            acc2 = _mm_add_epi16(acc2, _mm_cmpeq_epi16(_mm_subs_epu16(v, lim2), zero));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi16(_mm_and_si128(v, top), sur));
        }
        acc = _mm_add_epi16(acc, acc2);
        if (_mm_movemask_epi8(hit) == 0) {
            alignas(16) std::int32_t lanes[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                            _mm_madd_epi16(acc, _mm_set1_epi16(1)));
            total += 3 * chunk + lanes[0] + lanes[1] + lanes[2] + lanes[3];
            i += chunk;
        } else {
            total += utf8ByteCountSlow(s, len, i, i + chunk);
        }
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
    // Blocks of 16 units while 32 more follow (so at least 32 bytes of room
    // are left for the stores that reach ahead). A block of ASCII and units
    // below 0x800 goes in one step: its ASCII bytes are stored packed, and
    // behind every two-byte character the rest is packed again one byte
    // further on (later stores overwrite what reaches too far).
    const __m128i zero = _mm_setzero_si128();
    const __m128i lim1 = _mm_set1_epi16(0x7F);
    const __m128i lim2 = _mm_set1_epi16(0x7FF);
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (len - i >= 48 && cap - o >= 48) {
        const __m128i va = load16(s + i);
        const __m128i vb = load16(s + i + 8);
        store16(out + o, _mm_packus_epi16(va, vb));
        const __m128i high = _mm_and_si128(_mm_or_si128(va, vb), highBits);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) == 0xFFFF) {
            i += 16;
            o += 16;
            continue;
        }
        const __m128i asciiA = _mm_cmpeq_epi16(_mm_subs_epu16(va, lim1), zero);
        const __m128i asciiB = _mm_cmpeq_epi16(_mm_subs_epu16(vb, lim1), zero);
        const unsigned wide =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(asciiA, asciiB))) & 0xFFFFu;
        const __m128i a = _mm_cmpeq_epi16(_mm_subs_epu16(va, lim2), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_subs_epu16(vb, lim2), zero);
        if (_mm_movemask_epi8(_mm_packs_epi16(a, b)) == 0xFFFF) {
            qsizetype m = 0;
            for (unsigned bits = wide; bits != 0; bits &= bits - 1, ++m) {
                const int j = std::countr_zero(bits);
                const char16_t u = s[i + j];
                out[o + j + m] = static_cast<uchar8>(0xC0 | (u >> 6));
                out[o + j + m + 1] = static_cast<uchar8>(0x80 | (u & 0x3F));
                store16(out + o + j + m + 2, narrow16(s + i + j + 1));
            }
            i += 16;
            o += 16 + m;
            continue;
        }
        // Three- and four-byte characters: one by one up to the block's end.
        for (const qsizetype stop = i + 16; i < stop;) {
            if (!utf8EncodeOne(s, len, i, out, o, cap))
                return false;
        }
    }
#endif
    while (i < len) {
        if (!utf8EncodeOne(s, len, i, out, o, cap))
            return false;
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

// --- US-ASCII ----------------------------------------------------------------

// True when every byte is below 0x80.
bool allAscii(const uchar8* p, qsizetype len)
{
    qsizetype i = 0;
#if QUILLET_SSE2
    __m128i acc = _mm_setzero_si128();
    for (; len - i >= 16; i += 16)
        acc = _mm_or_si128(acc, load16(p + i));
    if (_mm_movemask_epi8(acc) != 0)
        return false;
#endif
    uchar8 rest = 0;
    for (; i < len; ++i)
        rest |= p[i];
    return rest < 0x80;
}

// Bytes 00..7F as they are, 80..FF as U+FFFD; `out` has room for `len` units.
void asciiDecode(const uchar8* p, qsizetype len, char16_t* out)
{
    qsizetype i = 0;
#if QUILLET_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i repl = _mm_set1_epi16(static_cast<short>(replacementChar));
    for (; len - i >= 32; i += 32) {
        const __m128i v = load16(p + i);
        const __m128i w = load16(p + i + 16);
        if (_mm_movemask_epi8(_mm_or_si128(v, w)) == 0) {
            storeWidened16(out + i, v);
            storeWidened16(out + i + 16, w);
            continue;
        }
        for (int k = 0; k < 32; k += 16) {
            const __m128i x = k == 0 ? v : w;
            const __m128i high = _mm_cmplt_epi8(x, zero);
            const __m128i mlo = _mm_unpacklo_epi8(high, high);
            const __m128i mhi = _mm_unpackhi_epi8(high, high);
            const __m128i lo = _mm_unpacklo_epi8(x, zero);
            const __m128i hi = _mm_unpackhi_epi8(x, zero);
            store16(out + i + k, _mm_or_si128(_mm_andnot_si128(mlo, lo), _mm_and_si128(mlo, repl)));
            store16(out + i + k + 8,
                    _mm_or_si128(_mm_andnot_si128(mhi, hi), _mm_and_si128(mhi, repl)));
        }
    }
#endif
    for (; i < len; ++i)
        out[i] = p[i] < 0x80 ? char16_t(p[i]) : replacementChar;
}

// The ASCII character a code point's canonical decomposition starts with,
// following decompositions of decompositions; '?' when there is none.
uchar8 bestFitFor(char32_t cp)
{
    for (int depth = 0; depth < 8; ++depth) {
        if (cp < 0x80)
            return static_cast<uchar8>(cp);
        if (QChar::decompositionTag(cp) != QChar::Canonical)
            return '?';
        const QString d = QChar::decomposition(cp);
        if (d.isEmpty())
            return '?';
        cp = d.at(0).isHighSurrogate() && d.size() > 1 ? QChar::surrogateToUcs4(d.at(0), d.at(1))
                                                       : d.at(0).unicode();
    }
    return '?';
}

// Best-fit bytes for the whole Basic Multilingual Plane, built on first use.
const std::array<uchar8, 0x10000>& bestFitTable()
{
    static const std::array<uchar8, 0x10000> table = [] {
        std::array<uchar8, 0x10000> t{};
        for (char32_t c = 0; c < 0x10000; ++c)
            t[c] = (c >= 0xD800 && c < 0xE000) ? uchar8('?') : bestFitFor(c);
        return t;
    }();
    return table;
}

// The surrogate pairs among the units [i, stop); a pair that starts before
// `stop` counts and `i` ends past it.
qsizetype surrogatePairs(const char16_t* s, qsizetype len, qsizetype& i, qsizetype stop)
{
    qsizetype pairs = 0;
    for (; i < stop; ++i) {
        if (isHighSurrogate(s[i]) && i + 1 < len && isLowSurrogate(s[i + 1])) {
            ++pairs;
            ++i;
        }
    }
    return pairs;
}

// One byte per character: units of a surrogate pair count once.
qsizetype asciiByteCount(const char16_t* s, qsizetype len)
{
    qsizetype pairs = 0;
    qsizetype i = 0;
#if QUILLET_SSE2
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i sur = _mm_set1_epi16(static_cast<short>(0xD800));
    while (len - i >= 8) {
        const qsizetype chunk = std::min<qsizetype>(4096, (len - i) & ~qsizetype(7));
        __m128i hit = _mm_setzero_si128();
        for (qsizetype k = i; k < i + chunk; k += 8)
            hit = _mm_or_si128(hit, _mm_cmpeq_epi16(_mm_and_si128(load16(s + k), top), sur));
        if (_mm_movemask_epi8(hit) == 0)
            i += chunk;
        else
            pairs += surrogatePairs(s, len, i, i + chunk);
    }
#endif
    return len - pairs - surrogatePairs(s, len, i, len);
}

// Writes the text as ASCII into [out, out + cap). Returns the bytes written,
// or 0 when they do not fit.
qsizetype asciiEncode(const char16_t* s, qsizetype len, uchar8* out, qsizetype cap)
{
    qsizetype i = 0;
    qsizetype o = 0;
    const std::array<uchar8, 0x10000>* table = nullptr;
    while (i < len) {
#if QUILLET_SSE2
        // Blocks of 16 units without surrogates are one byte per unit: store
        // them packed, then put each non-ASCII unit's best-fit byte in place.
        const __m128i zero = _mm_setzero_si128();
        const __m128i lim1 = _mm_set1_epi16(0x7F);
        const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
        const __m128i sur = _mm_set1_epi16(static_cast<short>(0xD800));
        while (len - i >= 16 && cap - o >= 16) {
            const __m128i va = load16(s + i);
            const __m128i vb = load16(s + i + 8);
            store16(out + o, _mm_packus_epi16(va, vb));
            const __m128i asciiA = _mm_cmpeq_epi16(_mm_subs_epu16(va, lim1), zero);
            const __m128i asciiB = _mm_cmpeq_epi16(_mm_subs_epu16(vb, lim1), zero);
            const unsigned wide =
                ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(asciiA, asciiB))) &
                0xFFFFu;
            if (wide != 0) {
                const __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(va, top), sur),
                                                 _mm_cmpeq_epi16(_mm_and_si128(vb, top), sur));
                if (_mm_movemask_epi8(hit) != 0)
                    break;
                if (!table)
                    table = &bestFitTable();
                for (unsigned bits = wide; bits != 0; bits &= bits - 1) {
                    const int j = std::countr_zero(bits);
                    out[o + j] = (*table)[s[i + j]];
                }
            }
            i += 16;
            o += 16;
        }
#endif
        // Up to 16 units one by one (a pair may reach one unit further).
        for (const qsizetype stop = std::min(len, i + 16); i < stop;) {
            if (o >= cap)
                return 0;
            const char16_t u = s[i];
            if (u < 0x80) {
                out[o++] = static_cast<uchar8>(u);
                ++i;
            } else if (isHighSurrogate(u) && i + 1 < len && isLowSurrogate(s[i + 1])) {
                out[o++] = bestFitFor(QChar::surrogateToUcs4(u, s[i + 1]));
                i += 2;
            } else {
                if (!table)
                    table = &bestFitTable();
                out[o++] = (*table)[u];
                ++i;
            }
        }
    }
    return o;
}

// --- UTF-16 little-endian ------------------------------------------------------

void copyUnitsLE(const uchar8* p, qsizetype units, char16_t* out)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, p, static_cast<size_t>(units) * 2);
    } else {
        for (qsizetype i = 0; i < units; ++i)
            out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
}

void writeUnitsLE(const char16_t* s, qsizetype units, uchar8* out)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, s, static_cast<size_t>(units) * 2);
    } else {
        for (qsizetype i = 0; i < units; ++i) {
            out[2 * i] = static_cast<uchar8>(s[i] & 0xFF);
            out[2 * i + 1] = static_cast<uchar8>(s[i] >> 8);
        }
    }
}

std::atomic<TEncoding*> asciiSlot{nullptr};
std::atomic<TEncoding*> unicodeSlot{nullptr};
std::atomic<TEncoding*> utf8Slot{nullptr};

template <class Create> TEncoding* shared(std::atomic<TEncoding*>& slot, Create create)
{
    try {
        return obtainSharedEncoding(slot, create);
    } catch (const std::bad_alloc&) {
        throwOutOfMemory();
    }
}

} // namespace

// --- TEncoding -------------------------------------------------------------------

TEncoding::~TEncoding() = default;

TEncoding* TEncoding::ASCII()
{
    return shared(asciiSlot, [] { return new TMBCSEncoding(20127, 0, 0); });
}

TEncoding* TEncoding::Unicode()
{
    return shared(unicodeSlot, [] { return new TUnicodeEncoding(); });
}

TEncoding* TEncoding::UTF8()
{
    return shared(utf8Slot, [] { return new TUTF8Encoding(); });
}

QString TEncoding::GetString(const TBytes& Bytes, qsizetype ByteIndex, qsizetype ByteCount) const
{
    if (ByteIndex < 0 || ByteIndex > Bytes.size())
        throw EEncodingError(QStringLiteral("Byte index out of bounds (%1)").arg(ByteIndex));
    if (ByteCount < 0 || ByteCount > Bytes.size() - ByteIndex)
        throw EEncodingError(QStringLiteral("Invalid count (%1)").arg(ByteCount));
    if (ByteCount == 0)
        return QString();
    QString text;
    try {
        text = decodeRange(Bytes.constData() + ByteIndex, ByteCount);
    } catch (const std::bad_alloc&) {
        throwOutOfMemory();
    }
    if (text.isEmpty())
        throwNoMapping();
    return text;
}

QString TEncoding::GetString(const TBytes& Bytes) const
{
    return GetString(Bytes, 0, Bytes.size());
}

TBytes TEncoding::GetBytes(const QString& S) const
{
    try {
        return encodeRange(reinterpret_cast<const char16_t*>(S.constData()), S.size());
    } catch (const std::bad_alloc&) {
        throwOutOfMemory();
    }
}

TBytes TEncoding::encodeRange(const char16_t* chars, qsizetype charCount) const
{
    const qsizetype count = GetByteCount(chars, charCount);
    if (count <= 0)
        return TBytes();
    TBytes bytes(count, Qt::Uninitialized);
    GetBytes(chars, charCount, bytes.data(), count);
    return bytes;
}

QString TEncoding::decodeRange(const char* bytes, qsizetype byteCount) const
{
    const qsizetype n = GetCharCount(bytes, byteCount);
    if (n <= 0)
        return QString();
    QString text(n, Qt::Uninitialized);
    GetChars(bytes, byteCount, reinterpret_cast<char16_t*>(text.data()), n);
    return text;
}

// --- TMBCSEncoding -----------------------------------------------------------------

TMBCSEncoding::TMBCSEncoding(int codePage, unsigned mbToWCharFlags, unsigned wCharToMBFlags)
    : FCodePage(codePage), FMBToWCharFlags(mbToWCharFlags), FWCharToMBFlags(wCharToMBFlags)
{
    if (codePage != 20127 && codePage != 65001)
        throw EEncodingError(QString::fromLatin1(SInvalidCodePage));
}

TBytes TMBCSEncoding::GetPreamble() const
{
    if (FCodePage == 65001)
        return TBytes("\xEF\xBB\xBF", 3);
    return TBytes();
}

qsizetype TMBCSEncoding::GetCharCount(const char* bytes, qsizetype byteCount) const
{
    if (byteCount <= 0)
        return 0;
    const bool strict = (FMBToWCharFlags & MB_ERR_INVALID_CHARS) != 0;
    if (FCodePage == 65001) {
        const qsizetype n = strict
                                ? utf8Decode<false, true>(asBytes(bytes), byteCount, nullptr, 0)
                                : utf8Decode<false, false>(asBytes(bytes), byteCount, nullptr, 0);
        return n < 0 ? 0 : n;
    }
    if (strict && !allAscii(asBytes(bytes), byteCount))
        return 0;
    return byteCount;
}

qsizetype TMBCSEncoding::GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                                  qsizetype charCount) const
{
    if (byteCount <= 0 || charCount <= 0)
        return 0;
    const bool strict = (FMBToWCharFlags & MB_ERR_INVALID_CHARS) != 0;
    if (FCodePage == 65001) {
        const qsizetype n =
            strict ? utf8Decode<true, true>(asBytes(bytes), byteCount, chars, charCount)
                   : utf8Decode<true, false>(asBytes(bytes), byteCount, chars, charCount);
        return n < 0 ? 0 : n;
    }
    if (charCount < byteCount || (strict && !allAscii(asBytes(bytes), byteCount)))
        return 0;
    asciiDecode(asBytes(bytes), byteCount, chars);
    return byteCount;
}

QString TMBCSEncoding::decodeRange(const char* bytes, qsizetype byteCount) const
{
    if (FCodePage != 65001)
        return TEncoding::decodeRange(bytes, byteCount);
    // One pass that validates and converts: no byte yields more than one unit,
    // so ByteCount units are always enough; the string is cut to size after.
    QString text(byteCount, Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(text.data());
    const qsizetype n = (FMBToWCharFlags & MB_ERR_INVALID_CHARS) != 0
                            ? utf8Decode<true, true>(asBytes(bytes), byteCount, out, byteCount)
                            : utf8Decode<true, false>(asBytes(bytes), byteCount, out, byteCount);
    if (n <= 0)
        return QString();
    text.resize(n);
    if (n < byteCount - byteCount / 4)
        text.squeeze();
    return text;
}

TBytes TMBCSEncoding::encodeRange(const char16_t* chars, qsizetype charCount) const
{
    if (charCount <= 0)
        return TBytes();
    if (FCodePage == 65001) {
        // One pass into room for mostly-ASCII text; text that needs more is
        // counted from where the room ran out and finished in a larger array.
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
        bytes.resize(o);
        bytes.squeeze();
        return bytes;
    }
    // One pass: a character never takes more than one unit's byte, so
    // charCount bytes are always enough; the array is cut to size after.
    TBytes bytes(charCount, Qt::Uninitialized);
    const qsizetype n =
        asciiEncode(chars, charCount, reinterpret_cast<uchar8*>(bytes.data()), charCount);
    bytes.resize(n);
    if (n < charCount - charCount / 4)
        bytes.squeeze();
    return bytes;
}

qsizetype TMBCSEncoding::GetByteCount(const char16_t* chars, qsizetype charCount) const
{
    if (charCount <= 0)
        return 0;
    return FCodePage == 65001 ? utf8ByteCount(chars, charCount) : asciiByteCount(chars, charCount);
}

qsizetype TMBCSEncoding::GetBytes(const char16_t* chars, qsizetype charCount, char* bytes,
                                  qsizetype byteCount) const
{
    if (charCount <= 0 || byteCount <= 0)
        return 0;
    auto* out = reinterpret_cast<uchar8*>(bytes);
    return FCodePage == 65001 ? utf8Encode(chars, charCount, out, byteCount)
                              : asciiEncode(chars, charCount, out, byteCount);
}

// --- TUTF8Encoding -------------------------------------------------------------------

TUTF8Encoding::TUTF8Encoding() : TMBCSEncoding(65001, MB_ERR_INVALID_CHARS, 0) {}

TBytes TUTF8Encoding::GetPreamble() const
{
    return TBytes("\xEF\xBB\xBF", 3);
}

// --- TUnicodeEncoding ----------------------------------------------------------------

TBytes TUnicodeEncoding::GetPreamble() const
{
    return TBytes("\xFF\xFE", 2);
}

qsizetype TUnicodeEncoding::GetCharCount(const char*, qsizetype byteCount) const
{
    return byteCount <= 0 ? 0 : byteCount / 2;
}

qsizetype TUnicodeEncoding::GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                                     qsizetype charCount) const
{
    const qsizetype n = byteCount <= 0 ? 0 : byteCount / 2;
    if (n == 0 || charCount < n)
        return 0;
    copyUnitsLE(asBytes(bytes), n, chars);
    return n;
}

qsizetype TUnicodeEncoding::GetByteCount(const char16_t*, qsizetype charCount) const
{
    return charCount <= 0 ? 0 : charCount * 2;
}

qsizetype TUnicodeEncoding::GetBytes(const char16_t* chars, qsizetype charCount, char* bytes,
                                     qsizetype byteCount) const
{
    if (charCount <= 0 || byteCount < charCount * 2)
        return 0;
    writeUnitsLE(chars, charCount, reinterpret_cast<uchar8*>(bytes));
    return charCount * 2;
}
