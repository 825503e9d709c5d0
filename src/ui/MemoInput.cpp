// The edit area's input: keys, input methods, the mouse, the context menu,
// drag and drop.

#include "ui/Memo.h"

#include "ui/MemoLayout.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <functional>

namespace {

// Surrounding text given to an input method, each side of the caret.
constexpr qsizetype SurroundingUnits = 1000;

bool isWordBoundaryKey(const QKeyEvent* event)
{
    return event->matches(QKeySequence::DeleteStartOfWord) ||
           event->matches(QKeySequence::DeleteEndOfWord);
}

} // namespace

bool TMemo::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys the edit area acts on go to it before any shortcut.
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers();
        const bool text = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                          !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        if (text || key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo) ||
            key->matches(QKeySequence::Cut) || key->matches(QKeySequence::Copy) ||
            key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::Delete) || isWordBoundaryKey(key) ||
            key->key() == Qt::Key_Home || key->key() == Qt::Key_End || key->key() == Qt::Key_Left ||
            key->key() == Qt::Key_Right || key->key() == Qt::Key_Up || key->key() == Qt::Key_Down ||
            key->key() == Qt::Key_Backspace) {
            event->accept();
            return true;
        }
    }
    return QFrame::event(event);
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    Guarded([&] {
        using QKS = QKeySequence;
        const auto is = [&](QKS::StandardKey key) { return event->matches(key); };
        // Movement: each standard key and its selecting form.
        struct Move {
            QKS::StandardKey move, select;
            std::function<qsizetype()> to;
        };
        const auto next = [&](QTextLayout::CursorMode mode) {
            // With a selection, moving by character collapses it to its edge.
            return FLayout->nextCursorPosition(FCaret, mode);
        };
        const auto previous = [&](QTextLayout::CursorMode mode) {
            return FLayout->previousCursorPosition(FCaret, mode);
        };
        const auto lineOfCaret = [&] { return FLayout->lineAt(FCaret); };
        const Move moves[] = {
            {QKS::MoveToNextChar, QKS::SelectNextChar,
             [&] { return next(QTextLayout::SkipCharacters); }},
            {QKS::MoveToPreviousChar, QKS::SelectPreviousChar,
             [&] { return previous(QTextLayout::SkipCharacters); }},
            {QKS::MoveToNextWord, QKS::SelectNextWord,
             [&] { return next(QTextLayout::SkipWords); }},
            {QKS::MoveToPreviousWord, QKS::SelectPreviousWord,
             [&] { return previous(QTextLayout::SkipWords); }},
            {QKS::MoveToNextLine, QKS::SelectNextLine, [&] { return PositionLinesAway(1); }},
            {QKS::MoveToPreviousLine, QKS::SelectPreviousLine,
             [&] { return PositionLinesAway(-1); }},
            {QKS::MoveToNextPage, QKS::SelectNextPage,
             [&] {
                 const int page = PageLines();
                 const qsizetype to = PositionLinesAway(page);
                 ScrollLines(page);
                 return to;
             }},
            {QKS::MoveToPreviousPage, QKS::SelectPreviousPage,
             [&] {
                 const int page = PageLines();
                 const qsizetype to = PositionLinesAway(-page);
                 ScrollLines(-page);
                 return to;
             }},
            {QKS::MoveToStartOfLine, QKS::SelectStartOfLine,
             [&] { return FLayout->lineStart(lineOfCaret()); }},
            {QKS::MoveToEndOfLine, QKS::SelectEndOfLine,
             [&] { return FLayout->positionAtX(lineOfCaret(), 1e9); }},
            {QKS::MoveToStartOfBlock, QKS::SelectStartOfBlock,
             [&] { return FBuffer.lineStart(FBuffer.lineOf(FCaret)); }},
            {QKS::MoveToEndOfBlock, QKS::SelectEndOfBlock,
             [&] { return FBuffer.lineEnd(FBuffer.lineOf(FCaret)); }},
            {QKS::MoveToStartOfDocument, QKS::SelectStartOfDocument, [] { return qsizetype(0); }},
            {QKS::MoveToEndOfDocument, QKS::SelectEndOfDocument, [&] { return FBuffer.length(); }},
        };
        for (const Move& m : moves) {
            const bool select = is(m.select);
            if (!select && !is(m.move))
                continue;
            const bool vertical =
                m.move == QKS::MoveToNextLine || m.move == QKS::MoveToPreviousLine ||
                m.move == QKS::MoveToNextPage || m.move == QKS::MoveToPreviousPage;
            qsizetype to;
            if (!select && HasSelection() && m.move == QKS::MoveToNextChar)
                to = std::max(FAnchor, FCaret);
            else if (!select && HasSelection() && m.move == QKS::MoveToPreviousChar)
                to = SelStart();
            else
                to = m.to();
            const qreal x = FDesiredX;
            MoveCaret(to, select);
            FDesiredX = vertical ? x : -1;
            if (select)
                SetXSelection();
            return;
        }

        if (is(QKS::Undo)) {
            Undo();
        } else if (is(QKS::Redo) ||
                   (event->key() == Qt::Key_Y && event->modifiers() == Qt::ControlModifier) ||
                   (event->key() == Qt::Key_Z &&
                    event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier))) {
            Redo();
        } else if (is(QKS::Cut)) {
            CutToClipboard();
        } else if (is(QKS::Copy)) {
            CopyToClipboard();
        } else if (is(QKS::Paste)) {
            PasteFromClipboard();
        } else if (is(QKS::SelectAll)) {
            SelectAll();
        } else if (is(QKS::DeleteStartOfWord)) {
            DeleteSelectionOr(FLayout->previousCursorPosition(FCaret, QTextLayout::SkipWords),
                              FCaret);
        } else if (is(QKS::DeleteEndOfWord)) {
            DeleteSelectionOr(FCaret, FLayout->nextCursorPosition(FCaret, QTextLayout::SkipWords));
        } else if (is(QKS::DeleteEndOfLine)) {
            DeleteSelectionOr(FCaret, FLayout->positionAtX(FLayout->lineAt(FCaret), 1e9));
        } else if (is(QKS::Delete)) {
            DeleteSelectionOr(FCaret,
                              FLayout->nextCursorPosition(FCaret, QTextLayout::SkipCharacters));
        } else if (event->key() == Qt::Key_Backspace &&
                   !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
            // Back over one code point (a combining mark alone), or a whole
            // CR LF.
            qsizetype from = FCaret - 1;
            if (from >= 1 && FBuffer.at(from) == u'\n' && FBuffer.at(from - 1) == u'\r')
                --from;
            else if (from >= 1 && QChar::isLowSurrogate(FBuffer.at(from)) &&
                     QChar::isHighSurrogate(FBuffer.at(from - 1)))
                --from;
            DeleteSelectionOr(from, FCaret);
        } else if (is(QKS::InsertParagraphSeparator) || is(QKS::InsertLineSeparator) ||
                   event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            InsertExternal(QStringLiteral("\r\n"), EditKind::Typing);
        } else if (event->key() == Qt::Key_Tab && (event->modifiers() & Qt::ControlModifier)) {
            // Tab moves the focus; Ctrl+Tab types a tab.
            InsertExternal(QStringLiteral("\t"), EditKind::Typing);
        } else if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
            // Never typed, also when no other control can take the focus.
            event->ignore();
        } else {
            const QString text = event->text();
            const bool printable =
                !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
                    return c.unicode() >= 0x20 && c.unicode() != 0x7F;
                });
            const Qt::KeyboardModifiers mods = event->modifiers();
            if (printable && !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
                InsertExternal(text, EditKind::Typing);
            } else {
                event->ignore();
            }
        }
    });
}

