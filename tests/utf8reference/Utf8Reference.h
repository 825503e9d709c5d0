#pragma once

// A deliberately plain reference for UTF-8, written straight from the table of
// well-formed UTF-8 byte sequences in the Unicode standard (Table 3-7). It is
// slow and obvious on purpose: tests and fuzz targets judge the real decoder
// against it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace utf8reference {

// One row of the table: a sequence of `length` bytes, byte k lying in
// [low[k], high[k]].
struct WellFormedRow {
    int length;
    std::uint8_t low[4];
    std::uint8_t high[4];
};

inline constexpr WellFormedRow wellFormedRows[] = {
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

// Calls sink(codePoint) for each code point of `bytes` in order and returns
// true, or returns false as soon as any part of them is not a well-formed
// sequence of the table.
template <class Sink>
bool forEachCodePoint(const unsigned char* bytes, std::size_t count, Sink sink)
{
    std::size_t pos = 0;
    while (pos < count) {
        const WellFormedRow* match = nullptr;
        for (const WellFormedRow& row : wellFormedRows) {
            if (bytes[pos] < row.low[0] || bytes[pos] > row.high[0])
                continue;
            if (count - pos < static_cast<std::size_t>(row.length))
                return false;
            for (int k = 1; k < row.length; ++k) {
                const unsigned char b = bytes[pos + static_cast<std::size_t>(k)];
                if (b < row.low[k] || b > row.high[k])
                    return false;
            }
            match = &row;
            break;
        }
        if (!match)
            return false;

        char32_t cp = 0;
        switch (match->length) {
        case 1:
            cp = bytes[pos];
            break;
        case 2:
            cp = (char32_t(bytes[pos] & 0x1F) << 6) | char32_t(bytes[pos + 1] & 0x3F);
            break;
        case 3:
            cp = (char32_t(bytes[pos] & 0x0F) << 12) | (char32_t(bytes[pos + 1] & 0x3F) << 6) |
                 char32_t(bytes[pos + 2] & 0x3F);
            break;
        default:
            cp = (char32_t(bytes[pos] & 0x07) << 18) | (char32_t(bytes[pos + 1] & 0x3F) << 12) |
                 (char32_t(bytes[pos + 2] & 0x3F) << 6) | char32_t(bytes[pos + 3] & 0x3F);
            break;
        }
        sink(cp);
        pos += static_cast<std::size_t>(match->length);
    }
    return true;
}

// The UTF-16 code units of `bytes` written to `out`, which has room for
// `count` units (never more are needed); code points above U+FFFF become a
// surrogate pair. Returns the number of units, or -1 when the bytes are not
// well formed.
inline std::ptrdiff_t decodeUtf16Into(const unsigned char* bytes, std::size_t count, char16_t* out)
{
    std::ptrdiff_t n = 0;
    const bool wellFormed = forEachCodePoint(bytes, count, [&](char32_t cp) {
        if (cp < 0x10000) {
            out[n++] = char16_t(cp);
        } else {
            out[n++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    });
    return wellFormed ? n : -1;
}

// The same into a vector, or nothing when the bytes are not well formed.
inline std::optional<std::vector<char16_t>> decodeUtf16(const unsigned char* bytes,
                                                        std::size_t count)
{
    std::vector<char16_t> units(count);
    const std::ptrdiff_t n = decodeUtf16Into(bytes, count, units.data());
    if (n < 0)
        return std::nullopt;
    units.resize(static_cast<std::size_t>(n));
    return units;
}

} // namespace utf8reference
