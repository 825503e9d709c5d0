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

    // The chunk's units: latin1() when isLatin1(), else utf16().
    QStringView utf16() const { return QStringView(static_cast<const char16_t*>(FData), FSize); }
    QLatin1StringView latin1() const
    {
        return QLatin1StringView(static_cast<const char*>(FData), FSize);
    }

    // f(latin1()) or f(utf16()), whichever the chunk is.
    template <class F> decltype(auto) visit(F&& f) const
    {
        return FLatin1 ? f(latin1()) : f(utf16());
    }

    // The unit at `i` (0 <= i < size()), whatever the width.
    char16_t at(qsizetype i) const
    {
        return FLatin1 ? char16_t(static_cast<const unsigned char*>(FData)[i])
                       : static_cast<const char16_t*>(FData)[i];
    }

    // `count` units from `position` (both within the chunk), and the units
    // from `position` to the end.
    TTextChunk mid(qsizetype position, qsizetype count) const
    {
        return visit([=](auto units) { return TTextChunk(units.sliced(position, count)); });
    }
    TTextChunk mid(qsizetype position) const { return mid(position, FSize - position); }

  private:
    const void* FData;
    qsizetype FSize;
    bool FLatin1;
};

// Called with each chunk of a text in order; returns false to stop early.
using TTextChunkVisitor = std::function<bool(const TTextChunk&)>;

// The bytes of a Latin-1 run, as Latin1.h's moves and the encoders read them.
inline const unsigned char* Latin1Bytes(QLatin1StringView units)
{
    return reinterpret_cast<const unsigned char*>(units.data());
}
