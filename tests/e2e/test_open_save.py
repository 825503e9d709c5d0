"""File > Open File and File > Save File on a real desktop, through the
dialogs with their encoding list: a UTF-8 file with its byte-order mark opens
as its text, and the edited text saves as UTF-16 little-endian with FF FE
first and CR LF line breaks, under the name typed plus the default extension."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2elib as e  # noqa: E402

# The fixture: UTF-8 with its byte-order mark, letters outside ASCII in one,
# two and three bytes, and all three kinds of line break (LF, CR LF, CR).
FIXTURE = b"\xef\xbb\xbf" + "Grüße aus Köln\nπ ≈ 3.14159\r\n€ 5 – fünf\rEnde".encode("utf-8")
# What the edit area holds: the mark skipped, every break made CR LF (AT-SPI
# reads the text exactly as held).
SHOWN = "Grüße aus Köln\r\nπ ≈ 3.14159\r\n€ 5 – fünf\r\nEnde"
APPENDED = " gut"


def open_file(editor, frame, path, encoding):
    e.choose_menu(frame, "File", "Open File")
    dialog = e.wait_for_dialog(editor, "Open Text file")
    fill_dialog(dialog, path, encoding)
    e.key("Return")
    e.wait_dialog_closed(editor, "Open Text file")


def save_file(editor, frame, path, encoding):
    e.choose_menu(frame, "File", "Save File")
    dialog = e.wait_for_dialog(editor, "Save Text file")
    fill_dialog(dialog, path, encoding)
    e.key("Return")
    e.wait_dialog_closed(editor, "Save Text file")


def fill_dialog(dialog, path, encoding):
    """Picks the encoding in the dialog's "Encoding:" list and types the path
    into its name field."""
    combo = e.labelled_by(dialog, "Encoding:")
    e.check(e.role(combo) == "combo box", f"\"Encoding:\" labels {e.describe(combo)}, not a combo box")
    entries = [i.name for i in e.find_all(combo, "list item")]
    e.check(entries == ["ASCII", "UNICODE", "UTF8"], f"the encoding list offers {entries}")
    e.choose_in_combo(combo, encoding)

    name_field = e.labelled_by(dialog, "File name:")
    e.click_accessible(name_field)
    e.wait_until("the name field to have the focus", lambda: "focused" in e.states(name_field))
    e.key("ctrl+a")
    e.type_text(path)
    e.wait_until(f"the name field to read {path!r}", lambda: e.text_of(name_field) == path)
    e.check(combo.name == encoding, f"the encoding list went back to {combo.name!r}")


def test(editor):
    folder = os.path.join(e.work_dir(), "files")
    os.makedirs(folder)
    source = os.path.join(folder, "sample.txt")
    with open(source, "wb") as f:
        f.write(FIXTURE)

    frame = editor.wait_for_frame()
    editor.wait_for_window()
    memo = e.find_one(frame, "text", showing=True)

    e.step("File > Open File, UTF8, the fixture")
    open_file(editor, frame, source, "UTF8")
    try:
        e.wait_until("the file's text in the edit area", lambda: e.text_of(memo) == SHOWN)
    except e.Failure:
        raise e.Failure(f"the edit area holds {e.text_of(memo)!r}, expected {SHOWN!r}")
    editor.wait_for_window()

    e.step("typing at the end of the text")
    e.click_accessible(memo)
    e.key("ctrl+End")
    e.type_text(APPENDED)
    e.wait_until("the typed text at the end", lambda: e.text_of(memo) == SHOWN + APPENDED)

    e.step("File > Save File, UNICODE, a new name without extension")
    typed = os.path.join(folder, "copy")
    save_file(editor, frame, typed, "UNICODE")
    target = typed + ".txt"
    expected = b"\xff\xfe" + (SHOWN + APPENDED).encode("utf-16-le")
    e.wait_until(f"{target} to be written", lambda: os.path.exists(target))
    with open(target, "rb") as f:
        written = f.read()
    e.check(written == expected, f"{target} holds\n  {written!r}\nexpected\n  {expected!r}")
    listing = sorted(os.listdir(folder))
    e.check(listing == ["copy.txt", "sample.txt"], f"the folder holds {listing}")
    with open(source, "rb") as f:
        e.check(f.read() == FIXTURE, "the opened file has changed")

    e.step("closing with Alt+F4")
    editor.wait_for_window()
    e.key("alt+F4")
    code = editor.wait_exit()
    e.check(code == 0, f"quillet exited with code {code}, expected 0")


if __name__ == "__main__":
    e.run("test_open_save", test)
