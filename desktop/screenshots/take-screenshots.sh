#!/usr/bin/env bash
# Pictures of the desktop utility: starts a virtual X server with a small tray
# host and, when one is installed, a window manager (windows are framed,
# placed and moved as a person sees them), runs the screenshot driver on it
# and leaves its PNG files in OUTDIR: both languages, or only the one named.
# Needs Xvfb and trayer (Debian: xvfb, trayer); openbox is used when present.
#   take-screenshots.sh DRIVER OUTDIR [RUS|ENG]
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 DRIVER OUTDIR [RUS|ENG]" >&2; exit 2; }
driver=$1
out=$2
languages=("${@:3}")
mkdir -p "$out"

work=$(mktemp -d /tmp/nvx-shots-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The utility's folders and pipes stay inside the work folder.
export KELM_RUNTIME_DIR=$work/rt KELM_REGISTRY_DIR=$work/registry KELM_DATA_DIR=$work/data
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/share XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  2>"$work/trayer.log" &
pids+=($!)

if command -v openbox >/dev/null; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  # It owns the screen once the root window names its manager.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi

QT_QPA_PLATFORM=xcb "$driver" "$out" "$work" "${languages[@]}"
