/*
 * Converts byte arrays to UTF-16 text and back. The public string calls check their range, hand
 * the work to a protected virtual step and turn its failure into an exception; the base versions
 * of those steps count first and then convert into a buffer of that size. Code page encodings pass
 * the work to the converter picked at construction, while UTF-16 copies its units without
 * validating them. The raw-pointer calls report failure as 0 instead of throwing an encoding
 * error.
 */
#include "textfile/Encoding.h"

#include "textfile/CodePageConverter.h"
#include "textfile/LineBreaks.h"

#include "core/Exception.h"
#include "core/SysUtils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

// The classes and their shared objects. The conversions themselves work on
// raw pointers with explicit ends, one tight loop per direction and code
// page (Utf8Converter.cpp, AsciiConverter.cpp); the virtual functions
// dispatch once per call.

namespace {

[[noreturn]] void throwNoMapping()
{
    throw EEncodingError(QString::fromLatin1(SNoMappingForUnicodeCharacter));
}

const uchar8* asBytes(const char* p)
{
    return reinterpret_cast<const uchar8*>(p);
}

// --- UTF-16 little-endian ------------------------------------------------------

void copyUnitsLE(const uchar8* p, qsizetype units, char16_t* out)
{
    if constexpr (std::endian::native == std::endian::little) {
        // The bytes may start at an odd address, so they are copied rather than read through a
        // char16_t pointer. The other branch builds the same value by hand: AC 20 becomes 0x20AC.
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

// Constant-initialized, so the slots are already null when static initializers elsewhere ask for
// an encoding. A published object is not deleted or replaced here, which keeps borrowed pointers
// valid.
std::atomic<TEncoding*> asciiSlot{nullptr};
std::atomic<TEncoding*> unicodeSlot{nullptr};
std::atomic<TEncoding*> utf8Slot{nullptr};

// Translates just a failed allocation; an EEncodingError from a constructor passes through. Either
// way the slot stays empty, so a later call can try again.
template <class Create> TEncoding* shared(std::atomic<TEncoding*>& slot, Create create)
{
    try {
        return obtainSharedEncoding(slot, create);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

} // namespace

// --- TEncoding -------------------------------------------------------------------

TEncoding::~TEncoding() = default;

TEncoding* TEncoding::ASCII()
{
    // Zero flags make this encoding lenient: a byte it cannot decode becomes U+FFFD, whereas the
    // shared UTF-8 object refuses the whole range.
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

namespace {

// Throws EEncodingError when [ByteIndex, ByteIndex + ByteCount) does not lie
// inside Bytes.
void checkRange(const TBytes& Bytes, qsizetype ByteIndex, qsizetype ByteCount)
{
    // An index equal to the size is accepted, so an empty range at the very end is valid.
    if (ByteIndex < 0 || ByteIndex > Bytes.size())
        throw EEncodingError(QStringLiteral("Byte index out of bounds (%1)").arg(ByteIndex));
    // Subtracting avoids the overflow that ByteIndex + ByteCount could cause, and the check above
    // keeps the difference from going negative. With 10 bytes and index 4, counts 0 to 6 pass.
    if (ByteCount < 0 || ByteCount > Bytes.size() - ByteIndex)
        throw EEncodingError(QStringLiteral("Invalid count (%1)").arg(ByteCount));
}

// The text `decode` gives; throws EEncodingError (no mapping) when it is
// empty, EOutOfMemory when it cannot be allocated.
template <class Decode> QString decodedOrThrow(Decode decode)
{
    QString text;
    try {
        text = decode();
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    // An empty string is how the decode steps report failure, so callers must deal with a
    // zero-length range before coming here.
    if (text.isEmpty())
        throwNoMapping();
    return text;
}

} // namespace

QString TEncoding::GetString(const TBytes& Bytes, qsizetype ByteIndex, qsizetype ByteCount) const
{
    checkRange(Bytes, ByteIndex, ByteCount);
    // Without this return, decoding nothing would be reported as a mapping error. One lone byte
    // given to the UTF-16 encoding does end that way, since it holds no whole unit.
    if (ByteCount == 0)
        return QString();
    return decodedOrThrow([&] { return decodeRange(Bytes.constData() + ByteIndex, ByteCount); });
}

QString TEncoding::GetStringCrLf(const TBytes& Bytes, qsizetype ByteIndex,
                                 qsizetype ByteCount) const
{
    checkRange(Bytes, ByteIndex, ByteCount);
    if (ByteCount == 0)
        return QString();
    return decodedOrThrow(
        [&] { return decodeRangeCrLf(Bytes.constData() + ByteIndex, ByteCount); });
}

QString TEncoding::GetString(const TBytes& Bytes) const
{
    return GetString(Bytes, 0, Bytes.size());
}

TBytes TEncoding::GetBytes(const QString& S) const
{
    try {
        // A QChar holds one UTF-16 unit, so the string's data can be read as char16_t without a
        // copy.
        return encodeRange(reinterpret_cast<const char16_t*>(S.constData()), S.size());
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

TBytes TEncoding::encodeRange(const char16_t* chars, qsizetype charCount) const
{
    const qsizetype count = GetByteCount(chars, charCount);
    if (count <= 0)
        return TBytes();
    // The array starts uninitialized, so GetByteCount and GetBytes must agree exactly; a
    // conversion that wrote less would leave garbage at the end.
    TBytes bytes(count, Qt::Uninitialized);
    GetBytes(chars, charCount, bytes.data(), count);
    return bytes;
}

namespace {

// The chunks joined into one UTF-16 string. Throws std::bad_alloc.
QString joined(std::span<const TTextChunk> chunks)
{
    // Summing the lengths first lets the appends below run without reallocating. Laying the chunks
    // end to end also brings the halves of a split surrogate pair together again.
    qsizetype units = 0;
    for (const TTextChunk& c : chunks)
        units += c.size();
    QString text;
    text.reserve(units);
    for (const TTextChunk& c : chunks)
        c.visit([&text](auto run) { text.append(run); });
    return text;
}

} // namespace

qsizetype TEncoding::GetChunksByteCount(std::span<const TTextChunk> chunks) const
{
    // Counting and converting each build their own joined copy, so using both joins twice. The
    // encodings below override the pair to work chunk by chunk.
    const QString text = joined(chunks);
    return GetByteCount(reinterpret_cast<const char16_t*>(text.constData()), text.size());
}

qsizetype TEncoding::GetChunksBytes(std::span<const TTextChunk> chunks, char* bytes,
                                    qsizetype byteCount) const
{
    const QString text = joined(chunks);
    return GetBytes(reinterpret_cast<const char16_t*>(text.constData()), text.size(), bytes,
                    byteCount);
}

qsizetype TEncoding::MaxByteCount(qsizetype) const
{
    return -1;
}

QString TEncoding::decodeRange(const char* bytes, qsizetype byteCount) const
{
    const qsizetype n = GetCharCount(bytes, byteCount);
    // A count of 0 stands for undecodable as well as for no input; telling them apart is left to
    // the caller, which knows the byte count.
    if (n <= 0)
        return QString();
    QString text(n, Qt::Uninitialized);
    GetChars(bytes, byteCount, reinterpret_cast<char16_t*>(text.data()), n);
    return text;
}

QString TEncoding::decodeRangeCrLf(const char* bytes, qsizetype byteCount) const
{
    return NormalizeLineBreaks(decodeRange(bytes, byteCount));
}

// --- TMBCSEncoding -----------------------------------------------------------------

namespace {

// The converter of a code page we know. Throws EEncodingError "Invalid code
// page" for any other.
const TCodePageConverter* converterFor(int codePage)
{
    switch (codePage) {
    case 20127:
        return &asciiConverter();
    case 65001:
        return &utf8Converter();
    default:
        throw EEncodingError(QString::fromLatin1(SInvalidCodePage));
    }
}

} // namespace

// The converter is looked up in the initializer list, so an unknown code page throws before an
// object exists. Afterwards FConverter is never null, and the methods use it unchecked. It is
// borrowed, not owned.
TMBCSEncoding::TMBCSEncoding(int codePage, unsigned mbToWCharFlags, unsigned wCharToMBFlags)
    : FCodePage(codePage), FMBToWCharFlags(mbToWCharFlags), FWCharToMBFlags(wCharToMBFlags),
      FConverter(converterFor(codePage))
{
}

TBytes TMBCSEncoding::GetPreamble() const
{
    return FConverter->preamble();
}

qsizetype TMBCSEncoding::GetCharCount(const char* bytes, qsizetype byteCount) const
{
    if (byteCount <= 0)
        return 0;
    // In strict mode the converter answers -1 for ill-formed bytes; callers of this interface
    // expect 0 for that.
    return std::max<qsizetype>(0, FConverter->charCount(asBytes(bytes), byteCount, strict()));
}

qsizetype TMBCSEncoding::GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                                  qsizetype charCount) const
{
    if (byteCount <= 0 || charCount <= 0)
        return 0;
    // Both failures, -1 for ill-formed bytes and -2 for too little room, become 0, so the caller
    // cannot tell them apart from this result.
    return std::max<qsizetype>(
        0, FConverter->toChars(asBytes(bytes), byteCount, chars, charCount, strict()));
}

QString TMBCSEncoding::decodeRange(const char* bytes, qsizetype byteCount) const
{
    if (byteCount <= 0)
        return QString();
    return FConverter->decodeRange(asBytes(bytes), byteCount, strict());
}

QString TMBCSEncoding::decodeRangeCrLf(const char* bytes, qsizetype byteCount) const
{
    if (byteCount <= 0)
        return QString();
    // This relies on the code page writing its line breaks as the single bytes 0D and 0A, which
    // holds for ASCII and UTF-8.
    return decodeWithCrLf(*FConverter, asBytes(bytes), byteCount, strict());
}

TBytes TMBCSEncoding::encodeRange(const char16_t* chars, qsizetype charCount) const
{
    if (charCount <= 0)
        return TBytes();
    return encodeInChunks(*FConverter, chars, charCount);
}

qsizetype TMBCSEncoding::GetByteCount(const char16_t* chars, qsizetype charCount) const
{
    if (charCount <= 0)
        return 0;
    return FConverter->byteCount(chars, charCount);
}

qsizetype TMBCSEncoding::GetBytes(const char16_t* chars, qsizetype charCount, char* bytes,
                                  qsizetype byteCount) const
{
    if (charCount <= 0 || byteCount <= 0)
        return 0;
    return FConverter->toBytes(chars, charCount, reinterpret_cast<uchar8*>(bytes), byteCount);
}

qsizetype TMBCSEncoding::GetChunksByteCount(std::span<const TTextChunk> chunks) const
{
    qsizetype total = 0;
    // Going by runs keeps a pair split between chunks whole. In UTF-8, D83D ending one chunk and
    // DE00 starting the next count 4 bytes together; taken separately, each would be a U+FFFD of 3
    // bytes, 6 in all.
    forEachChunkRun(
        chunks,
        [&](const char16_t* s, qsizetype n) {
            total += FConverter->byteCount(s, n);
            return true;
        },
        [&](const uchar8* p, qsizetype n) {
            total += FConverter->latin1ByteCount(p, n);
            return true;
        });
    return total;
}

qsizetype TMBCSEncoding::GetChunksBytes(std::span<const TTextChunk> chunks, char* bytes,
                                        qsizetype byteCount) const
{
    uchar8* out = reinterpret_cast<uchar8*>(bytes);
    qsizetype o = 0;
    const bool fits = forEachChunkRun(
        chunks,
        [&](const char16_t* s, qsizetype n) {
            // Each run gets the room left after the earlier ones. Runs are never empty and a unit
            // run encodes to at least one byte, so 0 can be read as "does not fit" and stops the
            // walk.
            const qsizetype w = FConverter->toBytes(s, n, out + o, byteCount - o);
            o += w;
            return w > 0;
        },
        [&](const uchar8* p, qsizetype n) {
            const qsizetype w = FConverter->latin1ToBytes(p, n, out + o, byteCount - o);
            o += w;
            return w > 0;
        });
    // When a later run does not fit, the earlier ones are already in the buffer, though the result
    // is 0. Chunks holding no text also give 0.
    return fits ? o : 0;
}

qsizetype TMBCSEncoding::MaxByteCount(qsizetype units) const
{
    // An upper bound found without looking at the text: at 3 bytes per unit, 100 units give 300,
    // even if the text is plain ASCII and needs 100.
    return units * FConverter->maxBytesPerUnit();
}

// --- TUTF8Encoding -------------------------------------------------------------------

TUTF8Encoding::TUTF8Encoding() : TMBCSEncoding(65001, MB_ERR_INVALID_CHARS, 0) {}

TBytes TUTF8Encoding::GetPreamble() const
{
    // U+FEFF encoded in UTF-8.
    return TBytes("\xEF\xBB\xBF", 3);
}

// --- TUnicodeEncoding ----------------------------------------------------------------

TBytes TUnicodeEncoding::GetPreamble() const
{
    // U+FEFF with its low byte first, which tells a reader the byte order.
    return TBytes("\xFF\xFE", 2);
}

qsizetype TUnicodeEncoding::GetCharCount(const char*, qsizetype byteCount) const
{
    // Integer division drops an odd last byte, so 5 bytes count as 2 units. Nothing else is
    // checked, and unpaired surrogates count like other units.
    return byteCount <= 0 ? 0 : byteCount / 2;
}

qsizetype TUnicodeEncoding::GetChars(const char* bytes, qsizetype byteCount, char16_t* chars,
                                     qsizetype charCount) const
{
    const qsizetype n = byteCount <= 0 ? 0 : byteCount / 2;
    // All or nothing: when the units do not fit, the buffer is left untouched.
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

qsizetype TUnicodeEncoding::GetChunksByteCount(std::span<const TTextChunk> chunks) const
{
    // Each unit takes two bytes whatever it holds, so Latin-1 and UTF-16 chunks count alike and
    // split surrogate pairs need no care.
    qsizetype units = 0;
    for (const TTextChunk& c : chunks)
        units += c.size();
    return 2 * units;
}

qsizetype TUnicodeEncoding::GetChunksBytes(std::span<const TTextChunk> chunks, char* bytes,
                                           qsizetype byteCount) const
{
    // The room is checked once for the whole text, which is why the loop below writes without
    // further checks.
    if (byteCount < GetChunksByteCount(chunks))
        return 0;
    uchar8* out = reinterpret_cast<uchar8*>(bytes);
    for (const TTextChunk& c : chunks) {
        if (c.isLatin1()) {
            const uchar8* p = Latin1Bytes(c.latin1());
            for (qsizetype i = 0; i < c.size(); ++i) {
                // A Latin-1 byte has the value of its unit, so it becomes the low byte and the
                // high byte is zero: E9 is written as E9 00.
                out[2 * i] = p[i];
                out[2 * i + 1] = 0;
            }
        } else {
            // A pair split between chunks comes out right, because its halves land next to each
            // other in the output.
            writeUnitsLE(c.utf16().utf16(), c.size(), out);
        }
        out += 2 * c.size();
    }
    return out - reinterpret_cast<uchar8*>(bytes);
}

qsizetype TUnicodeEncoding::MaxByteCount(qsizetype units) const
{
    return 2 * units;
}

QString TUnicodeEncoding::decodeRangeCrLf(const char* bytes, qsizetype byteCount) const
{
    // Replaces the base version's two steps, decoding and then normalising, with one pass over the
    // bytes. Plain decodeRange keeps the base version.
    return decodeUtf16LEWithCrLf(asBytes(bytes), byteCount);
}

TBytes TUnicodeEncoding::encodeRange(const char16_t* chars, qsizetype charCount) const
{
    if (charCount <= 0)
        return TBytes();
    return encodeUtf16LEInChunks(chars, charCount);
}
