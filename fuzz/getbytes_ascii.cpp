// GetBytes in "ASCII" over any UTF-16 text: never fails, one byte per
// character (a surrogate pair is one character), every byte ASCII, and a
// character that is ASCII already written as itself.

#include "FuzzCheck.h"

using namespace fuzzcheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TEncoding& enc = *TEncoding::ASCII();
    const QString text = unitsOf(data, size);
    TBytes bytes;
    try {
        bytes = enc.GetBytes(text);
    } catch (...) {
        fail("ASCII GetBytes threw", __FILE__, __LINE__);
    }
    checkLowLevelEncode(enc, text, bytes);

    qsizetype o = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++o) {
        FUZZ_CHECK(o < bytes.size());
        const auto b = static_cast<unsigned char>(bytes.at(o));
        FUZZ_CHECK(b < 0x80);
        const QChar c = text.at(i);
        if (c.unicode() < 0x80)
            FUZZ_CHECK(b == c.unicode());
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    FUZZ_CHECK(o == bytes.size());

    // Bytes that are all ASCII read back as the same text.
    QString back;
    FUZZ_CHECK(tryGetString(enc, bytes, 0, bytes.size(), back));
    FUZZ_CHECK(enc.GetBytes(back) == bytes);
    return 0;
}
