/*
 * Builds a string list's bulk operations on a few virtual calls, then supplies those calls with a
 * plain in-memory list. Text goes out through GetTextStr, which joins the lines, and
 * ForEachTextChunk passes that string on as one chunk. Loaded text arrives in blocks at
 * SetLoadedText, is joined, and goes through SetLoadedTextStr to SetTextStr, which splits it and
 * adds each line.
 */
#include "textfile/Strings.h"

#include "core/TextBlocks.h"

#include "textfile/LineBreaks.h"

#include <utility>

TStrings::~TStrings() = default;

void TStrings::Assign(const TStrings& Source)
{
    // Clearing this list would also empty the source before anything was copied.
    if (&Source == this)
        return;
    BeginUpdate();
    try {
        Clear();
        for (qsizetype i = 0; i < Source.Count(); ++i)
            AddObject(Source.Strings(i), Source.Objects(i));
    } catch (...) {
        // Without this the count would stay above zero, and SetUpdateState(false) would not
        // follow.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::BeginUpdate()
{
    // Called before the count rises, so if it throws, no update is left open.
    if (FUpdateCount == 0)
        SetUpdateState(true);
    ++FUpdateCount;
}

void TStrings::EndUpdate()
{
    // An unmatched call is ignored, which keeps the count from going negative.
    if (FUpdateCount <= 0)
        return;
    --FUpdateCount;
    if (FUpdateCount == 0)
        SetUpdateState(false);
}

void TStrings::SetUpdateState(bool /*Updating*/) {}

void TStrings::ListIndexError(qsizetype index)
{
    throw EInvalidOperation(QStringLiteral("List index out of bounds (%1)").arg(index));
}

QString TStrings::GetTextStr() const
{
    QString result;
    const qsizetype n = Count();
    for (qsizetype i = 0; i < n; ++i) {
        result += Strings(i);
        // Lines "a" and "b" give "a\r\nb\r\n", or "a\r\nb" without TrailingLineBreak; an empty
        // list gives an empty text either way.
        if (i + 1 < n || TrailingLineBreak)
            result += QStringLiteral("\r\n");
    }
    return result;
}

void TStrings::ForEachTextChunk(const TTextChunkVisitor& visit) const
{
    const QString text = GetTextStr();
    if (!text.isEmpty())
        visit(TTextChunk(QStringView(text)));
}

void TStrings::SetTextStr(QString Value)
{
    BeginUpdate();
    try {
        Clear();
        for (const QString& line : SplitLines(Value))
            Add(line);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TStrings::SetLoadedTextStr(QString Value)
{
    SetTextStr(std::move(Value));
}

void TStrings::SetLoadedText(TTextBlocks& Blocks)
{
    QString text;
    text.reserve(Blocks.length());
    for (const TTextBlocks::Block& b : Blocks.blocks()) {
        if (b.isLatin1)
            text.append(QLatin1StringView(b.latin1));
        else
            text.append(b.utf16);
    }
    // Emptied before the setter runs, so that the blocks are not held beside the joined text while
    // it is split.
    Blocks.clear();
    SetLoadedTextStr(std::move(text));
}

TStringList::~TStringList() = default;

qsizetype TStringList::Count() const
{
    return FItems.size();
}

QString TStringList::Strings(qsizetype index) const
{
    if (index < 0 || index >= Count())
        ListIndexError(index);
    return FItems.at(index).string;
}

TObject* TStringList::Objects(qsizetype index) const
{
    if (index < 0 || index >= Count())
        ListIndexError(index);
    return FItems.at(index).object;
}

qsizetype TStringList::AddObject(const QString& S, TObject* AObject)
{
    FItems.append(Item{S, AObject});
    return Count() - 1;
}

void TStringList::Clear()
{
    FItems.clear();
}
