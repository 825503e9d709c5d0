"""Helpers for the real-window tests: the editor under test, input through
xdotool, what the window shows read back through AT-SPI, polling with
deadlines, and the diagnostics printed when a check fails.

The tests run inside the private session that run-e2e.sh brings up; it passes
QUILLET_E2E_EXE (the editor), QUILLET_E2E_WORK (a scratch folder removed
afterwards) and QUILLET_E2E_ARTIFACTS (where a failing test leaves its
screenshot and logs).
"""

import io
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback

import pyatspi

MAIN_CAPTION = "Quillet Text editor"

# Upper bounds only: every wait ends as soon as its condition holds.
START_TIMEOUT = 30.0
STEP_TIMEOUT = 10.0


class Failure(Exception):
    """A check that did not hold; its message says what was expected and seen."""


class Fatal(Failure):
    """A failure that no amount of waiting mends (the editor has ended)."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, probe, timeout=STEP_TIMEOUT, interval=0.05):
    """Calls probe() until it returns something truthy and returns that.
    Raises Failure naming `what`, and the last value or error seen, when the
    deadline passes first."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            result = probe()
            if result:
                return result
            last = repr(result)
        except Fatal:
            raise
        except Exception as error:  # the object may not be there yet
            last = f"{type(error).__name__}: {error}"
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what} (last seen: {last})")
        time.sleep(interval)


def work_dir():
    return os.environ["QUILLET_E2E_WORK"]


# --- X: input and window properties through xdotool and xprop -------------

def run_tool(*args, timeout=STEP_TIMEOUT):
    """Runs an X tool and returns its standard output; raises Failure with its
    error output when it fails."""
    try:
        done = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(args)} did not finish within {timeout:.0f} s")
    if done.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def xdotool(*args):
    return run_tool("xdotool", *args)


def active_window():
    """The X window that has the input focus per the window manager, or None."""
    done = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
    return int(done.stdout) if done.returncode == 0 and done.stdout.strip() else None


def windows_of(pid):
    """The visible top-level X windows of process pid."""
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                          capture_output=True, text=True)
    return [int(w) for w in done.stdout.split()]


def window_name(window):
    return xdotool("getwindowname", str(window)).rstrip("\n")


