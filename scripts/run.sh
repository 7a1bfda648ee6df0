#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the application on its simulated devices.
# Its files (configuration user layer, recordings, trace.txt) go below KZ_ROOT, by default
# ~/.local/share/kz.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/setup.sh
export KZ_ROOT="${KZ_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/kz}"
mkdir -p "$KZ_ROOT"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"

if [ -x build/release/app/kz ]; then
  exec build/release/app/kz "$@"
fi
echo "run: the application's main window is not built yet; everything that exists is built."
echo "run: running the test programs of what there is instead (files below $KZ_ROOT are not touched)."
export PATH="/usr/bin:$PATH"
# Window tests need a display: Xvfb when there is none.
if [ -n "${DISPLAY:-}" ]; then
  ctest --test-dir build/release --output-on-failure -j"$(nproc)"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir build/release --output-on-failure -j"$(nproc)"
fi
