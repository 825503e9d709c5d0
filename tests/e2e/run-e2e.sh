#!/usr/bin/env bash
# Runs one real-window test in a private desktop session of its own:
#
#   run-e2e.sh <quillet executable> <test.py> [test arguments...]
#
# The test may also be a test program of its own (any executable that is not
# a .py script), run as it is: a Qt Test program that needs the platform's
# accessibility bridge, which the offscreen platform does not have.
#
# The session is an Xvfb server on a free display (1280x1024, 24 bit, 96 dpi,
# cookie authentication, no TCP), openbox as the window manager, a private
# D-Bus session bus and the AT-SPI accessibility bus on top of it. The test
# runs with DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG
# folders pointing into the session, so tests run side by side under ctest -j
# without seeing each other, and nothing lands in the real home folder.
#
# Everything started here is torn down on every way out (normal end, failure,
# SIGINT, SIGTERM from ctest's timeout). Every process of the session carries
# QUILLET_E2E_SESSION in its environment; whatever still has it after the
# orderly shutdown (say a D-Bus activated service) is killed as well, so no
# process outlives the run.
#
# Exit code: the test's own; 2 when the session cannot be brought up; 77
# (skipped) when a tool is not installed, except on CI (CI set), where that
# is a failure too.
# On failure the test leaves a screenshot and logs in $QUILLET_E2E_ARTIFACTS
# (default: ./e2e-artifacts; under ctest <build>/tests/e2e/artifacts).

# The functions below run from traps and wait loops, which shellcheck cannot follow.
# shellcheck disable=SC2317
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <quillet executable> <test.py> [arguments...]" >&2
  exit 2
fi

# The system interpreter: python3-pyatspi and python3-gi live in its
# dist-packages, which a python3 from pyenv or a venv on PATH would not see.
python=${QUILLET_E2E_PYTHON:-/usr/bin/python3}

# This shell becomes the child subreaper of the session (prctl
# PR_SET_CHILD_SUBREAPER, kept across exec): a service that daemonises, such
# as the accessibility registry that D-Bus activates, is then reparented to
# us rather than to init, and is reaped here instead of lingering as a zombie
# where init does not reap.
if [ -z "${QUILLET_E2E_REAPER:-}" ] && [ -x "$python" ]; then
  export QUILLET_E2E_REAPER=1
  exec "$python" -c 'import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)
os.execv("/bin/bash", ["bash"] + sys.argv[1:])' "$0" "$@"
fi
unset QUILLET_E2E_REAPER

exe=$(realpath -e "$1") || { echo "run-e2e: no executable at $1" >&2; exit 2; }
test_script=$(realpath -e "$2") || { echo "run-e2e: no test script at $2" >&2; exit 2; }
shift 2
test_name=$(basename "$test_script" .py)

say() { echo "run-e2e[$test_name]: $*" >&2; }

# missing <what>: a tool the session needs is not installed. Reported as a
# skip (exit code 77) on a developer's machine, as a failure on CI.
missing() {
  say "$* not installed (scripts/install-deps installs it)"
  [ -n "${CI:-}" ] && exit 2
  say "SKIPPED: the real-window tests need it"
  exit 77
}
for tool in Xvfb openbox xdotool xprop xauth dbus-daemon dbus-send; do
  command -v "$tool" >/dev/null || missing "$tool"
done
"$python" -c 'import pyatspi' 2>/dev/null || missing "pyatspi for $python (python3-pyatspi)"
atspi_launcher=""
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$candidate" ] && { atspi_launcher=$candidate; break; }
done
[ -n "$atspi_launcher" ] || missing "at-spi-bus-launcher (at-spi2-core)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-e2e.XXXXXXXX") || exit 2
artifacts=$(realpath -m "${QUILLET_E2E_ARTIFACTS:-$PWD/e2e-artifacts}")
export QUILLET_E2E_SESSION=$work
xvfb_pid="" wm_pid="" bus_pid="" atspi_pid="" test_pid="" watchdog_pid=""

# session_pids: every live process whose environment marks it as part of
# this session. Read with builtins only, so that no helper of ours is found.
session_pids() {
  local dir entry
  local -a env
  for dir in /proc/[0-9]*; do
    { mapfile -d '' -t env <"$dir/environ"; } 2>/dev/null || continue
    for entry in "${env[@]}"; do
      if [ "$entry" = "QUILLET_E2E_SESSION=$work" ]; then
        echo "${dir#/proc/}"
        break
      fi
    done
  done
}

# stop <pid> [seconds]: SIGTERM, up to 3 s (or as many as given) to go, then SIGKILL.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq $((${2:-3} * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM HUP
  # The test first (it ends the editor it started), then the session from
  # the top down: accessibility bus, session bus, window manager, X server.
  stop "$test_pid" 10
  stop "$watchdog_pid"
  stop "$atspi_pid"
  stop "$bus_pid"
  stop "$wm_pid"
  stop "$xvfb_pid"
  # What is left ends by itself once its bus or display is gone; give it a
  # moment, then make sure.
  local strays pid
  for _ in $(seq 40); do
    strays=$(session_pids)
    [ -n "$strays" ] || break
    sleep 0.05
  done
  if [ -n "$strays" ]; then
    for pid in $strays; do
      say "left over, killing: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      kill -KILL "$pid" 2>/dev/null || true
    done
  fi
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT
trap 'say "terminated"; exit 143' TERM HUP

