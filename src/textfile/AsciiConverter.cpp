#include "core/Simd.h"
#include "textfile/CodePageConverter.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <bit>

// US-ASCII: bytes 00..7F are the characters U+0000..U+007F and 80..FF become
// U+FFFD. Encoding writes one byte per character; a character that ASCII
// cannot hold becomes the ASCII letter its canonical decomposition starts
// with (its best fit), or '?'. With SSE2, ASCII runs go straight through
// 16 or 32 bytes or units a step and blocks holding other bytes or units are
// fixed up in place; with AVX2, encoding takes 32 units below U+0100 a step,
// best-fit bytes included, without a branch per character.

namespace {

// True when every byte is below 0x80.
bool allAscii(const uchar8* p, qsizetype len)
{
    qsizetype i = 0;
#if QUILLET_SSE2
    __m128i acc = _mm_setzero_si128();
    if (simdLevel() != TSimdLevel::Scalar)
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
    // 32 ASCII bytes are just widened. Otherwise each 16 bytes go without a
    // branch: a high byte is made FD and widened with its all-ones mask
    // byte above it, which gives FFFD.
    const __m128i zero = _mm_setzero_si128();
    const __m128i fd = _mm_set1_epi8(static_cast<char>(0xFD));
    const qsizetype blocks = simdLevel() != TSimdLevel::Scalar ? len : 0;
    for (; blocks - i >= 32; i += 32) {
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
            const __m128i low = _mm_or_si128(_mm_andnot_si128(high, x), _mm_and_si128(high, fd));
            store16(out + i + k, _mm_unpacklo_epi8(low, high));
            store16(out + i + k + 8, _mm_unpackhi_epi8(low, high));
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
    const bool sse2 = simdLevel() != TSimdLevel::Scalar;
    while (sse2 && len - i >= 8) {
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

// Best-fit bytes for U+0000..U+00FF, small enough to stay in the L1 cache,
// and the same for U+0080..U+00FF as PSHUFB tables: one per 16 code points
// whose best fit is not always '?', each entry XORed with '?' (so a '?' is 0).
struct LatinFit {
    std::array<uchar8, 0x100> bytes{};
    alignas(16) uchar8 groups[8][16]{};
    uchar8 groupBase[8]{};
    int groupCount = 0;
};

const LatinFit& latinFit()
{
    static const LatinFit fit = [] {
        LatinFit f;
        for (char32_t c = 0; c < 0x100; ++c)
            f.bytes[c] = bestFitFor(c);
        for (unsigned g = 0; g < 8; ++g) {
            const unsigned base = 0x80 + 16 * g;
            bool any = false;
            for (unsigned k = 0; k < 16; ++k) {
                const auto x = static_cast<uchar8>(f.bytes[base + k] ^ uchar8('?'));
                f.groups[f.groupCount][k] = x;
                any = any || x != 0;
            }
            if (any)
                f.groupBase[f.groupCount++] = static_cast<uchar8>(base);
        }
        return f;
    }();
    return fit;
}

// The best-fit byte of a unit that is not part of a surrogate pair.
uchar8 bestFitUnit(char16_t u, const LatinFit& latin, const std::array<uchar8, 0x10000>*& table)
{
    if (u < 0x100)
        return latin.bytes[u];
    if (!table)
        table = &bestFitTable();
    return (*table)[u];
}

#if QUILLET_SSE2
// AVX2: blocks of 32 units all below U+0100, while 32 are left and `cap`
// has room for 32 more bytes. The units are packed to bytes; each byte from
// 80 up is looked up in the group tables (a byte outside a group's 16 gets
// an index with bit 7 set, which PSHUFB turns into 0), and ASCII bytes stay.
// Works on copies of `i` and `o`, like the UTF-8 block steps.
QUILLET_AVX2
void asciiEncodeBlocksAvx2(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out,
                           qsizetype& o, qsizetype cap, const LatinFit& latin)
{
    const __m256i highByte = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i bias = _mm256_set1_epi8(0x70);
    const __m256i question = _mm256_set1_epi8('?');
    const int groups = latin.groupCount;
    qsizetype k = i;
    qsizetype n = o;
    while (len - k >= 32 && cap - n >= 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k + 16));
        const __m256i wide = _mm256_and_si256(_mm256_or_si256(a, b), highByte);
        if (!_mm256_testz_si256(wide, wide))
            break;
        const __m256i x = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        __m256i bytes = x;
        if (_mm256_movemask_epi8(x) != 0) {
            __m256i fit = _mm256_setzero_si256();
            for (int g = 0; g < groups; ++g) {
                const __m256i table = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(latin.groups[g])));
                const __m256i index = _mm256_adds_epu8(
                    _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(latin.groupBase[g]))),
                    bias);
                fit = _mm256_or_si256(fit, _mm256_shuffle_epi8(table, index));
            }
            bytes = _mm256_blendv_epi8(x, _mm256_xor_si256(fit, question), x);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), bytes);
        k += 32;
        n += 32;
    }
    i = k;
    o = n;
}
#endif

