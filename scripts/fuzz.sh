#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang and libFuzzer
# (AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal)
# against the library sources, and runs each for a bounded time.
#
#   scripts/fuzz.sh OUTDIR [SECONDS [TARGET...]]
#
# TARGET names a tests/fuzz/TARGET_fuzz.cpp (default: every target listed
# in `targets` below); each runs for SECONDS. OUTDIR receives the objects,
# the fuzzers, their corpora and any crash artifact. Exits non-zero when a
# build fails or a fuzzer finds a crash, a leak, undefined behaviour or a
# broken invariant.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [SECONDS [TARGET...]]" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
root=$(pwd)
out=$1
seconds=${2:-30}
targets=(bridgepacket_json pconf_json network_msg network_login txt_record board_input)
if [ $# -gt 2 ]; then targets=("${@:3}"); fi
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
# The library's object library, built by its own CMake lists (so exactly the
# sources a normal build compiles) with clang and the fuzzer's coverage
# instrumentation. FUZZ_JOBS (default: the number of processors) bounds the
# parallel compiles.
libdir=$out/lib
cmake -S "$root" -B "$libdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${CC_FUZZ:-clang}" -DCMAKE_CXX_COMPILER="$cxx" \
  -DKORVANE_TESTS=OFF -DKORVANE_WERROR=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >"$out/cmake.log"
cmake --build "$libdir" --target korvane22_obj -j "${FUZZ_JOBS:-$(nproc)}" >"$out/build.log" || {
  tail -50 "$out/build.log" >&2
  exit 1
}
mapfile -t objects < <(find "$libdir/CMakeFiles/korvane22_obj.dir" -name '*.o' | sort)
# The DNS-SD platform libraries, when the build chose Avahi.
platform_libs=()
if [ -n "$(find "$libdir/CMakeFiles/korvane22_obj.dir" -name 'dnssd_avahi.cpp.o')" ]; then
  read -r -a platform_libs <<<"$(pkg-config --libs avahi-compat-libdns_sd avahi-client)"
fi
# The test-support sources a target runs on besides the library (the
# scripted platform layer for the board drivers), compiled with it.
support_sources() {
  case $1 in
    board_input) echo tests/support/scripted_platform.cpp ;;
  esac
}
# Compiles and links tests/fuzz/$1_fuzz.cpp into $out/$1_fuzz.
build_target() {
  local name=$1
  "$cxx" "${flags[@]}" -I"$root/tests" -fsanitize=fuzzer -c "$root/tests/fuzz/${name}_fuzz.cpp" -o "$out/${name}_fuzz.o"
  local support=() source
  for source in $(support_sources "$name"); do
    local object=$out/${name}_$(basename "$source" .cpp).o
    "$cxx" "${flags[@]}" -I"$root/tests" -fsanitize=fuzzer-no-link -c "$root/$source" -o "$object"
    support+=("$object")
  done
  local link=("$cxx" "${flags[@]}" -fsanitize=fuzzer "$out/${name}_fuzz.o" "${support[@]}" "${objects[@]}"
              -o "$out/${name}_fuzz" "${platform_libs[@]}" -lpthread -ldl)
  if ! "${link[@]}" 2>"$out/${name}_link.log"; then
    cat "$out/${name}_link.log" >&2
    exit 1
  fi
}

# Seeds ($1, a directory) and dictionary ($2) of each target.

# Bridge-packet JSON: the wire form as the writer makes it, and a few near
# misses.
seeds_bridgepacket_json() {
local seeds=$1
head='{"v":0,"s":1,"f":0,"p":54,"I":7,"O":0,"X":0,'
printf '%s' "$head"'"c":0,"e":{'$'\n''}}' >"$seeds/empty"
printf '%s' "$head"'"c":1,"e":{'$'\n''"0":{"t":"u","v":100}'$'\n''}}' >"$seeds/uint"
printf '%s' "$head"'"c":4,"e":{'$'\n''"a":{"t":"g","v":1.000000e-01},'$'\n''"b":{"t":"s","v":"x\"\\\n\u0001"},'$'\n''"2":{"t":"I","v":[-1,70000]},'$'\n''"3":{"t":"J","v":{"k":[1,2]}}'$'\n''}}' >"$seeds/mixed"
printf '%s' "$head"'"c":3,"e":{'$'\n''"base64datalen":{"t":"u","v":3},'$'\n''"base64enclen":{"t":"u","v":4},'$'\n''"base64data0":{"t":"s","v":"AQID"}'$'\n''}}' >"$seeds/base64"
printf '%s' "$head"'"c":5,"e":{"0":{"t":"0"},"1":{"t":"R","v":[255,256]},"2":{"t":"UL","v":[18446744073709551615]},"3":{"t":"H","v":5},"4":{"t":"ul","v":1}}}' >"$seeds/arrays"
printf '%s' '{"version":0,"x":"y","c":1,"e":{"0":{"v":1,"t":"d"}}}' >"$seeds/keys"

dict=$2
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
}

