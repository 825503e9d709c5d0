// The edit area's input: keys, input methods, the mouse, the context menu,
// drag and drop.

#include "ui/Memo.h"

#include "ui/MemoKeys.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <algorithm>
#include <utility>

namespace {

// Surrounding text given to an input method, each side of the caret.
constexpr qsizetype SurroundingUnits = 1000;

} // namespace

// Accepting a ShortcutOverride makes Qt deliver the key as an ordinary press, so it reaches
// keyPressEvent instead of triggering a matching shortcut.
bool TMemo::event(QEvent* event)
{
    // Keys the edit area acts on go to it before any shortcut.
    if (event->type() == QEvent::ShortcutOverride &&
        OverridesShortcut(*static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QFrame::event(event);
}

void TMemo::Move(EditController::Movement movement, bool select)
{
    FController.move(movement, select);
    // A page move scrolls the view, also where the caret stays.
    if (movement == EditController::Movement::NextPage ||
        movement == EditController::Movement::PreviousPage)
        ViewScrolled();
    // A keyboard selection has no button release to end it, so the X selection is set after each
    // extending move; the mouse does this in mouseReleaseEvent.
    if (select)
        SetXSelection();
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    Guarded([&] {
        using Kind = KeyAction::Kind;
        const KeyAction action = KeyActionFor(*event);
        // An open composition is ended before the action runs, so the action works on settled text
        // and a settled caret. A key without an action leaves the composition open.
        if (action.kind != Kind::None)
            CommitPreedit();
        switch (action.kind) {
        case Kind::None:
            // An ignored key press is passed on by Qt to the parent widget.
            event->ignore();
            break;
        case Kind::Move:
            Move(action.movement, action.select);
            break;
        case Kind::Edit:
            FController.execute(action.command);
            break;
        case Kind::Type:
            FController.type(action.text);
            break;
        case Kind::Undo:
            Undo();
            break;
        case Kind::Redo:
            Redo();
            break;
        case Kind::Cut:
            CutToClipboard();
            break;
        case Kind::Copy:
            CopyToClipboard();
            break;
        case Kind::Paste:
            PasteFromClipboard();
            break;
        case Kind::SelectAll:
            SelectAll();
            break;
        }
    });
}

// --- input methods ---

void TMemo::inputMethodEvent(QInputMethodEvent* event)
{
    Guarded([&] {
        // Where the input method's engine commits a composition itself when
        // it is reset (the ibus daemon does for the engines that ask it to),
        // the composition CommitPreedit had it commit comes a second time,
        // as the next event that carries anything: that one is dropped.
        const bool empty = event->commitString().isEmpty() && event->preeditString().isEmpty() &&
                           event->replacementLength() == 0;
        // Example: CommitPreedit ends the composition "ka", and the commit arriving during that
        // call is inserted and remembered in FEndedPreedit. If the next event with content again
        // only commits "ka", it is dropped; if it commits "x" or starts a new preedit, it is
        // handled as usual.
        if (!FEndedPreedit.isEmpty() && !empty) {
            // The remembered text is cleared by the first event with content, whether it matches
            // or not. Otherwise the same word, composed again later, would be swallowed.
            const QString ended = std::exchange(FEndedPreedit, QString());
            if (FPreedit.isEmpty() && event->preeditString().isEmpty() &&
                event->replacementLength() == 0 && event->commitString() == ended) {
                event->accept();
                return;
            }
        }
        if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
            // A replacement that would split a surrogate pair takes the
            // whole character at its start and leaves it at its end.
            if (event->replacementLength() > 0 && !HasSelection()) {
                // The replacement start is relative to the caret: with the caret at 10, a start of
                // -3 and a length of 3 select [7, 10), which the insertion then replaces. An
                // existing selection takes precedence over this range.
                const qsizetype from = CaretPosition() + event->replacementStart();
                FController.setSelection(from, from + event->replacementLength());
            }
            FController.insertExternal(event->commitString());
            FController.closeTypingStep();
            // The flag is set only while CommitPreedit is inside the input method's commit call,
            // so commits from normal composing are not remembered and can repeat freely.
            if (FEndingPreedit)
                FEndedPreedit = event->commitString();
        }
        // Each event carries the whole preedit state, not a difference. An event that only commits
        // has an empty preedit string and so ends the composition here.
        FPreedit = event->preeditString();
        // Without a Cursor attribute the caret stands at the end of the preedit and is shown.
        FPreeditCursor = int(FPreedit.size());
        FPreeditCaretShown = true;
        FPreeditFormats.clear();
        for (const QInputMethodEvent::Attribute& a : event->attributes()) {
            if (a.type == QInputMethodEvent::Cursor) {
                FPreeditCursor = std::clamp(a.start, 0, int(FPreedit.size()));
                // A Cursor attribute of length 0 asks for a hidden caret.
                FPreeditCaretShown = a.length != 0;
            } else if (a.type == QInputMethodEvent::TextFormat) {
                // A range is kept within the preedit text.
                const int start = std::clamp(a.start, 0, int(FPreedit.size()));
                // With a preedit of 4 units, a range starting at 2 with length 5 ends at 4 and is
                // kept as 2 units. A negative length gives an empty range, which the test below
                // drops.
                const int end = std::clamp(a.start + a.length, start, int(FPreedit.size()));
                const QTextCharFormat format = qvariant_cast<QTextFormat>(a.value).toCharFormat();
                if (format.isValid() && end > start)
                    FPreeditFormats.append({start, end - start, format});
            }
        }
        // This is needed for an empty preedit too, as it takes the previous one out of the layout.
        ShowPreedit();
        EnsureCaretVisible();
        update();
        // The candidate window follows the caret inside the preedit.
        if (hasFocus())
            QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
        event->accept();
    });
}

// The preedit is handed to the layout at the caret and is not written to the buffer. The layout
// has to be told again whenever the preedit fields change, as inputMethodEvent and CommitPreedit
// do.
void TMemo::ShowPreedit()
{
    FView.layout().setPreedit(CaretPosition(), FPreedit, FPreeditCursor, FPreeditFormats);
}

// Ends the composition in two stages: the focused widget first asks the input method to commit,
// which comes back through inputMethodEvent. Whatever preedit is left after that is discarded
// without being inserted. The text and caret can change here, so callers must compute positions
// afterwards.
void TMemo::CommitPreedit()
{
    if (FPreedit.isEmpty())
        return;
    // The input method answers with an event that commits or clears it.
    if (QGuiApplication::focusObject() == this) {
        FEndingPreedit = true;
        QGuiApplication::inputMethod()->commit();
        FEndingPreedit = false;
    }
    // Empty here means that inputMethodEvent has run during the commit call and already updated
    // the layout.
    if (FPreedit.isEmpty())
        return;
    FPreedit.clear();
    FPreeditFormats.clear();
    ShowPreedit();
    update();
}

// Answers describe a window of the caret's line reaching at most SurroundingUnits to each side.
// Cursor and anchor positions are relative to the window's start and must stay consistent with the
// surrounding text returned for it.
QVariant TMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    auto* self = const_cast<TMemo*>(this);
    const qsizetype caret = CaretPosition();
    const qsizetype line = FBuffer.lineOf(caret);
    // The surrounding text splits no surrogate pair.
    const qsizetype from =
        FController.outOfSurrogatePair(std::max(FBuffer.lineStart(line), caret - SurroundingUnits));
    const qsizetype to =
        FController.outOfSurrogatePair(std::min(FBuffer.lineEnd(line), caret + SurroundingUnits));
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return self->CaretRect();
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
        // With a line starting at 5000 and the caret at 7500, the window starts at 6500 and the
        // answer is 1000, if no surrogate pair moves the edge.
        return int(caret - from);
    case Qt::ImAnchorPosition:
        // An anchor outside the window is reported at its nearer edge, so the offset stays within
        // the surrounding text.
        return int(std::clamp(Anchor(), from, to) - from);
    case Qt::ImAbsolutePosition:
        // Unlike the two positions above, this one counts from the start of the whole text.
        return caret;
    case Qt::ImSurroundingText:
        return FBuffer.mid(from, to - from);
    case Qt::ImTextBeforeCursor:
        return FBuffer.mid(from, caret - from);
    case Qt::ImTextAfterCursor:
        return FBuffer.mid(caret, to - caret);
    case Qt::ImCurrentSelection: {
        // A long selection is answered with its first units only, which keeps a select-all of a
        // large text from being copied whole.
        const qsizetype end =
            FController.outOfSurrogatePair(SelStart() + std::min(SelLength(), SurroundingUnits));
        return FBuffer.mid(SelStart(), end - SelStart());
    }
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImMaximumTextLength:
        // An invalid value tells the input method that there is no length limit.
        return QVariant();
    default:
        return QFrame::inputMethodQuery(query);
    }
}

