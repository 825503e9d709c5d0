"""What an AT-SPI client hears of the edit area's edits, as a screen reader
hears them: object:text-changed:insert and :delete with their offsets, lengths
and text, and object:text-caret-moved with the caret's new offset, for typing,
Return, Backspace, a paste, an edit through the editable-text interface,
undo, redo and File > Open File (a large text carried as its first units)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2elib as e  # noqa: E402
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402
from test_open_save import open_file  # noqa: E402

# The most units an event carries of a piece; a longer piece comes as its
# first units.
CARRIED = 64 * 1024
# A file larger than that, one line after another.
OPENED = "".join(f"line {n:06}\r\n" for n in range(8000))


def insert(at, text):
    return ("insert", at, len(text), text)


def delete(at, text):
    return ("delete", at, len(text), text)


def caret(at):
    return ("caret", at)


def copy_first_letter():
    e.key("ctrl+Home", "shift+Right")
    e.key("ctrl+c")
    e.key("ctrl+End")


# Each case acts on what the cases before it left, and lists every event the
# edit area sends meanwhile.
# The removed text of an undo or a load is gone when it is told; it comes as
# as many spaces.
CASES = [
    ("typing a letter", lambda ed: e.type_text("a"), [insert(0, "a"), caret(1)]),
    ("Return", lambda ed: e.key("Return"), [insert(1, "\r\n"), caret(3)]),
    ("typing another", lambda ed: e.type_text("b"), [insert(3, "b"), caret(4)]),
    ("Backspace", lambda ed: e.key("BackSpace"), [delete(3, "b"), caret(3)]),
    ("copying the first letter", lambda ed: copy_first_letter(), [caret(0), caret(1), caret(3)]),
    ("a paste", lambda ed: e.key("ctrl+v"), [insert(3, "a"), caret(4)]),
    ("inserted through the interface",
     lambda ed: ed.memo.queryEditableText().insertText(0, "xy", 2),
     [insert(0, "xy"), caret(2)]),
    ("undo", lambda ed: e.key("ctrl+z"), [delete(0, "  "), caret(0)]),
    ("redo", lambda ed: e.key("ctrl+shift+z"), [insert(0, "xy"), caret(2)]),
    ("File > Open File", lambda ed: open_file(ed.editor, ed.frame, ed.opened, "UTF8"),
     [delete(0, " " * 6), insert(0, OPENED[:CARRIED]), caret(0)]),
]


class Session:
    def __init__(self, editor, frame, memo, opened):
        self.editor, self.frame, self.memo, self.opened = editor, frame, memo, opened
        self.heard = []

    def listener(self, event):
        if event.source != self.memo:
            return
        if event.type.startswith("object:text-changed:"):
            kind = event.type.rsplit(":", 1)[1]
            self.heard.append((kind, event.detail1, event.detail2, event.any_data))
        elif event.type == "object:text-caret-moved":
            self.heard.append(("caret", event.detail1))

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)


def shown(events):
    """The events as short lines, the text cut for the diagnostics."""
    lines = []
    for event in events:
        if event[0] == "caret":
            lines.append(f"caret {event[1]}")
        else:
            text = event[3] if len(event[3]) < 40 else event[3][:30] + f"... ({len(event[3])} units)"
            lines.append(f"{event[0]} {event[1]} {event[2]} {text!r}")
    return lines


def test(editor):
    opened = os.path.join(e.work_dir(), "large.txt")
    with open(opened, "w", newline="") as f:
        f.write(OPENED)
    frame = editor.wait_for_frame()
    editor.wait_for_window()
    memo = e.find_one(frame, "text", showing=True)
    e.wait_until("the edit area to have the keyboard focus", lambda: "focused" in e.states(memo))
    e.check(memo.name == "", f"the edit area is named {memo.name!r}, as a plain text edit is not")

    session = Session(editor, frame, memo, opened)
    kinds = ("object:text-changed", "object:text-caret-moved")
    pyatspi.Registry.registerEventListener(session.listener, *kinds)
    try:
        for name, action, expected in CASES:
            e.step(name)
            session.pump()
            session.heard.clear()
            action(session)
            try:
                e.wait_until(f"{name}: {len(expected)} events",
                             lambda: (session.pump(), len(session.heard) >= len(expected))[1])
            except e.Failure:
                pass
            e.check(session.heard == expected,
                    f"{name}: heard {shown(session.heard)}, expected {shown(expected)}")
    finally:
        pyatspi.Registry.deregisterEventListener(session.listener, *kinds)


if __name__ == "__main__":
    e.run("test_atspi_events", test)
