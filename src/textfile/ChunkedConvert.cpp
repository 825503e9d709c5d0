#include "core/LongWork.h"
#include "textfile/Chunks.h"
#include "textfile/CodePageConverter.h"
#include "textfile/CrLf.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

// Decoding with the CR LF rule, and encoding, for whole ranges. A range is
// cut into chunks at clean points (never inside a character, never between
// CR and its LF), so each chunk converts as if it stood alone and the
// chunks' results laid end to end are the range's. Every chunk is counted
// first, in parallel; then the one result is allocated at its exact size and
// each chunk converts straight to its place in it, in parallel again, so the
// page faults of the fresh result are taken on every core too.

namespace {

constexpr uchar8 CR = 0x0D;
constexpr uchar8 LF = 0x0A;

// [from, to) of the input, and its place in the output.
struct Chunk {
    qsizetype from = 0;
    qsizetype to = 0;
    qsizetype units = 0; // the decoded units (bytes when encoding)
    qsizetype gain = 0;  // what the CR LF rule adds
    bool ok = true;
    qsizetype at = 0; // offset in the output
};

// Counts one pass over a chunk into a long work's progress (none: null):
// `share` units for the whole chunk of `bytes` bytes, in steps of about
// Step as its bytes are done, the rest when the pass ends.
class PassProgress {
  public:
    PassProgress(LongWorkProgress* progress, qint64 share, qint64 bytes)
        : FProgress(progress), FShare(share), FBytes(std::max<qint64>(1, bytes))
    {
    }
    ~PassProgress()
    {
        if (FProgress)
            FProgress->Advance(FShare - FCounted);
    }
    PassProgress(const PassProgress&) = delete;
    PassProgress& operator=(const PassProgress&) = delete;
    // Counts nothing more, not even the rest at the end.
    void Stop() { FProgress = nullptr; }
    // After `bytes` more bytes of the chunk.
    void Add(qint64 bytes)
    {
        FDone += bytes;
        if (!FProgress || FDone - FReported < Step)
            return;
        FReported = FDone;
        const qint64 due = std::min(FShare, FShare * FDone / FBytes);
        FProgress->Advance(due - FCounted);
        FCounted = due;
    }

  private:
    static constexpr qint64 Step = qint64(1) << 20;
    LongWorkProgress* FProgress;
    qint64 FShare;
    qint64 FBytes;
    qint64 FDone = 0;
    qint64 FReported = 0;
    qint64 FCounted = 0;
};

// The chunk boundaries: `count` pieces of nearly equal size, each boundary
// moved to a clean point by clean(from, p), which may look back to `from`.
// Returns count + 1 boundaries, the first 0 and the last `size`, never
// decreasing (a chunk may be empty).
template <class Clean>
std::vector<qsizetype> plan(qsizetype size, int count, qsizetype step, Clean clean)
{
    std::vector<qsizetype> bounds{0};
    for (int k = 1; k < count; ++k) {
        const qsizetype from = bounds.back();
        qsizetype target = size / count * k;
        target -= target % step;
        qsizetype p = std::max(from, target);
        if (p == from) {
            // An empty chunk: `from` is clean already.
            bounds.push_back(p);
            continue;
        }
        // Back to the nearest clean point after `from`, else forward.
        qsizetype back = p;
        while (back > from && !clean(from, back))
            back -= step;
        if (back > from) {
            p = back;
        } else {
            while (p < size && !clean(from, p))
                p += step;
        }
        bounds.push_back(std::min(p, size));
    }
    bounds.push_back(size);
    return bounds;
}

// The end of the next block of [q, to): about `block` long, at a clean point.
template <class Clean>
qsizetype blockEnd(qsizetype q, qsizetype to, qsizetype block, qsizetype step, Clean clean)
{
    if (to - q <= block)
        return to;
    qsizetype p = q + block - block % step;
    if (p <= q)
        p = q + step;
    qsizetype back = p;
    while (back > q && !clean(q, back))
        back -= step;
    if (back > q)
        return back;
    while (p < to && !clean(q, p))
        p += step;
    return p;
}

// Splitting bytes of a code page whose breaks are 0D and 0A: p is clean
// when it does not split CR LF and no character spans it, that is when
// bytes[p] starts one or bytes[p] and the three before it (back to `from`,
// itself clean) are all continuation bytes, which no character can hold.
struct ByteSplit {
    const TCodePageConverter& converter;
    const uchar8* bytes;