// --- the mouse ---

void TMemo::mousePressEvent(QMouseEvent* event)
{
    Guarded([&] {
        // The composition ends where it was typed before the click acts.
        CommitPreedit();
        // The position is taken after CommitPreedit, which may have changed the text and so
        // shifted offsets.
        const qsizetype at = PositionAt(event->position().toPoint());
        FLastMouse = event->position().toPoint();
        if (event->button() == Qt::LeftButton) {
            FMousePressed = true;
            // mouseDoubleClickEvent starts the timer and records the point; a press soon after and
            // close by counts as the third click.
            const bool triple =
                FTripleClickTimer.isActive() &&
                (event->position().toPoint() - FTripleClickPoint).manhattanLength() <
                    QApplication::startDragDistance();
            // This is tested before OverSelection because the double click has left the word under
            // the pointer selected, and the third press would otherwise prepare a drag.
            if (triple) {
                FSelectBy = SelectBy::Line;
                FSelectOrigin = FController.paragraphAt(at);
                SetSelection(FSelectOrigin.first, FSelectOrigin.second);
            } else if (event->modifiers() & Qt::ShiftModifier) {
                FSelectBy = SelectBy::Character;
                FController.moveCaret(at, true);
            } else if (OverSelection(event->position().toPoint())) {
                // A drag of the selection, once the mouse moves far enough;
                // the release places the caret otherwise.
                FMousePressed = false;
                FDragPending = true;
                FDragOrigin = event->position().toPoint();
            } else {
                FSelectBy = SelectBy::Character;
                FController.moveCaret(at, false);
            }
        } else if (event->button() == Qt::MiddleButton) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (clipboard->supportsSelection()) {
                // The text is fetched before the selection is changed below, as it may come from
                // this memo's own selection.
                const QString text = ClipboardText(QClipboard::Selection);
                if (!text.isEmpty()) {
                    // Collapsing the selection to the click makes the text go in there rather than
                    // over what was selected.
                    SetSelection(at, at);
                    FController.insertExternal(text);
                }
            }
        }
        event->accept();
    });
}

