#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, when any is missing.
# Quiet when everything is there; idempotent.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libwxgtk3.2-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libhdf5-dev hdf5-tools
  libzmq3-dev cppzmq-dev
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libarmadillo-dev libopenblas-dev libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth imagemagick fonts-dejavu-core fonts-liberation fonts-nanum socat
  libcairo2-dev libpango1.0-dev
  python3 python3-h5py python3-numpy python3-zmq python3-zstandard
  dbus at-spi2-core libatk-adaptor python3-pyatspi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get install -y --no-install-recommends ${missing[*]}"
echo "setup: installing missing packages: ${missing[*]}"
echo "setup: $line"
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "setup: not root and no sudo; run as root: apt-get update && $line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/tmp/kz-setup-apt.log 2>&1; then
  tail -n 30 /tmp/kz-setup-apt.log >&2
  echo "setup: installing failed; run as root: apt-get update && $line" >&2
  exit 1
fi
echo "setup: done"
