"""One load of a benchmark case into the edit area on a real X display, with
the accessibility bridge off and then on, an AT-SPI client listening for text
changes the way a screen reader does. Runs inside the desktop session that
tests/e2e/run-e2e.sh brings up (run-bench starts it):

    run-e2e.sh <build>/bench/bench_memo bench/a11y-peak.py <case>

Runs each three times, alternating, and prints the JSON line (bench_memo
--peak load <case>) of each one's median run by time; the case's file must
exist already (bench_memo --make)."""

import json
import os
import subprocess
import sys

import pyatspi


def one_load(case, accessibility):
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    for var in ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
                "QT_FONT_DPI", "QT_STYLE_OVERRIDE", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"):
        env.pop(var, None)
    if accessibility:
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
    out = subprocess.run([os.environ["QUILLET_E2E_EXE"], "--peak", "load", case], env=env,
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    return [l for l in out.splitlines() if l.startswith("{")][-1]


def main():
    case = sys.argv[1]

    def heard(_event):
        pass
    # Registered with the registry before the program starts, so the bridge
    # sends these events from its first moment; a program without the bridge
    # never hears of it.
    pyatspi.Registry.registerEventListener(heard, "object:text-changed",
                                           "object:text-caret-moved")
    runs = {False: [], True: []}
    for _ in range(3):
        for accessibility in (False, True):
            runs[accessibility].append(one_load(case, accessibility))
    pyatspi.Registry.deregisterEventListener(heard, "object:text-changed",
                                             "object:text-caret-moved")
    for accessibility in (False, True):
        lines = sorted(runs[accessibility], key=lambda l: json.loads(l)["seconds"])
        print(lines[len(lines) // 2], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
