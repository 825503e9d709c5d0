// GetString in "UNICODE": every pair of bytes is one code unit, low byte
// first, nothing validated; an odd last byte is dropped; a range of exactly
// one byte is the one that fails. The text encodes back to the same bytes.

#include "FuzzCheck.h"

using namespace fuzzcheck;

namespace {

void checkRange(const TEncoding& enc, const TBytes& all, qsizetype index, qsizetype count)
{
    QString text;
    const bool decoded = tryGetString(enc, all, index, count, text);
    FUZZ_CHECK(decoded == (count != 1));
    if (!decoded)
        return;
    FUZZ_CHECK(text.size() == count / 2);
    const auto* b = reinterpret_cast<const unsigned char*>(all.constData()) + index;
    for (qsizetype i = 0; i < text.size(); ++i)
        FUZZ_CHECK(text.at(i).unicode() == (b[2 * i] | (b[2 * i + 1] << 8)));

    const TBytes even = all.mid(index, count - count % 2);
    FUZZ_CHECK(enc.GetBytes(text) == even);
    checkLowLevelDecode(enc, all.mid(index, count), decoded, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TEncoding& enc = *TEncoding::Unicode();
    const TBytes bytes = bytesOf(data, size);
    checkRange(enc, bytes, 0, bytes.size());
    if (bytes.size() >= 2)
        checkRange(enc, bytes, 1, bytes.size() - 1);
    return 0;
}