# keep_logs: copies the session's logs next to the test's own artifacts.
keep_logs() {
  mkdir -p "$artifacts" && for log in "$work"/*.log; do
    [ -f "$log" ] && cp "$log" "$artifacts/$test_name.$(basename "$log")"
  done
}

# fail_setup <what>: reports a session that did not come up, with its logs.
fail_setup() {
  say "$*"
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
  keep_logs
  exit 2
}

# wait_for <seconds> <command...>: runs the command every 0.05 s until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Time the test may take: below ctest's TIMEOUT (180 s), because ctest ends
# a test with SIGKILL, which leaves no chance to tidy up or to say why.
limit=${QUILLET_E2E_TIMEOUT:-150}

# Nothing of this run may land in the user's own settings (Qt's file dialog,
# for one, remembers the folders it visited).
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS SESSION_MANAGER
# The same text rendering and messages whatever the host's locale.
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# X server: a cookie with no display number in it fits whichever display
# -displayfd picks; the server writes the number once it accepts clients.
export XAUTHORITY=$work/xauthority
: >"$XAUTHORITY"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" |
  xauth -q -f "$XAUTHORITY" nmerge - || fail_setup "xauth could not write the cookie"
# start_display: Xvfb on a free display with openbox managing it (-noreset:
# the probes below come and go before openbox holds the display, and each
# last client leaving would otherwise reset the server under the next). Returns 1,
# with what went wrong in x-attempts.log, when either does not come up.
start_display() {
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset -auth "$XAUTHORITY" \
    3>"$work/display" >>"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if ! wait_for 20 grep -q '^[0-9]' "$work/display"; then
    echo "Xvfb wrote no display number" >>"$work/x-attempts.log"
    return 1
  fi
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY
  # Our cookie opens it: the display is ours and it takes clients.
  if ! xprop -root _NET_SUPPORTED >/dev/null 2>>"$work/x-attempts.log"; then
    echo "no client gets onto display $DISPLAY of Xvfb $xvfb_pid" >>"$work/x-attempts.log"
    return 1
  fi

  # Window manager: openbox with its stock desktop configuration (focus goes
  # to new windows, Alt+F4 closes). It is managing the screen once the root
  # window names its supporting-WM-check window.
  openbox --sm-disable >>"$work/openbox.log" 2>&1 &
  wm_pid=$!
  if ! wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'; then
    echo "openbox $wm_pid did not take display $DISPLAY" >>"$work/x-attempts.log"
    return 1
  fi
}

# A display is rarely lost to another server starting or ending at the same
# moment (ctest -j); a fresh one on the next free number then does.
for attempt in 1 2 3; do
  start_display && break
  ls -la /tmp/.X11-unix /tmp/.X*-lock >>"$work/x-attempts.log" 2>&1
  stop "$wm_pid"
  stop "$xvfb_pid"
  wm_pid="" xvfb_pid=""
  [ "$attempt" -lt 3 ] || fail_setup "no display with a window manager after 3 attempts"
  say "display attempt $attempt failed, retrying: $(tail -n 1 "$work/x-attempts.log")"
done

# Session bus of our own, our direct child (no daemonising, so its end is
# ours to make); it writes its address once it listens.
dbus-daemon --session --nofork --nopidfile --nosyslog --address="unix:dir=$work/run" \
  --print-address=3 3>"$work/bus-address" >"$work/dbus.log" 2>&1 &
bus_pid=$!
wait_for 20 grep -q '^unix:' "$work/bus-address" || fail_setup "dbus-daemon did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# Accessibility bus: started here rather than left to D-Bus activation so
# that it is up before the editor asks for it. It owns org.a11y.Bus on the
# session bus once ready; the registry daemon is activated on the
# accessibility bus when the first client needs it.
"$atspi_launcher" --launch-immediately >"$work/atspi.log" 2>&1 &
atspi_pid=$!
has_a11y_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q 'boolean true'
}
wait_for 20 has_a11y_bus || fail_setup "at-spi-bus-launcher did not take org.a11y.Bus"

say "session up: DISPLAY=$DISPLAY, bus $DBUS_SESSION_BUS_ADDRESS"
export QUILLET_E2E_EXE=$exe QUILLET_E2E_WORK=$work QUILLET_E2E_ARTIFACTS=$artifacts
export QUILLET_E2E_TIMEOUT=$limit
# No __pycache__ in the source tree.
export PYTHONDONTWRITEBYTECODE=1
# The test runs in the background so that a SIGTERM reaches our trap at once.
# It stops itself with its diagnostics after $limit s; the watchdog is for a
# test that cannot even do that.
case "$test_script" in
  *.py) "$python" -u "$test_script" "$@" & ;;
  *) "$test_script" "$@" & ;;
esac
test_pid=$!
sleep $((limit + 15)) &
watchdog_pid=$!
wait -n "$test_pid" "$watchdog_pid"
status=$?
if kill -0 "$test_pid" 2>/dev/null; then
  say "the test gave no result within $((limit + 15)) s"
  status=1
else
  test_pid=""
fi
stop "$watchdog_pid"
[ "$status" -eq 0 ] || keep_logs
exit "$status"
