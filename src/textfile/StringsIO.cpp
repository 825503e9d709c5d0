// Loading a string list's whole text from a file or stream, and saving it.

#include "textfile/Strings.h"

#include "core/CrLfCount.h"
#include "core/Latin1.h"
#include "core/LongWork.h"
#include "core/SysUtils.h"
#include "core/TextBlocks.h"
#include "textfile/Chunks.h"
#include "textfile/CrLf.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"
#include "textfile/SaveStream.h"
#include "textfile/Stream.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/sysinfo.h>

namespace {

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
// expected; what is read advances `progress`. Throws std::bad_alloc (also
// for a claimed size that no memory holds, before anything is read), or what
// the stream's Read throws.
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
            buffer.append(more, static_cast<qsizetype>(got));
            total += got;
        }
        if (got < qint64(sizeof more))
            return buffer;
    }
}

// A regular file of SegmentedFrom bytes or more is read and decoded in segments of
// about this many bytes, each on whichever core is free, each segment's text
// held in the store's width as soon as it is decoded: the load holds the
// text and a few segments' bytes, never the file's bytes beside its text.
constexpr qint64 SegmentBytes = qint64(128) << 10;
// A smaller file is read whole and decoded in one pass: what it holds at once
// beside its text is small anyway.
constexpr qint64 SegmentedFrom = qint64(1) << 20;

// Whether a segment may start at `p` of the `count` bytes at `b` (b[p - 1]
// and, for UTF-16, b[p - 2] readable): no character and no CR LF pair is
// cut there. UTF-16 (little-endian) cuts at an even offset after a unit that
// is not CR (the units are kept as they are, a surrogate pair may be cut);
// ASCII and UTF-8 before a byte that does not continue a character, after a
// byte that is not CR.
bool isCut(const unsigned char* b, qint64 p, bool utf16)
{
    if (utf16)
        return !(b[p - 2] == '\r' && b[p - 1] == 0);
    return b[p - 1] != '\r' && (b[p] & 0xC0) != 0x80;
}

// The first position at or after `q` (bytes from `origin`) where a segment
// may start, or where the file's data ends.
qint64 findCut(const THandleStream& file, qint64 origin, qint64 q, bool utf16)
{
    if (q <= 0)
        return 0;
    if (utf16 && q % 2 != 0)
        ++q;
    unsigned char window[258];
    for (;;) {
        const qint64 from = q - 2;
        const qint64 got = file.ReadAt(window, qint64(sizeof window), origin + from);
        for (qint64 k = 2; k <= got; k += utf16 ? 2 : 1) {
            if (k == got) {
                if (got < qint64(sizeof window))
                    return from + k;
                break;
            }
            if (isCut(window, k, utf16))
                return from + k;
        }
        if (got < 2)
            return from + std::max(got, qint64(0));
        q = from + (got & ~qint64(1));
    }
}

// The bytes of the encoding's preamble at the start of `bytes`: their count,
// or 0 when they are not there.
qsizetype preambleLength(const TEncoding* encoding, const QByteArray& bytes)
{
    const TBytes preamble = encoding->GetPreamble();
    if (preamble.size() <= bytes.size() && std::memcmp(bytes.constData(), preamble.constData(),
                                                       static_cast<size_t>(preamble.size())) == 0)
        return preamble.size();
    return 0;
}

// Appends the `count` bytes at `in` of an ASCII or (utf8) a UTF-8 text as
// one 8-bit block with their breaks made CR LF, when every character is at
// most U+00FF (ASCII: every byte below 0x80): ASCII whose breaks are all
// CR LF already is `bytes` itself (in = bytes.constData()), taken over
// without a copy; anything else is decoded straight into the block.
// Returns false, having added nothing, when a character is wider or the
// bytes are not well formed (ASCII: a byte from 0x80 up), which the 16-bit
// decoding then takes or refuses. Throws std::bad_alloc.
bool appendLatin1Decoded(TTextBlocks& blocks, QByteArray& bytes, const unsigned char* in,
                         qsizetype count, bool utf8)
{
    const TSingleByteCounts counts = CountSingleByteText(in, count);
    if (!counts.ascii && !utf8)
        return false;
    if (counts.ascii && counts.gain == 0 && count == bytes.size()) {
        blocks.appendLatin1(std::move(bytes));
        return true;
    }
    // The text's exact size when it decodes here at all.
    const qsizetype room = count + counts.gain - counts.continuations;
    QByteArray text(room, Qt::Uninitialized);
    const qsizetype written =
        Utf8ToLatin1WithCrLf(in, count, reinterpret_cast<unsigned char*>(text.data()), room);
    if (written < 0)
        return false;
    blocks.appendLatin1(std::move(text));
    return true;
}

