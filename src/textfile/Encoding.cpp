#include "textfile/Encoding.h"

#include "textfile/EncodingDispatch.h"

#include "core/SysUtils.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <immintrin.h>
#define QUILLET_SSE2 1
#endif

// The converters work on raw pointers with explicit ends, one tight loop per
// direction and encoding; the virtual functions dispatch once per call. With
// SSE2 they take 16 or 32 bytes or code units a step: ASCII runs go straight
// through, ASCII blocks holding other bytes or units are fixed up in place,
// and UTF-8 that is neither falls back to one character at a time. Where the
// processor has SSSE3 (checked once at run time), UTF-8 blocks of ASCII mixed
// with two-byte characters (most European text) are converted whole without
// a branch per character; three- and four-byte characters (CJK, emoji) still
// go one at a time. Where it has AVX2, the same UTF-8 blocks are taken 32
// bytes or units a step, and ASCII encoding takes 32 units below U+0100 a
// step, best-fit bytes included, without a branch per character.
// Without SSE2 everything goes one at a time. The path is chosen once at run
// time (tests may lower it, see EncodingDispatch.h).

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
// The SIMD helpers are forced inline: a call would pass their vectors
// through memory, and GCC does not always inline them into the SSSE3 steps.
#define QUILLET_INLINE __attribute__((always_inline)) inline

QUILLET_INLINE __m128i load16(const void* p)
{
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

QUILLET_INLINE void store16(void* p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// The 16 bytes of `v` widened to 16 units at `out`.
QUILLET_INLINE void storeWidened16(char16_t* out, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    store16(out, _mm_unpacklo_epi8(v, zero));
    store16(out + 8, _mm_unpackhi_epi8(v, zero));
}

// True when none of the 16 units in `a` and `b` is 0x80 or above.
QUILLET_INLINE bool allAscii16(__m128i a, __m128i b)
{
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i high = _mm_and_si128(_mm_or_si128(a, b), highBits);
    return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
}

// Byte shuffles for PSHUFB, indexed by bit masks (a shuffle byte 0x80
// yields 0). UTF-8 decoding: pickPairs[m], for the map `m` of continuation
// bytes among the 9 bytes 0..8 of a source, gives each character that starts
// in bytes 0..7 as the byte pair (lead, continuation) or (0, ASCII byte).
// UTF-8 encoding: spreadPairs[m] keeps the low byte of each of 8 units and
// the high byte only of those whose bit is set in `m`. keptUnits[m] is 8
// less the bits set in the 8-bit `m`: the characters pickPairs yields, or
// 16 less the bytes spreadPairs yields.
struct ShuffleTables {
    alignas(16) uchar8 pickPairs[512][16]{};
    alignas(16) uchar8 spreadPairs[256][16]{};
    uchar8 keptUnits[256]{};
};

constexpr ShuffleTables makeShuffleTables()
{
    ShuffleTables t;
    for (unsigned m = 0; m < 512; ++m) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (((m >> i) & 1) != 0)
                continue;
            const bool twoBytes = ((m >> (i + 1)) & 1) != 0;
            t.pickPairs[m][k++] = twoBytes ? static_cast<uchar8>(i) : uchar8(0x80);
            t.pickPairs[m][k++] = static_cast<uchar8>(twoBytes ? i + 1 : i);
        }
        for (; k < 16; ++k)
            t.pickPairs[m][k] = 0x80;
    }
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i) {
            t.spreadPairs[m][k++] = static_cast<uchar8>(2 * i);
            if (((m >> i) & 1) != 0)
                t.spreadPairs[m][k++] = static_cast<uchar8>(2 * i + 1);
        }
        for (; k < 16; ++k)
            t.spreadPairs[m][k] = 0x80;
        t.keptUnits[m] = static_cast<uchar8>(8 - std::popcount(m));
    }
    return t;
}

constexpr ShuffleTables shuffleTables = makeShuffleTables();

#define QUILLET_SSSE3 __attribute__((target("ssse3")))
#define QUILLET_AVX2 __attribute__((target("avx2")))
#endif

// The path the conversions take, as an int for the atomic; -1 until first
// asked, then the widest one available.
std::atomic<int> chosenSimd{-1};

TEncodingSimd simd()
{
    int level = chosenSimd.load(std::memory_order_relaxed);
    if (level < 0) {
        level = static_cast<int>(encodingSimdAvailable());
        chosenSimd.store(level, std::memory_order_relaxed);
    }
    return static_cast<TEncodingSimd>(level);
}

