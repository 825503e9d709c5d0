#include "textfile/Utf8Steps.h"

#if QUILLET_SSE2

#include <algorithm>
#include <bit>
#include <cstdint>

// With SSE2 alone the steps take only ASCII. With SSSE3 a block of ASCII
// mixed with two-byte characters (most European text) is converted whole,
// without a branch per character, through the shuffle tables below; with
// AVX2 the same blocks are taken 32 bytes or units a step.

namespace {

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
// 16 less the bytes spreadPairs yields. Dropping bytes: keepBytes[m] gives
// the indexes of the keptUnits[m] bytes among 8 whose bits are clear in `m`,
// in order, then 0x80.
struct ShuffleTables {
    alignas(16) uchar8 pickPairs[512][16]{};
    alignas(16) uchar8 spreadPairs[256][16]{};
    alignas(16) uchar8 keepBytes[256][8]{};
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
        unsigned kept = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (((m >> i) & 1) == 0)
                t.keepBytes[m][kept++] = static_cast<uchar8>(i);
        for (; kept < 8; ++kept)
            t.keepBytes[m][kept] = 0x80;
        t.keptUnits[m] = static_cast<uchar8>(8 - std::popcount(m));
    }
    return t;
}

constexpr ShuffleTables shuffleTables = makeShuffleTables();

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

// utf8BytePairs for 16 units.
QUILLET_AVX2 QUILLET_INLINE __m256i utf8BytePairs32(__m256i x, __m256i ascii)
{
    const __m256i lead = _mm256_or_si256(_mm256_srli_epi16(x, 6), _mm256_set1_epi16(0xC0));
    const __m256i first = _mm256_blendv_epi8(lead, x, ascii);
    const __m256i cont =
        _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80));
    return _mm256_or_si256(first, _mm256_slli_epi16(cont, 8));
}

// One bit per CR or LF among the 16 bytes.
QUILLET_INLINE unsigned breaksIn(__m128i v)
{
    const __m128i cr = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
    const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(cr, lf)));
}

// Writes the break at `q` (CR LF, a lone CR or a lone LF; q[1] readable) as
// CR LF at `o` and moves both past it.
QUILLET_INLINE void putBreak(const uchar8*& q, uchar8*& o)
{
    q += q[0] == '\r' && q[1] == '\n' ? 2 : 1;
    o[0] = '\r';
    o[1] = '\n';
    o += 2;
}

// Takes the 16 ASCII bytes `v` at `q` to `o`: all of them, or those before
// the first break and the break.
QUILLET_INLINE void asciiBlock(__m128i v, const uchar8*& q, uchar8*& o)
{
    store16(o, v);
    const unsigned breaks = breaksIn(v);
    if (breaks == 0) {
        q += 16;
        o += 16;
        return;
    }
    const int k = std::countr_zero(breaks);
    q += k;
    o += k;
    putBreak(q, o);
}

} // namespace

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