def xprop_text(window, prop):
    """The value of a text property (WM_NAME, _NET_WM_NAME) as xprop prints it,
    without the quotes; None when the window does not have it."""
    line = run_tool("xprop", "-id", str(window), prop).strip()
    if "=" not in line:
        return None
    value = line.split("=", 1)[1].strip()
    if value.startswith('"') and value.endswith('"'):
        value = value[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")
    return value


def type_text(text):
    """Types text into the focused window as real key presses (XTEST).
    A line break is sent as the Return key: xdotool would type "\\n" as the
    Linefeed keysym, which applications do not read as Enter."""
    for number, line in enumerate(text.split("\n")):
        if number:
            key("Return")
        if line:
            xdotool("type", "--delay", "15", "--", line)


def key(*keys):
    xdotool("key", "--clearmodifiers", *keys)


def click_at(x, y):
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")


def click_accessible(acc):
    """Clicks the middle of what acc shows on the screen."""
    box = extents(acc)
    check(box.width > 0 and box.height > 0,
          f"{describe(acc)} has no area on the screen to click: {box}")
    click_at(box.x + box.width // 2, box.y + box.height // 2)


# --- AT-SPI -----------------------------------------------------------------

def children(acc):
    try:
        return [c for c in acc if c is not None]
    except Exception:
        return []


def role(acc):
    return acc.getRoleName()


def extents(acc):
    box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box


def states(acc):
    return {pyatspi.stateToString(s) for s in acc.getState().getStates()}


def text_of(acc):
    return acc.queryText().getText(0, -1)


def describe(acc):
    try:
        name = acc.name
    except Exception:
        name = "?"
    try:
        return f"[{role(acc)} {name!r}]"
    except Exception:
        return f"[? {name!r}]"


def descendants(acc, depth=0, limit=40):
    """acc and everything below it, depth first."""
    yield acc
    if depth < limit:
        for child in children(acc):
            yield from descendants(child, depth + 1, limit)


def find_all(root, role_name, name=None, showing=False):
    found = []
    for acc in descendants(root):
        try:
            if role(acc) != role_name or (name is not None and acc.name != name):
                continue
            if showing and "showing" not in states(acc):
                continue
            found.append(acc)
        except Exception:
            continue
    return found


def find_one(root, role_name, name=None, showing=False):
    found = find_all(root, role_name, name, showing)
    check(len(found) == 1,
          f"expected one {role_name!r}{'' if name is None else f' named {name!r}'} "
          f"under {describe(root)}, found {len(found)}")
    return found[0]


def labelled_by(root, label_text):
    """The widget that the label showing `label_text` under root names: the
    target of its label-for relation, or else the nearest focusable widget to
    its right on the same row."""
    label = find_one(root, "label", label_text, showing=True)
    for relation in label.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABEL_FOR and relation.getNTargets() > 0:
            return relation.getTarget(0)
    box = extents(label)
    middle = box.y + box.height // 2
    candidates = []
    for acc in descendants(root):
        try:
            other = extents(acc)
            st = states(acc)
        except Exception:
            continue
        if ("focusable" in st and "showing" in st and other.x >= box.x + box.width
                and other.y <= middle <= other.y + other.height):
            candidates.append((other.x, acc))
    check(candidates, f"nothing to the right of the label {label_text!r}")
    return min(candidates, key=lambda c: c[0])[1]


def application_of(pid):
    """The accessible application of process pid, or None."""
    for app in children(pyatspi.Registry.getDesktop(0)):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def dump_tree(acc, out, depth=0):
    """Writes acc's subtree with roles, names, states and screen extents."""
    try:
        line = describe(acc)
        try:
            box = extents(acc)
            line += f" at {box.x},{box.y} {box.width}x{box.height}"
        except Exception:
            pass
        try:
            line += " {" + ", ".join(sorted(states(acc))) + "}"
        except Exception:
            pass
        try:
            if "Text" in pyatspi.listInterfaces(acc):
                line += f" text={text_of(acc)[:200]!r}"
        except Exception:
            pass
    except Exception as error:
        line = f"<unreadable: {error}>"
    print("  " * depth + line, file=out)
    if depth < 40:
        for child in children(acc):
            dump_tree(child, out, depth + 1)


# --- The editor under test -----------------------------------------------------

class Quillet:
    """One run of the editor on the session's display, with the accessibility
    bridge forced on and its output kept for the diagnostics."""

    def __init__(self):
        self.exe = os.environ["QUILLET_E2E_EXE"]
        self.log_path = os.path.join(work_dir(), "quillet-output.log")
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   QT_ACCESSIBILITY="1")
        for var in ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                    "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_STYLE_OVERRIDE"):
            env.pop(var, None)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([self.exe], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, cwd=work_dir())
        self.pid = self.process.pid
        self.app = None

    def running(self):
        return self.process.poll() is None

    def alive_check(self):
        code = self.process.poll()
        if code is not None:
            raise Fatal(f"quillet ended early with exit code {code}")

    def wait_for_frame(self, caption=MAIN_CAPTION, timeout=START_TIMEOUT):
        """The accessible frame captioned `caption` of this process, once it shows."""
        def probe():
            self.alive_check()
            self.app = application_of(self.pid)
            if self.app is None:
                return None
            for frame in find_all(self.app, "frame", caption):
                if "showing" in states(frame):
                    return frame
            return None
        return wait_until(f"an accessible frame {caption!r} of quillet (pid {self.pid})", probe, timeout)

    def wait_for_window(self, caption=MAIN_CAPTION, timeout=STEP_TIMEOUT):
        """The visible X window of this process named `caption`, once the window
        manager has made it the active one."""
        def probe():
            self.alive_check()
            active = active_window()
            for window in windows_of(self.pid):
                if window == active and window_name(window) == caption:
                    return window
            return None
        return wait_until(f"an active X window {caption!r} of quillet", probe, timeout)

    def wait_for_edit_area(self):
        """The main window's frame and its edit area, once the window is the
        active one and the edit area has the keyboard focus."""
        step("waiting for the main window and its edit area")
        frame = self.wait_for_frame()
        self.wait_for_window()
        memo = find_one(frame, "text", showing=True)
        wait_until("the edit area to have the keyboard focus", lambda: "focused" in states(memo))
        return frame, memo

    def wait_exit(self, timeout=STEP_TIMEOUT):
        """The exit code, once the process has ended; Failure when it does not."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"quillet (pid {self.pid}) still runs {timeout:.0f} s later")

    def output(self):
        self.log.flush()
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def kill(self):
        if self.running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# --- Menus, dialogs and lists, the way a user works them -------------------

def choose_menu(frame, menu, item):
    """Clicks the menu title `menu` in frame's menu bar, then its entry `item`
    once the menu shows it. Both clicks land where AT-SPI says they are.
    (The entry's accessible action would not return while a modal dialog it
    opens is up, so it is clicked instead.)"""
    click_accessible(find_one(frame, "menu item", menu, showing=True))
    entry = wait_until(f"the menu {menu!r} to show {item!r}",
                       lambda: find_all(frame, "menu item", item, showing=True))
    click_accessible(entry[0])


def showing_dialogs(editor, title):
    return [d for d in find_all(editor.app, "dialog", title) if "showing" in states(d)]


def wait_for_dialog(editor, title):
    """The accessible dialog captioned `title`, once it shows and the window
    manager has made its X window the active one."""
    dialog = wait_until(f"the dialog {title!r}", lambda: showing_dialogs(editor, title))[0]
    wait_until(f"the dialog {title!r} to be the active X window",
               lambda: active_window() and window_name(active_window()) == title)
    return dialog


def wait_dialog_closed(editor, title):
    wait_until(f"the dialog {title!r} to close", lambda: not showing_dialogs(editor, title))


def choose_in_combo(combo, entry):
    """Opens the drop-down list with a click and clicks its entry `entry`; the
    combo box then shows it (its accessible name is its current text)."""
    click_accessible(combo)
    # The entries have real screen positions only while the list is open.
    item = wait_until(f"the drop-down list to show {entry!r}",
                      lambda: [i for i in find_all(combo, "list item", entry)
                               if "showing" in states(i) and extents(i).width > 0
                               and (extents(i).x, extents(i).y) != (0, 0)])
    click_accessible(item[0])
    wait_until(f"the combo box to show {entry!r}", lambda: combo.name == entry)


# --- Running a test ------------------------------------------------------------

def diagnostics(name, editor):
    """Prints what the screen and the accessibility tree show, and keeps a
    screenshot and the editor's output in the artifacts folder."""
    out = sys.stderr
    print("=== diagnostics", file=out)
    if editor is not None:
        print(f"quillet pid {editor.pid}, " +
              ("still running" if editor.running() else f"exit code {editor.process.poll()}"), file=out)
    try:
        active = active_window()
        print(f"active X window: {active}" + (f" {window_name(active)!r}" if active else ""), file=out)
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                              capture_output=True, text=True)
        for window in done.stdout.split():
            try:
                print(f"  visible X window {window}: {window_name(int(window))!r}", file=out)
            except Failure:
                pass
    except Exception as error:
        print(f"(X windows not readable: {error})", file=out)
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        apps = children(desktop)
        print(f"accessible applications: {[a.name for a in apps]}", file=out)
        for app in apps:
            if editor is not None and app.get_process_id() == editor.pid:
                # A file dialog's folder view alone runs to hundreds of
                # cells; the first lines are the ones that matter.
                tree = io.StringIO()
                dump_tree(app, tree)
                lines = tree.getvalue().splitlines()
                print("\n".join(lines[:300]), file=out)
                if len(lines) > 300:
                    print(f"  ... {len(lines) - 300} more lines", file=out)
    except Exception as error:
        print(f"(accessibility tree not readable: {error})", file=out)
    if editor is not None:
        text = editor.output().strip()
        print("--- quillet output" + (":\n" + text[-4000:] if text else ": (none)"), file=out)
    artifacts = os.environ.get("QUILLET_E2E_ARTIFACTS")
    if artifacts:
        try:
            os.makedirs(artifacts, exist_ok=True)
            shot = os.path.join(artifacts, f"{name}.png")
            if shutil.which("import"):
                subprocess.run(["import", "-window", "root", shot], timeout=20,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                print(f"screenshot: {shot}", file=out)
            if editor is not None:
                shutil.copyfile(editor.log_path, os.path.join(artifacts, f"{name}.quillet-output.log"))
        except Exception as error:
            print(f"(no screenshot: {error})", file=out)
    print("===", file=out)


def run(name, test):
    """Runs test(editor) against a fresh editor and exits with 0 when it
    passes, 1 with diagnostics when it fails."""
    editor = None
    started = time.monotonic()

    def terminated(signum, _frame):
        # Once: the diagnostics that follow should not be cut short by a second one.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise Failure(f"stopped by {signal.Signals(signum).name} (ctest timeout or interrupt)")
    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)

    limit = int(os.environ.get("QUILLET_E2E_TIMEOUT", "150"))

    def overdue(_signum, _frame):
        raise Failure(f"the test took longer than {limit} s")
    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(limit)
    try:
        editor = Quillet()
        test(editor)
    except Exception as error:
        if isinstance(error, Failure):
            print(f"FAIL {name}: {error}", file=sys.stderr)
        else:
            print(f"FAIL {name}: unexpected error", file=sys.stderr)
            traceback.print_exc()
        signal.alarm(0)
        diagnostics(name, editor)
        if editor is not None:
            editor.kill()
        sys.exit(1)
    if editor is not None and editor.running():
        editor.kill()
    print(f"PASS {name} ({time.monotonic() - started:.1f} s)")
    sys.exit(0)


