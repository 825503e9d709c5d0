#include "ui/Memo.h"

#include "core/Exception.h"
#include "textbuffer/TextBoundaries.h"
#include "ui/MemoAccessible.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QMimeData>
#include <QPointer>

#include <algorithm>

// The X selection as the clipboard holds it: it reads the edit area's offer
// when another program asks, so selecting costs no copy of the text. The
// clipboard deletes it when another program takes the X selection.
class TMemoXSelectionData : public QMimeData {
  public:
    explicit TMemoXSelectionData(TMemo* memo) : m_memo(memo) {}
    ~TMemoXSelectionData() override
    {
        if (m_memo)
            m_memo->XSelectionDropped(this);
    }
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
        QString text;
        RunHandler(m_memo, [&] { text = m_memo->XSelectionText(); });
        return text;
    }

  private:
    QPointer<TMemo> m_memo;
};

TMemo::TMemo(QWidget* parent)
    : QFrame(parent), FLines(std::make_unique<TMemoStrings>(this)), FView(FBuffer),
      FController(FBuffer, FView, *this)
{
    InstallMemoAccessibility();
    PrepareTextBoundaries();
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAcceptDrops(true);
    setCursor(Qt::IBeamCursor);
    setBackgroundRole(QPalette::Base);
    FView.setFont(font());
    FView.setTextRect(TextRect());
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
    return FController.selStart();
}

qsizetype TMemo::SelLength() const
{
    return FController.selLength();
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
    return FController.selectedText();
}

QString TMemo::SelTextForClipboard() const
{
    return ClipboardForm(SelText());
}

QString TMemo::ClipboardForm(QString text)
{
    // Each CR LF pair becomes LF in place, in one pass; a lone CR or LF and
    // every other unit stay as held.
    char16_t* units = reinterpret_cast<char16_t*>(text.data());
    const qsizetype size = text.size();
    qsizetype to = 0;
    for (qsizetype from = 0; from < size; ++from) {
        if (units[from] == u'\r' && from + 1 < size && units[from + 1] == u'\n')
            continue;
        units[to++] = units[from];
    }
    text.truncate(to);
    return text;
}

void TMemo::SetSelText(const QString& value)
{
    CommitPreedit();
    FController.insertExternal(value);
}

void TMemo::SetSelection(qsizetype anchor, qsizetype caret)
{
    CommitPreedit();
    FController.setSelection(anchor, caret);
}

void TMemo::SelectAll()
{
    CommitPreedit();
    FController.selectAll();
    SetXSelection();
}

void TMemo::ClearSelection()
{
    CommitPreedit();
    FController.deleteSelection();
}

void TMemo::CopyToClipboard()
{
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelTextForClipboard());
}

void TMemo::CutToClipboard()
{
    CommitPreedit();
    if (!HasSelection())
        return;
    CopyToClipboard();
    ClearSelection();
}

void TMemo::PasteFromClipboard()
{
    CommitPreedit();
    const QString text = ClipboardText(QClipboard::Clipboard);
    if (!text.isEmpty())
        FController.insertExternal(text);
}

QString TMemo::ClipboardText(QClipboard::Mode mode)
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    return data ? MimeText(*data) : QString();
}

QString TMemo::MimeText(const QMimeData& data)
{
    // A text too large for memory fails while the data converts it.
    try {
        return data.text();
    } catch (const std::bad_alloc&) {
        RaiseOutOfMemory();
    }
}

void TMemo::SetXSelection()
{
    if (!HasSelection())
        return;
    FXSelection = XSelectionOffer{SelStart(), SelStart() + SelLength(), std::nullopt};
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection()) {
        auto* offer = new TMemoXSelectionData(this);
        FXSelectionData = offer;
        clipboard->setMimeData(offer, QClipboard::Selection);
    }
}

void TMemo::XSelectionDropped(const QMimeData* offer)
{
    if (offer != FXSelectionData)
        return;
    FXSelectionData = nullptr;
    FXSelection.reset();
}

