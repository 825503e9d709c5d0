#include "textfile/SaveStream.h"

#include "core/Exception.h"
#include "core/Parallel.h"
#include "textfile/Chunks.h"
#include "textfile/CodePageConverter.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplaceSteps.h"
#include "textfile/Strings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>

// One pass over the text (a write, or a count of the bytes) runs on one
// thread that cuts the chunks into pieces and hands each bytes on in order,
// and, for a large text, on helpers that encode the pieces meanwhile. The
// pieces live in a ring of slots, each with its own buffer: the cutter
// fills the next free slot; a full ring makes it write the oldest piece when
// that is encoded, else encode a waiting one itself, else wait. So memory
// stays at the ring's size, and the pass also goes on when no helper could
// be started.

namespace {

// 0: chosen by the text's length (piecesFor).
std::atomic<qsizetype> pieceUnits{0};

// The units of a piece for a text of `units` in a ring of `ringSize`: large
// pieces for few, large writes, but the ring's buffers within about a
// twentieth of the text's own memory.
qsizetype piecesFor(qint64 units, size_t ringSize)
{
    const qint64 share = units / (20 * static_cast<qint64>(ringSize));
    return static_cast<qsizetype>(std::clamp<qint64>(share, qint64(1) << 16, qint64(1) << 21));
}

enum class State { Free, Filling, Queued, Encoding, Done };

struct Slot {
    std::vector<TTextChunk> chunks;
    qsizetype units = 0;
    std::unique_ptr<char[]> buffer;
    qsizetype capacity = 0;
    qsizetype bytes = 0;
    std::exception_ptr failure;
    State state = State::Free;
};

} // namespace

qsizetype savePieceUnits()
{
    return pieceUnits.load(std::memory_order_relaxed);
}

void setSavePieceUnits(qsizetype units)
{
    pieceUnits.store(std::max<qsizetype>(0, units), std::memory_order_relaxed);
}

struct TEncodedText::Impl {
    const TStrings& strings;
    const TEncoding& encoding;
    QByteArray preamble;
    qint64 units = 0;
    qsizetype pieceUnits = 0;
    int threads = 1;
    std::vector<Slot> ring;
    mutable std::optional<qint64> size;
};

// One pass: counting (no sink) or writing [begin, end) through the sink.
class TEncodedText::Pass {
  public:
    Pass(Impl& impl, const Sink* out, qint64 from, qint64 to)
        : d(impl), sink(out), begin(from), end(to)
    {
    }

    // Runs the pass; returns 0, the sink's errno, or ECANCELED with
    // `failure` set.
    int run()
    {
        if (d.threads <= 1) {
            produce();
        } else {
            RunInParallel(d.threads, [this](int i) {
                if (i == 0)
                    produce();
                else
                    help();
            });
        }
        return failure ? ECANCELED : err;
    }

    std::exception_ptr failure;
    qint64 counted = 0;

  private:
    Impl& d;
    const Sink* sink;
    const qint64 begin;
    const qint64 end;

    std::mutex lock;
    // The cutter waits on `encoded` for a piece to be done, the helpers on
    // `queued` for one to be queued (or the pass to finish).
    std::condition_variable encoded;
    std::condition_variable queued;
    size_t filled = 0;  // pieces handed to the ring so far (the next one's number)
    size_t written = 0; // pieces handed on so far
    bool finished = false;
    // Only the cutter's thread uses these.
    bool stopped = false;
    int err = 0;
    qint64 position = 0; // in the content, the preamble included
    bool preambleOut = false;
    qint64 seen = 0;
    Slot* current = nullptr;

    Slot& slot(size_t n) { return d.ring[n % d.ring.size()]; }

    // Encodes (or counts) the slot's piece; the slot is ours meanwhile.
    void encode(Slot& s)
    {
        try {
            if (sink == nullptr) {
                s.bytes = d.encoding.GetChunksByteCount(s.chunks);
                return;
            }
            qsizetype need = d.encoding.MaxByteCount(s.units);
            if (need < 0)
                need = d.encoding.GetChunksByteCount(s.chunks);
            if (s.capacity < need) {
                s.buffer.reset();
                s.capacity = 0;
                s.buffer.reset(new char[static_cast<size_t>(need)]);
                s.capacity = need;
            }
            s.bytes = need == 0 ? 0 : d.encoding.GetChunksBytes(s.chunks, s.buffer.get(), need);
        } catch (...) {
            s.failure = std::current_exception();
        }
    }

