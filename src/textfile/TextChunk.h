#pragma once

#include <QLatin1StringView>
#include <QStringView>

#include <functional>

// A run of a text as a store holds it: UTF-16 code units, or Latin-1 bytes,
// each byte being the code unit of the same value (U+0000..U+00FF). A chunk
// views memory it does not own.
class TTextChunk {
  public:
    TTextChunk(QStringView units) : FData(units.utf16()), FSize(units.size()), FLatin1(false) {}
    TTextChunk(QLatin1StringView units) : FData(units.data()), FSize(units.size()), FLatin1(true) {}

    bool isLatin1() const { return FLatin1; }
    qsizetype size() const { return FSize; }
    bool isEmpty() const { return FSize == 0; }

    // The units of a UTF-16 chunk, and the bytes of a Latin-1 one.
    const char16_t* utf16() const { return static_cast<const char16_t*>(FData); }
    const unsigned char* latin1() const { return static_cast<const unsigned char*>(FData); }

    // The unit at `i` (0 <= i < size()), whatever the width.
    char16_t at(qsizetype i) const { return FLatin1 ? char16_t(latin1()[i]) : utf16()[i]; }

    // `count` units from `position` (both within the chunk).
    TTextChunk mid(qsizetype position, qsizetype count) const
    {
        return FLatin1 ? TTextChunk(QLatin1StringView(
                             reinterpret_cast<const char*>(latin1()) + position, count))
                       : TTextChunk(QStringView(utf16() + position, count));
    }

  private:
    const void* FData;
    qsizetype FSize;
    bool FLatin1;
};

// Called with each chunk of a text in order; returns false to stop early.
using TTextChunkVisitor = std::function<bool(const TTextChunk&)>;
