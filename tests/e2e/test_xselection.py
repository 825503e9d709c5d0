"""The X selection and dragging the selection in the real window: text
selected with the mouse and the keys is read back from PRIMARY with xclip as
another program reads it, and stays there after the selection is cleared,
typed over or deleted, until another program takes PRIMARY; a drag of the
selection with the mouse moves it (copies it with Ctrl held), read back
through AT-SPI."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pyatspi  # noqa: E402

import e2elib as e  # noqa: E402


def primary():
    """PRIMARY as another program reads it, or None when nobody owns it."""
    done = subprocess.run(["xclip", "-o", "-selection", "primary"], capture_output=True,
                          timeout=e.STEP_TIMEOUT)
    return done.stdout.decode("utf-8") if done.returncode == 0 else None


def expect_primary(expected, what):
    try:
        e.wait_until(what, lambda: primary() == expected)
    except e.Failure:
        raise e.Failure(f"{what}: PRIMARY gives {primary()!r}, expected {expected!r}")


def expect_text(memo, expected, what):
    try:
        e.wait_until(what, lambda: e.text_of(memo) == expected)
    except e.Failure:
        raise e.Failure(f"{what}: the edit area holds {e.text_of(memo)!r}, expected {expected!r}")


def point_of(memo, offset):
    """The screen point a pixel right of the left edge of the character at
    offset, halfway down its line."""
    x, y, width, height = memo.queryText().getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)
    e.check(width > 0 and height > 0, f"character {offset} has no extents: {(x, y, width, height)}")
    return x + 1, y + height // 2


def press_move_release(points, hold=None):
    """Presses the left button at the first point, moves through the others
    in small steps (as a hand does) and releases at the last, with the key
    `hold` held down from before the last move."""
    x, y = points[0]
    e.xdotool("mousemove", "--sync", str(x), str(y))
    e.xdotool("mousedown", "1")
    for number, (tx, ty) in enumerate(points[1:], 2):
        if hold and number == len(points):
            e.xdotool("keydown", hold)
        for i in range(1, 9):
            e.xdotool("mousemove", str(x + (tx - x) * i // 8), str(y + (ty - y) * i // 8))
            time.sleep(0.03)
        x, y = tx, ty
    time.sleep(0.2)
    e.xdotool("mouseup", "1")
    if hold:
        e.xdotool("keyup", hold)


def test(editor):
    _, memo = editor.wait_for_edit_area()
    e.type_text("one two three\nfour")
    expect_text(memo, "one two three\r\nfour", "the typed text")

    e.step("selecting \"two\" with the mouse")
    press_move_release([point_of(memo, 4), point_of(memo, 7)])
    expect_primary("two", "PRIMARY after a mouse selection")

    cases = [
        # (what, keys that select, keys that act, PRIMARY after, text after)
        ("cleared by a key", [], ["End"], "two", "one two three\r\nfour"),
        ("typed over", ["ctrl+Home", "ctrl+Right", "shift+ctrl+Right"], ["x"], "two ",
         "one xthree\r\nfour"),
        ("deleted", ["ctrl+End", "shift+Left", "shift+Left", "shift+Left"], ["Delete"], "our",
         "one xthree\r\nf"),
        ("a line break given as LF, undone", ["ctrl+a"], ["ctrl+z"], "one xthree\nf",
         "one xthree\r\nfour"),
    ]
    for what, select, act, offered, text in cases:
        e.step(f"PRIMARY after the selection is {what}")
        if select:
            e.key(*select)
            expect_primary(offered, f"PRIMARY offering the selection before it is {what}")
        e.key(*act)
        expect_text(memo, text, f"the text after the selection is {what}")
        expect_primary(offered, f"PRIMARY after the selection is {what}")

    e.step("another program takes PRIMARY; an edit here does not take it back")
    subprocess.run(["xclip", "-i", "-selection", "primary"], input=b"from elsewhere",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=e.STEP_TIMEOUT,
                   check=True)
    expect_primary("from elsewhere", "PRIMARY taken by xclip")
    e.key("ctrl+End")
    e.type_text("!")
    expect_text(memo, "one xthree\r\nfour!", "the typed text")
    expect_primary("from elsewhere", "PRIMARY after typing here")

    e.step("dragging \"one \" behind \"xthree\" with the mouse")
    e.key("ctrl+Home", "shift+ctrl+Right")
    expect_primary("one ", "PRIMARY offering the selection to drag")
    start = point_of(memo, 1)
    end = point_of(memo, 10)
    press_move_release([start, (start[0] + 20, start[1] + 10), end])
    expect_text(memo, "xthreeone \r\nfour!", "the text after the drag")
    e.step("undoing the move")
    e.key("ctrl+z")
    expect_text(memo, "one xthree\r\nfour!", "the text after undoing the move")

    e.step("dragging \"one \" into the second line with Ctrl held: a copy")
    start = point_of(memo, 1)
    end = point_of(memo, 16)
    press_move_release([start, (start[0] + 20, start[1] + 10), end], hold="ctrl")
    expect_text(memo, "one xthree\r\nfourone !", "the text after the copy")

    e.key("alt+F4")
    code = editor.wait_exit()
    e.check(code == 0, f"quillet exited with code {code}, expected 0")


if __name__ == "__main__":
    e.run("test_xselection", test)