    // Hands `count` bytes on, as far as they fall inside [begin, end).
    void deliver(const char* data, qint64 count)
    {
        const qint64 from = std::max(position, begin);
        const qint64 to = end < 0 ? position + count : std::min(position + count, end);
        if (to > from && sink != nullptr) {
            try {
                err = (*sink)(data + (from - position), to - from, from);
            } catch (...) {
                failure = std::current_exception();
            }
            if (err != 0 || failure)
                stopped = true;
        }
        position += count;
        if (end >= 0 && position >= end)
            stopped = true;
    }

    // Hands the oldest piece on (it is Done) and frees its slot.
    void handOn(std::unique_lock<std::mutex>& held)
    {
        Slot& s = slot(written);
        held.unlock();
        if (s.failure && !stopped) {
            failure = s.failure;
            stopped = true;
        } else if (!stopped) {
            if (!preambleOut) {
                preambleOut = true;
                deliver(d.preamble.constData(), d.preamble.size());
            }
            if (!stopped) {
                if (sink == nullptr)
                    counted += s.bytes;
                else
                    deliver(s.buffer.get(), s.bytes);
            }
        }
        s.chunks.clear();
        s.units = 0;
        s.failure = nullptr;
        held.lock();
        s.state = State::Free;
        ++written;
    }

    // One step towards a free slot or an empty ring: hands the oldest piece
    // on when it is encoded, else encodes a waiting piece, else waits.
    void step(std::unique_lock<std::mutex>& held)
    {
        if (slot(written).state == State::Done)
            return handOn(held);
        for (size_t n = written; n < filled; ++n) {
            Slot& s = slot(n);
            if (s.state == State::Queued) {
                s.state = State::Encoding;
                held.unlock();
                encode(s);
                held.lock();
                s.state = State::Done;
                return;
            }
        }
        encoded.wait(held);
    }

    // Hands on every piece in the ring.
    void drain()
    {
        std::unique_lock<std::mutex> held(lock);
        while (written < filled)
            step(held);
    }

    // Queues the piece being filled.
    void queue()
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            current->state = State::Queued;
            ++filled;
        }
        queued.notify_one();
        current = nullptr;
    }

    // A slot to fill: the next one, once it is free.
    void startPiece()
    {
        std::unique_lock<std::mutex> held(lock);
        while (slot(filled).state != State::Free)
            step(held);
        current = &slot(filled);
        current->state = State::Filling;
    }

    void append(const TTextChunk& c)
    {
        current->chunks.push_back(c);
        current->units += c.size();
    }

    // Ends the piece being filled: a piece never ends with the high half of
    // a pair, whose low half may start the next chunk, so that half is
    // carried over to the next piece.
    void cut()
    {
        std::optional<TTextChunk> carried;
        TTextChunk& last = current->chunks.back();
        if (!last.isLatin1() && isHighSurrogate(last.at(last.size() - 1))) {
            carried = last.mid(last.size() - 1);
            last = last.mid(0, last.size() - 1);
            if (last.isEmpty())
                current->chunks.pop_back();
            current->units -= 1;
        }
        if (current->units == 0) {
            // Only the carried half was there: it stays alone in the piece.
            append(*carried);
            return;
        }
        queue();
        if (carried) {
            startPiece();
            append(*carried);
        }
    }

    bool take(TTextChunk c)
    {
        if (stopped)
            return false;
        seen += c.size();
        while (!c.isEmpty()) {
            if (current == nullptr)
                startPiece();
            if (stopped)
                break;
            const qsizetype n =
                std::min(c.size(), std::max<qsizetype>(1, d.pieceUnits - current->units));
            append(c.mid(0, n));
            c = c.mid(n);
            if (current->units >= d.pieceUnits)
                cut();
        }
        // The chunks may go once the source returns: the whole text is
        // handed on before that.
        if (seen >= d.units && !stopped)
            finishText();
        if (stopped)
            settle();
        return !stopped;
    }

    void finishText()
    {
        if (current != nullptr && current->units > 0)
            queue();
        if (current != nullptr) {
            const std::lock_guard<std::mutex> held(lock);
            current->state = State::Free;
            current = nullptr;
        }
        drain();
    }

    // After a stop: waits for the pieces being encoded, drops the others.
    void settle()
    {
        std::unique_lock<std::mutex> held(lock);
        if (current != nullptr) {
            current->state = State::Done;
            ++filled;
            current = nullptr;
        }
        while (written < filled) {
            Slot& s = slot(written);
            if (s.state == State::Encoding) {
                encoded.wait(held);
                continue;
            }
            s.state = State::Done;
            handOn(held);
        }
    }

    void produce()
    {
        try {
            d.strings.ForEachTextChunk([this](const TTextChunk& c) { return take(c); });
        } catch (...) {
            failure = std::current_exception();
            stopped = true;
        }
        if (stopped)
            settle();
        else
            finishText();
        if (!stopped && !preambleOut) {
            preambleOut = true;
            deliver(d.preamble.constData(), d.preamble.size());
        }
        {
            const std::lock_guard<std::mutex> held(lock);
            finished = true;
        }
        queued.notify_all();
    }

    // A helper: encodes waiting pieces until the pass has finished.
    void help()
    {
        std::unique_lock<std::mutex> held(lock);
        while (!finished) {
            Slot* next = nullptr;
            for (size_t n = written; n < filled && next == nullptr; ++n)
                if (slot(n).state == State::Queued)
                    next = &slot(n);
            if (next == nullptr) {
                queued.wait(held);
                continue;
            }
            next->state = State::Encoding;
            held.unlock();
            encode(*next);
            held.lock();
            next->state = State::Done;
            encoded.notify_one();
        }
    }
};

