#pragma once

#include "ui/EditController.h"

#include <QString>

#include <optional>

class QKeyEvent;

// What a key does in the edit area.
struct KeyAction {
    enum class Kind {
        None, // not the edit area's: the event is ignored (Tab moves the focus)
        Move, // `movement`, selecting when `select`
        Edit, // `command`
        Type, // `text` typed
        Undo,
        Redo,
        Cut,
        Copy,
        Paste,
        SelectAll,
    };
    Kind kind = Kind::None;
    EditController::Movement movement = EditController::Movement::NextChar;
    bool select = false;
    EditController::Command command = EditController::Command::Backspace;
    QString text;
};

// The caret movement a key makes, with whether it selects.
std::optional<KeyAction> MovementFor(const QKeyEvent& event);
// The editing or clipboard command a key gives, or the text it types.
std::optional<KeyAction> EditFor(const QKeyEvent& event);
// Either of the above; Kind::None for a key the edit area does not take.
KeyAction KeyActionFor(const QKeyEvent& event);
// Whether the edit area takes the key before any shortcut does.
bool OverridesShortcut(const QKeyEvent& event);
