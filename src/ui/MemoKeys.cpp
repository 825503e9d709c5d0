/*
 * Turns a Qt key event into a KeyAction for the edit area, from two tables of platform standard
 * keys and a few keys tested by hand. KeyActionFor tries typed text first, then the movement table
 * through MovementFor, then EditFor, and falls back to Kind::None. OverridesShortcut makes its
 * own, separate test of the event instead of building an action. Nothing is kept between calls, so
 * each answer depends on the event and the platform's key bindings alone.
 */
#include "ui/MemoKeys.h"

#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>

namespace {

using QKS = QKeySequence;
using M = EditController::Movement;
using C = EditController::Command;
using Kind = KeyAction::Kind;

// Each standard movement key, its selecting form, and the movement.
struct MoveKey {
    QKS::StandardKey move, select;
    M movement;
};
constexpr MoveKey MoveKeys[] = {
    {QKS::MoveToNextChar, QKS::SelectNextChar, M::Right},
    {QKS::MoveToPreviousChar, QKS::SelectPreviousChar, M::Left},
    {QKS::MoveToNextWord, QKS::SelectNextWord, M::WordRight},
    {QKS::MoveToPreviousWord, QKS::SelectPreviousWord, M::WordLeft},
    {QKS::MoveToNextLine, QKS::SelectNextLine, M::NextLine},
    {QKS::MoveToPreviousLine, QKS::SelectPreviousLine, M::PreviousLine},
    {QKS::MoveToNextPage, QKS::SelectNextPage, M::NextPage},
    {QKS::MoveToPreviousPage, QKS::SelectPreviousPage, M::PreviousPage},
    {QKS::MoveToStartOfLine, QKS::SelectStartOfLine, M::StartOfLine},
    {QKS::MoveToEndOfLine, QKS::SelectEndOfLine, M::EndOfLine},
    {QKS::MoveToStartOfBlock, QKS::SelectStartOfBlock, M::StartOfParagraph},
    {QKS::MoveToEndOfBlock, QKS::SelectEndOfBlock, M::EndOfParagraph},
    {QKS::MoveToStartOfDocument, QKS::SelectStartOfDocument, M::StartOfText},
    {QKS::MoveToEndOfDocument, QKS::SelectEndOfDocument, M::EndOfText},
};

// The standard editing keys, in the order they are tried.
struct EditKey {
    QKS::StandardKey key;
    Kind kind;
    // Has a meaning only when `kind` is Edit; the other rows fill it with Backspace.
    C command;
};
// The first match wins. The Redo row also stands for the fixed chords in EditFor, so its place
// decides what is tried before them: Undo is, Cut and the rest are not.
constexpr EditKey EditKeys[] = {
    {QKS::Undo, Kind::Undo, C::Backspace},
    {QKS::Redo, Kind::Redo, C::Backspace},
    {QKS::Cut, Kind::Cut, C::Backspace},
    {QKS::Copy, Kind::Copy, C::Backspace},
    {QKS::Paste, Kind::Paste, C::Backspace},
    {QKS::SelectAll, Kind::SelectAll, C::Backspace},
    {QKS::DeleteStartOfWord, Kind::Edit, C::DeleteWordBack},
    {QKS::DeleteEndOfWord, Kind::Edit, C::DeleteWordForward},
    {QKS::DeleteEndOfLine, Kind::Edit, C::DeleteToEndOfLine},
    {QKS::Delete, Kind::Edit, C::Delete},
};

KeyAction action(Kind kind, C command = C::Backspace)
{
    KeyAction a;
    a.kind = kind;
    a.command = command;
    return a;
}

// The text a key types when it is a character key, printable, without
// Ctrl, Alt or Meta; empty otherwise.
QString typedText(const QKeyEvent& event)
{
    const QString text = event.text();
    // The empty test is needed because all_of is true for an empty range.
    const bool printable = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        // Tested per UTF-16 unit, so both halves of a surrogate pair pass, while a tab (0x09) or a
        // carriage return (0x0D) makes the whole text unprintable.
        return c.unicode() >= 0x20 && c.unicode() != 0x7F;
    });
    // Shift and the keypad flag do not count, so capitals and keypad digits are still typed.
    if (!printable ||
        (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return {};
    return text;
}

KeyAction typing(QString text)
{
    KeyAction a = action(Kind::Type);
    a.text = std::move(text);
    return a;
}

} // namespace

