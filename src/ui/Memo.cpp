#include "ui/Memo.h"

#include "core/SysUtils.h"
#include "textfile/LineBreaks.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <new>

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
// instead of text (U+2029, U+FDD0, U+FDD1), or 0.
char16_t FirstUnholdable(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\u2029' || u == u'\uFDD0' || u == u'\uFDD1')
            return u;
    }
    return 0;
}

} // namespace

void TMemoStrings::SetTextStr(const QString& Value)
{
    const QString text = NormalizeLineBreaks(Value);
    if (text.size() > TMemo::MaxLength)
        throw EInvalidOperation(QString::fromLatin1(SMemoCapacity));
    // Shown as a line break, such a character would be saved as CR LF: the
    // text is refused rather than changed behind the user's back.
    if (const char16_t u = FirstUnholdable(text))
        throw EInvalidOperation(QString::fromLatin1(SMemoCannotHold)
                                    .arg(QString::number(u, 16).toUpper()));
    const QString current = FMemo->Text();
    if (text.size() == current.size() && text == current)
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
    const QString raw = document()->toRawText();
    const char16_t* src = reinterpret_cast<const char16_t*>(raw.constData());
    const qsizetype length = raw.size();
    qsizetype breaks = 0;
    for (qsizetype i = 0; i < length; ++i)
        if (src[i] == u'\u2029')
            ++breaks;
    if (breaks == 0)
        return raw;
    QString result;
    try {
        result.resize(length + breaks);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
    }
    char16_t* dst = reinterpret_cast<char16_t*>(result.data());
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = src[i];
        if (c == u'\u2029') {
            *dst++ = u'\r';
            *dst++ = u'\n';
        } else {
            *dst++ = c;
        }
    }
    return result;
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