// Appends the decoded text of `bytes` (after a preamble when `first`) to
// `blocks` in the store's width. UTF-16 whose units are all at most U+00FF
// goes straight into 8 bits, with no 16-bit text between; so do ASCII and
// UTF-8 of such characters when `segment` (a segmented load's piece; a
// small file read whole keeps the 16-bit decoding, which opened 1 MB faster
// when measured), and `bytes` may then be taken over as the text. Throws
// EEncodingError, std::bad_alloc.
void decodeInto(TTextBlocks& blocks, const TEncoding* encoding, QByteArray& bytes, bool first,
                bool segment)
{
    const qsizetype skip = first ? preambleLength(encoding, bytes) : 0;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData()) + skip;
    const qsizetype count = bytes.size() - skip;
    if (encoding->CodePage() == 1200) {
        const qsizetype units = count / 2;
        if (units > 0 && IsLatin1Utf16LE(in, units)) {
            QByteArray text(units + CrLfGainUtf16LE(in, units), Qt::Uninitialized);
            NarrowUtf16LEWithCrLf(in, units, reinterpret_cast<unsigned char*>(text.data()));
            blocks.appendLatin1(std::move(text));
            return;
        }
    } else if (const auto* mbcs = dynamic_cast<const TMBCSEncoding*>(encoding);
               segment && mbcs && count > 0 &&
               (mbcs->CodePage() == 65001 || mbcs->CodePage() == 20127) &&
               appendLatin1Decoded(blocks, bytes, in, count, mbcs->CodePage() == 65001)) {
        return;
    }
    blocks.appendCompact(encoding->GetStringCrLf(bytes, skip, bytes.size() - skip));
}

// A segmented load: the first `claimed` bytes of `file` from its position cut
// into segments (findCut), all but the last read with ReadAt and decoded on
// every core, the last read from the stream to its end (which takes in what
// the file grew by meanwhile). Returns false, having read nothing that
// counts, when a segment came up short (the file shrank): the caller loads
// it whole then. `decoding` tells, when it throws, whether the bytes were
// all read (a decoding error, or none). Throws EReadError, EEncodingError,
// std::bad_alloc.
bool loadInSegments(THandleStream& file, qint64 claimed, const TEncoding* encoding,
                    TTextBlocks& text, bool& decoding, LongWorkProgress& progress)
{
    const qint64 origin = file.Position();
    const bool utf16 = encoding->CodePage() == 1200;
    const auto segments = static_cast<std::size_t>((claimed + SegmentBytes - 1) / SegmentBytes);
    std::vector<TTextBlocks> parts(segments);
    std::vector<std::exception_ptr> errors(segments);
    std::vector<char> decodeErrors(segments, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> shrunk{false};
    const auto work = [&](std::size_t i) {
        const qint64 start = findCut(file, origin, qint64(i) * SegmentBytes, utf16);
        QByteArray bytes;
        if (i + 1 == segments) {
            file.SetPosition(origin + start);
            bytes = readToEnd(file, std::max(claimed - start, qint64(0)), progress);
        } else {
            // Read at its exact size: an ASCII segment may become its text.
            const qint64 end = findCut(file, origin, qint64(i + 1) * SegmentBytes, utf16);
            bytes = QByteArray(static_cast<qsizetype>(std::max(end - start, qint64(0))),
                               Qt::Uninitialized);
            // A write to each page first: the read into pages not yet
            // mapped measured slower than faulting them in here (100 MB of
            // ASCII with CR LF breaks, whose segments become the text).
            for (qsizetype at = 0; at < bytes.size(); at += 4096)
                bytes.data()[at] = 0;
            const qint64 got = file.ReadAt(bytes.data(), bytes.size(), origin + start);
            progress.Advance(got);
            if (got < bytes.size()) {
                shrunk = true;
                return;
            }
        }
        decodeErrors[i] = 1;
        const qsizetype read = bytes.size();
        {
            // Counted below, not by the decoding's passes on this thread.
            const UncountedLongWork uncounted;
            decodeInto(parts[i], encoding, bytes, i == 0, true);
        }
        decodeErrors[i] = 0;
        progress.Advance(read);
    };
    // As many threads as a conversion of the whole would use (one below the
    // splitting threshold).
    const int threads = static_cast<int>(
        std::min<std::size_t>(segments, static_cast<std::size_t>(chunkCountFor(claimed))));
    runChunks(threads, [&](int) {
        for (std::size_t i = next++; i < segments && !stop; i = next++) {
            try {
                work(i);
            } catch (...) {
                errors[i] = std::current_exception();
                stop = true;
            }
        }
    });
    // What the threads' heaps kept of the segments' bytes and 16-bit texts
    // goes back to the system.
    ::malloc_trim(0);
    if (shrunk) {
        file.SetPosition(origin);
        return false;
    }
    // The first segment's failure is the one the whole would have met
    // first; a read error anywhere comes before any decoding error.
    for (std::size_t i = 0; i < segments; ++i)
        if (errors[i] && !decodeErrors[i])
            std::rethrow_exception(errors[i]);
    for (std::size_t i = 0; i < segments; ++i)
        if (errors[i]) {
            decoding = true;
            std::rethrow_exception(errors[i]);
        }
    std::size_t blocks = text.blocks().size();
    for (const TTextBlocks& part : parts)
        blocks += part.blocks().size();
    text.reserve(blocks);
    for (TTextBlocks& part : parts) {
        for (const TTextBlocks::Block& b : part.blocks()) {
            if (b.isLatin1)
                text.appendLatin1(b.latin1);
            else
                text.appendUtf16(b.utf16);
        }
        part.clear();
    }
    return true;
}

// The memory a load may still take, in bytes: what the kernel counts as
// available (free memory and the cache it can drop) plus the free swap; the
// free memory and swap where /proc/meminfo cannot be read.
quint64 availableMemory()
{
    quint64 available = 0;
    quint64 swapFree = 0;
    bool known = false;
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        unsigned long long kib = 0;
        while (std::fgets(line, sizeof line, meminfo)) {
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                available = quint64(kib) * 1024;
                known = true;
            } else if (std::sscanf(line, "SwapFree: %llu kB", &kib) == 1) {
                swapFree = quint64(kib) * 1024;
            }
        }
        std::fclose(meminfo);
    }
    if (known)
        return available + swapFree;
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return std::numeric_limits<quint64>::max();
    return static_cast<quint64>(info.freeram + info.bufferram + info.freeswap) * info.mem_unit;
}