// --- UTF-8 -----------------------------------------------------------------

#if QUILLET_SSE2
// Checks the 16 bytes `v` at `q` (q[16] must be readable) for ASCII and
// two-byte sequences only: leads C2..DF, each followed by a continuation
// byte 80..BF, and continuation bytes nowhere else, but first when `carry`
// says the block before ended with a lead. Returns false otherwise; on true,
// `lead` and `cont` mark the leads and continuation bytes, and `conts` has
// a bit for each continuation byte at 0..16.
QUILLET_INLINE bool twoByteBlock(__m128i v, const uchar8* q, unsigned carry, __m128i& lead,
                                 __m128i& cont, unsigned& conts)
{
    // As signed bytes: 80..BF are below -64, C2..DF lie between -63 and -32.
    cont = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
    lead =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)));
    const __m128i other = _mm_andnot_si128(_mm_or_si128(cont, lead), v);
    const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
    conts = static_cast<unsigned>(_mm_movemask_epi8(cont)) |
            static_cast<unsigned>((q[16] & 0xC0) == 0x80) << 16;
    return _mm_movemask_epi8(other) == 0 && conts == ((leads << 1) | carry);
}

// The UTF-8 block steps. Each converts whole blocks from `p` on while more
// than 32 bytes are left and `room` has space for 32 more units, and
// returns the units it decoded (writing them to `out`). It stops in front
// of the first block it cannot take whole, with `p` on a character boundary,
// where the caller decodes at least the next 16 bytes by itself. A step is
// 16 bytes (32 when all ASCII) wherever its characters end, so no load
// waits on the decoding of the bytes before it. The stores reach up to 32 units past the units
// returned, all inside `room`; whatever lies beyond those units is written
// again later.

// SSE2: only blocks of 32 ASCII bytes.
qsizetype utf8DecodeAsciiBlocks(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room)
{
    const uchar8* q = p;
    qsizetype n = 0;
    while (end - q >= 32 && room - n >= 32) {
        const __m128i v = load16(q);
        const __m128i w = load16(q + 16);
        if (_mm_movemask_epi8(_mm_or_si128(v, w)) != 0)
            break;
        storeWidened16(out + n, v);
        storeWidened16(out + n + 16, w);
        q += 32;
        n += 32;
    }
    p = q;
    return n;
}

// SSSE3: blocks of 32 ASCII bytes, and blocks of 16 bytes that pass
// twoByteBlock. A block may end with a lead: its character is made with the
// next byte, and that continuation byte, first in the next block, is passed
// over there like the others. (An ASCII block never follows such a block, so
// `carry` stays right across ASCII blocks.)
QUILLET_SSSE3
qsizetype utf8DecodeBlocksSsse3(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room)
{
    const ShuffleTables& t = shuffleTables;
    const __m128i leadBits = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i contBits = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i weights = _mm_set1_epi16(0x0140); // bytes 64, 1
    const uchar8* q = p;
    qsizetype n = 0;
    unsigned carry = 0; // the last block ended with a lead
    while (end - q > 32 && room - n >= 32) {
        const __m128i v = load16(q);
        const __m128i w = load16(q + 16);
        if (_mm_movemask_epi8(_mm_or_si128(v, w)) == 0) {
            storeWidened16(out + n, v);
            storeWidened16(out + n + 16, w);
            q += 32;
            n += 32;
            continue;
        }
        __m128i lead;
        __m128i cont;
        unsigned conts;
        if (!twoByteBlock(v, q, carry, lead, cont, conts))
            break;
        // The payload bits: leads keep 5, continuation bytes 6, ASCII all.
        // Each character is then picked as the pair (lead, continuation) or
        // (0, ASCII) and becomes first * 64 + second; the characters that
        // start in bytes 0..7 are taken from `v`, those in 8..15 from the
        // bytes 8..16, the last of which completes a lead at 15.
        const __m128i bits = _mm_andnot_si128(
            _mm_or_si128(_mm_and_si128(lead, leadBits), _mm_and_si128(cont, contBits)), v);
        const __m128i upper = _mm_alignr_epi8(_mm_and_si128(w, low6), bits, 8);
        const unsigned m0 = conts & 0x1FF;
        const unsigned m1 = (conts >> 8) & 0x1FF;
        store16(out + n,
                _mm_maddubs_epi16(_mm_shuffle_epi8(bits, load16(t.pickPairs[m0])), weights));
        n += t.keptUnits[m0 & 0xFF];
        store16(out + n,
                _mm_maddubs_epi16(_mm_shuffle_epi8(upper, load16(t.pickPairs[m1])), weights));
        n += t.keptUnits[m1 & 0xFF];
        carry = conts >> 16;
        q += 16;
    }
    // A stop right after a block that ended with a lead: its character is
    // done and its continuation byte checked.
    p = q + carry;
    return n;
}

