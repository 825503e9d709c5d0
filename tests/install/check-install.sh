#!/usr/bin/env bash
# Checks what Quillet installs and how it is packaged.
#
#   check-install.sh tree    <build-dir> <app-id> <version>
#       `cmake --install` into a temporary DESTDIR with prefix /usr/local:
#       exactly the expected files, icons of the right size, and the desktop
#       entry and metainfo clean under desktop-file-validate and appstreamcli.
#   check-install.sh package <build-dir> <app-id> <version> <out-dir>
#       `cpack -G DEB` into <out-dir>: the package's name, version, computed
#       dependencies and exactly the expected files under /usr.
#   check-install.sh run-deb <deb-dir> <app-id>
#       CI only (CI=true, as root): installs the package, starts /usr/bin/quillet
#       under Xvfb, waits for its window, then ends it and removes the package.
#       Anywhere else it exits 77, which CTest reports as skipped.
#
# Fails (exit 1) with a message on the first thing that is not as expected.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "-- $*"; }

# expected_files <prefix> <app-id>: the installed files, one per line, sorted.
expected_files() {
  local prefix=$1 id=$2 size
  {
    echo "$prefix/bin/quillet"
    echo "$prefix/share/applications/$id.desktop"
    for size in 16 24 32 48 256; do
      echo "$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
    done
    echo "$prefix/share/icons/hicolor/scalable/apps/$id.svg"
    echo "$prefix/share/metainfo/$id.metainfo.xml"
  } | LC_ALL=C sort
}

# compare_lists <what> <expected-file> <actual-file>: fails with a diff on any difference.
compare_lists() {
  if ! diff -u "$2" "$3" >&2; then
    fail "$1 differ from the expected list (- expected, + actual)"
  fi
}

# png_header <file>: prints "<width> <height> <bit depth> <colour type>" from the IHDR chunk.
png_header() {
  local -a b
  # shellcheck disable=SC2207 # od prints plain numbers
  b=($(od -An -v -tu1 -N26 "$1"))
  [ "${#b[@]}" -eq 26 ] || fail "$1: too short for a PNG"
  [ "${b[0]} ${b[1]} ${b[2]} ${b[3]}" = "137 80 78 71" ] || fail "$1: not a PNG"
  echo "$(((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19]))" \
    "$(((b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23]))" "${b[24]}" "${b[25]}"
}

# desktop_value <file> <key>: the value of <key> in the [Desktop Entry] group.
desktop_value() {
  awk -v key="$2" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$1"
}

check_tree() {
  local build=$1 id=$2 version=$3
  local root prefix=/usr/local
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  root=$work/root

  note "cmake --install $build --prefix $prefix, DESTDIR=$root"
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

  expected_files "$root$prefix" "$id" >"$work/expected"
  find "$root" -type f -o -type l | LC_ALL=C sort >"$work/actual"
  compare_lists "installed files" "$work/expected" "$work/actual"

  local bin=$root$prefix/bin/quillet
  [ -x "$bin" ] || fail "$bin is not executable"
  readelf -h "$bin" >/dev/null 2>&1 || fail "$bin is not an ELF file"
  # The build tree's run path must not survive installation.
  if readelf -d "$bin" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$bin still carries a run path into the build tree: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
  fi

  local size w h depth colour
  for size in 16 24 32 48 256; do
    read -r w h depth colour < <(png_header "$root$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png")
    [ "$w x $h" = "$size x $size" ] || fail "${size}x${size} icon is $w x $h"
    # 8 bits per channel, colour type 6 (RGBA): 32 bits per pixel.
    [ "$depth/$colour" = "8/6" ] || fail "${size}x${size} icon is not 32-bit RGBA (depth $depth, colour type $colour)"
  done
  grep -q '<svg' "$root$prefix/share/icons/hicolor/scalable/apps/$id.svg" ||
    fail "scalable icon is not an SVG"

  local desktop=$root$prefix/share/applications/$id.desktop
  note "desktop-file-validate $desktop"
  local out
  out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out" >&2; fail "desktop-file-validate failed"; }
  [ -z "$out" ] || { echo "$out" >&2; fail "desktop-file-validate reported problems"; }
  [ "$(desktop_value "$desktop" Type)" = "Application" ] || fail "desktop entry: Type is not Application"
  [ "$(desktop_value "$desktop" Name)" = "Quillet Text editor" ] || fail "desktop entry: wrong Name"
  [ "$(desktop_value "$desktop" Exec)" = "quillet" ] || fail "desktop entry: Exec is not plain 'quillet'"
  [ "$(desktop_value "$desktop" Icon)" = "$id" ] || fail "desktop entry: Icon is not $id"
  [ "$(desktop_value "$desktop" Categories)" = "Utility;TextEditor;" ] || fail "desktop entry: wrong Categories"
  [ -n "$(desktop_value "$desktop" Comment)" ] || fail "desktop entry: no Comment"
  [ -z "$(desktop_value "$desktop" MimeType)" ] || fail "desktop entry: the program opens no files given to it, yet MimeType is set"

  local metainfo=$root$prefix/share/metainfo/$id.metainfo.xml
  note "appstreamcli validate --no-net --pedantic $metainfo"
  out=$(appstreamcli validate --no-color --no-net --pedantic "$metainfo" 2>&1) ||
    { echo "$out" >&2; fail "appstreamcli validate failed"; }
  echo "$out"
  # Only one remark is accepted: the id keeps the capital of the project's
  # reverse-DNS id, which AppStream 0.16 remarks on at its pedantic level.
  if echo "$out" | grep -E '^[EWIP]: ' | grep -vE "^P: $id:[0-9]+: cid-contains-uppercase-letter" | grep -q .; then
    fail "appstreamcli validate reported problems"
  fi
  grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "metainfo does not launch $id.desktop"
  grep -qF "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"

  # The whole installed tree as a software centre sees it: metainfo, desktop
  # entry and icon found together.
  note "appstreamcli validate-tree --no-net $root$prefix"
  out=$(appstreamcli validate-tree --no-color --no-net "$root$prefix" 2>&1) ||
    { echo "$out" >&2; fail "appstreamcli validate-tree failed"; }
  echo "$out"
  if echo "$out" | grep -E '^[EW]: ' | grep -q .; then
    fail "appstreamcli validate-tree reported problems"
  fi
  note "install tree OK"
}

