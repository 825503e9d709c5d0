#pragma once

// Internal to the text store: the immutable buffers its pieces point into,
// each with a sparse count of its CR LF pairs (counted by core/CrLfCount.h).

#include <QString>

#include <memory>
#include <vector>

namespace textbuffer {

inline constexpr char16_t CR = u'\r';
inline constexpr char16_t LF = u'\n';

// Units of the sparse line index: one running pair count per this many units.
inline constexpr qsizetype IndexBlock = 4096;

// Units that never change once written: either a string taken over whole, or
// an add block that is only ever appended to, within the capacity it was
// made with. Pieces refer to it by count (`refs`); the last one to let go
// frees it. `held` is the store's running total of units held in buffers.
class Buffer {
  public:
    // Takes over `text`. Throws std::bad_alloc (nothing taken over then).
    Buffer(QString text, qsizetype* held);
    // An empty add block for `capacity` units. Throws std::bad_alloc.
    Buffer(qsizetype capacity, qsizetype* held);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const char16_t* units() const { return FUnits; }
    qsizetype used() const { return FUsed; }
    qsizetype room() const { return FCapacity - FUsed; }
    qsizetype capacity() const { return FCapacity; }

    // Appends `count` units (at most room()); never reallocates.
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

  private:
    QString FText;
    std::unique_ptr<char16_t[]> FBlock;
    const char16_t* FUnits = nullptr;
    qsizetype FCapacity = 0;
    qsizetype FUsed = 0;
    qsizetype FPairEnds = 0; // pair LFs below FUsed
    // FIndex[b]: pair LFs below b * IndexBlock, for every b <= FUsed / IndexBlock.
    std::vector<qsizetype> FIndex;
    qsizetype FRefs = 0;
    qsizetype* FHeld;
};

} // namespace textbuffer
