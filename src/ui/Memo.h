#pragma once

#include "core/Application.h"
#include "textbuffer/TextBuffer.h"
#include "textfile/Strings.h"
#include "ui/EditController.h"
#include "ui/Font.h"
#include "ui/Viewport.h"

#include <QBasicTimer>
#include <QClipboard>
#include <QFrame>

#include <memory>
#include <optional>

class QDrag;
class QMenu;
class QMimeData;
class TMemo;
class TMemoXSelectionData;

// The edit area's lines: a string list whose whole text is the edit area's
// own text, line breaks as CR LF.
class TMemoStrings : public TStrings {
  public:
    explicit TMemoStrings(TMemo* memo) : FMemo(memo) {}
    ~TMemoStrings() override;

    qsizetype Count() const override;
    QString Strings(qsizetype index) const override;
    TObject* Objects(qsizetype index) const override;
    qsizetype AddObject(const QString& S, TObject* AObject) override;
    void Clear() override;
    // The store's own runs, without a copy.
    void ForEachTextChunk(const TTextChunkVisitor& visit) const override;

  protected:
    QString GetTextStr() const override;
    // Normalises line breaks to CR LF; does nothing when the result equals
    // the current text, else replaces the whole text in one step: an
    // undoable one during an update (a load), else one that empties the
    // history, as an edit control's text setter does.
    // Throws EInvalidOperation "Text exceeds memo capacity" when the edit
    // area cannot hold that much, and EOutOfMemory when memory runs out; the
    // text, caret and history are unchanged after either.
    void SetTextStr(QString Value) override;
    // The same for a loaded text, whose breaks are CR LF already: it is not
    // normalised again.
    void SetLoadedTextStr(QString Value) override;
    void SetLoadedText(TTextBlocks& Blocks) override;
    // Stops repainting while updating; repaints once at the end.
    void SetUpdateState(bool Updating) override;

  private:
    // Sets a text whose breaks are all CR LF, as SetTextStr describes.
    void setCrLfText(QString text);

    TMemo* FMemo;
};

// The multi-line edit area: word wrap at its width, no scroll bars (it still
// scrolls to follow the caret), Enter inserts a break, Tab moves the focus.
//
// Our own text view over a TextBuffer: only what is shown is ever laid out,
// so the size of the text and the length of its lines cost nothing until
// they are on screen. Every code unit of the text is held as it was set.
//
// The widget takes events in and paints; the editing rules are its
// EditController's, what is shown where its Viewport's.
class TMemo : public QFrame, private EditObserver {
    Q_OBJECT
    // The design-time text, as the stored form description sets it.
    Q_PROPERTY(QString plainText READ Text WRITE setPlainText)
  public:
    explicit TMemo(QWidget* parent = nullptr);
    ~TMemo() override;

    TStrings* Lines() const { return FLines.get(); }

    // The whole text, line breaks as CR LF, every code unit as held.
    QString Text() const;
    void SetText(const QString& Value) { FLines->SetText(Value); }
    void setPlainText(const QString& text) { SetText(text); }
    // The text store itself, for reading.
    const TextBuffer& Buffer() const { return FBuffer; }

    // The edit control's own undo and redo; nothing happens with nothing to
    // undo or redo.
    void Undo();
    void Redo();
    bool CanUndo() const { return FBuffer.canUndo(); }
    bool CanRedo() const { return FBuffer.canRedo(); }