check_package() {
  local build=$1 id=$2 version=$3 out_dir=$4
  rm -rf "$out_dir"
  mkdir -p "$out_dir"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  note "cpack -G DEB -B $out_dir"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out_dir" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  rm -rf "$out_dir/_CPack_Packages"

  local debs=("$out_dir"/*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one .deb in $out_dir, found: ${debs[*]}"
  fi
  local deb=${debs[0]}
  note "built $deb"

  [ "$(dpkg-deb -f "$deb" Package)" = "quillet" ] || fail "package name is not quillet"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "package has no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "package has no description"
  # Dependencies computed from the binary: Qt Widgets and the C library at least.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  note "Depends: $depends"
  echo "$depends" | grep -q 'libqt6widgets6' || fail "dependencies were not computed from the binary (no libqt6widgets6)"
  echo "$depends" | grep -q 'libc6' || fail "dependencies were not computed from the binary (no libc6)"

  expected_files "./usr" "$id" >"$work/expected"
  # Regular files and links only; the sixth field of a tar listing is the path.
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort >"$work/actual"
  compare_lists "files in the package" "$work/expected" "$work/actual"
  note "package OK"
}

run_deb() {
  local deb_dir=$1 id=$2
  if [ "${CI:-}" != "true" ]; then
    echo "skipped: installs a package on this system, so it runs only where CI=true"
    exit 77
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing a package needs root"
    exit 77
  fi
  if dpkg-query -W -f='${Status}' quillet 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped: a quillet package is already installed here; leaving it alone"
    exit 77
  fi
  local debs=("$deb_dir"/*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $deb_dir"
  local deb
  deb=$(realpath "${debs[0]}")

  xvfb_pid="" app_pid="" installed=""
  work=$(mktemp -d)
  cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    [ -n "$installed" ] && dpkg --purge quillet >/dev/null 2>&1
    rm -rf "$work"
  }
  trap cleanup EXIT

  note "apt-get install $deb"
  installed=yes
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "installing the package failed"; }
  [ -x /usr/bin/quillet ] || fail "the package did not install /usr/bin/quillet"
  [ -f "/usr/share/applications/$id.desktop" ] || fail "the package did not install the desktop entry"

  # Our own X server on a free display; it writes the display number once it is ready.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  local display=""
  for _ in $(seq 100); do
    display=$(cat "$work/display")
    [ -n "$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
    sleep 0.1
  done
  [ -n "$display" ] || fail "Xvfb reported no display"
  export DISPLAY=":$display"
  note "Xvfb on $DISPLAY"

  QT_QPA_PLATFORM=xcb /usr/bin/quillet >"$work/quillet.log" 2>&1 &
  app_pid=$!
  local wid
  wid=$(timeout 30 xdotool search --sync --onlyvisible --pid "$app_pid" --name '^Quillet Text editor$' | head -n 1) ||
    { cat "$work/quillet.log" >&2; fail "no window captioned \"Quillet Text editor\" appeared within 30 s"; }
  [ -n "$wid" ] || fail "no window found"
  note "window $wid: $(xwininfo -id "$wid" | grep -E 'geometry')"
  # The window carries the application icon.
  xprop -id "$wid" _NET_WM_ICON | grep -q 'Icon (16 x 16)' ||
    fail "the window has no 16 x 16 icon: $(xprop -id "$wid" _NET_WM_ICON | grep 'Icon (' | tr '\n' ' ')"

  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  note "dpkg --purge quillet"
  dpkg --purge quillet >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "removing the package failed"; }
  installed=""
  [ ! -e /usr/bin/quillet ] || fail "/usr/bin/quillet is still there after removing the package"
  note "installed package starts and shows its window"
}

case "${1:-}" in
  tree) [ $# -eq 4 ] || fail "usage: $0 tree <build-dir> <app-id> <version>"; check_tree "$2" "$3" "$4" ;;
  package) [ $# -eq 5 ] || fail "usage: $0 package <build-dir> <app-id> <version> <out-dir>"; check_package "$2" "$3" "$4" "$5" ;;
  run-deb) [ $# -eq 3 ] || fail "usage: $0 run-deb <deb-dir> <app-id>"; run_deb "$2" "$3" ;;
  *) fail "usage: $0 tree|package|run-deb ..." ;;
esac