# Configuration tree documents. The first byte picks the mode: even, the
# rest is JSON text; odd, the rest builds the document entry by entry.
seeds_pconf_json() {
local seeds=$1 dict=$2
k62=$(printf 'a%.0s' $(seq 62))
printf '%s' '0{"a":[1,2.5,true,null,"x\t\"\\"],"b":{"c":{}}}' >"$seeds/mixed"
printf '%s' '0{"n":[-0,1e2,5K,18446744073709551616,-1e999,1e999,1e64,-1e63,nan,0.1234567]}' >"$seeds/numbers"
printf '%s' '0{"'"$k62"'\"x":1,"'"$k62"'\u00e9":2,"'"$k62"'é":3}' >"$seeds/keycuts"
printf '%s' '0[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' >"$seeds/deep"
printf '1\x01\x04\x7f\xf0\x00\x00\x00\x00\x00\x00\x05\x01\xff\xff\xff\xff\xff\xff\xff\xff\x07\x02\x03\x05a"\\\n\x01' >"$seeds/built"
cat >"$dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"\""
"\\"
"\\u00"
"\\u00e9"
"\xc3\xa9"
"\xe2\x82\xac"
"1e999"
"-1e999"
"1e64"
"e+"
"nan"
"null"
"true"
"false"
"5K"
"9223372036854775807"
"-9223372036854775808"
"18446744073709551615"
"0.000001"
DICT
}

# Network messages (first byte even: a stream; odd: datagrams, each after
# its 2-byte length): well-formed messages and the refusals' edges.
seeds_network_msg() {
  local seeds=$1
  local magic='\x30\x52\x4f\x4b'
  printf '\x00'"$magic"'\x00\x00\x00\x00\x04\x00\x01\x00\x00\x00\x14\x29' >"$seeds/keepalive"
  printf '\x00'"$magic"'\x07\x00\x00\x00\x02\x00\x02\x00\x01\x00\x14\x28{"E":0}'"$magic"'\x00\x00\x02\x00\x04\x00\x03\x00\x00\x00\x14\x29' >"$seeds/reply_then_overlong"
  printf '\x00'"$magic"'\x10\x00\x00\x00\x04\x00\x01\x00\x00\x00\x1e\x46{"v"' >"$seeds/short_payload"
  printf '\x01\x18\x00'"$magic"'\x00\x00\x00\x00\x04\x00\x01\x00\x00\x00\x0a\x14\x01\x00\x00\x00\x00\x00\x00\x00''\x1b\x00'"$magic"'\x03\x00\x00\x00\x04\x00\x02\x00\x00\x00\x1e\x46{}}\x03\x00\x00\x00\x00\x00\x00\x00' >"$seeds/datagrams"
  printf '\x01\x18\x00'"$magic"'\x00\x00\x00\x00\x04\x00\x01\x00\x00\x00\x0a\x14\x05\x00\x00\x00\x00\x00\x00\x00''\x18\x00'"$magic"'\x00\x00\x00\x00\x04\x00\x01\x00\x00\x00\x0a\x14\x05\x00\x00\x00\x00\x00\x00\x00' >"$seeds/datagram_repeated"
}

# Login texts (first byte: 0 handshake, 1 client auth 0, 2 client auth 1,
# 3 server auth 0): the texts both ends send, and near misses.
seeds_network_login() {
  local seeds=$1
  local dict=$2
  printf '\x00{"type":"korv22device","pmajor":2,"pminor":1}' >"$seeds/handshake"
  printf '\x00{"type":"korv22device","pmajor":2,"pminor":1,"dgram":1,"port":5000}' >"$seeds/handshake_dgram"
  printf '\x00{"type":"korv22device","pmajor":2' >"$seeds/handshake_cut"
  printf '\x01{"ident":"korv22clientA","nonceC":"abcdefghijklmno"}' >"$seeds/c0"
  printf '\x01{"ident":"korv22clientA","nonceC":"a\\"b\\u0000c"}' >"$seeds/c0_escapes"
  printf '\x02{"nonceC":"abcdefghijklmno","nonceS":"ABCDEFGHIJKLMNO","proof":"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="}' >"$seeds/c1"
  printf '\x03{"srvname":"lab","result":0,"nonceC":"abcdefghijklmno","nonceS":"ABCDEFGHIJKLMNO","salt":"0123456789+/abc","count":1}' >"$seeds/s0"
  printf '\x03{"result":7}' >"$seeds/s0_refused"
  cat >"$dict" <<'DICT'
"\"type\":"
"\"pmajor\":"
"\"pminor\":"
"\"dgram\":"
"\"port\":"
"\"ident\":"
"\"nonceC\":"
"\"nonceS\":"
"\"salt\":"
"\"proof\":"
"\"srvname\":"
"\"result\":"
"\"count\":"
"\\u"
DICT
}

