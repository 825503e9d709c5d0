#pragma once

// Internal to the textfile library: the vector steps of the UTF-8 converter
// (Utf8Converter.cpp runs them and goes on one character at a time wherever
// they stop). Each step takes whole blocks only, stops in front of the
// first block it cannot take whole, and leaves the rest to the caller.

#include "core/Simd.h"
#include "textfile/CodePageConverter.h"

#if QUILLET_SSE2

// Decoding. Each step converts whole blocks from `p` on while 32 bytes are
// left (SSSE3: more than 32; AVX2: more than 40, its windows reach 8 bytes
// past the block) and `room` has space for 32 more units, and returns the
// units it decoded (writing them to `out`). It stops with `p` on a character
// boundary, where the caller decodes at least the next 16 bytes by itself.
// Only ASCII and two-byte characters are taken. A step is 16 bytes (32 when
// all ASCII; AVX2: 32) wherever its characters end, so no load waits on the
// decoding of the bytes before it. The stores reach up to 32 units past the
// units returned, all inside `room`; whatever lies beyond those units is
// written again later.

// SSE2: only blocks of 32 ASCII bytes.
qsizetype utf8DecodeAsciiBlocks(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room);
// SSSE3: blocks of 32 ASCII bytes, and blocks of 16 bytes of ASCII and
// two-byte characters.
QUILLET_SSSE3
qsizetype utf8DecodeBlocksSsse3(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room);
// AVX2: blocks of 32 bytes, ASCII or ASCII and two-byte characters.
QUILLET_AVX2
qsizetype utf8DecodeBlocksAvx2(const uchar8*& p, const uchar8* end, char16_t* out, qsizetype room);
// AVX-512 (VBMI2): blocks of 64 bytes, ASCII or ASCII and two-byte
// characters, while more than 64 bytes are left and `room` has space for 64
// more units.
QUILLET_AVX512
qsizetype utf8DecodeBlocksAvx512(const uchar8*& p, const uchar8* end, char16_t* out,
                                 qsizetype room);
// The counting twin of the SSSE3 step (SSE2 suffices, nothing is stored):
// the same blocks and the same stops; returns the units they decode to.
qsizetype utf8CountBlocks(const uchar8*& p, const uchar8* end);

// Decoding straight to Latin-1 with the CR LF rule (Utf8ToLatin1WithCrLf,
// CrLf.h). Each step takes blocks of 16 bytes from `p` on while 17 bytes are
// left (a block looks at the byte after it) and 16 bytes of room are left
// before `outEnd`, writing a block's breaks as CR LF and moving `p` and
// `out` along. It stops in front of the first block it cannot take, with `p`
// on a character boundary and never between a CR and its LF. The stores
// reach up to 16 bytes past what they count, all before `outEnd`.

// SSE2: blocks of ASCII.
void utf8Latin1AsciiBlocks(const uchar8*& p, const uchar8* end, uchar8*& out, const uchar8* outEnd);
// SSSE3: blocks of ASCII and two-byte characters up to U+00FF (leads C2 and
// C3); a block that ends with a lead takes its continuation byte too.
QUILLET_SSSE3
void utf8Latin1BlocksSsse3(const uchar8*& p, const uchar8* end, uchar8*& out, const uchar8* outEnd);

// Encoding. Each step converts whole blocks from s[i] on while 16 units
// (SSSE3 and AVX2: 32) are left and `cap` has 32 bytes (AVX2: 64) of room
// past `o`, moving `i` and `o` along. Only units below 0x800 are taken. The
// stores reach up to 16 bytes past what they count. The steps work on copies
// of `i` and `o`: stores through `out` could alias them.

// SSE2: only blocks of 16 ASCII units.
void utf8EncodeAsciiBlocks(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out,
                           qsizetype& o, qsizetype cap);
// SSSE3: blocks of 32 ASCII units, and blocks of 16 units below 0x800.
QUILLET_SSSE3
void utf8EncodeBlocksSsse3(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out,
                           qsizetype& o, qsizetype cap);
// AVX2: blocks of 32 units, all ASCII or all below 0x800.
QUILLET_AVX2
void utf8EncodeBlocksAvx2(const char16_t* s, qsizetype len, qsizetype& i, uchar8* out, qsizetype& o,
                          qsizetype cap);

// Counting the bytes of a text goes in chunks of this many units (the last
// one shorter, a multiple of 8).
constexpr qsizetype utf8CountChunk = 4096;

// The UTF-8 bytes of the chunks from s[i] on while 8 units are left, moving
// `i` along; stops in front of the first chunk that holds a surrogate, which
// the caller counts one unit at a time.
qsizetype utf8ByteCountBlocks(const char16_t* s, qsizetype len, qsizetype& i);

#endif