// --- input methods ---

void TMemo::inputMethodEvent(QInputMethodEvent* event)
{
    Guarded([&] {
        if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
            if (event->replacementLength() > 0 && !HasSelection()) {
                const qsizetype from = FCaret + event->replacementStart();
                SetSelection(from, from + event->replacementLength());
            }
            InsertExternal(event->commitString(), EditKind::Other);
            FBuffer.closeTypingStep();
        }
        FPreedit = event->preeditString();
        FPreeditCursor = int(FPreedit.size());
        for (const QInputMethodEvent::Attribute& a : event->attributes())
            if (a.type == QInputMethodEvent::Cursor)
                FPreeditCursor = a.start;
        FLayout->setPreedit(FCaret, FPreedit, FPreeditCursor);
        EnsureCaretVisible();
        update();
        event->accept();
    });
}

QVariant TMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    auto* self = const_cast<TMemo*>(this);
    const qsizetype line = FBuffer.lineOf(FCaret);
    const qsizetype from = std::max(FBuffer.lineStart(line), FCaret - SurroundingUnits);
    const qsizetype to = std::min(FBuffer.lineEnd(line), FCaret + SurroundingUnits);
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return self->CaretRect();
    case Qt::ImFont:
        return font();
    case Qt::ImCursorPosition:
        return int(FCaret - from);
    case Qt::ImAnchorPosition:
        return int(std::clamp(FAnchor, from, to) - from);
    case Qt::ImAbsolutePosition:
        return FCaret;
    case Qt::ImSurroundingText:
        return FBuffer.mid(from, to - from);
    case Qt::ImTextBeforeCursor:
        return FBuffer.mid(from, FCaret - from);
    case Qt::ImTextAfterCursor:
        return FBuffer.mid(FCaret, to - FCaret);
    case Qt::ImCurrentSelection:
        return FBuffer.mid(SelStart(), std::min(SelLength(), SurroundingUnits));
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImMaximumTextLength:
        return QVariant();
    default:
        return QFrame::inputMethodQuery(query);
    }
}

