#pragma once

// Internal to the text store: the immutable buffers its pieces point into,
// each in one of two widths, with a sparse count of its CR LF pairs (counted
// by core/CrLfCount.h).

#include "core/TextBlocks.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace textbuffer {

inline constexpr char16_t CR = u'\r';
inline constexpr char16_t LF = u'\n';

// Units of the sparse line index: one running pair count per this many units.
inline constexpr qsizetype IndexBlock = 4096;

// What the store's buffers hold in all: their units (by allocated size) and
// the bytes those take.
struct Held {
    qsizetype units = 0;
    qsizetype bytes = 0;
};

// Units that never change once written: either a string taken over whole, or
// an add block that is only ever appended to, within the capacity it was
// made with. A Latin-1 buffer holds one byte a unit, every unit at most
// U+00FF; a wide one holds UTF-16 units. Pieces refer to it by count
// (`refs`); the last one to let go frees it. `held` is the store's running
// total.
class Buffer {
  public:
    // An empty add block for `capacity` units of the given width. Throws
    // std::bad_alloc.
    Buffer(qsizetype capacity, bool latin1, Held* held);
    // Buffers taking over every block of `blocks` in order (sharing their
    // data; the blocks stay as they are), the indexes of many blocks counted
    // on every core at once. Throws std::bad_alloc (nothing taken over then).
    static std::vector<std::unique_ptr<Buffer>> takeOver(const TTextBlocks& blocks, Held* held);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    bool isLatin1() const { return FLatin1; }
    // The units of a wide buffer, the bytes of a Latin-1 one.
    const char16_t* wide() const { return FWide; }
    const unsigned char* narrow() const { return FNarrow; }
    char16_t unit(qsizetype i) const { return FLatin1 ? char16_t(FNarrow[i]) : FWide[i]; }

    qsizetype used() const { return FUsed; }
    qsizetype room() const { return FCapacity - FUsed; }
    qsizetype capacity() const { return FCapacity; }

    // Appends `count` units (at most room(); into a Latin-1 buffer only
    // units up to U+00FF); never reallocates.
    void append(const char16_t* from, qsizetype count) noexcept;

    // The number of pair LFs at positions below `position` (<= used()).
    qsizetype pairEndsBefore(qsizetype position) const noexcept;
    // The position of the `n`-th pair LF (1-based) of the buffer.
    qsizetype nthPairEnd(qsizetype n) const noexcept;
    // The number of CR LF pairs wholly inside [start, start + size).
    qsizetype pairsIn(qsizetype start, qsizetype size) const noexcept
    {
        return size < 2 ? 0 : pairEndsBefore(start + size) - pairEndsBefore(start + 1);
    }

    void retain() noexcept { ++FRefs; }
    static void release(Buffer* b) noexcept
    {
        if (--b->FRefs == 0)
            delete b;
    }
    // Lets go of one reference as release() does, but leaves a buffer no
    // piece refers to any more to the caller to delete: true then.
    static bool releaseKeeping(Buffer* b) noexcept { return --b->FRefs == 0; }
    // Takes the buffer out of its store's total now, so that it may be
    // deleted later on any thread.
    void disown() noexcept;
    qsizetype bytes() const { return bytesHeld(); }

  private:
    // The pair LFs at [from, to), 1 <= from unless from >= to.
    qsizetype pairEnds(qsizetype from, qsizetype to) const noexcept;
    // Takes over `text` (wide) or `latin1` (each byte the unit of its
    // value), counted as held; the index is not built yet (takeOver).
    Buffer(QString text, Held* held);
    Buffer(QByteArray latin1, Held* held);
    // Builds the indexes of `buffers`, taken over whole, their index blocks
    // counted on every core when there are many in all. Throws
    // std::bad_alloc (the indexes not built then).
    static void indexWhole(const std::vector<std::unique_ptr<Buffer>>& buffers);
    // The pair LFs of index block `b`, the buffer's first unit aside.
    qsizetype blockPairEnds(qsizetype b) const noexcept;
    qsizetype bytesHeld() const { return FCapacity * (FLatin1 ? 1 : 2); }

    QString FText;
    QByteArray FLatin1Text;
    std::unique_ptr<char16_t[]> FWideBlock;
    std::unique_ptr<unsigned char[]> FNarrowBlock;
    const char16_t* FWide = nullptr;
    const unsigned char* FNarrow = nullptr;
    bool FLatin1 = false;
    qsizetype FCapacity = 0;
    qsizetype FUsed = 0;
    qsizetype FPairEnds = 0; // pair LFs below FUsed
    // FIndex[b]: pair LFs below b * IndexBlock, for every b <= FUsed / IndexBlock.
    std::vector<qsizetype> FIndex;
    qsizetype FRefs = 0;
    Held* FHeld;
};

} // namespace textbuffer