QString TMemo::XSelectionText() const
{
    if (!FXSelection)
        return {};
    if (FXSelection->copy)
        return *FXSelection->copy;
    return ClipboardForm(FBuffer.mid(FXSelection->from, FXSelection->to - FXSelection->from));
}

void TMemo::aboutToChange(qsizetype position, qsizetype removed)
{
    // The offered text stays where it is for a change wholly after it, and
    // moves with one wholly before it (XSelectionFollows); any other change
    // takes a copy first. A copy that does not fit throws EOutOfMemory and the
    // change is not made; a smaller selection then takes the offer's place.
    if (!FXSelection || FXSelection->copy || position >= FXSelection->to ||
        position + removed <= FXSelection->from)
        return;
    FXSelection->copy = XSelectionText();
}

void TMemo::selectionMoved(TextBuffer::Selection old)
{
    EnsureCaretVisible();
    RestartBlink();
    update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent cursorEvent(this, AccessibleOffset(this, CaretPosition()));
        QAccessible::updateAccessibility(&cursorEvent);
        if (old.anchor != old.caret || HasSelection()) {
            QAccessibleTextSelectionEvent selectionEvent(
                this, AccessibleOffset(this, SelStart()),
                AccessibleOffset(this, SelStart() + SelLength()));
            QAccessible::updateAccessibility(&selectionEvent);
        }
    }
    if (testAttribute(Qt::WA_InputMethodEnabled) && hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImCursorPosition |
                                               Qt::ImAnchorPosition | Qt::ImSurroundingText |
                                               Qt::ImCurrentSelection);
    emit SelectionChanged();
}

// --- editing ---

qsizetype TMemo::editedTextWanted() const
{
    return QAccessible::isActive() ? AccessibleEventUnits : 0;
}

void TMemo::XSelectionFollows(const TextBuffer::Change& change)
{
    if (FXSelection && !FXSelection->copy &&
        change.position + change.removed <= FXSelection->from) {
        const qsizetype shift = change.inserted - change.removed;
        FXSelection->from += shift;
        FXSelection->to += shift;
    }
}

void TMemo::edited(const TextBuffer::Change& change, const QString& removedText,
                   const QString& insertedText)
{
    XSelectionFollows(change);
    TextChanged(change, true);
    NotifyAccessibleEdit(this, change, removedText, insertedText);
}

void TMemo::replaced(const TextBuffer::Change& change, bool whole)
{
    if (whole)
        FView.reset();
    XSelectionFollows(change);
    TextChanged(change, false);
    NotifyAccessibleEdit(this, change);
}

void TMemo::TextChanged(const TextBuffer::Change& change, bool edit)
{
    // The text has changed by now; whatever follows only shows it, and must
    // not report a failure for an edit that was made.
    try {
        ShowChange(change, edit);
    } catch (const std::bad_alloc&) {
        FView.reset();
        update();
    }
    emit Changed();
    emit SelectionChanged();
}

void TMemo::ShowChange(const TextBuffer::Change& change, bool edit)
{
    FView.textChanged(change);
    if (!FPreedit.isEmpty())
        ShowPreedit();
    FView.snapTop();
    EnsureCaretVisible();
    // Only the edited paragraph is painted again when nothing else moved
    // (the caret was and is inside it).
    const std::optional<QRect> changed =
        edit && FPreedit.isEmpty() ? FView.changedRect(CaretPosition()) : std::nullopt;
    const QRect paragraph = changed ? QRect(contentsRect().left(), changed->top(),
                                            contentsRect().width(), changed->height())
                                    : QRect();
    if (!paragraph.isEmpty() && (FCaretRect.isNull() || paragraph.contains(FCaretRect)))
        update(paragraph);
    else
        update();
    RestartBlink();
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
}

void TMemo::Undo()
{
    CommitPreedit();
    FController.undo();
}

void TMemo::Redo()
{
    CommitPreedit();
    FController.redo();
}

void TMemo::SetFont(const TFont& font)
{
    CommitPreedit();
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