// --- the mouse ---

std::pair<qsizetype, qsizetype> TMemo::WordAt(qsizetype position)
{
    const qsizetype line = FBuffer.lineOf(position);
    const qsizetype from = std::max(FBuffer.lineStart(line), position - 256);
    const qsizetype to = std::min(FBuffer.lineEnd(line), position + 256);
    const QString window = FBuffer.mid(from, to - from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, window);
    finder.setPosition(position - from);
    qsizetype start =
        finder.isAtBoundary() && finder.boundaryReasons().testFlag(QTextBoundaryFinder::StartOfItem)
            ? position - from
            : finder.toPreviousBoundary();
    finder.setPosition(position - from);
    qsizetype end = finder.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0)
        end = window.size();
    return {from + start, from + end};
}

std::pair<qsizetype, qsizetype> TMemo::ParagraphAt(qsizetype position) const
{
    const qsizetype line = FBuffer.lineOf(position);
    const qsizetype end = FBuffer.lineEnd(line);
    return {FBuffer.lineStart(line), end < FBuffer.length() ? end + 2 : end};
}

void TMemo::mousePressEvent(QMouseEvent* event)
{
    Guarded([&] {
        const qsizetype at = PositionAt(event->position().toPoint());
        FLastMouse = event->position().toPoint();
        if (event->button() == Qt::LeftButton) {
            FMousePressed = true;
            const bool triple =
                FTripleClickTimer.isActive() &&
                (event->position().toPoint() - FTripleClickPoint).manhattanLength() <
                    QApplication::startDragDistance();
            if (triple) {
                FSelectBy = SelectBy::Line;
                FSelectOrigin = ParagraphAt(at);
                SetSelection(FSelectOrigin.first, FSelectOrigin.second);
            } else if (event->modifiers() & Qt::ShiftModifier) {
                FSelectBy = SelectBy::Character;
                MoveCaret(at, true);
            } else {
                FSelectBy = SelectBy::Character;
                MoveCaret(at, false);
            }
        } else if (event->button() == Qt::MiddleButton) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (clipboard->supportsSelection()) {
                const QString text = clipboard->text(QClipboard::Selection);
                if (!text.isEmpty()) {
                    SetSelection(at, at);
                    InsertExternal(text, EditKind::Other);
                }
            }
        }
        event->accept();
    });
}

void TMemo::mouseMoveEvent(QMouseEvent* event)
{
    Guarded([&] {
        if (!FMousePressed || !(event->buttons() & Qt::LeftButton))
            return;
        FLastMouse = event->position().toPoint();
        if (FLastMouse.y() < TextTop() || FLastMouse.y() > TextBottom())
            FScrollTimer.start(50, this);
        const qsizetype at = PositionAt(FLastMouse);
        if (FSelectBy == SelectBy::Character) {
            MoveCaret(at, true);
            return;
        }
        const auto piece = FSelectBy == SelectBy::Word ? WordAt(at) : ParagraphAt(at);
        if (piece.first < FSelectOrigin.first)
            SetSelection(FSelectOrigin.second, piece.first);
        else
            SetSelection(FSelectOrigin.first, std::max(piece.second, FSelectOrigin.second));
    });
}

void TMemo::mouseReleaseEvent(QMouseEvent* event)
{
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
        const qsizetype at = PositionAt(event->position().toPoint());
        FMousePressed = true;
        FSelectBy = SelectBy::Word;
        FSelectOrigin = WordAt(at);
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
    const int notches = FWheelPending / 120;
    FWheelPending -= notches * 120;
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
    add(tr("Delete"), QKeySequence::Delete, selection, [this] { ClearSelection(); });
    menu->addSeparator();
    add(tr("Select All"), QKeySequence::SelectAll, FBuffer.length() > 0, [this] { SelectAll(); });
    return menu;
}

void TMemo::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = CreateContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// --- drag and drop ---

bool TMemo::AcceptsMime(const QMimeData* mime) const
{
    // Files (URLs) are refused, also when they come with a text form.
    return mime && mime->hasText() && !mime->hasUrls();
}

void TMemo::dragEnterEvent(QDragEnterEvent* event)
{
    if (AcceptsMime(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMemo::dragMoveEvent(QDragMoveEvent* event)
{
    if (AcceptsMime(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMemo::dropEvent(QDropEvent* event)
{
    if (!AcceptsMime(event->mimeData())) {
        event->ignore();
        return;
    }
    Guarded([&] {
        const qsizetype at = PositionAt(event->position().toPoint());
        const QString text = event->mimeData()->text();
        SetSelection(at, at);
        InsertExternal(text, EditKind::Other);
        event->acceptProposedAction();
    });
}
