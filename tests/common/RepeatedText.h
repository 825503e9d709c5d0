#pragma once

// Texts of gigabytes for a megabyte of memory: blocks that all share the
// bytes of one piece, which the text store takes over as buffers of their
// own without copying (TextBuffer::replaceAll with blocks).

#include "core/TextBlocks.h"

#include <QByteArray>
#include <QString>

// `times` copies of the Latin-1 `piece` appended to `blocks`, each sharing
// its bytes.
inline void AppendRepeated(TTextBlocks& blocks, const QByteArray& piece, qsizetype times)
{
    for (qsizetype i = 0; i < times; ++i)
        blocks.appendLatin1(piece);
}
