"""The editor on a real desktop: its window appears with its caption, typed
keys land in the edit area, and Alt+F4 ends the program with exit code 0."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2elib as e  # noqa: E402

# Letters of both cases, digits, shifted punctuation, spaces and a line break
# (xdotool types it as Return).
TYPED = "Hello, Quillet! 1+2=3\nsecond line: (a|b) ~ {x_y} \"quoted\" 50% #"


def test(editor):
    e.step("waiting for the main window in the accessibility tree")
    frame = editor.wait_for_frame()

    e.step("waiting for the window manager to make it the active X window")
    window = editor.wait_for_window()
    e.check(e.window_name(window) == e.MAIN_CAPTION,
            f"xdotool reads the window name {e.window_name(window)!r}")
    for prop in ("_NET_WM_NAME", "WM_NAME"):
        value = e.xprop_text(window, prop)
        e.check(value == e.MAIN_CAPTION, f"{prop} is {value!r}, expected {e.MAIN_CAPTION!r}")
    # openbox puts a frame around what it manages and says how thick it is.
    frame_extents = e.xprop_text(window, "_NET_FRAME_EXTENTS")
    e.check(frame_extents is not None, "the window manager has not framed the window")

    e.step("finding the edit area")
    memo = e.find_one(frame, "text", showing=True)
    e.check("editable" in e.states(memo), f"the edit area is not editable: {e.states(memo)}")
    e.check(e.text_of(memo) == "", f"the edit area is not empty at start: {e.text_of(memo)!r}")
    # At 96 dpi the designed client area is 401 x 297 pixels, all of it edit area.
    box = e.extents(memo)
    e.check((box.width, box.height) == (401, 297),
            f"the edit area is {box.width}x{box.height}, expected 401x297")
    e.wait_until("the edit area to have the keyboard focus", lambda: "focused" in e.states(memo))

    e.step("typing into the focused window")
    e.type_text(TYPED)
    # Return types a CR LF, and AT-SPI reads the text exactly as held.
    expected = TYPED.replace("\n", "\r\n")
    try:
        e.wait_until("the typed text in the edit area", lambda: e.text_of(memo) == expected)
    except e.Failure:
        raise e.Failure(f"the edit area holds {e.text_of(memo)!r}, typed {expected!r}")

    e.step("closing with Alt+F4")
    e.key("alt+F4")
    code = editor.wait_exit()
    e.check(code == 0, f"quillet exited with code {code}, expected 0")
    e.check(e.windows_of(editor.pid) == [], "a window of quillet is still on the screen")


if __name__ == "__main__":
    e.run("test_window", test)
