/*
 * Collects blocks and keeps FLength equal to the sum of their sizes; empty input is turned away,
 * so no stored block has size zero.
 */
#include "core/TextBlocks.h"

#include "core/Latin1.h"

#include <utility>

void TTextBlocks::appendLatin1(QByteArray bytes)
{
    if (bytes.isEmpty())
        return;
    // The list grows before anything is moved or counted, so a failed allocation leaves the object
    // unchanged.
    Block& b = FBlocks.emplace_back();
    b.latin1 = std::move(bytes);
    b.isLatin1 = true;
    FLength += b.latin1.size();
}

void TTextBlocks::appendUtf16(QString units)
{
    if (units.isEmpty())
        return;
    Block& b = FBlocks.emplace_back();
    b.utf16 = std::move(units);
    FLength += b.utf16.size();
}

void TTextBlocks::appendCompact(QString units)
{
    const auto* from = reinterpret_cast<const char16_t*>(units.constData());
    if (!IsLatin1(from, units.size())) {
        appendUtf16(std::move(units));
        return;
    }
    QByteArray bytes(units.size(), Qt::Uninitialized);
    NarrowToLatin1(reinterpret_cast<unsigned char*>(bytes.data()), from, units.size());
    // Gives up the 16-bit text before the list may have to grow.
    units = QString();
    appendLatin1(std::move(bytes));
}

void TTextBlocks::reserve(std::size_t blocks)
{
    FBlocks.reserve(blocks);
}

void TTextBlocks::clear()
{
    FBlocks.clear();
    FLength = 0;
}
