// GetBytes in "UTF8" over any UTF-16 text: the bytes are well formed by the
// reference, their count is the counted size, and they decode back to the
// text with each unpaired surrogate as U+FFFD.

#include "FuzzCheck.h"

#include "utf8reference/Utf8Reference.h"

using namespace fuzzcheck;

namespace {

// The text with every surrogate that is not half of a pair made U+FFFD.
QString pairedOnly(const QString& s)
{
    QString r = s;
    for (qsizetype i = 0; i < r.size(); ++i) {
        const QChar c = r.at(i);
        if (c.isHighSurrogate() && i + 1 < r.size() && r.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            r[i] = QChar(0xFFFD);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TEncoding& enc = *TEncoding::UTF8();
    const QString text = unitsOf(data, size);
    const TBytes bytes = enc.GetBytes(text);
    checkLowLevelEncode(enc, text, bytes);

    const auto ref =
        utf8reference::decodeUtf16(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size()));
    FUZZ_CHECK(ref.has_value());
    const QString expected = pairedOnly(text);
    FUZZ_CHECK(QStringView(ref->data(), static_cast<qsizetype>(ref->size())) == expected);

    QString back;
    FUZZ_CHECK(tryGetString(enc, bytes, 0, bytes.size(), back));
    FUZZ_CHECK(back == expected);
    return 0;
}
