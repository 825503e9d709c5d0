#pragma once

// Internal to the textfile library and its tests: a save's content, made
// from a list's text as it is written. The text's chunks are cut into pieces
// of a bounded size, each encoded on its own (on every core for a large
// text) into one of a few buffers and written in order, so that neither the
// whole text nor its whole bytes are ever held.

#include "textfile/FileReplace.h"

#include <QByteArray>

#include <exception>
#include <functional>
#include <memory>

class TEncoding;
class TStrings;

// The code units of a text encoded at once (a piece may hold one more, the
// high half of a surrogate pair carried over); 0, the default, lets each
// save choose by its text's length. Tests set it to put piece boundaries
// everywhere; not for use while a save runs.
qsizetype savePieceUnits();
void setSavePieceUnits(qsizetype units);

class TEncodedText final : public TSaveContent {
  public:
    // Receives the bytes in order, each run with its offset in the content;
    // returns 0 or an errno. May throw.
    using Sink = std::function<int(const char* data, qint64 count, qint64 offset)>;

    // The preamble followed by the text of `strings` in `encoding`, each
    // borrowed for the object's life. Reads the text's length (one pass over
    // its chunks) and allocates the buffers; throws std::bad_alloc, or what
    // the chunks' source throws.
    TEncodedText(const TStrings& strings, const TEncoding& encoding, QByteArray preamble);
    ~TEncodedText() override;

    // Counts the bytes in a pass over the text, once. Throws what the
    // chunks' source or the encoding throws (std::bad_alloc as
    // EOutOfMemory).
    qint64 size() const override;
    int write(int fd, qint64 begin, qint64 end, qint64* landed) const override;
    // The content's bytes [begin, end) (end -1: to the last) through `sink`;
    // returns 0, the sink's errno, or ECANCELED when the chunks' source, the
    // encoding or the sink threw.
    int writeTo(const Sink& sink, qint64 begin, qint64 end) const;

    // Whether the last write or count ended with something thrown; and
    // throwing it again (std::bad_alloc as EOutOfMemory).
    bool failed() const { return FFailure != nullptr; }
    [[noreturn]] void rethrowFailure() const;

  private:
    [[noreturn]] static void rethrowFailure(const std::exception_ptr& failure);

    struct Impl;
    class Pass;
    std::unique_ptr<Impl> d;
    mutable std::exception_ptr FFailure;
};
