#pragma once

// Shared by the fuzz targets: a property check that stops the run loudly, and
// the two ways a target reads its input (bytes, or UTF-16 code units).

#include "core/Exception.h"
#include "textfile/Encoding.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// A broken property is a crash as far as the fuzzer is concerned: it prints
// what broke and aborts, so libFuzzer keeps the input that shows it.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fuzzcheck::fail(#cond, __FILE__, __LINE__);                                            \
    } while (false)

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

// The input as a byte array (a deep copy: the fuzzer's buffer stays ours).
inline TBytes bytesOf(const std::uint8_t* data, std::size_t size)
{
    return TBytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// The input read as little-endian UTF-16 code units; an odd last byte is
// dropped.
inline QString unitsOf(const std::uint8_t* data, std::size_t size)
{
    QString s(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(s.data());
    for (std::size_t i = 0; i + 1 < size; i += 2)
        out[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return s;
}

inline const char16_t* unitsPtr(const QString& s)
{
    return reinterpret_cast<const char16_t*>(s.constData());
}

// GetString that reports a throw instead of raising it: true and the text,
// or false when it threw EEncodingError (anything else is a broken property).
inline bool tryGetString(const TEncoding& enc, const TBytes& bytes, qsizetype index,
                         qsizetype count, QString& text)
{
    try {
        text = enc.GetString(bytes, index, count);
        return true;
    } catch (const EEncodingError& e) {
        FUZZ_CHECK(!e.Message().isEmpty());
        return false;
    } catch (...) {
        fail("GetString threw something other than EEncodingError", __FILE__, __LINE__);
    }
}

// The counting and converting operations from bytes to text agree with each
// other and with GetString: the count is the length of the text, a buffer of
// exactly that size is filled completely, and one unit less is refused
// without a write past its end (the buffers are heap blocks of exactly that
// size, so the address sanitizer sees any overrun).
inline void checkLowLevelDecode(const TEncoding& enc, const TBytes& bytes, bool decoded,
                                const QString& text)
{
    const char* p = bytes.constData();
    const qsizetype n = enc.GetCharCount(p, bytes.size());
    if (!decoded) {
        FUZZ_CHECK(n == 0);
        return;
    }
    FUZZ_CHECK(n == text.size());
    if (n == 0)
        return;
    std::unique_ptr<char16_t[]> exact(new char16_t[static_cast<std::size_t>(n)]);
    FUZZ_CHECK(enc.GetChars(p, bytes.size(), exact.get(), n) == n);
    FUZZ_CHECK(QStringView(exact.get(), n) == text);
    std::unique_ptr<char16_t[]> shorter(new char16_t[static_cast<std::size_t>(n - 1)]);
    FUZZ_CHECK(enc.GetChars(p, bytes.size(), shorter.get(), n - 1) == 0);
}

// The same for text to bytes: the counted size is the size of GetBytes, an
// exact buffer is filled completely with the same bytes, one byte less is
// refused without an overrun.
inline void checkLowLevelEncode(const TEncoding& enc, const QString& text, const TBytes& bytes)
{
    const qsizetype n = enc.GetByteCount(unitsPtr(text), text.size());
    FUZZ_CHECK(n == bytes.size());
    if (n == 0)
        return;
    std::unique_ptr<char[]> exact(new char[static_cast<std::size_t>(n)]);
    FUZZ_CHECK(enc.GetBytes(unitsPtr(text), text.size(), exact.get(), n) == n);
    FUZZ_CHECK(TBytes(exact.get(), n) == bytes);
    std::unique_ptr<char[]> shorter(new char[static_cast<std::size_t>(n - 1)]);
    FUZZ_CHECK(enc.GetBytes(unitsPtr(text), text.size(), shorter.get(), n - 1) == 0);
}

} // namespace fuzzcheck