void TMemo::mouseMoveEvent(QMouseEvent* event)
{
    Guarded([&] {
        if (FDragPending && (event->buttons() & Qt::LeftButton) &&
            (event->position().toPoint() - FDragOrigin).manhattanLength() >
                QApplication::startDragDistance()) {
            FDragPending = false;
            StartDrag();
            return;
        }
        if (!FMousePressed || !(event->buttons() & Qt::LeftButton))
            return;
        FLastMouse = event->position().toPoint();
        // While the pointer is above or below the text, the timer runs so that selecting can go on
        // without further mouse moves; the release stops it.
        if (FLastMouse.y() < TextRect().top() || FLastMouse.y() > TextRect().bottom())
            FScrollTimer.start(50, this);
        const qsizetype at = PositionAt(FLastMouse);
        if (FSelectBy == SelectBy::Character) {
            FController.moveCaret(at, true);
            return;
        }
        // With the origin word [10, 15), moving into a word [3, 7) selects from 15 back to 3, and
        // moving into [20, 24) selects from 10 to 24. The origin stays selected either way, and
        // the caret is on the pointer's side.
        const auto piece =
            FSelectBy == SelectBy::Word ? FController.wordAt(at) : FController.paragraphAt(at);
        if (piece.first < FSelectOrigin.first)
            SetSelection(FSelectOrigin.second, piece.first);
        else
            SetSelection(FSelectOrigin.first, std::max(piece.second, FSelectOrigin.second));
    });
}

