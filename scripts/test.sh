#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. all tests on an AddressSanitizer + UndefinedBehaviorSanitizer build: each test in its own process
#      (ctest), then every test program once as one whole process in a shuffled order, then the camera
#      sink's delivery test in 8 processes side by side,
#   2. the concurrency tests (labels core, camera, ipl, record, bus, rpc) on a ThreadSanitizer build: each
#      test in its own process, then each of their programs as a whole shuffled process, several times
#      (each time a new process with new seeds).
# The test programs are the ones ctest knows, so a new program is run whole without being listed here.
# Every whole run prints its seed; rerun one with
#   build/<kind>/<dir>/<program> --gtest_shuffle --gtest_random_seed=<seed>
# Settings (environment):
#   KZ_TEST_QUICK=1          skip the ThreadSanitizer pass
#   KZ_TEST_SEED=<1..99999>  the seed of the first whole run (default: random); each later run adds one
#   KZ_TSAN_REPEAT=<n>       whole runs of each program under ThreadSanitizer (default 2)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

jobs=$(nproc)
supp="$top/scripts/sanitizers"
# Debian's python with its modules, ahead of any pyenv shim.
export PATH="/usr/bin:$PATH"
xvfb_screen="-screen 0 1920x1080x24"
xvfb=(xvfb-run -a -s "$xvfb_screen")
seed=${KZ_TEST_SEED:-$((RANDOM % 99999 + 1))}
tsan_repeat=${KZ_TSAN_REPEAT:-2}

# Stage timing: "== <stage>" on entry; on leaving, the wall-clock seconds it took and the processor seconds
# its commands used (their sum over the cores: divided by the number of cores it is about the least wall
# time the stage needs on a machine with that many); a table at the end.
stage_names=()
stage_seconds=()
stage_cpu=()
stage_name=""
stage_start=0
stage_cpu_start=0
cpu_seconds() {
  # User and system time of the finished (waited for) child processes of this shell, in whole seconds.
  local stat
  read -ra stat </proc/$$/stat
  echo $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}
stage() {
  stage_end
  stage_name=$1
  stage_start=$SECONDS
  stage_cpu_start=$(cpu_seconds)
  echo "== $stage_name"
}
stage_end() {
  if [ -n "$stage_name" ]; then
    local took=$((SECONDS - stage_start)) cpu=$(($(cpu_seconds) - stage_cpu_start))
    echo "== $stage_name: ${took} s (processor ${cpu} s)"
    stage_names+=("$stage_name")
    stage_seconds+=("$took")
    stage_cpu+=("$cpu")
    stage_name=""
  fi
}

