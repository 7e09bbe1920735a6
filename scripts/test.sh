#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite three times: a normal build
# with warnings as errors, an AddressSanitizer+UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build. Any failure or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh

jobs=$(nproc)
out=${KORVANE_BUILD_ROOT:-$root/build/ci}

# Generated sources must match their generators.
bash scripts/check-generated.sh

# Hand-written sources follow .clang-format (scripts/format.sh applies it).
bash scripts/format.sh --check

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Newer kernels randomise mmap more than older sanitizer runtimes accept;
# run sanitized tests without address randomisation when setarch can.
norand=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norand="setarch $(uname -m) -R"; fi

# Sanitized code runs several times slower: every deadline and time bound
# of the tests is multiplied by this factor in the sanitizer builds.
sanitizer_time_scale=${KORVANE_TEST_TIME_SCALE:-4}

run_variant() {
  local name=$1; shift
  local dir=$out/$name
  local scale=1
  if [ "$name" != normal ]; then scale=$sanitizer_time_scale; fi
  echo "=== $name build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests (time scale $scale)"
  KORVANE_TEST_TIME_SCALE=$scale $norand ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

# The DNS-SD discovery tests run in network namespaces of their own with
# private avahi-daemons (scripts/netns-avahi.sh), which needs root.
if [ "$(id -u)" -ne 0 ]; then
  echo "=== note: not root: the DNS-SD discovery tests (network_dnssd_discovery_netns) are skipped"
fi

run_variant normal
echo "=== no weak definitions of the library's own"
python3 scripts/check-weak-symbols.py "$out/normal"
echo "=== install check"
bash scripts/install-check.sh "$out/normal" "$out/install"
run_variant asan -DKORVANE_SANITIZE=address
run_variant tsan -DKORVANE_SANITIZE=thread
if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh "$out/fuzz"; fi
echo "=== all test variants passed"