// Bytes a..a+15 in the low lane and a+8..a+23 in the high one.
QUILLET_AVX2 QUILLET_INLINE __m256i windows32(const uchar8* a)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(a)), load16(a + 8), 1);
}

// Two 16-byte table rows, one per lane.
QUILLET_AVX2 QUILLET_INLINE __m256i rows32(const uchar8* low, const uchar8* high)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(low)), load16(high), 1);
}

QUILLET_AVX2 QUILLET_INLINE std::uint32_t mask32(__m256i v)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// AVX2: blocks of 32 bytes, ASCII or passing the same checks as
// twoByteBlock. Each register holds two overlapping 16-byte windows, bytes
// 8k..8k+15 for the characters that start in 8k..8k+7, so one PSHUFB per
// lane picks them as in the SSSE3 step. Leads and continuation bytes keep
// their low 6 bits (bit 5 of a lead C2..DF is 0). The windows reach 8 bytes
// past the block, so more than 40 bytes must be left.
QUILLET_AVX2
qsizetype utf8DecodeBlocksAvx2(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room)
{
    const ShuffleTables& t = shuffleTables;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i topBits = _mm256_set1_epi8(static_cast<char>(0xC0));
    const __m256i contEnd = _mm256_set1_epi8(-64);     // below: 80..BF
    const __m256i leadFrom = _mm256_set1_epi8(-63);    // above: C2..
    const __m256i leadEnd = _mm256_set1_epi8(-32);     // below: ..DF
    const __m256i weights = _mm256_set1_epi16(0x0140); // bytes 64, 1
    const uchar8* q = p;
    qsizetype n = 0;
    std::uint64_t carry = 0; // the last block ended with a lead
    while (end - q > 40 && room - n >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        if (_mm256_movemask_epi8(v) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n),
                                _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n + 16),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
            q += 32;
            n += 32;
            continue;
        }
        const __m256i w0 = windows32(q);      // bytes 0..15 | 8..23
        const __m256i w1 = windows32(q + 16); // bytes 16..31 | 24..39
        const std::uint32_t c1 = mask32(_mm256_cmpgt_epi8(contEnd, w1));
        const std::uint64_t high = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
        const std::uint64_t conts = (mask32(_mm256_cmpgt_epi8(contEnd, w0)) & 0xFFFFu) |
                                    std::uint64_t(c1 & 0xFFFFu) << 16 |
                                    std::uint64_t((c1 >> 24) & 1u) << 32;
        const std::uint64_t leads =
            (mask32(_mm256_and_si256(_mm256_cmpgt_epi8(w0, leadFrom),
                                     _mm256_cmpgt_epi8(leadEnd, w0))) &
             0xFFFFu) |
            std::uint64_t(mask32(_mm256_and_si256(_mm256_cmpgt_epi8(w1, leadFrom),
                                                  _mm256_cmpgt_epi8(leadEnd, w1))) &
                          0xFFFFu)
                << 16;
        // Every byte from 80 up a lead or a continuation byte, and each of
        // those right after a lead.
        if ((leads | (conts & 0xFFFFFFFFu)) != high || conts != ((leads << 1) | carry))
            break;
        const __m256i bits0 =
            _mm256_andnot_si256(_mm256_and_si256(_mm256_cmpgt_epi8(zero, w0), topBits), w0);
        const __m256i bits1 =
            _mm256_andnot_si256(_mm256_and_si256(_mm256_cmpgt_epi8(zero, w1), topBits), w1);
        const auto m0 = static_cast<unsigned>(conts & 0x1FF);
        const auto m1 = static_cast<unsigned>((conts >> 8) & 0x1FF);
        const auto m2 = static_cast<unsigned>((conts >> 16) & 0x1FF);
        const auto m3 = static_cast<unsigned>((conts >> 24) & 0x1FF);
        const __m256i u0 = _mm256_maddubs_epi16(
            _mm256_shuffle_epi8(bits0, rows32(t.pickPairs[m0], t.pickPairs[m1])), weights);
        const __m256i u1 = _mm256_maddubs_epi16(
            _mm256_shuffle_epi8(bits1, rows32(t.pickPairs[m2], t.pickPairs[m3])), weights);
        store16(out + n, _mm256_castsi256_si128(u0));
        n += t.keptUnits[m0 & 0xFF];
        store16(out + n, _mm256_extracti128_si256(u0, 1));
        n += t.keptUnits[m1 & 0xFF];
        store16(out + n, _mm256_castsi256_si128(u1));
        n += t.keptUnits[m2 & 0xFF];
        store16(out + n, _mm256_extracti128_si256(u1, 1));
        n += t.keptUnits[m3 & 0xFF];
        carry = conts >> 32;
        q += 32;
    }
    p = q + carry;
    return n;
}