void TMemo::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && FDragPending) {
        FDragPending = false;
        // The press over the selection left the caret alone, so a click without a drag places it
        // now and drops the selection.
        Guarded([&] { FController.moveCaret(PositionAt(event->position().toPoint()), false); });
        return;
    }
    if (event->button() == Qt::LeftButton) {
        FMousePressed = false;
        FScrollTimer.stop();
        SetXSelection();
    }
}

void TMemo::mouseDoubleClickEvent(QMouseEvent* event)
{
    Guarded([&] {
        if (event->button() != Qt::LeftButton)
            return;
        CommitPreedit();
        const qsizetype at = PositionAt(event->position().toPoint());
        // The button counts as held, so moving on extends the selection by whole words from
        // FSelectOrigin.
        FMousePressed = true;
        FSelectBy = SelectBy::Word;
        FSelectOrigin = FController.wordAt(at);
        SetSelection(FSelectOrigin.first, FSelectOrigin.second);
        SetXSelection();
        FTripleClickPoint = event->position().toPoint();
        FTripleClickTimer.start(QApplication::doubleClickInterval(), this);
    });
}

void TMemo::wheelEvent(QWheelEvent* event)
{
    // Three lines a notch, or what the desktop sets.
    FWheelPending += event->angleDelta().y();
    // A notch is 120 units, and the remainder is kept for fine-grained devices: three deltas of 40
    // make one notch. Division truncates toward zero, so -150 gives -1 notch and leaves -30.
    const int notches = FWheelPending / 120;
    FWheelPending -= notches * 120;
    // A positive delta means the wheel turned away from the user, which scrolls up, hence the
    // negated count.
    if (notches != 0)
        ScrollLines(qsizetype(-notches) * QApplication::wheelScrollLines());
    event->accept();
}

// --- the context menu ---

QMenu* TMemo::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    const auto add = [&](const QString& text, QKeySequence::StandardKey key, bool enabled,
                         auto&& action) {
        QAction* a = menu->addAction(text);
        a->setShortcut(QKeySequence(key));
        a->setEnabled(enabled);
        // The action is captured by value because the connection outlives this function.
        connect(a, &QAction::triggered, this, [this, action] { Guarded(action); });
        return a;
    };
    const bool selection = HasSelection();
    add(tr("&Undo"), QKeySequence::Undo, CanUndo(), [this] { Undo(); });
    add(tr("&Redo"), QKeySequence::Redo, CanRedo(), [this] { Redo(); });
    menu->addSeparator();
    add(tr("Cu&t"), QKeySequence::Cut, selection, [this] { CutToClipboard(); });
    add(tr("&Copy"), QKeySequence::Copy, selection, [this] { CopyToClipboard(); });
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    add(tr("&Paste"), QKeySequence::Paste, clip && clip->hasText(),
        [this] { PasteFromClipboard(); });
    add(tr("&Delete"), QKeySequence::Delete, selection, [this] { ClearSelection(); });
    menu->addSeparator();
    add(tr("Select &All"), QKeySequence::SelectAll, FBuffer.length() > 0, [this] { SelectAll(); });
    return menu;
}

void TMemo::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateContextMenu();
    // popup returns at once, so the menu has to outlive this call and deletes itself on closing.
    // Building a new one each time keeps the enabled states current.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// --- drag and drop ---

