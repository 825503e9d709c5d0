"""The editor started with Qt's own command-line options and a file name
after its name: none of them changes the window. The caption stays "Quillet
Text editor", the client area keeps its designed size, the menu reads left
to right, no style sheet colours anything, and the edit area starts empty."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2elib as e  # noqa: E402

# Colours a style sheet would paint everything in.
SHEET_BACKGROUND = (255, 0, 255)
SHEET_TEXT = (0, 255, 0)
# How large and where -geometry would make the window.
GEOMETRY = (230, 170, 610, 470)


def sheet_path():
    return os.path.join(e.work_dir(), "sheet.qss")


def stray_path():
    return os.path.join(e.work_dir(), "stray.txt")


def arguments():
    width, height, x, y = GEOMETRY
    return ["-qwindowtitle", "Other caption", "-reverse", "-geometry", f"{width}x{height}+{x}+{y}",
            "-stylesheet", sheet_path(), stray_path()]


def pixel(x, y):
    """The colour on the screen at (x, y) as (red, green, blue)."""
    out = e.run_tool("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-",
                     timeout=20)
    # "0,0: (255,0,255)  #FF00FF  magenta": the hexadecimal field.
    for field in out.split():
        if field.startswith("#") and len(field) >= 7:
            return tuple(int(field[i:i + 2], 16) for i in (1, 3, 5))
    raise e.Failure(f"no colour in ImageMagick's answer {out!r}")


def test(editor):
    e.step("waiting for the main window under its own caption")
    frame = editor.wait_for_frame()
    window = editor.wait_for_window()
    for prop in ("_NET_WM_NAME", "WM_NAME"):
        value = e.xprop_text(window, prop)
        e.check(value == e.MAIN_CAPTION, f"{prop} is {value!r}, expected {e.MAIN_CAPTION!r}")

    e.step("checking the client area's size and content")
    memo = e.find_one(frame, "text", showing=True)
    box = e.extents(memo)
    e.check((box.width, box.height) == (401, 297),
            f"the edit area is {box.width}x{box.height}, expected 401x297")
    e.check(e.text_of(memo) == "", f"the edit area is not empty at start: {e.text_of(memo)!r}")

    e.step("checking that the menu reads left to right")
    titles = [e.find_one(frame, "menu item", title, showing=True)
              for title in ("File", "Edit", "Help")]
    lefts = [e.extents(t).x for t in titles]
    e.check(lefts == sorted(lefts) and len(set(lefts)) == 3,
            f"the menu titles File, Edit, Help stand at x = {lefts}")
    e.check(lefts[0] - box.x < box.width // 2, f"File stands at x = {lefts[0]}, right of the middle")

    e.step("checking that no style sheet colours the window")
    # The middle of the edit area, and the bar's empty stretch right of Help.
    help_box = e.extents(titles[2])
    samples = {"edit area": (box.x + box.width // 2, box.y + box.height // 2),
               "menu bar": (help_box.x + help_box.width + 5, help_box.y + help_box.height // 2)}
    for what, (x, y) in samples.items():
        colour = pixel(x, y)
        e.check(colour not in (SHEET_BACKGROUND, SHEET_TEXT),
                f"the {what} shows the style sheet's colour {colour} at {x},{y}")

    e.step("closing with Alt+F4")
    # The window manager closes the window that has the keyboard focus.
    e.wait_until("the edit area to have the keyboard focus", lambda: "focused" in e.states(memo))
    e.key("alt+F4")
    code = editor.wait_exit()
    e.check(code == 0, f"quillet exited with code {code}, expected 0")


if __name__ == "__main__":
    with open(sheet_path(), "w") as f:
        f.write("* { background-color: #%02x%02x%02x; color: #%02x%02x%02x; }\n"
                % (SHEET_BACKGROUND + SHEET_TEXT))
    with open(stray_path(), "w") as f:
        f.write("a file named on the command line\n")
    e.run_with_arguments("test_options", arguments(), test)