std::optional<KeyAction> MovementFor(const QKeyEvent& event)
{
    for (const MoveKey& m : MoveKeys) {
        // The selecting form is asked about first and its answer kept, so one row serves both
        // forms and `select` tells which of them matched.
        const bool select = event.matches(m.select);
        if (!select && !event.matches(m.move))
            continue;
        KeyAction a;
        a.kind = Kind::Move;
        a.movement = m.movement;
        a.select = select;
        return a;
    }
    return std::nullopt;
}

// Runs from the platform's bindings to the fixed keys to plain text. Each step relies on the
// earlier ones having returned, so a new key must go before any step that would also take it.
std::optional<KeyAction> EditFor(const QKeyEvent& event)
{
    const int key = event.key();
    const Qt::KeyboardModifiers mods = event.modifiers();
    for (const EditKey& e : EditKeys) {
        if (event.matches(e.key))
            return action(e.kind, e.command);
        // Redo also on Ctrl+Y and Ctrl+Shift+Z, whatever the platform binds.
        if (e.kind == Kind::Redo &&
            ((key == Qt::Key_Y && mods == Qt::ControlModifier) ||
             (key == Qt::Key_Z && mods == (Qt::ControlModifier | Qt::ShiftModifier))))
            return action(Kind::Redo);
    }
    // Backspace with Ctrl, Alt or Meta is a deletion only if a table row matched it above;
    // otherwise it falls through to typedText, which refuses those modifiers, and gives nullopt.
    if (key == Qt::Key_Backspace && !(mods & ~(Qt::ShiftModifier | Qt::KeypadModifier)))
        return action(Kind::Edit, C::Backspace);
    // Return and Enter are taken by key code too, whatever modifiers are held.
    if (event.matches(QKS::InsertParagraphSeparator) || event.matches(QKS::InsertLineSeparator) ||
        key == Qt::Key_Return || key == Qt::Key_Enter)
        return action(Kind::Edit, C::Enter);
    // Tab moves the focus; Ctrl+Tab types a tab.
    if (key == Qt::Key_Tab && (mods & Qt::ControlModifier))
        return action(Kind::Edit, C::Tab);
    // Never typed, also when no other control can take the focus.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
        return std::nullopt;
    QString text = typedText(event);
    if (text.isEmpty())
        return std::nullopt;
    return typing(std::move(text));
}

KeyAction KeyActionFor(const QKeyEvent& event)
{
    // A character key that types goes straight through: no platform binds a
    // standard key to one without Ctrl, Alt or Meta.
    if (event.key() < Qt::Key_Escape) {
        // Key codes below Key_Escape are those of characters; Tab, Backspace, Return and the
        // arrows lie above it and skip this step. Ctrl+C gets here, but its modifier leaves the
        // text empty, so it goes on to the tables.
        QString text = typedText(event);
        if (!text.isEmpty())
            return typing(std::move(text));
    }
    if (auto move = MovementFor(event))
        return *move;
    return EditFor(event).value_or(KeyAction{});
}

bool OverridesShortcut(const QKeyEvent& event)
{
    const Qt::KeyboardModifiers mods = event.modifiers();
    // Judged by the first unit alone; the empty test must come first, since at(0) needs a
    // character to read.
    const bool text = !event.text().isEmpty() && event.text().at(0).isPrint() &&
                      !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    const int key = event.key();
    // The keys named by code count with any modifiers, so Ctrl+Left is claimed as well as Left.
    return text || event.matches(QKS::Undo) || event.matches(QKS::Redo) ||
           event.matches(QKS::Cut) || event.matches(QKS::Copy) || event.matches(QKS::Paste) ||
           event.matches(QKS::SelectAll) || event.matches(QKS::Delete) ||
           event.matches(QKS::DeleteStartOfWord) || event.matches(QKS::DeleteEndOfWord) ||
           key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_Left ||
           key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down ||
           key == Qt::Key_Backspace;
}