QUILLET_AVX2 QUILLET_INLINE __m256i load32(const uchar8* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// AVX-512: blocks of 64 bytes, ASCII or passing the same checks as
// twoByteBlock. Every byte is widened to a unit, a lead made into its
// character with the byte after it, and the units at continuation bytes are
// dropped by a compress of each half, without tables. The block and the
// byte after it are read, so more than 64 bytes must be left; the stores
// reach 64 units past what is decoded. (An ASCII block never follows a
// block that ended with a lead, so `carry` is 0 after it.)
QUILLET_AVX512
qsizetype utf8DecodeBlocksAvx512(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room)
{
    const __m512i contEnd = _mm512_set1_epi8(-64);  // below: 80..BF
    const __m512i leadFrom = _mm512_set1_epi8(-63); // above: C2..
    const __m512i leadEnd = _mm512_set1_epi8(-32);  // below: ..DF
    const __m512i leadBits = _mm512_set1_epi16(0x07C0);
    const __m512i low6 = _mm512_set1_epi16(0x003F);
    // The 32 bytes at `at` as units, each lead (its bit set in `lead`) made
    // into its character with the byte after it, dropped where `keep` has
    // no bit: the units kept, from the first lane on.
    const auto characters = [&](const uchar8* at, std::uint32_t lead,
                                std::uint32_t keep) QUILLET_AVX512 {
        const __m512i units = _mm512_cvtepu8_epi16(load32(at));
        const __m512i pairs = _mm512_ternarylogic_epi32(
            _mm512_slli_epi16(units, 6), leadBits,
            _mm512_and_si512(_mm512_cvtepu8_epi16(load32(at + 1)), low6), 0xEA); // a & b | c
        return _mm512_maskz_compress_epi16(keep, _mm512_mask_mov_epi16(units, lead, pairs));
    };
    const uchar8* q = p;
    qsizetype n = 0;
    std::uint64_t carry = 0; // the last block ended with a lead
    while (end - q > 64 && room - n >= 64) {
        const __m512i v = _mm512_loadu_si512(q);
        const std::uint64_t high = _mm512_movepi8_mask(v);
        if (high == 0) {
            _mm512_storeu_si512(out + n, _mm512_cvtepu8_epi16(load32(q)));
            _mm512_storeu_si512(out + n + 32, _mm512_cvtepu8_epi16(load32(q + 32)));
            q += 64;
            n += 64;
            continue;
        }
        const std::uint64_t conts = _mm512_cmplt_epi8_mask(v, contEnd);
        const std::uint64_t leads =
            _mm512_mask_cmplt_epi8_mask(_mm512_cmpgt_epi8_mask(v, leadFrom), v, leadEnd);
        const std::uint64_t lastLead = leads >> 63;
        // Every byte from 80 up a lead or a continuation byte, and each of
        // those right after a lead (the block's last lead before the byte
        // after the block).
        if ((leads | conts) != high || conts != ((leads << 1) | carry) ||
            lastLead != std::uint64_t((q[64] & 0xC0) == 0x80))
            break;
        const auto keep0 = static_cast<std::uint32_t>(~conts);
        const auto keep1 = static_cast<std::uint32_t>(~conts >> 32);
        _mm512_storeu_si512(out + n, characters(q, static_cast<std::uint32_t>(leads), keep0));
        n += std::popcount(keep0);
        _mm512_storeu_si512(out + n,
                            characters(q + 32, static_cast<std::uint32_t>(leads >> 32), keep1));
        n += std::popcount(keep1);
        carry = lastLead;
        q += 64;
    }
    p = q + carry;
    return n;
}

void utf8Latin1AsciiBlocks(const uchar8*& p, const uchar8* end, uchar8*& out, const uchar8* outEnd)
{
    const uchar8* q = p;
    uchar8* o = out;
    while (end - q >= 17 && outEnd - o >= 16) {
        const __m128i v = load16(q);
        if (_mm_movemask_epi8(v) != 0)
            break;
        asciiBlock(v, q, o);
    }
    p = q;
    out = o;
}

// A block is stored whole and then, when it holds a break, only its part
// before the first break counts: the break is written after that part and
// the next block starts after the break, writing over the rest. In a block
// of two-byte characters every lead C2 or C3 is followed by a continuation
// byte and every continuation byte (80..BF) follows a lead; the lead's place
// gets the character (the continuation byte, plus 0x40 after C3) and the
// continuation bytes are dropped, each half of the block through its row of
// keepBytes.
QUILLET_SSSE3
void utf8Latin1BlocksSsse3(const uchar8*& p, const uchar8* end, uchar8*& out, const uchar8* outEnd)
{
    const ShuffleTables& t = shuffleTables;
    const __m128i leadBits = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i leadC2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i contEnd = _mm_set1_epi8(-64); // below: 80..BF
    const __m128i one = _mm_set1_epi8(1);
    const __m128i eight = _mm_set1_epi8(8);
    const uchar8* q = p;
    uchar8* o = out;
    while (end - q >= 17 && outEnd - o >= 16) {
        const __m128i v = load16(q);
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high == 0) {
            asciiBlock(v, q, o);
            continue;
        }
        const __m128i lead = _mm_cmpeq_epi8(_mm_and_si128(v, leadBits), leadC2);
        const auto leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
        const auto conts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, contEnd)));
        const unsigned carry = (q[16] & 0xC0) == 0x80 ? 1u : 0u;
        if ((leads | conts) != high || (conts | carry << 16) != leads << 1)
            break;
        const __m128i next = load16(q + 1);
        const __m128i plus = _mm_slli_epi16(_mm_and_si128(v, one), 6);
        const __m128i chars =
            _mm_or_si128(_mm_and_si128(lead, _mm_add_epi8(next, plus)), _mm_andnot_si128(lead, v));
        const unsigned lo = conts & 0xFF;
        const unsigned hi = conts >> 8;
        const __m128i pick = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.keepBytes[lo])),
            _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.keepBytes[hi])),
                         eight));
        const __m128i packed = _mm_shuffle_epi8(chars, pick);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + t.keptUnits[lo]),
                         _mm_unpackhi_epi64(packed, packed));
        const unsigned breaks = breaksIn(v);
        if (breaks == 0) {
            q += 16 + carry;
            o += t.keptUnits[lo] + t.keptUnits[hi];
            continue;
        }
        const int k = std::countr_zero(breaks);
        const unsigned before = conts & ((1u << k) - 1);
        q += k;
        o += k - 16 + t.keptUnits[before & 0xFF] + t.keptUnits[before >> 8];
        putBreak(q, o);
    }
    p = q;
    out = o;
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

// Without surrogates a unit takes 3 bytes, less one when below 0x800 and one
// more when below 0x80: the compare masks (-1 per hit) are summed in 16-bit
// lanes, which a chunk cannot overflow.
qsizetype utf8ByteCountBlocks(const char16_t* s, qsizetype len, qsizetype& i)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lim1 = _mm_set1_epi16(0x7F);
    const __m128i lim2 = _mm_set1_epi16(0x7FF);
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i sur = _mm_set1_epi16(static_cast<short>(0xD800));
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    qsizetype total = 0;
    while (len - i >= 8) {
        const qsizetype chunk = std::min<qsizetype>(utf8CountChunk, (len - i) & ~qsizetype(7));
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
        if (_mm_movemask_epi8(hit) != 0)
            break;
        acc = _mm_add_epi16(acc, acc2);
        alignas(16) std::int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_madd_epi16(acc, _mm_set1_epi16(1)));
        total += 3 * chunk + lanes[0] + lanes[1] + lanes[2] + lanes[3];
        i += chunk;
    }
    return total;
}

#endif
