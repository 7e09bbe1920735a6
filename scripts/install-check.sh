#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks what the installed
# libraries export and where they find each other, and builds and runs the
# demo, a program of the exported data and functions, and a small program
# of the C++ binding against it the two ways an application would: with
# pkg-config and with find_package. Every program runs without
# LD_LIBRARY_PATH: the libraries find each other by their run path
# ($ORIGIN), and each program finds its library by its own (CMake sets it
# for the build tree; with pkg-config it is given on the link line, as an
# application installed outside the system's library path does).
#   scripts/install-check.sh BUILDDIR OUTDIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix=$out/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$(dirname "$(find "$prefix" -name korvane22.pc | head -n 1)")/.." && pwd)
unset LD_LIBRARY_PATH

fail() {
  echo "install check: $*" >&2
  exit 1
}

# Each installed library's run path is its own directory.
for lib in libkorvane22.so.0 libkorvane22pp.so.0; do
  runpath=$(readelf -dW "$libdir/$lib" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ "$runpath" = '$ORIGIN' ] || fail "$lib: run path '$runpath', not \$ORIGIN"
done

# The exported data of the USB read path: 4-byte data objects of default
# visibility in the dynamic symbol table; the screen-size function beside
# them. (readelf -W --dyn-syms: Num Value Size Type Bind Vis Ndx Name.)
dynsym() { readelf -W --dyn-syms "$libdir/libkorvane22.so.0" | awk -v n="$1" '$8 == n && $7 != "UND" { print $3, $4, $5, $6 }'; }
for name in pause_usb_traffic usb_read_paused; do
  [ "$(dynsym "$name")" = "4 OBJECT GLOBAL DEFAULT" ] || fail "$name: '$(dynsym "$name")', not a 4-byte data object"
done
[ "$(dynsym KorvaneTextLCDDevice_setWidthHeightFromScreenSize | cut -d' ' -f2-)" = "FUNC GLOBAL DEFAULT" ] ||
  fail "KorvaneTextLCDDevice_setWidthHeightFromScreenSize is not exported"

# The demo serves on 127.0.0.1: each run gets a port nothing listens on.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_rpath="-Wl,-rpath,$(pkg-config --variable=libdir korvane22)"
# shellcheck disable=SC2046
cc -Wall -Werror demo/demo.c $(pkg-config --cflags --libs korvane22) "$pc_rpath" -o "$out/app-pkgconfig"
"$out/app-pkgconfig" --port "$(free_port)" >/dev/null 2>&1

# The exported data and the screen-size function, from the umbrella
# header, as a C application uses them: both integers are 0 at load and
# the application writes and reads them directly.
cat > "$out/exports.c" <<'C'
#include <korvane22.h>

#include <stdio.h>

int main(void) {
	int width = -1, height = -1;
	if (pause_usb_traffic != 0 || usb_read_paused != 0)
		return 1;
	pause_usb_traffic = 1;
	usb_read_paused = 1;
	if (pause_usb_traffic != 1 || usb_read_paused != 1)
		return 2;
	pause_usb_traffic = 0;
	usb_read_paused = 0;
	if (!KorvaneTextLCDDevice_setWidthHeightFromScreenSize(SCREEN_SIZE_4x20, &width, &height) || width != 20 ||
	    height != 4)
		return 3;
	printf("pause %d, paused %d, 4x20 is %d columns and %d rows\n", (int)pause_usb_traffic, (int)usb_read_paused,
	    width, height);
	return 0;
}
C
# shellcheck disable=SC2046
cc -Wall -Werror "$out/exports.c" $(pkg-config --cflags --libs korvane22) "$pc_rpath" -o "$out/exports-pkgconfig"
"$out/exports-pkgconfig" >/dev/null || fail "the exported data and functions (exit $?)"

mkdir -p "$out/cmakeapp"
cp demo/demo.c demo/demo.dict "$out/cmakeapp/"
cat > "$out/cmakeapp/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.22)
project(app C)
find_package(korvane22 REQUIRED)
add_executable(app demo.c)
target_link_libraries(app PRIVATE korvane22::korvane22)
CM
cmake -S "$out/cmakeapp" -B "$out/cmakeapp/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$out/cmakeapp/build" >/dev/null
"$out/cmakeapp/build/app" --port "$(free_port)" >/dev/null 2>&1
# The C++ binding: its own pkg-config file and the package's component
# "cpp". The program uses the umbrella header only.
cat > "$out/binding.cpp" <<'CPP'
#include <korvane22/korvane22.hpp>

#include <cstdio>

int main() {
	std::printf("%s\n", korvane22::Korvane::getLibraryVersion().c_str());
	try {
		korvane22::Log::getSourceLevel("no such source");
	} catch (const korvane22::KorvaneError &e) {
		// Thrown inside the binding's library, caught here, with the C
		// library's text for the code.
		return e.errorCode() == korvane22::ErrorCode::noSuchEntity && e.description() == "No Such Entity" ? 0 : 1;
	}
	return 1;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Werror "$out/binding.cpp" $(pkg-config --cflags --libs korvane22pp) "$pc_rpath" -o "$out/binding-pkgconfig"
"$out/binding-pkgconfig" >/dev/null

mkdir -p "$out/cmakebinding"
cp "$out/binding.cpp" "$out/cmakebinding/"
cat > "$out/cmakebinding/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.22)
project(binding CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(korvane22 REQUIRED COMPONENTS cpp)
add_executable(binding binding.cpp)
target_link_libraries(binding PRIVATE korvane22::korvane22pp)
CM
cmake -S "$out/cmakebinding" -B "$out/cmakebinding/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$out/cmakebinding/build" >/dev/null
"$out/cmakebinding/build/binding" >/dev/null
echo "install check passed (exports, run paths; pkg-config and find_package, C and C++, built and run)"
