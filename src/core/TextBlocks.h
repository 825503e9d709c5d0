#pragma once

// A text handed whole from a decoder to the text store, in blocks each held
// the way the store holds it: Latin-1 bytes (QLatin1StringView's reading,
// one byte a unit) when every unit is at most U+00FF, else UTF-16 units.
// Neither side copies a block on the way: the decoder fills them, the store
// takes them over (TextBuffer::replaceAll).

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <vector>

class TTextBlocks {
  public:
    struct Block {
        QByteArray latin1; // when isLatin1
        QString utf16;     // else
        bool isLatin1 = false;
        qsizetype size() const { return isLatin1 ? latin1.size() : utf16.size(); }
    };

    // Appends `bytes` (each byte the unit of its value) or `units`, taken
    // over; an empty one adds nothing. The list of blocks grows in
    // proportion to its size (appending n blocks moves O(n) of them). Throws
    // std::bad_alloc, having taken nothing.
    void appendLatin1(QByteArray bytes);
    void appendUtf16(QString units);
    // Appends `units` in 8 bits when every one is at most U+00FF (a copy;
    // the 16-bit string is let go), else takes them over. Throws
    // std::bad_alloc, having added nothing.
    void appendCompact(QString units);

    // Room for `blocks` blocks in all, so that appending up to them
    // allocates nothing for the list. Throws std::bad_alloc.
    void reserve(std::size_t blocks);

    // Units in all blocks.
    qsizetype length() const { return FLength; }
    bool isEmpty() const { return FLength == 0; }
    const std::vector<Block>& blocks() const { return FBlocks; }
    // Lets go of every block.
    void clear();

  private:
    std::vector<Block> FBlocks;
    qsizetype FLength = 0;
};
