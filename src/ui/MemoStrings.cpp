#include "core/SysUtils.h"
#include "core/TextBlocks.h"
#include "textfile/LineBreaks.h"
#include "ui/Memo.h"

#include <utility>

TMemoStrings::~TMemoStrings() = default;

qsizetype TMemoStrings::Count() const
{
    return FMemo->Buffer().lineCount();
}

QString TMemoStrings::Strings(qsizetype index) const
{
    if (index < 0 || index >= Count())
        ListIndexError(index);
    const TextBuffer& buffer = FMemo->Buffer();
    const qsizetype start = buffer.lineStart(index);
    return buffer.mid(start, buffer.lineEnd(index) - start);
}

TObject* TMemoStrings::Objects(qsizetype index) const
{
    if (index < 0 || index >= Count())
        ListIndexError(index);
    return nullptr;
}

qsizetype TMemoStrings::AddObject(const QString& S, TObject* /*AObject*/)
{
    // Appends one line; an empty edit area holds no line yet.
    FMemo->CommitPreedit();
    QString text = FMemo->Text();
    if (!text.isEmpty())
        text += QStringLiteral("\r\n");
    text += S;
    SetTextStr(text);
    return Count() - 1;
}

void TMemoStrings::Clear()
{
    SetTextStr(QString());
}

QString TMemoStrings::GetTextStr() const
{
    return FMemo->Text();
}

void TMemoStrings::ForEachTextChunk(const TTextChunkVisitor& visit) const
{
    const TextBuffer& buffer = FMemo->Buffer();
    // Each run in the width the store holds it, so a Latin-1 text is
    // encoded from its bytes without being widened.
    buffer.forEachHeldChunk(0, buffer.length(), visit);
}

void TMemoStrings::SetTextStr(QString Value)
{
    QString text = NormalizeLineBreaks(Value);
    // A caller handing over its only copy lets it go now, so the store
    // takes the normalised text over without a second copy.
    Value = QString();
    setCrLfText(std::move(text));
}

void TMemoStrings::SetLoadedTextStr(QString Value)
{
    setCrLfText(std::move(Value));
}

namespace {

// Replaces the whole text of `memo` with `text` (a string, or a load's
// blocks): the composition ends first, and a text equal to the one there
// changes nothing. A load (inside BeginUpdate/EndUpdate, `undoable`) can be
// undone; text set from code starts the history afresh, as an edit
// control's text setter does.
template <class Text> void ReplaceWhole(TMemo& memo, Text&& text, bool undoable)
{
    EditController::checkLength(text.length());
    memo.CommitPreedit();
    // Compared unit for unit without reading the text out.
    if (memo.Buffer().equals(text))
        return;
    memo.Controller().replaceText(std::forward<Text>(text), undoable);
}

} // namespace

void TMemoStrings::SetLoadedText(TTextBlocks& Blocks)
{
    ReplaceWhole(*FMemo, Blocks, UpdateCount() > 0);
}

void TMemoStrings::setCrLfText(QString text)
{
    ReplaceWhole(*FMemo, std::move(text), UpdateCount() > 0);
}

void TMemoStrings::SetUpdateState(bool Updating)
{
    if (Updating) {
        FMemo->setUpdatesEnabled(false);
    } else {
        FMemo->setUpdatesEnabled(true);
        FMemo->update();
    }
}