def step(message):
    print(f"  {message}", flush=True)


def run_with_arguments(name, arguments, test):
    """Runs test(editor) as run() does, with the editor started with these
    command-line arguments after its name. A launcher script in the work
    folder execs the editor with them, so the process the test watches (its
    pid, its /proc/self/exe) is still the editor itself."""
    import shlex
    launcher = os.path.join(work_dir(), "quillet-with-arguments")
    with open(launcher, "w") as f:
        f.write("#!/bin/sh\nexec " + " ".join(shlex.quote(word) for word in
                                             [os.environ["QUILLET_E2E_EXE"], *arguments]) + "\n")
    os.chmod(launcher, 0o755)
    os.environ["QUILLET_E2E_EXE"] = launcher
    run(name, test)


# --- An input method in the session ------------------------------------------

def start_ibus(engine):
    """Starts ibus-daemon in the session with an in-memory configuration, no
    panel and `engine` as the engine every input context gets, and makes the
    editor started after it use it (QT_IM_MODULE=ibus). Exits as run-e2e.sh
    does when ibus is not installed (77, a failure on CI); raises Failure
    when the daemon or the engine does not come up. The daemon is ended when
    the test process exits; run-e2e.sh ends whatever of it is left."""
    import atexit
    if shutil.which("ibus-daemon") is None or shutil.which("ibus") is None:
        print("ibus not installed (scripts/install-deps installs it)", file=sys.stderr)
        sys.exit(2 if os.environ.get("CI") else 77)
    log = open(os.path.join(work_dir(), "ibus.log"), "w")
    env = dict(os.environ, GSETTINGS_BACKEND="memory")
    daemon = subprocess.Popen(["ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                               "--config=/usr/libexec/ibus-memconf", "--verbose"],
                              env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def stop():
        if daemon.poll() is None:
            daemon.terminate()
            try:
                daemon.wait(3)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
    atexit.register(stop)

    def engine_set():
        if daemon.poll() is not None:
            raise Fatal(f"ibus-daemon ended with exit code {daemon.returncode}")
        # Setting it answers 1 even where it took; asking tells.
        subprocess.run(["ibus", "engine", engine], capture_output=True, env=env, timeout=STEP_TIMEOUT)
        return run_tool("ibus", "engine").strip() == engine
    wait_until(f"ibus-daemon to run the engine {engine}", engine_set, START_TIMEOUT, 0.2)
    os.environ["QT_IM_MODULE"] = "ibus"
    return daemon
