// GetString in "UTF8": decoding succeeds exactly when the plain reference of
// the well-formed byte sequences says the bytes are well formed, gives the
// reference's code units, and the text encodes back to the very same bytes.

#include "FuzzCheck.h"

#include "utf8reference/Utf8Reference.h"

using namespace fuzzcheck;

namespace {

void checkRange(const TEncoding& enc, const TBytes& all, qsizetype index, qsizetype count)
{
    const auto* first = reinterpret_cast<const unsigned char*>(all.constData()) + index;
    const auto expected = utf8reference::decodeUtf16(first, static_cast<std::size_t>(count));

    QString text;
    const bool decoded = tryGetString(enc, all, index, count, text);
    FUZZ_CHECK(decoded == expected.has_value());
    if (!decoded)
        return;
    FUZZ_CHECK(QStringView(expected->data(), static_cast<qsizetype>(expected->size())) == text);

    const TBytes range = all.mid(index, count);
    FUZZ_CHECK(enc.GetBytes(text) == range);
    checkLowLevelDecode(enc, range, decoded, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TEncoding& enc = *TEncoding::UTF8();
    const TBytes bytes = bytesOf(data, size);
    checkRange(enc, bytes, 0, bytes.size());
    // A range that starts inside the array: the decoder must look at the
    // range alone, from any alignment.
    if (bytes.size() >= 2)
        checkRange(enc, bytes, bytes.size() / 2, bytes.size() - bytes.size() / 2);
    return 0;
}