// Writes the text as ASCII into [out, out + cap). Returns the bytes written,
// or 0 when they do not fit.
qsizetype asciiEncode(const char16_t* s, qsizetype len, uchar8* out, qsizetype cap)
{
    qsizetype i = 0;
    qsizetype o = 0;
    const LatinFit& latin = latinFit();
    const std::array<uchar8, 0x10000>* table = nullptr;
#if QUILLET_SSE2
    const TSimdLevel level = simdLevel();
#endif
    while (i < len) {
#if QUILLET_SSE2
        if (level >= TSimdLevel::Avx2)
            asciiEncodeBlocksAvx2(s, len, i, out, o, cap, latin);
        // Blocks of 16 units without surrogates are one byte per unit: store
        // them packed, then put each non-ASCII unit's best-fit byte in place.
        const __m128i zero = _mm_setzero_si128();
        const __m128i lim1 = _mm_set1_epi16(0x7F);
        const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
        const __m128i sur = _mm_set1_epi16(static_cast<short>(0xD800));
        while (level != TSimdLevel::Scalar && len - i >= 16 && cap - o >= 16) {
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
                for (unsigned bits = wide; bits != 0; bits &= bits - 1) {
                    const int j = std::countr_zero(bits);
                    out[o + j] = bestFitUnit(s[i + j], latin, table);
                }
            }
            i += 16;
            o += 16;
            // Back to the wide step after a block it could not take.
            if (level >= TSimdLevel::Avx2)
                break;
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
                out[o++] = bestFitUnit(u, latin, table);
                ++i;
            }
        }
    }
    return o;
}

// Writes Latin-1 text as ASCII into [out, out + cap), each byte from 80 up
// as its best fit. Returns the bytes written, or 0 when they do not fit.
qsizetype latin1AsciiEncode(const uchar8* p, qsizetype len, uchar8* out, qsizetype cap)
{
    if (cap < len)
        return 0;
    const LatinFit& latin = latinFit();
    for (qsizetype i = 0; i < len; ++i)
        out[i] = latin.bytes[p[i]];
    return len;
}

class TAsciiConverter final : public TCodePageConverter {
  public:
    TBytes preamble() const override { return TBytes(); }
    bool startsCharacter(uchar8) const override { return true; }

    qsizetype charCount(const uchar8* bytes, qsizetype byteCount, bool strict) const override
    {
        return strict && !allAscii(bytes, byteCount) ? -1 : byteCount;
    }

    qsizetype toChars(const uchar8* bytes, qsizetype byteCount, char16_t* out, qsizetype room,
                      bool strict) const override
    {
        if (room < byteCount)
            return -2;
        if (strict && !allAscii(bytes, byteCount))
            return -1;
        asciiDecode(bytes, byteCount, out);
        return byteCount;
    }

    // One unit per byte: the string has the range's length.
    QString decodeRange(const uchar8* bytes, qsizetype byteCount, bool strict) const override
    {
        if (strict && !allAscii(bytes, byteCount))
            return QString();
        QString text(byteCount, Qt::Uninitialized);
        asciiDecode(bytes, byteCount, reinterpret_cast<char16_t*>(text.data()));
        return text;
    }

    qsizetype byteCount(const char16_t* chars, qsizetype charCount) const override
    {
        return asciiByteCount(chars, charCount);
    }

    qsizetype toBytes(const char16_t* chars, qsizetype charCount, uchar8* out,
                      qsizetype room) const override
    {
        return asciiEncode(chars, charCount, out, room);
    }

    // One pass: a character never takes more than one unit's byte, so
    // charCount bytes are always enough; the array is cut to size after.
    TBytes encodeRange(const char16_t* chars, qsizetype charCount) const override
    {
        TBytes bytes(charCount, Qt::Uninitialized);
        const qsizetype n =
            asciiEncode(chars, charCount, reinterpret_cast<uchar8*>(bytes.data()), charCount);
        bytes.resize(n);
        if (n < charCount - charCount / 4)
            bytes.squeeze();
        return bytes;
    }

    qsizetype latin1ByteCount(const uchar8*, qsizetype charCount) const override
    {
        return charCount;
    }

    qsizetype latin1ToBytes(const uchar8* chars, qsizetype charCount, uchar8* out,
                            qsizetype room) const override
    {
        return latin1AsciiEncode(chars, charCount, out, room);
    }

    qsizetype maxBytesPerUnit() const override { return 1; }
};

} // namespace

const TCodePageConverter& asciiConverter()
{
    static const TAsciiConverter converter{};
    return converter;
}