    // The selection: from SelStart, SelLength units. Setting SelStart puts
    // the caret there with nothing selected; setting SelLength selects from
    // SelStart with the caret at the selection's end. A position set between
    // the two halves of a surrogate pair moves back to the pair's start.
    qsizetype SelStart() const;
    qsizetype SelLength() const;
    void SetSelStart(qsizetype value);
    void SetSelLength(qsizetype value);
    // The selected text; setting it replaces the selection as one undo step
    // (line breaks made CR LF) and leaves the caret after it.
    QString SelText() const;
    void SetSelText(const QString& value);
    // The selected text as Copy, Cut and the X selection give it to other
    // programs: each CR LF as LF, every other unit as held. Throws
    // EOutOfMemory.
    QString SelTextForClipboard() const;
    // The text the X selection (PRIMARY) gives to other programs: the text
    // last selected here in the form SelTextForClipboard gives, also after
    // the selection was cleared or its text edited; empty when none is
    // offered (nothing selected yet, or another program took the X
    // selection). Throws EOutOfMemory.
    QString XSelectionText() const;
    // Whether the X selection holds a copy of its text. Selecting copies
    // nothing: the text is read when another program asks, and copied only
    // just before an edit, an undo, a redo or a new text changes it.
    bool XSelectionCopied() const { return FXSelection && FXSelection->copy; }
    // The selection as anchor and caret (the caret is where keys act).
    qsizetype Anchor() const { return FController.anchor(); }
    qsizetype CaretPosition() const { return FController.caret(); }
    void SetSelection(qsizetype anchor, qsizetype caret);
    bool HasSelection() const { return FController.hasSelection(); }

    void SelectAll();
    void ClearSelection(); // deletes the selected text
    void CutToClipboard();
    void CopyToClipboard();
    void PasteFromClipboard();

    // Whether the text was changed since it was last set whole or the flag
    // was cleared.
    bool Modified() const { return FController.modified(); }
    void SetModified(bool value) { FController.setModified(value); }

    // The edit area's font. Until SetFont gives it one of its own
    // (ParentFont false), it shows the form's font, the designed one.
    const TFont& Font() const { return FFont; }
    // Takes over every attribute of `font` (TFont::Assign). A font that
    // differs from the current one gives the edit area a font of its own and
    // is shown at once: weight 700 with fsBold, 400 without, its colour as
    // the text colour (clWindowText following the system's).
    void SetFont(const TFont& font);
    bool ParentFont() const { return FParentFont; }

    // The most code units the edit area holds.
    static constexpr qsizetype MaxLength = EditController::MaxLength;

    // The first position shown at the top of the view (a display line's
    // start), and the caret's rectangle in widget coordinates.
    qsizetype TopPosition() const { return FView.top(); }
    QRect CaretRect();
    // The rectangle of the character at `position`, and the position at a
    // point (both in widget coordinates); -1 when the point shows no text.
    QRect CharacterRect(qsizetype position);
    qsizetype PositionAt(QPoint point);
    // The context menu as the edit area shows it (the caller owns it).
    QMenu* CreateContextMenu();
    // Where the text dragged over the edit area would land (the drop caret
    // is shown there), -1 when nothing is dragged over it.
    qsizetype DropPosition() const { return FDropPosition; }

    // The editing rules and the view, for the string list, the accessible
    // interface and tests.
    EditController& Controller() { return FController; }
    const EditController& Controller() const { return FController; }
    Viewport& View() { return FView; }

    QSize sizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    // Ends an open composition before something else changes the text or
    // the caret: the input method is asked to commit it where it was typed
    // (QInputMethod::commit, while this edit area is the focus object); what
    // it leaves open is cancelled. Nothing happens without a composition.
    void CommitPreedit();
    // The composition shown at the caret (empty when none).
    const QString& PreeditText() const { return FPreedit; }

  signals:
    // The text changed (by typing, an edit command, undo, redo or a whole
    // replacement).
    void Changed();
    void SelectionChanged();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Runs the drag of the selected text until it is dropped and returns
    // the action the drop took (QDrag::exec, modal).
    virtual Qt::DropAction ExecDrag(QDrag& drag);

  private:
    friend class TMemoXSelectionData;

    // Runs an event handler's work through RunHandler, this edit area as the
    // sender.
    template <class Action> void Guarded(Action&& action);