bool TMemo::OverSelection(QPoint point)
{
    const qsizetype start = SelStart();
    const qsizetype end = start + SelLength();
    if (start == end)
        return false;
    // For a selection [5, 9), positions 6 to 8 are inside. Position 5 can also come from a point
    // over the character before it, and 9 from one over the character after, so the edges check
    // the rectangles of characters 5 and 8.
    const qsizetype at = PositionAt(point);
    if (at > start && at < end)
        return true;
    // At an edge, only over the selected character beside it.
    if (at == start)
        return CharacterRect(at).contains(point);
    return at == end && CharacterRect(at - 1).contains(point);
}

Qt::DropAction TMemo::ExecDrag(QDrag& drag)
{
    return drag.exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

void TMemo::StartDrag()
{
    FScrollTimer.stop();
    // The ends are kept because the selection may change while the drag runs; they are restored
    // before the moved text is deleted.
    const qsizetype anchor = Anchor();
    const qsizetype caret = CaretPosition();
    auto* dragged = new QMimeData;
    dragged->setText(SelTextForClipboard());
    QDrag* drag = new QDrag(this);
    drag->setMimeData(dragged);
    // exec returns only when the drag is over, so a drop on this memo runs dropEvent inside the
    // call. FDragging tells it the text is our own, and FDroppedHere reports back that it was
    // handled.
    FDragging = true;
    FDroppedHere = false;
    const Qt::DropAction action = ExecDrag(*drag);
    FDragging = false;
    drag->deleteLater();
    // Moved into another program: the text leaves here. A drop here has
    // moved it already.
    if (action == Qt::MoveAction && !FDroppedHere) {
        SetSelection(anchor, caret);
        ClearSelection();
    }
}

bool TMemo::AcceptsMime(const QMimeData* mime) const
{
    // Files (URLs) are refused, also when they come with a text form.
    return mime && mime->hasText() && !mime->hasUrls();
}

// A position of -1 means no drop mark. Only the old and the new mark's rectangles are repainted.
void TMemo::SetDropPosition(qsizetype position)
{
    if (position == FDropPosition)
        return;
    if (FDropPosition >= 0)
        update(FView.caretRect(FDropPosition));
    FDropPosition = position;
    if (FDropPosition >= 0)
        update(FView.caretRect(FDropPosition));
}

void TMemo::dragEnterEvent(QDragEnterEvent* event)
{
    dragMoveEvent(event);
}

void TMemo::dragMoveEvent(QDragMoveEvent* event)
{
    if (!AcceptsMime(event->mimeData())) {
        SetDropPosition(-1);
        event->ignore();
        return;
    }
    Guarded([&] { SetDropPosition(PositionAt(event->position().toPoint())); });
    event->acceptProposedAction();
}

void TMemo::dragLeaveEvent(QDragLeaveEvent* /*event*/)
{
    SetDropPosition(-1);
}

void TMemo::dropEvent(QDropEvent* event)
{
    SetDropPosition(-1);
    if (!AcceptsMime(event->mimeData())) {
        event->ignore();
        return;
    }
    Guarded([&] {
        CommitPreedit();
        const qsizetype at = PositionAt(event->position().toPoint());
        if (!FDragging) {
            FController.insertAt(at, MimeText(*event->mimeData()));
            event->acceptProposedAction();
            return;
        }
        // Our own selection: moved, or copied with Ctrl held; a drop onto
        // itself does nothing.
        const bool copy = event->modifiers() & Qt::ControlModifier;
        // On a refused drop FDroppedHere stays false and the event is ignored.
        if (!FController.dropSelection(at, copy)) {
            event->ignore();
            return;
        }
        // Without this, StartDrag would take the move for one into another program and delete the
        // selection after the drop.
        FDroppedHere = true;
        // The action is set explicitly, as the proposed one may differ from what was done here.
        event->setDropAction(copy ? Qt::CopyAction : Qt::MoveAction);
        event->accept();
    });
}
