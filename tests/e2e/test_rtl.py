"""Right-to-left and mixed lines in the real window, judged by what the screen
shows: End, Home and the arrow keys on Hebrew, Arabic-with-Latin and wrapped
Hebrew lines. The caret's offset comes from AT-SPI; where the caret stands
comes from the screen itself: the pixels that change while it blinks. Every
paragraph's text starts at the edit area's left edge, a right-to-left one
too."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2elib as e  # noqa: E402

HEBREW = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"
LATIN_IN_ARABIC = "\u0645\u0631\u062d\u0628\u0627 abc \u0639\u0627\u0644\u0645"
LATIN = "abc"
WRAPPED = " ".join([HEBREW] * 10)
LINES = [HEBREW, LATIN_IN_ARABIC, LATIN, WRAPPED]
# Where each line starts: every break is CR LF.
STARTS = [sum(len(line) + 2 for line in LINES[:i]) for i in range(len(LINES))]

# How far (in pixels) the caret may stand from a line's end on the screen.
SLACK = 3


def grab(box):
    """The screen inside box: its pixels, three bytes (red, green, blue) each,
    row by row."""
    done = subprocess.run(["import", "-window", "root", "-crop",
                           f"{box.width}x{box.height}+{box.x}+{box.y}", "-depth", "8", "rgb:-"],
                          capture_output=True, timeout=20)
    e.check(done.returncode == 0, f"import failed: {done.stderr.decode(errors='replace')}")
    e.check(len(done.stdout) == box.width * box.height * 3,
            f"import gave {len(done.stdout)} bytes for a {box.width}x{box.height} area")
    return done.stdout


def changes(box, first, second, rows=None):
    """The pixels (x, y) within box where two grabs differ, on the given
    rows (top, bottom) or all."""
    stride = box.width * 3
    top, bottom = rows or (0, box.height - 1)
    found = []
    for y in range(top, bottom + 1):
        a, b = first[y * stride:(y + 1) * stride], second[y * stride:(y + 1) * stride]
        if a != b:
            found += [(x, y) for x in range(box.width) if a[x * 3:x * 3 + 3] != b[x * 3:x * 3 + 3]]
    return found


def blinking(box):
    """The caret as the screen shows it: (x, top, bottom) of the pixels that
    change while it blinks, in screen coordinates, and the two grabs it
    blinked between. Two changes must show it in the same place, so that a
    repaint of the caret moving is not taken for a blink."""
    deadline = time.monotonic() + e.STEP_TIMEOUT
    frames = [grab(box)]
    seen = []
    while True:
        e.check(time.monotonic() < deadline,
                f"no caret blinks steadily on the screen; the changes seen: {seen}")
        time.sleep(0.15)
        frames.append(grab(box))
        changed = changes(box, frames[-2], frames[-1])
        if not changed:
            continue
        xs = [x for x, _ in changed]
        ys = [y for _, y in changed]
        seen.append((min(xs), max(xs), min(ys), max(ys)))
        if len(seen) >= 2 and seen[-1] == seen[-2] and max(xs) - min(xs) <= 3:
            break
    left, right, top, bottom = seen[-1]
    return (box.x + (left + right) / 2, box.y + top, box.y + bottom), (frames[-2], frames[-1])


def line_rows(text, offset, box):
    """The rows (top, bottom), within box, of the display line holding the
    character at offset."""
    r = text.getCharacterExtents(offset, e.pyatspi.DESKTOP_COORDS)
    e.check(r[3] > 0, f"the character at {offset} is not shown: {r}")
    return r[1] - box.y, r[1] + r[3] - 1 - box.y


def ink(frames, rows, box):
    """The leftmost and rightmost screen columns with text ink between rows:
    the pixels dark in both grabs, which leaves out the blinking caret."""
    stride = box.width * 3
    columns = [x for y in range(rows[0], rows[1] + 1) for x in range(box.width)
               if all(sum(f[y * stride + x * 3:y * stride + x * 3 + 3]) < 3 * 128 for f in frames)]
    e.check(columns, f"no text ink on rows {rows}")
    return box.x + min(columns), box.x + max(columns)


def caret_at(memo, offset, what):
    try:
        e.wait_until(what, lambda: memo.queryText().caretOffset == offset)
    except e.Failure:
        raise e.Failure(f"{what}: the caret is at {memo.queryText().caretOffset}, "
                        f"expected {offset}")


def selection_of(memo):
    text = memo.queryText()
    return tuple(text.getSelection(0)) if text.getNSelections() else None


# The cases: the caret's start, the keys, the caret's offset after them, and
# where the screen must show it on its display line: at its left end or its
# right end, or left or right of where it stood before the keys. Inside the
# Latin word of an Arabic line the arrows step in the text's order, as
# QPlainTextEdit's do: Left goes on to the next letter, which lies to the
# right on the screen.
CASES = [
    ("End on a Hebrew line", STARTS[0], ["End"], STARTS[0] + len(HEBREW), "left end"),
    ("Home on a Hebrew line", STARTS[0] + len(HEBREW), ["Home"], STARTS[0], "right end"),
    ("Left on a Hebrew line", STARTS[0], ["Left"], STARTS[0] + 1, "moved left"),
    ("Left twice more", STARTS[0] + 1, ["Left", "Left"], STARTS[0] + 3, "moved left"),
    ("Right on a Hebrew line", STARTS[0] + len(HEBREW), ["Right"], STARTS[0] + len(HEBREW) - 1,
     "moved right"),
    ("End on Latin inside Arabic", STARTS[1], ["End"], STARTS[1] + len(LATIN_IN_ARABIC),
     "left end"),
    ("Home on Latin inside Arabic", STARTS[1] + 8, ["Home"], STARTS[1], "right end"),
    ("Left in the Arabic", STARTS[1] + 1, ["Left"], STARTS[1] + 2, "moved left"),
    ("Left inside the Latin word", STARTS[1] + 7, ["Left"], STARTS[1] + 8, "moved right"),
    ("Right inside the Latin word", STARTS[1] + 8, ["Right"], STARTS[1] + 7, "moved left"),
]


def judge(memo, box, name, start, keys, expected, where):
    text = memo.queryText()
    text.setCaretOffset(start)
    caret_at(memo, start, f"{name}: the caret set to {start}")
    (before_x, _, _), _ = blinking(box)
    e.key(*keys)
    caret_at(memo, expected, f"{name}: the caret after {' '.join(keys)}")
    (x, top, bottom), frames = blinking(box)
    # The caret's display line: that of the character before it, or of the
    # one after it at a paragraph's start.
    rows = line_rows(text, expected if expected in STARTS else expected - 1, box)
    e.check(top - box.y <= rows[1] and bottom - box.y >= rows[0],
            f"{name}: the caret blinks on rows {top}..{bottom}, not on its line's "
            f"{box.y + rows[0]}..{box.y + rows[1]}")
    left, right = ink(frames, rows, box)
    verdict = {
        "left end": abs(x - left) <= SLACK,
        "right end": abs(x - right) <= SLACK,
        "moved left": x < before_x - 1,
        "moved right": x > before_x + 1,
    }[where]
    e.check(verdict, f"{name}: the caret shows at x = {x} (before the keys {before_x}), "
                     f"expected {where}; the line's text spans {left}..{right}")


def test(editor):
    frame, memo = editor.wait_for_edit_area()
    box = e.extents(memo)

    e.step("putting in Hebrew, Arabic with a Latin word, Latin and a long Hebrew line")
    # Put in through the accessible interface: xdotool types a letter that
    # no keyboard map holds through a spare key it binds first, and X loses
    # such keys now and then.
    whole = "\r\n".join(LINES)
    memo.queryEditableText().insertText(0, whole, len(whole))
    try:
        e.wait_until("the text put in", lambda: e.text_of(memo) == whole)
    except e.Failure:
        raise e.Failure(f"the edit area holds {e.text_of(memo)!r}, expected {whole!r}")
    text = memo.queryText()

    e.step("every paragraph starts at the left edge")
    text.setCaretOffset(STARTS[2] + len(LATIN))
    caret_at(memo, STARTS[2] + len(LATIN), "the caret at the end of the Latin line")
    _, frames = blinking(box)
    lefts = {line: ink(frames, line_rows(text, STARTS[i], box), box)[0]
             for i, line in enumerate(LINES)}
    for line, left in lefts.items():
        e.check(abs(left - lefts[LATIN]) <= SLACK,
                f"the line {line[:12]!r} starts at x = {left}, the Latin line at {lefts[LATIN]}")

    for name, start, keys, offset, where in CASES:
        e.step(name)
        judge(memo, box, name, start, keys, offset, where)

    e.step("End on a wrapped Hebrew line stays on its display line, at its left end")
    first = line_rows(text, STARTS[3], box)
    on_first = [i for i in range(len(WRAPPED)) if line_rows(text, STARTS[3] + i, box) == first]
    e.check(len(on_first) < len(WRAPPED), "the long Hebrew line does not wrap")
    # The line broke at a space, which stays at its end; End stops before it.
    last = on_first[-1]
    e.check(WRAPPED[last] == " ", f"the first display line ends in {WRAPPED[last]!r}")
    judge(memo, box, "End on a wrapped line", STARTS[3], ["End"], STARTS[3] + last, "left end")

    e.step("Shift+Left twice selects the two letters at the right end")
    text.setCaretOffset(STARTS[0])
    caret_at(memo, STARTS[0], "the caret at the Hebrew line's start")
    _, plain = blinking(box)
    e.key("shift+Left", "shift+Left")
    e.wait_until("two letters selected", lambda: selection_of(memo) == (STARTS[0], STARTS[0] + 2))
    rows = line_rows(text, STARTS[0], box)
    left, right = ink(plain, rows, box)
    time.sleep(0.2)
    shown = grab(box)
    # Changed against both grabs: the selection, not the caret's blink.
    other = set(changes(box, plain[1], shown, rows))
    changed = [x for x, y in changes(box, plain[0], shown, rows) if (x, y) in other]
    e.check(changed, "the selection shows nowhere on the Hebrew line")
    lo, hi = box.x + min(changed), box.x + max(changed)
    e.check(hi >= right - SLACK and lo > (left + right) / 2,
            f"the selection shows at x = {lo}..{hi} on a line spanning {left}..{right}, "
            f"expected at its right end")


if __name__ == "__main__":
    e.run("test_rtl", test)