// The counting twin of the SSSE3 step (SSE2 suffices, nothing is stored):
// the same blocks and the same stops; returns the units they decode to.
qsizetype utf8CountBlocks(const uchar8*& p, const uchar8* end)
{
    const ShuffleTables& t = shuffleTables;
    const uchar8* q = p;
    qsizetype n = 0;
    unsigned carry = 0;
    while (end - q > 32) {
        const __m128i v = load16(q);
        const __m128i w = load16(q + 16);
        if (_mm_movemask_epi8(_mm_or_si128(v, w)) == 0) {
            q += 32;
            n += 32;
            continue;
        }
        __m128i lead;
        __m128i cont;
        unsigned conts;
        if (!twoByteBlock(v, q, carry, lead, cont, conts))
            break;
        n += t.keptUnits[conts & 0xFF] + t.keptUnits[(conts >> 8) & 0xFF];
        carry = conts >> 16;
        q += 16;
    }
    p = q + carry;
    return n;
}
#endif

// Decodes UTF-8 after the table of well-formed byte sequences of the Unicode
// standard. With Write, units go to [out, out + outCap). Returns the number of
// UTF-16 units; -1 when Strict and the bytes are ill-formed; -2 when the units
// do not fit. Without Strict, each maximal ill-formed subpart becomes U+FFFD.
// The block steps take only well-formed blocks; everything else, and the
// last 32 bytes, goes through the checks below one character at a time.
template <bool Write, bool Strict>
qsizetype utf8Decode(const uchar8* in, qsizetype len, char16_t* out, qsizetype outCap)
{
    const uchar8* p = in;
    const uchar8* const end = in + len;
    qsizetype n = 0;
#if QUILLET_SSE2
    const TEncodingSimd level = simd();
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
        if (level != TEncodingSimd::Scalar) {
            if constexpr (Write) {
                if (level >= TEncodingSimd::Avx2)
                    n += utf8DecodeBlocksAvx2(p, end, out + n, outCap - n);
                n += level >= TEncodingSimd::Ssse3
                         ? utf8DecodeBlocksSsse3(p, end, out + n, outCap - n)
                         : utf8DecodeAsciiBlocks(p, end, out + n, outCap - n);
            } else {
                n += utf8CountBlocks(p, end);
            }
            if (p == end)
                break;
            // Then at least the next 16 bytes one character at a time.
            stop = p + std::min<qsizetype>(16, end - p);
        }
#endif
        while (p < stop) {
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
    const bool sse2 = simd() != TEncodingSimd::Scalar;
    while (sse2 && len - i >= 8) {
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

#if QUILLET_SSE2
// The UTF-8 encoder's block steps. Each converts whole blocks from s[i] on
// while 16 units (SSSE3: 32) are left and `cap` has 32 bytes of room past
// `o`, moving `i` and `o` along, and stops in front of the first block it
// cannot take whole. The stores reach up to 16 bytes past what they count.
// They work on copies of `i` and `o`: stores through `out` could alias them.

// SSE2: only blocks of ASCII.
void utf8EncodeAsciiBlocks(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out,
                           qsizetype& o, qsizetype cap)
{
    qsizetype k = i;
    qsizetype n = o;
    while (len - k >= 16 && cap - n >= 32) {
        const __m128i a = load16(s + k);
        const __m128i b = load16(s + k + 8);
        if (!allAscii16(a, b))
            break;
        store16(out + n, _mm_packus_epi16(a, b));
        k += 16;
        n += 16;
    }
    i = k;
    o = n;
}

// The 8 units of `x` (all below 0x800) as byte pairs: an ASCII unit (its
// lane set in `ascii`) and then a byte to drop, or a wider unit's lead
// 0xC0 | u >> 6 and continuation byte 0x80 | (u & 0x3F).
QUILLET_INLINE __m128i utf8BytePairs(__m128i x, __m128i ascii)
{
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(x, 6), _mm_set1_epi16(0xC0));
    const __m128i first = _mm_or_si128(_mm_and_si128(ascii, x), _mm_andnot_si128(ascii, lead));
    const __m128i cont = _mm_or_si128(_mm_and_si128(x, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    return _mm_or_si128(first, _mm_slli_epi16(cont, 8));
}

// SSSE3: blocks of 32 ASCII units, and blocks of 16 units below 0x800 (one
// and two bytes each).
QUILLET_SSSE3
void utf8EncodeBlocksSsse3(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out,
                           qsizetype& o, qsizetype cap)
{
    const ShuffleTables& t = shuffleTables;
    const __m128i zero = _mm_setzero_si128();
    const __m128i lim1 = _mm_set1_epi16(0x7F);
    const __m128i top5 = _mm_set1_epi16(static_cast<short>(0xF800));
    qsizetype k = i;
    qsizetype n = o;
    while (len - k >= 32 && cap - n >= 32) {
        const __m128i a = load16(s + k);
        const __m128i b = load16(s + k + 8);
        const __m128i c = load16(s + k + 16);
        const __m128i d = load16(s + k + 24);
        if (allAscii16(_mm_or_si128(a, c), _mm_or_si128(b, d))) {
            store16(out + n, _mm_packus_epi16(a, b));
            store16(out + n + 16, _mm_packus_epi16(c, d));
            k += 32;
            n += 32;
            continue;
        }
        const __m128i above7FF = _mm_and_si128(_mm_or_si128(a, b), top5);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(above7FF, zero)) != 0xFFFF)
            break;
        const __m128i asciiA = _mm_cmpeq_epi16(_mm_subs_epu16(a, lim1), zero);
        const __m128i asciiB = _mm_cmpeq_epi16(_mm_subs_epu16(b, lim1), zero);
        const unsigned wide =
            ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(asciiA, asciiB))) & 0xFFFFu;
        const unsigned w0 = wide & 0xFF;
        const unsigned w1 = wide >> 8;
        store16(out + n, _mm_shuffle_epi8(utf8BytePairs(a, asciiA), load16(t.spreadPairs[w0])));
        n += 16 - t.keptUnits[w0];
        store16(out + n, _mm_shuffle_epi8(utf8BytePairs(b, asciiB), load16(t.spreadPairs[w1])));
        n += 16 - t.keptUnits[w1];
        k += 16;
    }
    i = k;
    o = n;
}