TEncodedText::TEncodedText(const TStrings& strings, const TEncoding& encoding, QByteArray preamble)
    : d(new Impl{strings, encoding, std::move(preamble), 0, 0, 1, {}, {}})
{
    strings.ForEachTextChunk([this](const TTextChunk& c) {
        d->units += c.size();
        return true;
    });
    const int chunks = chunkCountFor(d->units * 2);
    d->threads = chunks > 1 ? chunks : 1;
    // Every helper has a piece to encode while the cutter writes one and
    // fills the next.
    d->ring.resize(d->threads > 1 ? static_cast<size_t>(d->threads) + 2 : 1);
    d->pieceUnits = savePieceUnits();
    if (d->pieceUnits == 0)
        d->pieceUnits = piecesFor(d->units, d->ring.size());
    const qsizetype most = encoding.MaxByteCount(std::min<qint64>(d->units, d->pieceUnits + 1));
    for (Slot& s : d->ring) {
        s.chunks.reserve(16);
        if (most > 0) {
            s.buffer.reset(new char[static_cast<size_t>(most)]);
            s.capacity = most;
        }
    }
}

TEncodedText::~TEncodedText() = default;

qint64 TEncodedText::size() const
{
    if (!d->size) {
        FFailure = nullptr;
        Pass pass(*d, nullptr, 0, -1);
        pass.run();
        if (pass.failure)
            rethrowFailure(pass.failure);
        d->size = d->preamble.size() + pass.counted;
    }
    return *d->size;
}

int TEncodedText::writeTo(const Sink& sink, qint64 begin, qint64 end) const
{
    FFailure = nullptr;
    if (end >= 0 && begin >= end)
        return 0;
    Pass pass(*d, &sink, begin, end);
    const int err = pass.run();
    FFailure = pass.failure;
    return err;
}

int TEncodedText::write(int fd, qint64 begin, qint64 end, qint64* landed) const
{
    // The written bytes' writeback is started every few MiB, so that the
    // disk works while the rest is encoded and the closing sync has little
    // left to wait for. Only a hint: its failure is not an error.
    constexpr qint64 WritebackStep = qint64(16) << 20;
    qint64 unsynced = -1;
    return writeTo(
        [fd, landed, &unsynced](const char* data, qint64 count, qint64 offset) {
            const int err = WriteAt(fd, data, count, offset, landed);
            if (unsynced < 0)
                unsynced = offset;
            if (err == 0 && offset + count - unsynced >= WritebackStep) {
                ::sync_file_range(fd, static_cast<off_t>(unsynced),
                                  static_cast<off_t>(offset + count - unsynced),
                                  SYNC_FILE_RANGE_WRITE);
                unsynced = offset + count;
            }
            return err;
        },
        begin, end);
}

void TEncodedText::rethrowFailure() const
{
    rethrowFailure(FFailure);
}

void TEncodedText::rethrowFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}
