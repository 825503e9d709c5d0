"""An input method in the real window: ibus with the Cangjie table engine
(ibus-table), driven by real key presses. "hqi" and Space give 我, and "a"
opens a composition that shows 日. A click, a key, a command or the focus
leaving while it is open: the composition becomes text where it was typed,
once, and only then does the click, key or command act. What the edit area
holds is read back through AT-SPI."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pyatspi  # noqa: E402

import e2elib as e  # noqa: E402

ENGINE = "table:cangjie3"


def state(memo):
    """(text, caret, selection) as a screen reader reads them."""
    text = memo.queryText()
    selection = tuple(text.getSelection(0)) if text.getNSelections() else None
    return e.text_of(memo), text.caretOffset, selection


def extents(memo, offset):
    return memo.queryText().getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)


def click(last, button):
    """Clicks the right half of `last`, the last character as it stood before
    the composition: once the composition is text, that is the middle one."""
    x, y, width, height = last
    e.xdotool("mousemove", "--sync", str(x + width - 2), str(y + height // 2), "click", str(button))


def context_menu_select_all(editor, last):
    click(last, 3)
    e.wait_until("the context menu", lambda: len(e.windows_of(editor.pid)) > 1)
    e.key("a")  # Select &All


def font_dialog_closed(editor, frame):
    e.choose_menu(frame, "Edit", "Font")
    e.wait_until("the font dialog", lambda: e.active_window() not in (None, editor.window))
    e.key("Escape")
    e.wait_until("the main window active again", lambda: e.active_window() == editor.window)


# What ends the composition, and what the edit area then holds: text, caret,
# selection. The composition stands before 我我 and shows 日.
CASES = [
    ("a click", lambda editor, frame, last: click(last, 1), ("日我我", 2, None)),
    ("Ctrl+A", lambda editor, frame, last: e.key("ctrl+a"), ("日我我", 3, (0, 3))),
    ("Edit > Undo", lambda editor, frame, last: e.choose_menu(frame, "Edit", "Undo"),
     ("我我", 0, None)),
    ("Select All in the context menu",
     lambda editor, frame, last: context_menu_select_all(editor, last), ("日我我", 3, (0, 3))),
    ("the focus leaving for the font dialog",
     lambda editor, frame, last: font_dialog_closed(editor, frame), ("日我我", 1, None)),
]


def test(editor):
    frame = editor.wait_for_frame()
    editor.window = editor.wait_for_window()
    memo = e.find_one(frame, "text", showing=True)
    e.wait_until("the edit area to have the keyboard focus", lambda: "focused" in e.states(memo))
    failures = []
    for name, act, expected in CASES:
        e.step(name)
        e.key("ctrl+a", "BackSpace")
        e.wait_until("an empty edit area", lambda: e.text_of(memo) == "")
        e.type_text("hqi")
        e.key("space")
        e.type_text("hqi")
        e.key("space")
        e.wait_until("我我 typed through the input method", lambda: state(memo) == ("我我", 2, None))
        last = extents(memo, 1)
        e.key("Home")
        e.type_text("a")
        # The composition pushes the second character right; it is not text.
        e.wait_until("the composition to show", lambda: extents(memo, 1)[0] > last[0])
        e.check(state(memo) == ("我我", 0, None), f"composing changed the text: {state(memo)}")
        act(editor, frame, last)
        try:
            e.wait_until(f"{expected} after {name}", lambda: state(memo) == expected)
        except e.Failure:
            failures.append(f"{name}: the edit area holds {state(memo)}, expected {expected}")
    e.check(not failures, "; ".join(failures))


if __name__ == "__main__":
    e.start_ibus(ENGINE)
    e.run("inputmethod", test)
