// GetBytes in "UNICODE" over any UTF-16 text: two bytes per code unit, low
// byte first, nothing validated, and the bytes decode back to the text.

#include "FuzzCheck.h"

using namespace fuzzcheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TEncoding& enc = *TEncoding::Unicode();
    const QString text = unitsOf(data, size);
    const TBytes bytes = enc.GetBytes(text);
    checkLowLevelEncode(enc, text, bytes);

    // The input itself, less an odd last byte, is the little-endian form.
    FUZZ_CHECK(bytes == bytesOf(data, size - size % 2));

    QString back;
    FUZZ_CHECK(tryGetString(enc, bytes, 0, bytes.size(), back));
    FUZZ_CHECK(back == text);
    return 0;
}
