#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds the demo, and a small
# program of the C++ binding, against it the two ways an application would:
# with pkg-config and with find_package.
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
libdir=$(dirname "$(find "$prefix" -name korvane22.pc | head -n 1)")/..

# The demo serves on 127.0.0.1: each run gets a port nothing listens on.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -Wall -Werror demo/demo.c $(pkg-config --cflags --libs korvane22) -o "$out/app-pkgconfig"
LD_LIBRARY_PATH=$libdir "$out/app-pkgconfig" --port "$(free_port)" >/dev/null 2>&1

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
LD_LIBRARY_PATH=$libdir "$out/cmakeapp/build/app" --port "$(free_port)" >/dev/null 2>&1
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
c++ -std=c++20 -Wall -Werror "$out/binding.cpp" $(pkg-config --cflags --libs korvane22pp) -o "$out/binding-pkgconfig"
LD_LIBRARY_PATH=$libdir "$out/binding-pkgconfig" >/dev/null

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
LD_LIBRARY_PATH=$libdir "$out/cmakebinding/build/binding" >/dev/null
echo "install check passed (pkg-config and find_package, C and C++)"
