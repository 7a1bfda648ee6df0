#!/usr/bin/env bash
# Runs the application on its simulated devices: installs what is missing, builds, starts the simulated
# instrument (serving the port that res/config names, and publishing the rig's state for the simulated
# camera), then the application `kz`. Without a display the main window opens on a virtual one (Xvfb) and the
# application stays reachable by remote control until Ctrl-C. Ctrl-C closes the application, which shuts down
# in order; then the simulator (and Xvfb) are stopped.
#
# Its files (configuration user layer, recordings, trace.txt) go below KZ_ROOT, by default
# ~/.local/share/kz. KZ_BUILD=<build folder> runs the programs built there and builds nothing.
# Arguments are passed to kz.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
export KZ_ROOT="${KZ_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/kz}"
mkdir -p "$KZ_ROOT/tmp"

if [ -n "${KZ_BUILD:-}" ]; then
  build="$KZ_BUILD"
else
  bash scripts/setup.sh
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target kz instrument_sim
fi

# The port of "/device/avalon/port" in res/config/00 default.json; the rig's state file is the camera's
# "rig_state" there, which lies in the temporary folder.
port=/tmp/kz-instrument
rig="$KZ_ROOT/tmp/rig_state"

sim_pid=
xvfb_pid=
cleanup() {
  for pid in $sim_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $sim_pid $xvfb_pid; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
# Ctrl-C reaches kz, which closes; the script goes on to stop the others.
trap 'echo "run: interrupted, waiting for kz to close"' INT TERM

# Each in a process group of its own, so Ctrl-C on the terminal does not reach them.
setsid "$build/tools/instrument_sim/instrument_sim" --link "$port" --rig "$rig" \
  >"$KZ_ROOT/tmp/instrument_sim.log" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$port" ] && [ -e "$rig" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "run: the simulated instrument did not start:"; cat "$KZ_ROOT/tmp/instrument_sim.log"; exit 1; }
  sleep 0.1
done
[ -e "$port" ] || { echo "run: the simulated instrument serves no port at $port"; exit 1; }
echo "run: simulated instrument on $port (pid $sim_pid)"

if [ -z "${DISPLAY:-}" ]; then
  display_file="$KZ_ROOT/tmp/xvfb_display"
  rm -f "$display_file"
  setsid Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp 9>"$display_file" >/dev/null 2>&1 </dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  [ -s "$display_file" ] || { echo "run: Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$display_file")"
  echo "run: no display: the main window runs on the virtual display $DISPLAY (Xvfb), out of sight."
  echo "run: the application stays reachable by remote control on tcp://127.0.0.1:9846 until Ctrl-C."
fi

echo "run: starting kz (log: $KZ_ROOT/tmp/trace.txt)"
status=0
"$build/app/kz" "$@" &
kz_pid=$!
# wait returns early when a trapped signal arrives; wait again until kz has really ended.
while kill -0 "$kz_pid" 2>/dev/null; do
  wait "$kz_pid" || true
done
wait "$kz_pid" || status=$?
echo "run: kz exited with status $status"
exit "$status"
