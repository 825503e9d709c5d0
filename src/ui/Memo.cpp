#include "ui/Memo.h"

#include "core/Exception.h"
#include "core/SysUtils.h"
#include "textfile/LineBreaks.h"
#include "ui/MemoAccessible.h"
#include "ui/MemoLayout.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QMimeData>
#include <QPointer>

#include <algorithm>

namespace {

// A typing run is broken by a pause this long.
constexpr qint64 TypingPauseMs = 1000;
// A removed piece up to this size travels with the accessibility event;
// beyond it, clients ask for what they show.
constexpr qsizetype AccessibleEventUnits = 64 * 1024;

// The X selection: it offers whatever the edit area has selected when
// another program asks, so selecting costs no copy of the text.
class SelectionMimeData : public QMimeData {
  public:
    explicit SelectionMimeData(TMemo* memo) : m_memo(memo) {}
    QStringList formats() const override { return {QStringLiteral("text/plain")}; }
    bool hasFormat(const QString& mimeType) const override
    {
        return mimeType == QLatin1String("text/plain");
    }

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override
    {
        if (!m_memo || mimeType != QLatin1String("text/plain"))
            return QMimeData::retrieveData(mimeType, type);
        return m_memo->SelText();
    }

  private:
    QPointer<TMemo> m_memo;
};

} // namespace

TMemo::TMemo(QWidget* parent)
    : QFrame(parent), FLines(std::make_unique<TMemoStrings>(this)),
      FLayout(std::make_unique<MemoLayout>(FBuffer))
{
    InstallMemoAccessibility();
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
    setCursor(Qt::IBeamCursor);
    setBackgroundRole(QPalette::Base);
    setAccessibleName(QStringLiteral("Text"));
    FLayout->setFont(font());
    FLayout->setWidth(TextWidth());
}

TMemo::~TMemo() = default;

QString TMemo::Text() const
{
    return FBuffer.text();
}

QSize TMemo::sizeHint() const
{
    return {401, 297};
}

// --- selection ---

qsizetype TMemo::SelStart() const
{
    return std::min(FAnchor, FCaret);
}

qsizetype TMemo::SelLength() const
{
    return std::abs(FCaret - FAnchor);
}

void TMemo::SetSelStart(qsizetype value)
{
    const qsizetype at = std::clamp<qsizetype>(value, 0, FBuffer.length());
    SetSelection(at, at);
}

void TMemo::SetSelLength(qsizetype value)
{
    const qsizetype start = SelStart();
    SetSelection(start, std::clamp<qsizetype>(start + std::max<qsizetype>(0, value), start,
                                              FBuffer.length()));
}

QString TMemo::SelText() const
{
    return FBuffer.mid(SelStart(), SelLength());
}

void TMemo::SetSelText(const QString& value)
{
    InsertExternal(value, EditKind::Other);
}

void TMemo::SetSelection(qsizetype anchor, qsizetype caret)
{
    const qsizetype oldAnchor = FAnchor;
    const qsizetype oldCaret = FCaret;
    FAnchor = std::clamp<qsizetype>(anchor, 0, FBuffer.length());
    FCaret = std::clamp<qsizetype>(caret, 0, FBuffer.length());
    FDesiredX = -1;
    FBuffer.closeTypingStep();
    SelectionUpdated(oldAnchor, oldCaret);
}

void TMemo::SelectAll()
{
    SetSelection(0, FBuffer.length());
    SetXSelection();
}

void TMemo::ClearSelection()
{
    if (HasSelection())
        Edit(SelStart(), SelLength(), {}, EditKind::Other);
}

void TMemo::CopyToClipboard()
{
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelText());
}

void TMemo::CutToClipboard()
{
    if (!HasSelection())
        return;
    CopyToClipboard();
    ClearSelection();
}

void TMemo::PasteFromClipboard()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        InsertExternal(text, EditKind::Other);
}

void TMemo::SetXSelection()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && HasSelection())
        clipboard->setMimeData(new SelectionMimeData(this), QClipboard::Selection);
}

void TMemo::SelectionUpdated(qsizetype oldAnchor, qsizetype oldCaret)
{
    if (oldAnchor == FAnchor && oldCaret == FCaret)
        return;
    EnsureCaretVisible();
    RestartBlink();
    update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent cursorEvent(this, int(FCaret));
        QAccessible::updateAccessibility(&cursorEvent);
        if (oldAnchor != oldCaret || HasSelection()) {
            QAccessibleTextSelectionEvent selectionEvent(this, int(SelStart()),
                                                         int(SelStart() + SelLength()));
            QAccessible::updateAccessibility(&selectionEvent);
        }
    }
    if (testAttribute(Qt::WA_InputMethodEnabled) && hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImCursorPosition |
                                               Qt::ImAnchorPosition | Qt::ImSurroundingText |
                                               Qt::ImCurrentSelection);
    emit SelectionChanged();
}

