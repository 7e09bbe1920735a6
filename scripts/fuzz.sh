#!/usr/bin/env bash
# Builds the bridge-packet JSON fuzz target with clang and libFuzzer
# (AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal)
# against the library sources, and runs it for a bounded time.
#
#   scripts/fuzz.sh OUTDIR [SECONDS]
#
# OUTDIR receives the objects, the fuzzer, its corpus and any crash
# artifact. Exits non-zero when the build fails or the fuzzer finds a crash,
# a leak, undefined behaviour or a broken round trip.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [SECONDS]" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
root=$(pwd)
out=$1
seconds=${2:-60}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs clang)" >&2
  exit 1
fi

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer
       -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root/include" -I"$root/src"
       -DJSMN_STRICT -DJSMN_PARENT_LINKS -DJSMN_HEADER -D_GNU_SOURCE)

echo "=== fuzz build"
objdir=$out/obj
rm -rf "$objdir"
mkdir -p "$objdir"
# One object per library source, named after its path, compiled in parallel;
# of the platform layers only the files that answer "unsupported", as the
# default build chooses.
( cd "$root" && find src \( -path 'src/transport/platform/*' -not -name '*_unsupported.cpp' \) -prune \
    -o -name '*.cpp' -print0 ) |
  OBJDIR=$objdir ROOT=$root CXX="$cxx" xargs -0 -P "$(nproc)" -I{} \
    bash -c 'o="$OBJDIR/$(echo "$1" | tr / _).o"; exec "$CXX" "${@:2}" -fsanitize=fuzzer-no-link -c "$ROOT/$1" -o "$o"' \
    _ {} "${flags[@]}"
"$cxx" "${flags[@]}" -fsanitize=fuzzer -c "$root/tests/fuzz/bridgepacket_json_fuzz.cpp" \
  -o "$out/bridgepacket_json_fuzz.o"

fuzzer=$out/bridgepacket_json_fuzz
link=("$cxx" "${flags[@]}" -fsanitize=fuzzer "$out/bridgepacket_json_fuzz.o" "$objdir"/*.o
      -o "$fuzzer" -lpthread -ldl)
if ! "${link[@]}" 2>"$out/link.log"; then
  cat "$out/link.log" >&2
  exit 1
fi

# Seeds: the wire form as the writer makes it, and a few near misses.
seeds=$out/seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$out/corpus"
head='{"v":0,"s":1,"f":0,"p":54,"I":7,"O":0,"X":0,'
printf '%s' "$head"'"c":0,"e":{'$'\n''}}' >"$seeds/empty"
printf '%s' "$head"'"c":1,"e":{'$'\n''"0":{"t":"u","v":100}'$'\n''}}' >"$seeds/uint"
printf '%s' "$head"'"c":4,"e":{'$'\n''"a":{"t":"g","v":1.000000e-01},'$'\n''"b":{"t":"s","v":"x\"\\\n\u0001"},'$'\n''"2":{"t":"I","v":[-1,70000]},'$'\n''"3":{"t":"J","v":{"k":[1,2]}}'$'\n''}}' >"$seeds/mixed"
printf '%s' "$head"'"c":3,"e":{'$'\n''"base64datalen":{"t":"u","v":3},'$'\n''"base64enclen":{"t":"u","v":4},'$'\n''"base64data0":{"t":"s","v":"AQID"}'$'\n''}}' >"$seeds/base64"
printf '%s' "$head"'"c":5,"e":{"0":{"t":"0"},"1":{"t":"R","v":[255,256]},"2":{"t":"UL","v":[18446744073709551615]},"3":{"t":"H","v":5},"4":{"t":"ul","v":1}}}' >"$seeds/arrays"
printf '%s' '{"version":0,"x":"y","c":1,"e":{"0":{"v":1,"t":"d"}}}' >"$seeds/keys"

dict=$out/bridgepacket_json.dict
cat >"$dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"\""
"\\u00"
"\"v\":"
"\"s\":"
"\"f\":"
"\"p\":"
"\"I\":"
"\"O\":"
"\"X\":"
"\"c\":"
"\"e\":{"
"\"t\":"
"\"0\""
"\"c\""
"\"h\""
"\"uh\""
"\"d\""
"\"u\""
"\"l\""
"\"ul\""
"\"f\""
"\"g\""
"\"s\""
"\"p\""
"\"R\""
"\"H\""
"\"UH\""
"\"I\""
"\"U\""
"\"UL\""
"\"L\""
"\"G\""
"\"J\""
"1e+999"
"-nan"
"18446744073709551615"
"4294967295"
"36"
"37"
"true"
"null"
DICT

# Sanitized binaries of this runtime want a stable address layout.
norand=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norand="setarch $(uname -m) -R"; fi

echo "=== fuzz run (${seconds}s)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
$norand "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -dict="$dict" -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" "$seeds"
echo "=== fuzz passed"