// Whether the text of `claimed` bytes in `encoding` cannot fit in the memory
// there is now, even at its most compact: a byte of text a byte for ASCII,
// half a byte for the others (two UTF-8 bytes of one Latin-1 letter, a UTF-16
// unit held in 8 bits). Refused before anything is read, such a load fails as
// out of memory instead of growing until the kernel's out-of-memory killer
// ends the program and takes the open text with it.
bool beyondMemory(qint64 claimed, const TEncoding* encoding)
{
    const auto least = static_cast<quint64>(encoding->CodePage() == 20127 ? claimed : claimed / 2);
    return least > availableMemory();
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
    LoadFromStream(Stream, Encoding);
}

// Reads from the stream's position until a read gives less than asked (the
// end), whatever size the stream claims: a file that grows meanwhile is read
// to its new end, one that shrinks gives what was there, and files whose
// size is reported as 0 (under /proc and /sys) give their content. A claimed
// size that no memory holds fails (EOutOfMemory) before anything is read, and
// a text that memory does not hold as soon as it does not. The text is
// unchanged on any error; the encoding is recorded once the bytes are read,
// before they are decoded.
// The bytes are decoded with their line breaks made CR LF in the same pass,
// and freed before the text goes to the setter; a large regular file is read
// and decoded in segments (loadInSegments), each freed as soon as its text is
// held.
void TStrings::LoadFromStream(TStream& Stream, TEncoding* Encoding)
{
    checkEncoding(Encoding);
    UpdateGuard update(*this);

    const qint64 size = Stream.Size();
    const qint64 position = Stream.Position();
    const qint64 claimed = size >= 0 && position >= 0 && size > position ? size - position : 0;

    // Read and decoded as one long work; the text is set here, on the
    // calling thread.
    TTextBlocks text;
    bool read = false;
    try {
        try {
            RunLongWork([&](LongWorkProgress& progress) {
                // Reading, then decoding, each counted in bytes; a whole
                // decoding counts as it goes (its chunked passes) and in full
                // once it has ended, a segment's once it has ended.
                progress.SetTotal(2 * claimed);
                if (beyondMemory(claimed, Encoding))
                    throw std::bad_alloc();
                auto* file = dynamic_cast<THandleStream*>(&Stream);
                if (claimed >= SegmentedFrom && file && file->IsRegularFile() &&
                    loadInSegments(*file, claimed, Encoding, text, read, progress))
                    return;
                QByteArray buffer = readToEnd(Stream, claimed, progress);
                read = true;
                const qint64 decoding = progress.Done();
                decodeInto(text, Encoding, buffer, true, false);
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
        SetLoadedText(text);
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