    bool operator()(qsizetype from, qsizetype p) const
    {
        if (bytes[p - 1] == CR && bytes[p] == LF)
            return false;
        for (qsizetype k = p; k >= from && k > p - 4; --k)
            if (converter.startsCharacter(bytes[k]))
                return k == p;
        return true;
    }
};

// Counts [c.from, c.to) in blocks: units and gain, or ok = false. Stops
// early once a chunk before this one has failed.
void countChunk(const TCodePageConverter& converter, const uchar8* bytes, bool strict, Chunk& c,
                int index, const std::atomic<int>& firstBad, qsizetype block,
                PassProgress& progress)
{
    const ByteSplit clean{converter, bytes};
    for (qsizetype q = c.from; q < c.to;) {
        if (firstBad.load(std::memory_order_relaxed) < index) {
            c.ok = false;
            progress.Stop();
            return;
        }
        const qsizetype e = blockEnd(q, c.to, block, 1, clean);
        const qsizetype n = converter.charCount(bytes + q, e - q, strict);
        if (n < 0) {
            c.ok = false;
            progress.Stop();
            return;
        }
        c.units += n;
        c.gain += CrLfGainSingleByte(bytes + q, e - q);
        progress.Add(e - q);
        q = e;
    }
}

// Converts [c.from, c.to) to out[c.at...]: straight when nothing is gained,
// else block by block through a buffer the cache holds.
void convertChunk(const TCodePageConverter& converter, const uchar8* bytes, bool strict,
                  const Chunk& c, char16_t* out, qsizetype block, PassProgress& progress)
{
    char16_t* dst = out + c.at;
    if (c.gain == 0) {
        if (c.units > 0)
            converter.toChars(bytes + c.from, c.to - c.from, dst, c.units, strict);
        return;
    }
    // A block ends at most a few bytes past `block` (blockEnd's forward
    // search); one unit per byte at most.
    constexpr qsizetype room = 2 * maxBlock;
    char16_t scratch[room];
    const ByteSplit clean{converter, bytes};
    for (qsizetype q = c.from; q < c.to;) {
        const qsizetype e = blockEnd(q, c.to, block, 1, clean);
        const qsizetype n = converter.toChars(bytes + q, e - q, scratch, room, strict);
        dst += CopyWithCrLf(scratch, std::max<qsizetype>(0, n), dst);
        progress.Add(e - q);
        q = e;
    }
}

// The units of UTF-16 little-endian bytes.
char16_t unitAt(const uchar8* bytes, qsizetype i)
{
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

// Sums the chunks' counts into their offsets; false when one failed.
bool place(std::vector<Chunk>& chunks, qsizetype& total)
{
    total = 0;
    for (Chunk& c : chunks) {
        if (!c.ok)
            return false;
        c.at = total;
        total += c.units + c.gain;
    }
    return true;
}

std::vector<Chunk> chunksOf(const std::vector<qsizetype>& bounds)
{
    std::vector<Chunk> chunks(bounds.size() - 1);
    for (size_t k = 0; k < chunks.size(); ++k) {
        chunks[k].from = bounds[k];
        chunks[k].to = bounds[k + 1];
    }
    return chunks;
}

} // namespace

QString decodeWithCrLf(const TCodePageConverter& converter, const uchar8* bytes,
                       qsizetype byteCount, bool strict)
{
    if (byteCount <= 0)
        return QString();
    const TSplitting s = splitting();
    const ByteSplit clean{converter, bytes};
    std::vector<Chunk> chunks = chunksOf(plan(byteCount, chunkCountFor(byteCount), 1, clean));
    const int count = static_cast<int>(chunks.size());

    // Each pass counts half of each chunk's bytes into the running work's
    // progress; a failed count stops counting.
    LongWorkProgress* const progress = CurrentLongWorkProgress();
    std::atomic<int> firstBad{count};
    runChunks(count, [&](int i) {
        Chunk& c = chunks[static_cast<size_t>(i)];
        PassProgress counted(progress, (c.to - c.from) / 2, c.to - c.from);
        countChunk(converter, bytes, strict, c, i, firstBad, s.block, counted);
        if (!c.ok) {
            int seen = firstBad.load(std::memory_order_relaxed);
            while (i < seen && !firstBad.compare_exchange_weak(seen, i, std::memory_order_relaxed))
                ;
        }
    });
    qsizetype total = 0;
    if (!place(chunks, total) || total == 0)
        return QString();

    QString text(total, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    runChunks(count, [&](int i) {
        const Chunk& c = chunks[static_cast<size_t>(i)];
        PassProgress converted(progress, (c.to - c.from) - (c.to - c.from) / 2, c.to - c.from);
        convertChunk(converter, bytes, strict, c, out, s.block, converted);
    });
    return text;
}

QString decodeUtf16LEWithCrLf(const uchar8* bytes, qsizetype byteCount)
{
    const qsizetype units = byteCount / 2;
    if (units <= 0)
        return QString();
    const auto clean = [bytes](qsizetype, qsizetype p) {
        return !(unitAt(bytes, p - 1) == CR && unitAt(bytes, p) == LF);
    };
    std::vector<Chunk> chunks = chunksOf(plan(units, chunkCountFor(byteCount), 1, clean));
    const int count = static_cast<int>(chunks.size());
    // Each pass counts half of each chunk's bytes, as it ends.
    LongWorkProgress* const progress = CurrentLongWorkProgress();
    runChunks(count, [&](int i) {
        Chunk& c = chunks[static_cast<size_t>(i)];
        const PassProgress counted(progress, c.to - c.from, 2 * (c.to - c.from));
        c.units = c.to - c.from;
        c.gain = CrLfGainUtf16LE(bytes + 2 * c.from, c.units);
    });
    qsizetype total = 0;
    place(chunks, total);

    QString text(total, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    runChunks(count, [&](int i) {
        const Chunk& c = chunks[static_cast<size_t>(i)];
        const PassProgress converted(progress, c.to - c.from, 2 * (c.to - c.from));
        CopyUtf16LEWithCrLf(bytes + 2 * c.from, c.units, out + c.at);
    });
    return text;
}

TBytes encodeInChunks(const TCodePageConverter& converter, const char16_t* chars,
                      qsizetype charCount)
{
    const int count = chunkCountFor(charCount * 2);
    if (count <= 1)
        return converter.encodeRange(chars, charCount);
    // A surrogate pair stays in one chunk.
    const auto clean = [chars](qsizetype, qsizetype p) {
        return !(isHighSurrogate(chars[p - 1]) && isLowSurrogate(chars[p]));
    };
    std::vector<Chunk> chunks = chunksOf(plan(charCount, count, 1, clean));
    runChunks(count, [&](int i) {
        Chunk& c = chunks[static_cast<size_t>(i)];
        c.units = converter.byteCount(chars + c.from, c.to - c.from);
    });
    qsizetype total = 0;
    place(chunks, total);
    TBytes bytes(total, Qt::Uninitialized);
    uchar8* out = reinterpret_cast<uchar8*>(bytes.data());
    runChunks(count, [&](int i) {
        const Chunk& c = chunks[static_cast<size_t>(i)];
        if (c.units > 0)
            converter.toBytes(chars + c.from, c.to - c.from, out + c.at, c.units);
    });
    return bytes;
}

TBytes encodeUtf16LEInChunks(const char16_t* chars, qsizetype charCount)
{
    TBytes bytes(charCount * 2, Qt::Uninitialized);
    uchar8* out = reinterpret_cast<uchar8*>(bytes.data());
    const int count = chunkCountFor(charCount * 2);
    runChunks(count, [&](int i) {
        const qsizetype from = charCount / count * i;
        const qsizetype to = i + 1 == count ? charCount : charCount / count * (i + 1);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + 2 * from, chars + from, static_cast<size_t>(to - from) * 2);
        } else {
            for (qsizetype k = from; k < to; ++k) {
                out[2 * k] = static_cast<uchar8>(chars[k] & 0xFF);
                out[2 * k + 1] = static_cast<uchar8>(chars[k] >> 8);
            }
        }
    });
    return bytes;
}