void TMemo::MoveCaret(qsizetype position, bool select)
{
    const qsizetype oldAnchor = FAnchor;
    const qsizetype oldCaret = FCaret;
    FCaret = std::clamp<qsizetype>(position, 0, FBuffer.length());
    if (!select)
        FAnchor = FCaret;
    if (FCaret != oldCaret)
        FBuffer.closeTypingStep();
    SelectionUpdated(oldAnchor, oldCaret);
}

// --- editing ---

void TMemo::ReplaceText(QString text, bool undoable)
{
    const TextBuffer::Change change = FBuffer.replaceAll(std::move(text), {FAnchor, FCaret});
    if (!undoable)
        FBuffer.clearHistory();
    FAnchor = FCaret = 0;
    FTop = 0;
    FModified = false;
    TextChanged(change);
    NotifyAccessibleReplaced(this);
}

void TMemo::Edit(qsizetype position, qsizetype removed, QStringView text, EditKind kind)
{
    const bool typing = kind == EditKind::Typing;
    if (typing && FLastTyping.isValid() && FLastTyping.elapsed() > TypingPauseMs)
        FBuffer.closeTypingStep();
    // The pieces an accessibility client is told of, copied before the edit
    // so that nothing can fail once it is made.
    QString removedText;
    QString insertedText;
    if (QAccessible::isActive()) {
        if (removed > 0 && removed <= AccessibleEventUnits)
            removedText = FBuffer.mid(position, removed);
        if (text.size() <= AccessibleEventUnits)
            insertedText = text.toString();
    }
    const qsizetype caret = position + text.size();
    const TextBuffer::Change change =
        FBuffer.replace(position, removed, text, {FAnchor, FCaret}, {caret, caret}, typing);
    if (typing)
        FLastTyping.start();
    FAnchor = FCaret = caret;
    FDesiredX = -1;
    FModified = true;
    TextChanged(change);
    NotifyAccessibleEdit(this, change, removedText, insertedText);
}

void TMemo::InsertExternal(const QString& text, EditKind kind)
{
    const QString normalized = NormalizeLineBreaks(text);
    if (FBuffer.length() - SelLength() + normalized.size() > MaxLength)
        throw EInvalidOperation(QString::fromLatin1(SMemoCapacity));
    if (normalized.isEmpty() && !HasSelection())
        return;
    Edit(SelStart(), SelLength(), normalized, kind);
}

void TMemo::DeleteSelectionOr(qsizetype from, qsizetype to)
{
    if (HasSelection()) {
        Edit(SelStart(), SelLength(), {}, EditKind::Other);
        return;
    }
    from = std::clamp<qsizetype>(from, 0, FBuffer.length());
    to = std::clamp<qsizetype>(to, 0, FBuffer.length());
    if (from == to)
        return;
    Edit(std::min(from, to), std::abs(to - from), {}, EditKind::Typing);
}

void TMemo::TextChanged(const TextBuffer::Change& change)
{
    // The text has changed by now; whatever follows only shows it, and must
    // not report a failure for an edit that was made.
    try {
        ShowChange(change);
    } catch (const std::bad_alloc&) {
        FLayout->invalidate();
        FTop = 0;
    }
    update();
    emit Changed();
    emit SelectionChanged();
}

void TMemo::ShowChange(const TextBuffer::Change& change)
{
    FLayout->invalidate();
    if (!FPreedit.isEmpty())
        FLayout->setPreedit(FCaret, FPreedit, FPreeditCursor);
    // The top of the view moves with the text before it.
    if (change.position < FTop) {
        if (FTop < change.position + change.removed)
            FTop = change.position;
        else
            FTop += change.inserted - change.removed;
    }
    SnapTop();
    EnsureCaretVisible();
    RestartBlink();
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
}

void TMemo::Undo()
{
    if (FBuffer.canUndo())
        ApplyStep(FBuffer.undo());
}

void TMemo::Redo()
{
    if (FBuffer.canRedo())
        ApplyStep(FBuffer.redo());
}

void TMemo::ApplyStep(const TextBuffer::Step& step)
{
    FAnchor = step.selection.anchor;
    FCaret = step.selection.caret;
    FModified = true;
    TextChanged(step.change);
    NotifyAccessibleReplaced(this);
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
