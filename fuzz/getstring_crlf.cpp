// GetStringCrLf in all three encodings, on one thread and in chunks: the
// same text as GetString followed by NormalizeLineBreaks, or the same
// refusal with the same message. The first input byte picks the chunk and
// block sizes (1 to 16 and 1 to 8 bytes), so every chunk edge is reached.

#include "FuzzCheck.h"

#include "textfile/Chunks.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const TBytes bytes = bytesOf(data + 1, size - 1);
    const TSplitting saved = splitting();
    checkAll(bytes);
    setSplitting({0, 1 + (data[0] & 0x0F), 1 + ((data[0] >> 4) & 0x07), 64});
    checkAll(bytes);
    setSplitting(saved);
    return 0;
}
