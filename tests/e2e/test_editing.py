"""Editing in the real window: typed text, a selection made with Shift and
the arrow keys, copy and paste through the desktop's clipboard and undo, each
read back through AT-SPI as a screen reader reads it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2elib as e  # noqa: E402


def selection_of(memo):
    """The selected range as (start, end), or None when nothing is selected."""
    text = memo.queryText()
    if text.getNSelections() == 0:
        return None
    return tuple(text.getSelection(0))


def expect_text(memo, expected, what):
    try:
        e.wait_until(what, lambda: e.text_of(memo) == expected)
    except e.Failure:
        raise e.Failure(f"{what}: the edit area holds {e.text_of(memo)!r}, expected {expected!r}")


def expect_selection(memo, expected, caret, what):
    try:
        e.wait_until(what, lambda: selection_of(memo) == expected
                     and memo.queryText().caretOffset == caret)
    except e.Failure:
        raise e.Failure(f"{what}: selection {selection_of(memo)}, caret "
                        f"{memo.queryText().caretOffset}; expected {expected}, caret {caret}")


def test(editor):
    _, memo = editor.wait_for_edit_area()

    e.step("typing two lines")
    e.type_text("alpha beta\ngamma")
    expect_text(memo, "alpha beta\r\ngamma", "the typed text")
    e.check(selection_of(memo) is None, f"something is selected after typing: {selection_of(memo)}")
    e.check(memo.queryText().caretOffset == 17,
            f"the caret is at {memo.queryText().caretOffset} after typing, expected 17")

    e.step("selecting with Shift+Left, over the line break as one step")
    e.key("Home")
    e.key("shift+Left")
    expect_selection(memo, (10, 12), 10, "Shift+Left over CR LF")
    e.key("shift+Left", "shift+Left", "shift+Left", "shift+Left")
    expect_selection(memo, (6, 12), 6, "four more Shift+Left")
    e.key("shift+Right")
    expect_selection(memo, (7, 12), 7, "Shift+Right back")

    e.step("copying the selection and pasting it at the end")
    e.key("ctrl+c")
    e.key("ctrl+End")
    expect_selection(memo, None, 17, "the selection gone after Ctrl+End")
    e.key("ctrl+v")
    # The copy goes out with an LF for the CR LF; pasted back, it is CR LF again.
    expect_text(memo, "alpha beta\r\ngammaeta\r\n", "the pasted text")
    e.check(memo.queryText().caretOffset == 22,
            f"the caret is at {memo.queryText().caretOffset} after pasting, expected 22")

    e.step("pasting over a selection")
    e.key("ctrl+Home", "shift+Right", "shift+Right", "shift+Right", "shift+Right", "shift+Right")
    expect_selection(memo, (0, 5), 5, "the first word selected")
    e.key("ctrl+v")
    expect_text(memo, "eta\r\n beta\r\ngammaeta\r\n", "the selection replaced by the paste")

    e.step("undoing the pastes")
    e.key("ctrl+z")
    expect_text(memo, "alpha beta\r\ngammaeta\r\n", "the first undo")
    expect_selection(memo, (0, 5), 5, "the selection given back by the undo")
    e.key("ctrl+z")
    expect_text(memo, "alpha beta\r\ngamma", "the second undo")
    e.key("ctrl+shift+z")
    expect_text(memo, "alpha beta\r\ngammaeta\r\n", "a redo")

    e.step("closing with Alt+F4")
    e.key("alt+F4")
    code = editor.wait_exit()
    e.check(code == 0, f"quillet exited with code {code}, expected 0")


if __name__ == "__main__":
    e.run("test_editing", test)