// utf8BytePairs for 16 units.
QUILLET_AVX2 QUILLET_INLINE __m256i utf8BytePairs32(__m256i x, __m256i ascii)
{
    const __m256i lead = _mm256_or_si256(_mm256_srli_epi16(x, 6), _mm256_set1_epi16(0xC0));
    const __m256i first = _mm256_blendv_epi8(lead, x, ascii);
    const __m256i cont =
        _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80));
    return _mm256_or_si256(first, _mm256_slli_epi16(cont, 8));
}

// AVX2: the SSSE3 step twice as wide, blocks of 32 units, all ASCII or all
// below 0x800, while `cap` has 64 bytes of room past `o`; its four stores of
// 16 bytes reach up to 16 bytes past what they count.
QUILLET_AVX2
void utf8EncodeBlocksAvx2(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out, qsizetype& o,
                          qsizetype cap)
{
    const ShuffleTables& t = shuffleTables;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lim1 = _mm256_set1_epi16(0x7F);
    const __m256i highBits = _mm256_set1_epi16(static_cast<short>(0xFF80));
    const __m256i top5 = _mm256_set1_epi16(static_cast<short>(0xF800));
    qsizetype k = i;
    qsizetype n = o;
    while (len - k >= 32 && cap - n >= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k + 16));
        const __m256i any = _mm256_or_si256(a, b);
        if (_mm256_testz_si256(any, highBits)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n),
                                _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
            k += 32;
            n += 32;
            continue;
        }
        if (!_mm256_testz_si256(any, top5))
            break;
        const __m256i asciiA = _mm256_cmpeq_epi16(_mm256_subs_epu16(a, lim1), zero);
        const __m256i asciiB = _mm256_cmpeq_epi16(_mm256_subs_epu16(b, lim1), zero);
        // Within each lane the pack puts a's 8 units before b's 8.
        const unsigned wide =
            ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(asciiA, asciiB)));
        const unsigned a0 = wide & 0xFF;
        const unsigned b0 = (wide >> 8) & 0xFF;
        const unsigned a1 = (wide >> 16) & 0xFF;
        const unsigned b1 = wide >> 24;
        const __m256i ra = _mm256_shuffle_epi8(utf8BytePairs32(a, asciiA),
                                               rows32(t.spreadPairs[a0], t.spreadPairs[a1]));
        const __m256i rb = _mm256_shuffle_epi8(utf8BytePairs32(b, asciiB),
                                               rows32(t.spreadPairs[b0], t.spreadPairs[b1]));
        store16(out + n, _mm256_castsi256_si128(ra));
        n += 16 - t.keptUnits[a0];
        store16(out + n, _mm256_extracti128_si256(ra, 1));
        n += 16 - t.keptUnits[a1];
        store16(out + n, _mm256_castsi256_si128(rb));
        n += 16 - t.keptUnits[b0];
        store16(out + n, _mm256_extracti128_si256(rb, 1));
        n += 16 - t.keptUnits[b1];
        k += 32;
    }
    i = k;
    o = n;
}
#endif