run_ctest() {
  local dir=$1; shift
  "${xvfb[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

# The gtest programs of a build, one line each: "<labels>\t<name>\t<command>", the command a shell line
# that sets the environment ctest gives the program's tests and runs it from their working folder. Only
# programs with a label matching the pattern (a regular expression; default: every program).
gtest_programs() {
  local dir=$1 pattern=${2:-}
  ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, re, shlex, sys
pattern = sys.argv[1]
programs = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if not any(arg.startswith("--gtest_filter=") for arg in command[1:]):
        continue  # not a discovered gtest case
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = props.get("LABELS", [])
    labels = [labels] if isinstance(labels, str) else labels
    env = props.get("ENVIRONMENT", [])
    env = [env] if isinstance(env, str) else env
    program = programs.setdefault(command[0], {"labels": set(), "env": env,
                                              "cwd": props.get("WORKING_DIRECTORY", "")})
    program["labels"].update(labels)
for exe, p in sorted(programs.items()):
    if pattern and not any(re.fullmatch(pattern, label) for label in p["labels"]):
        continue
    line = shlex.join(["env"] + p["env"] + [exe])
    if p["cwd"]:
        line = "cd " + shlex.quote(p["cwd"]) + " && " + line
    print(",".join(sorted(p["labels"])) + "\t" + exe.rsplit("/", 1)[-1] + "\t" + line)
' "$pattern"
}

# Runs every listed program as one whole process with --gtest_shuffle and the next seed, $jobs at a time;
# extra gtest arguments follow the list file. Prints one line per program (seed, time, result) and the
# whole output of each program that failed. Fails when any program failed.
run_whole() {
  local list=$1; shift
  local logs failed=0 index=0 running=0 labels name command
  logs=$(mktemp -d)
  local -A index_of=()
  local -a names=() seeds=() starts=()
  finish_one() {
    local pid rc=0
    wait -n -p pid || rc=$?
    local i=${index_of[$pid]}
    local took=$((SECONDS - starts[i]))
    if [ "$rc" -eq 0 ]; then
      echo "   passed: ${names[i]} (seed ${seeds[i]}, ${took} s)"
    else
      echo "   FAILED: ${names[i]} (seed ${seeds[i]}, ${took} s, exit $rc)"
      sed 's/^/   | /' "$logs/$i.log"
      failed=1
    fi
    running=$((running - 1))
  }
  while IFS=$'\t' read -r labels name command; do
    local line="$command --gtest_shuffle --gtest_random_seed=$seed --gtest_brief=1 $*"
    case ",$labels," in
      # Window programs start side by side, each with its own X server: xvfb-run -a alone lets two of them
      # take the same free display number at once (one then fails to open the display), so each starts
      # its search at a number of its own.
      *,gui,*) line="xvfb-run -n $((200 + index)) -a -s $(printf '%q' "$xvfb_screen") bash -c $(printf '%q' "$line")" ;;
    esac
    names[index]=$name
    seeds[index]=$seed
    starts[index]=$SECONDS
    echo "   start: $name --gtest_shuffle --gtest_random_seed=$seed $*"
    bash -c "$line" >"$logs/$index.log" 2>&1 &
    index_of[$!]=$index
    seed=$((seed % 99999 + 1))
    index=$((index + 1))
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      finish_one
    fi
  done <"$list"
  while [ "$running" -gt 0 ]; do
    finish_one
  done
  rm -rf "$logs"
  return "$failed"
}

stage "setup"
bash scripts/setup.sh

stage "build: address,undefined"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"

export ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1
export LSAN_OPTIONS=suppressions=$supp/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
stage "tests: address,undefined, each test on its own"
run_ctest build/asan

stage "tests: address,undefined, each program whole and shuffled"
list=$(mktemp)
gtest_programs build/asan >"$list"
run_whole "$list"
rm -f "$list"

# A test that once hung when several test programs ran side by side: 8 processes at a time, 10 rounds.
stage "tests: address,undefined, camera sink side by side in 8 processes"
bash scripts/stress_parallel.sh build/asan/device/kz_devices_tests \
  DevicesCameraTest.CameraSinkDeliversBuiltFrames 8 10 120
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

if [ "${KZ_TEST_QUICK:-0}" != 1 ]; then
  concurrency='core|camera|bus|record|ipl|rpc'
  stage "build: thread"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=thread -DKZ_BUILD_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$jobs"

  export TSAN_OPTIONS="suppressions=$supp/tsan.supp halt_on_error=1 second_deadlock_stack=1"
  stage "tests: thread (labels core, camera, bus, record, ipl, rpc), each test on its own"
  run_ctest build/tsan -L "$concurrency"

  stage "tests: thread, each program whole and shuffled, $tsan_repeat times"
  list=$(mktemp)
  gtest_programs build/tsan "$concurrency" >"$list"
  for ((round = 1; round <= tsan_repeat; ++round)); do
    echo "   round $round of $tsan_repeat"
    run_whole "$list"
  done
  rm -f "$list"
fi
stage_end
echo "== times"
for i in "${!stage_names[@]}"; do
  printf '   %5d s  (processor %6d s)  %s\n' "${stage_seconds[$i]}" "${stage_cpu[$i]}" "${stage_names[$i]}"
done
echo "== all tests passed"
