// GetStringCrLf in all three encodings, on one thread and in chunks: the
// same text as GetString followed by NormalizeLineBreaks, or the same
// refusal with the same message. The first input byte picks the chunk and
// block sizes (1 to 16 and 1 to 8 bytes), so every chunk edge is reached.
// The straight decoding of UTF-8 to Latin-1, on every vector path, gives
// that text in 8 bits when every unit is at most U+00FF and refuses it
// otherwise, writing nothing past the room it is owed (the text's exact
// size); the counts beside the CR LF count agree with the bytes.

#include "FuzzCheck.h"

#include "core/CrLfCount.h"
#include "core/Simd.h"
#include "textfile/Chunks.h"
#include "textfile/CrLf.h"
#include "textfile/LineBreaks.h"

using namespace fuzzcheck;

namespace {

// The text, or the message of the EEncodingError it threw, marked.
template <class Decode> QString outcome(Decode decode)
{
    try {
        return decode();
    } catch (const EEncodingError& e) {
        return QStringLiteral("throws: ") + e.Message();
    } catch (...) {
        fail("decoding threw something other than EEncodingError", __FILE__, __LINE__);
    }
}

void checkAll(const TBytes& bytes)
{
    for (const TEncoding* enc : {TEncoding::ASCII(), TEncoding::Unicode(), TEncoding::UTF8()}) {
        const QString expected =
            outcome([&] { return NormalizeLineBreaks(enc->GetString(bytes)); });
        FUZZ_CHECK(outcome([&] { return enc->GetStringCrLf(bytes, 0, bytes.size()); }) == expected);
    }
}

// What Utf8ToLatin1WithCrLf owes for bytes whose 16-bit decoding with the
// CR LF rule is `decoded`: its Latin-1 bytes, or null when it is refused or
// holds a unit past U+00FF.
QByteArray latin1Of(const QString& decoded)
{
    if (decoded.startsWith(QLatin1StringView("throws: ")))
        return QByteArray();
    for (const QChar c : decoded)
        if (c.unicode() > 0xFF)
            return QByteArray();
    return decoded.isEmpty() ? QByteArray("") : decoded.toLatin1();
}

void checkLatin1(const TBytes& bytes)
{
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    const TSingleByteCounts counts = CountSingleByteText(in, n);
    qsizetype continuations = 0;
    bool ascii = true;
    for (const char c : bytes) {
        continuations += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 1 : 0;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    FUZZ_CHECK(counts.gain == CrLfGainSingleByte(in, n));
    FUZZ_CHECK(counts.continuations == continuations && counts.ascii == ascii);
    if (n == 0)
        return;
    const qsizetype room = n + counts.gain - counts.continuations;
    const QByteArray expected =
        latin1Of(outcome([&] { return TEncoding::UTF8()->GetStringCrLf(bytes, 0, bytes.size()); }));
    const TSimdLevel saved = simdLevel();
    for (const TSimdLevel level :
         {TSimdLevel::Avx2, TSimdLevel::Ssse3, TSimdLevel::Sse2, TSimdLevel::Scalar}) {
        if (level > simdLevelAvailable())
            continue;
        setSimdLevel(level);
        QByteArray out(room + 1, '\x5A');
        const qsizetype written =
            Utf8ToLatin1WithCrLf(in, n, reinterpret_cast<unsigned char*>(out.data()), room);
        FUZZ_CHECK(out.back() == '\x5A');
        FUZZ_CHECK(expected.isNull() ? written == -1
                                     : written == expected.size() && out.left(written) == expected);
    }
    setSimdLevel(saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const TBytes bytes = bytesOf(data + 1, size - 1);
    const TSplitting saved = splitting();
    checkAll(bytes);
    checkLatin1(bytes);
    setSplitting({0, 1 + (data[0] & 0x0F), 1 + ((data[0] >> 4) & 0x07), 64});
    checkAll(bytes);
    setSplitting(saved);
    return 0;
}