# TXT records: the server's own record, entries without values, empty
# entries, and length bytes that run past the end.
seeds_txt_record() {
  local seeds=$1
  printf '\x09txtvers=1\x0asrvname=lab\x0fprotocolmajor=2\x10protocolpminor=1\x06auth=y' >"$seeds/server"
  printf '\x03a=1\x01b\x00\x02c=' >"$seeds/shapes"
  printf '\x03k=1\x03k=2' >"$seeds/repeated"
  printf '\xc8abcdefghij' >"$seeds/overlong"
  printf '\x01a\x01' >"$seeds/trailing"
}

# Board input (first byte a multiple of 4: a USB board of the row the next
# byte chooses, then reports each after a length byte; else: a hub-port codec
# of the row the next byte chooses, then packets each after a length byte):
# a few reports and packets of the shapes the drivers and codecs read, and
# counts that run past them.
seeds_board_input() {
  local seeds=$1
  printf '\x00\x00\x08\x40\x01\x02\x03\x04\x05\x06\x07' >"$seeds/board_first"
  printf '\x00\x05\x0d\x80\x0c\x05\x00\x00\xb8\x0b\x00\x00\x00\x00\x00\x0c\x0d\x80\x0c\xff\xff\xff\xa0\x0f\x00\x00\x00\x00\x00\x1c' >"$seeds/board_counts"
  printf '\x00\x21\x20\x3f\x00\x24\x47\x50\x47\x47\x41\x2c\x31\x32\x33\x35\x31\x39\x2c\x34\x38\x30\x37\x2e\x30\x33\x38\x2c\x4e\x2c\x6e\x61\x6e\x0a' >"$seeds/board_text"
  # Single-precision readings (1.0 in the host's byte order) in the packets
  # of a few hub-port rows (the seventh has voltage-ratio and voltage
  # inputs), and a packet of counts.
  local row
  for row in 6 7 20 21 30; do
    printf '\x01'"\\x$(printf '%02x' "$row")"'\x05\x1b\x00\x00\x80\x3f\x05\x11\x00\x00\x80\x3f' >"$seeds/codec_single_$row"
  done
  printf '\x01\x40\x09\x01\xff\xff\xff\xff\xff\xff\xff\xff\x03\xf2\x00\x00' >"$seeds/codec_counts"
  local dict=$2
  cat >"$dict" <<'DICT'
"\x00\x00\xc0\x7f"
"\x00\x00\x80\x7f"
"\x00\x00\x80\xff"
"\xff\xff\xff\x7f"
"\x00\x00\x00\x00\x00\x00\xf8\x7f"
"\x00\x00\x00\x00\x00\x00\xf0\x7f"
"\xff\xff\xff"
"\x7f\xff"
"\x80\x00"
"nan"
"inf"
"1e999"
"$GPGGA,"
"$GPRMC,"
"*"
"\x0d\x0a"
DICT
}

# Sanitized binaries of this runtime want a stable address layout.
norand=""
if setarch "$(uname -m)" -R true 2>/dev/null; then norand="setarch $(uname -m) -R"; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
for name in "${targets[@]}"; do
  build_target "$name"
  seeds=$out/${name}_seeds
  dict=$out/${name}.dict
  rm -rf "$seeds" "$dict"
  mkdir -p "$seeds" "$out/${name}_corpus"
  "seeds_$name" "$seeds" "$dict"
  dictarg=()
  if [ -f "$dict" ]; then dictarg=(-dict="$dict"); fi
  echo "=== fuzz run $name (${seconds}s)"
  $norand "$out/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    "${dictarg[@]}" -artifact_prefix="$out/${name}-" -print_final_stats=1 "$out/${name}_corpus" "$seeds"
done
echo "=== fuzz passed"
