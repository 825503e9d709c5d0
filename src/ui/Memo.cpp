#include "ui/Memo.h"

#include "core/SysUtils.h"
#include "textfile/LineBreaks.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <bit>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

TMemoStrings::~TMemoStrings() = default;

int TMemoStrings::Count() const
{
    return FMemo->document()->blockCount();
}

QString TMemoStrings::Strings(int index) const
{
    if (index < 0 || index >= Count())
        ListIndexError(index);
    return FMemo->document()->findBlockByNumber(index).text();
}

TObject* TMemoStrings::Objects(int index) const
{
    if (index < 0 || index >= Count())
        ListIndexError(index);
    return nullptr;
}

int TMemoStrings::AddObject(const QString& S, TObject* /*AObject*/)
{
    // Appends one line; an empty edit area holds no line yet.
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

namespace {

// The first code unit the document would take as a block or frame break
// instead of text (U+2029, U+FDD0, U+FDD1), or 0. Runs over every text that
// is set, so whole blocks of 16 units are tested at once where SSE2 is there.
char16_t FirstUnholdable(const QString& text)
{
    const auto* p = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* const end = p + text.size();
#if defined(__SSE2__)
    const auto load = [](const char16_t* at) {
        return _mm_loadu_si128(static_cast<const __m128i*>(static_cast<const void*>(at)));
    };
    const __m128i separator = _mm_set1_epi16(static_cast<short>(0x2029));
    const __m128i frameBit = _mm_set1_epi16(static_cast<short>(0xFFFE)); // FDD0 and FDD1 as one
    const __m128i frame = _mm_set1_epi16(static_cast<short>(0xFDD0));
    const auto unholdable = [&](__m128i v) {
        return _mm_or_si128(_mm_cmpeq_epi16(v, separator),
                            _mm_cmpeq_epi16(_mm_and_si128(v, frameBit), frame));
    };
    for (; end - p >= 16; p += 16) {
        const __m128i found = _mm_packs_epi16(unholdable(load(p)), unholdable(load(p + 8)));
        if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(found)))
            return p[std::countr_zero(bits)];
    }
#endif
    for (; p < end; ++p) {
        const char16_t u = *p;
        if (u == u'\u2029' || u == u'\uFDD0' || u == u'\uFDD1')
            return u;
    }
    return 0;
}

} // namespace

void TMemoStrings::SetTextStr(QString Value)
{
    const QString text = NormalizeLineBreaks(Value);
    // A load hands over its only copy of the decoded text: it goes before
    // the document is built, so the two are never held at once.
    Value = QString();
    if (text.size() > TMemo::MaxLength)
        throw EInvalidOperation(QString::fromLatin1(SMemoCapacity));
    // Shown as a line break, such a character would be saved as CR LF: the
    // text is refused rather than changed behind the user's back.
    if (const char16_t u = FirstUnholdable(text))
        throw EInvalidOperation(
            QString::fromLatin1(SMemoCannotHold).arg(QString::number(u, 16).toUpper()));
    // Compared with the edit area's text (Text()) without building it: the
    // raw text is read once and no second whole-size copy is made.
    if (EqualsWithSeparatorsAsCrLf(text, FMemo->document()->toRawText()))
        return;
    FMemo->ReplaceText(text);
}

void TMemoStrings::SetUpdateState(bool Updating)
{
    QWidget* view = FMemo->viewport();
    if (Updating) {
        view->setUpdatesEnabled(false);
    } else {
        view->setUpdatesEnabled(true);
        view->update();
    }
}

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent), FLines(std::make_unique<TMemoStrings>(this))
{
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setReadOnly(false);
    setUndoRedoEnabled(true);
}

TMemo::~TMemo() = default;

QString TMemo::Text() const
{
    // The raw text separates paragraphs with U+2029 and has no trailing
    // separator; each one becomes CR LF, everything else stays as it is.
    return ParagraphSeparatorsToCrLf(document()->toRawText());
}

void TMemo::ReplaceText(const QString& text)
{
    try {
        setPlainText(text);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (tab && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::Undo()
{
    undo();
}

void TMemo::SetFont(const TFont& font)
{
    // While the edit area follows the form, FFont is the form's font; a font
    // equal to the current one changes nothing, not even ParentFont.
    TFont next = FFont;
    next.Assign(font);
    if (next == FFont)
        return;
    FFont = next;
    FParentFont = false;
    ApplyFont(this, FFont);
}