    // EditObserver: after any change of the text, layout, caret, view,
    // signals and notifications; none of it throws, the change is made by
    // then.
    qsizetype editedTextWanted() const override;
    void edited(const TextBuffer::Change& change, const QString& removedText,
                const QString& insertedText) override;
    void replaced(const TextBuffer::Change& change, bool whole) override;
    void selectionMoved(TextBuffer::Selection old) override;
    void aboutToChange(qsizetype position, qsizetype removed) override;
    // `edit`: an edit, whose old selection lay inside the changed range (an
    // undo or redo gives back a selection that may lie anywhere).
    void TextChanged(const TextBuffer::Change& change, bool edit);
    void ShowChange(const TextBuffer::Change& change, bool edit);

    // Where the text is shown: inside the frame, with a small margin.
    QRect TextRect() const;
    void EnsureCaretVisible();
    // After the view scrolled: repaint, tell the input method.
    void ViewScrolled();
    void ScrollLines(qsizetype count);
    void Move(EditController::Movement movement, bool select);

    void RestartBlink();
    void UpdateCaret();
    // Offers the selection as the X selection, when there is one.
    void SetXSelection();
    // Moves the offered range along with a change wholly before it, once
    // the change is made (a change reaching into it took a copy first).
    void XSelectionFollows(const TextBuffer::Change& change);
    // The offered X selection was given up (`offer` deleted by the clipboard).
    void XSelectionDropped(const QMimeData* offer);
    // Whether a press at `point` falls on the selected text.
    bool OverSelection(QPoint point);
    // Drags the selected text; a move to another program deletes it here.
    void StartDrag();
    void SetDropPosition(qsizetype position);
    // The text of the clipboard (of its `mode`) or of dropped data; throws
    // EOutOfMemory when it does not fit in memory.
    static QString ClipboardText(QClipboard::Mode mode);
    static QString MimeText(const QMimeData& data);
    // `text` with each CR LF as LF, every other unit as held.
    static QString ClipboardForm(QString text);
    bool AcceptsMime(const QMimeData* data) const;

    std::unique_ptr<TMemoStrings> FLines;
    TextBuffer FBuffer;
    Viewport FView;
    EditController FController;
    TFont FFont;
    bool FParentFont = true;

    // Shows the composition at the caret, as the input method formats it.
    void ShowPreedit();

    QString FPreedit;
    int FPreeditCursor = 0;
    bool FPreeditCaretShown = true;
    QList<QTextLayout::FormatRange> FPreeditFormats; // relative to the preedit
    // What the input method committed when CommitPreedit asked it to, until
    // its next event; FEndingPreedit while it is asked.
    QString FEndedPreedit;
    bool FEndingPreedit = false;

    QBasicTimer FBlinkTimer;
    bool FCaretShown = true;
    QRect FCaretRect;

    // The mouse: what a press began selecting (by word or line after a
    // double or triple click), and the auto-scroll while dragging.
    enum class SelectBy { Character, Word, Line };
    SelectBy FSelectBy = SelectBy::Character;
    std::pair<qsizetype, qsizetype> FSelectOrigin{0, 0};
    bool FMousePressed = false;
    QBasicTimer FTripleClickTimer;
    QPoint FTripleClickPoint;
    QBasicTimer FScrollTimer;
    // Walks the exact wrap on, a slice at a time, while the view shows a
    // provisional one.
    QBasicTimer FWalkTimer;
    QPoint FLastMouse;
    int FWheelPending = 0; // wheel turn not yet scrolled, in eighths of a degree

    // The X selection offered: a range of the text, read when asked, or the
    // copy taken before the text under it changed.
    struct XSelectionOffer {
        qsizetype from = 0;
        qsizetype to = 0;
        std::optional<QString> copy;
    };
    std::optional<XSelectionOffer> FXSelection;
    const QMimeData* FXSelectionData = nullptr; // the clipboard's, only compared

    // Drag and drop: a press on the selection that may become a drag, a
    // drag of ours under way (and whether it was dropped here), the drop
    // caret's position.
    bool FDragPending = false;
    QPoint FDragOrigin;
    bool FDragging = false;
    bool FDroppedHere = false;
    qsizetype FDropPosition = -1;
};

template <class Action> void TMemo::Guarded(Action&& action)
{
    RunHandler(this, std::forward<Action>(action));
}
