#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. all tests on an AddressSanitizer + UndefinedBehaviorSanitizer build,
#   2. the concurrency tests (labels core, camera, bus) on a ThreadSanitizer build.
# Set KZ_TEST_QUICK=1 to skip the ThreadSanitizer pass.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/setup.sh

jobs=$(nproc)
supp="$top/scripts/sanitizers"
# Debian's python with its modules, ahead of any pyenv shim.
export PATH="/usr/bin:$PATH"

run_ctest() {
  local dir=$1; shift
  xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

echo "== build: address,undefined"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
echo "== tests: address,undefined"
ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1 \
LSAN_OPTIONS=suppressions=$supp/lsan.supp \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_ctest build/asan

if [ "${KZ_TEST_QUICK:-0}" != 1 ]; then
  echo "== build: thread"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=thread -DKZ_BUILD_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$jobs"
  echo "== tests: thread (labels core, camera, bus, record, ipl, rpc)"
  TSAN_OPTIONS="suppressions=$supp/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    run_ctest build/tsan -L 'core|camera|bus|record|ipl|rpc'
fi
echo "== all tests passed"
