// Loading a string list's whole text from a file or stream, and saving it.

#include "textfile/Strings.h"

#include "core/LongWork.h"
#include "core/SysUtils.h"
#include "textfile/Chunks.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"
#include "textfile/SaveStream.h"
#include "textfile/Stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// The largest file or stream a load accepts: the count is a 32-bit number.
constexpr qint64 MaxLoadSize = std::numeric_limits<qint32>::max();

QString fileError(const char* format, const QString& fileName, const QString& reason)
{
    return QString::fromLatin1(format).arg(ExpandFileName(fileName), reason);
}

// More bytes than a load accepts; a file load reports it as "File too large".
class EStreamTooLarge : public EReadError {
  public:
    explicit EStreamTooLarge(qint64 count)
        : EReadError(QStringLiteral("Stream too large: %1 bytes, at most %2 can be loaded")
                         .arg(count)
                         .arg(MaxLoadSize))
    {
    }
};

// Each thread of a parallel read reads its slice in steps of this many bytes,
// so that the progress moves while a large file is read.
constexpr qint64 ReadStep = qint64(8) << 20;

// The first `claimed` bytes from the file's position, read by several
// threads at once, each its own slice at its own offset: a large file's copy
// out of the page cache (and the faults of the fresh buffer) run on every
// core. Returns how many bytes were read, fewer when the file ended sooner,
// and leaves the position after them. Every step read advances `progress`.
// Throws EReadError as Read does.
qint64 readInParallel(THandleStream& file, char* buffer, qint64 claimed, LongWorkProgress& progress)
{
    const qint64 start = file.Position();
    const int chunks = chunkCountFor(claimed);
    // Slices in whole 64 KiB pages of the page cache.
    const qint64 slice = ((claimed + chunks - 1) / chunks + 0xFFFF) & ~qint64(0xFFFF);
    std::vector<qint64> got(static_cast<size_t>(chunks), 0);
    std::atomic<bool> failed{false};
    runChunks(chunks, [&](int i) {
        const qint64 from = std::min(claimed, i * slice);
        const qint64 count = std::min(slice, claimed - from);
        qint64& done = got[static_cast<size_t>(i)];
        try {
            while (done < count) {
                const qint64 ask = std::min(ReadStep, count - done);
                const qint64 n = file.ReadAt(buffer + from + done, ask, start + from + done);
                done += n;
                progress.Advance(n);
                if (n < ask)
                    break;
            }
        } catch (const EReadError&) {
            failed = true;
        }
    });
    if (failed)
        throw EReadError(QString::fromLatin1(SReadError));
    // What was read without a gap: a slice that came up short (the file
    // shrank meanwhile) ends it.
    qint64 total = 0;
    for (int i = 0; i < chunks; ++i) {
        const qint64 from = std::min(claimed, i * slice);
        const qint64 count = std::min(slice, claimed - from);
        total += got[static_cast<size_t>(i)];
        if (got[static_cast<size_t>(i)] < count)
            break;
    }
    file.SetPosition(start + total);
    return total;
}

// The stream's bytes from its position to its end, `claimed` of them
// expected; what is read advances `progress`. Throws EStreamTooLarge past
// MaxLoadSize, std::bad_alloc, or what the stream's Read throws.
QByteArray readToEnd(TStream& stream, qint64 claimed, LongWorkProgress& progress)
{
    QByteArray buffer(static_cast<qsizetype>(claimed), Qt::Uninitialized);
    auto* file = dynamic_cast<THandleStream*>(&stream);
    qint64 total = 0;
    if (claimed > 0 && file && chunkCountFor(claimed) > 1 && file->IsRegularFile())
        total = readInParallel(*file, buffer.data(), claimed, progress);
    else if (claimed > 0)
        progress.Advance(total = stream.Read(buffer.data(), claimed));
    if (total < claimed) {
        buffer.truncate(static_cast<qsizetype>(total));
        return buffer;
    }
    // Then small reads until the end, the common case being that the first
    // finds nothing and the buffer is not grown at all.
    char more[65536];
    for (;;) {
        const qint64 got = stream.Read(more, qint64(sizeof more));
        if (got > 0) {
            if (total + got > MaxLoadSize)
                throw EStreamTooLarge(total + got);
            buffer.append(more, static_cast<qsizetype>(got));
            total += got;
        }
        if (got < qint64(sizeof more))
            return buffer;
    }
}

void checkEncoding(const TEncoding* encoding)
{
    if (encoding == nullptr)
        throw EInvalidOperation(QStringLiteral("No encoding given"));
}

