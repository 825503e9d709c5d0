// GetString in "ASCII": never fails, one code unit per byte, bytes 00..7F
// kept as they are. Encoding the text again gives one byte per unit, the
// same bytes wherever the input was ASCII.

#include "FuzzCheck.h"

using namespace fuzzcheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TEncoding& enc = *TEncoding::ASCII();
    const TBytes bytes = bytesOf(data, size);

    QString text;
    const bool decoded = tryGetString(enc, bytes, 0, bytes.size(), text);
    FUZZ_CHECK(decoded);
    FUZZ_CHECK(text.size() == bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes.at(i));
        if (b < 0x80)
            FUZZ_CHECK(text.at(i).unicode() == b);
        else // a byte outside ASCII never passes for an ASCII character
            FUZZ_CHECK(text.at(i).unicode() >= 0x80);
    }
    checkLowLevelDecode(enc, bytes, decoded, text);

    const TBytes again = enc.GetBytes(text);
    FUZZ_CHECK(again.size() == bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes.at(i));
        FUZZ_CHECK(static_cast<unsigned char>(again.at(i)) < 0x80);
        if (b < 0x80)
            FUZZ_CHECK(again.at(i) == bytes.at(i));
    }
    return 0;
}