// Writes the text from s[i] as UTF-8 into out[o...] for as long as whole
// characters fit in `cap`, moving `i` and `o` along. Returns true when the
// text is done, false when the next character does not fit.
bool utf8EncodeSome(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out, qsizetype& o,
                    qsizetype cap)
{
#if QUILLET_SSE2
    const TEncodingSimd level = simd();
#endif
    while (i < len) {
#if QUILLET_SSE2
        if (level >= TEncodingSimd::Avx2)
            utf8EncodeBlocksAvx2(s, len, i, out, o, cap);
        if (level >= TEncodingSimd::Ssse3)
            utf8EncodeBlocksSsse3(s, len, i, out, o, cap);
        else if (level == TEncodingSimd::Sse2)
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

// --- US-ASCII ----------------------------------------------------------------

// True when every byte is below 0x80.
bool allAscii(const uchar8* p, qsizetype len)
{
    qsizetype i = 0;
#if QUILLET_SSE2
    __m128i acc = _mm_setzero_si128();
    if (simd() != TEncodingSimd::Scalar)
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
    const qsizetype blocks = simd() != TEncodingSimd::Scalar ? len : 0;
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
    const bool sse2 = simd() != TEncodingSimd::Scalar;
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
    const TEncodingSimd level = simd();
#endif
    while (i < len) {
#if QUILLET_SSE2
        if (level >= TEncodingSimd::Avx2)
            asciiEncodeBlocksAvx2(s, len, i, out, o, cap, latin);
        // Blocks of 16 units without surrogates are one byte per unit: store
        // them packed, then put each non-ASCII unit's best-fit byte in place.
        const __m128i zero = _mm_setzero_si128();
        const __m128i lim1 = _mm_set1_epi16(0x7F);
        const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
        const __m128i sur = _mm_set1_epi16(static_cast<short>(0xD800));
        while (level != TEncodingSimd::Scalar && len - i >= 16 && cap - o >= 16) {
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
            if (level >= TEncodingSimd::Avx2)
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
        // The spare room (an eighth at most) is kept: giving it back costs
        // more than it saves for bytes that live only until they are written.
        bytes.resize(o);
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

// --- Path choice ---------------------------------------------------------------------

TEncodingSimd encodingSimdAvailable()
{
#if QUILLET_SSE2
    if (__builtin_cpu_supports("avx2"))
        return TEncodingSimd::Avx2;
    if (__builtin_cpu_supports("ssse3"))
        return TEncodingSimd::Ssse3;
    return TEncodingSimd::Sse2;
#else
    return TEncodingSimd::Scalar;
#endif
}

TEncodingSimd encodingSimd()
{
    return simd();
}

void setEncodingSimd(TEncodingSimd level)
{
    const TEncodingSimd widest = encodingSimdAvailable();
    chosenSimd.store(static_cast<int>(level > widest ? widest : level), std::memory_order_relaxed);
}