// Ends the update bracket however the scope is left.
class UpdateGuard {
  public:
    explicit UpdateGuard(TStrings& strings) : FStrings(strings) { FStrings.BeginUpdate(); }
    ~UpdateGuard() { FStrings.EndUpdate(); }
    UpdateGuard(const UpdateGuard&) = delete;
    UpdateGuard& operator=(const UpdateGuard&) = delete;

  private:
    TStrings& FStrings;
};

// The content of a save of the list's text. Throws EOutOfMemory when its
// buffers cannot be had, or what the list's chunks throw.
std::unique_ptr<TEncodedText> contentOf(const TStrings& strings, const TEncoding* encoding,
                                        bool writeBOM)
{
    try {
        return std::make_unique<TEncodedText>(strings, *encoding,
                                              writeBOM ? encoding->GetPreamble() : QByteArray());
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

} // namespace

// ---------------------------------------------------------------------------

void TStrings::LoadFromFile(const QString& FileName, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
    const qint64 size = Stream.Size();
    const qint64 position = Stream.Position();
    try {
        if (size >= 0 && position >= 0 && size - position > MaxLoadSize)
            throw EStreamTooLarge(size - position);
        LoadFromStream(Stream, Encoding);
    } catch (const EStreamTooLarge&) {
        throw EFOpenError(fileError(SFOpenErrorEx, FileName, QStringLiteral("File too large")));
    }
}

// Reads from the stream's position until a read gives less than asked (the
// end), whatever size the stream claims: a file that grows meanwhile is read
// to its new end, one that shrinks gives what was there, and files whose
// size is reported as 0 (under /proc and /sys) give their content. A claimed
// size past the limit is refused before anything is read, more bytes than
// the limit as soon as they are seen. The text is unchanged on any error;
// the encoding is recorded once the bytes are read, before they are decoded.
// The bytes are decoded with their line breaks made CR LF in the same pass,
// and freed before the text goes to the setter.
void TStrings::LoadFromStream(TStream& Stream, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    UpdateGuard update(*this);

    const qint64 size = Stream.Size();
    const qint64 position = Stream.Position();
    const qint64 claimed = size >= 0 && position >= 0 && size > position ? size - position : 0;
    if (claimed > MaxLoadSize)
        throw EStreamTooLarge(claimed);

    // Read and decoded as one long work; the text is set here, on the
    // calling thread.
    QString text;
    bool read = false;
    try {
        try {
            RunLongWork([&](LongWorkProgress& progress) {
                // Reading, then decoding, each counted in bytes; the decoding
                // counts as it goes (its chunked passes) and in full once it
                // has ended.
                progress.SetTotal(2 * claimed);
                const QByteArray buffer = readToEnd(Stream, claimed, progress);

                const TBytes preamble = Encoding->GetPreamble();
                qsizetype skip = 0;
                if (preamble.size() <= buffer.size() &&
                    std::memcmp(buffer.constData(), preamble.constData(),
                                static_cast<size_t>(preamble.size())) == 0)
                    skip = preamble.size();

                read = true;
                const qint64 decoding = progress.Done();
                text = Encoding->GetStringCrLf(buffer, skip, buffer.size() - skip);
                progress.Advance(std::max<qint64>(0, decoding + claimed - progress.Done()));
            });
        } catch (...) {
            if (read)
                FEncoding = Encoding;
            throw;
        }
        FEncoding = Encoding;
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
    try {
        SetLoadedTextStr(std::move(text));
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

// Encoding and writing are one long work: the text is read out, a piece at
// a time, on the long work's threads.
void TStrings::SaveToFile(const QString& FileName, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    const bool writeBOM = WriteBOM;
    // A save tells no total: its progress is a busy bar.
    RunLongWork([&](LongWorkProgress&) {
        const std::unique_ptr<TEncodedText> content = contentOf(*this, Encoding, writeBOM);
        try {
            ReplaceFileContents(FileName, *content);
        } catch (const EWriteError& e) {
            // The write stopped because the text's source or the encoding
            // failed, and the file has its old content: that failure is the
            // error.
            if (content->failed() && e.Message() == QLatin1StringView(SWriteError))
                content->rethrowFailure();
            throw;
        } catch (const std::bad_alloc&) {
            RaiseOutOfMemory();
        }
    });
}

void TStrings::SaveToStream(TStream& Stream, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    const std::unique_ptr<TEncodedText> content = contentOf(*this, Encoding, WriteBOM);
    content->writeTo(
        [&Stream](const char* data, qint64 count, qint64) {
            Stream.WriteBuffer(data, count);
            return 0;
        },
        0, -1);
    if (content->failed())
        content->rethrowFailure();
}
