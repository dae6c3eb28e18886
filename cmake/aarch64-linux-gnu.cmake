# Cross-compiles for arm64 with Debian's aarch64 toolchain (g++-aarch64-linux-gnu)
# against Debian's arm64 libraries installed side by side with the machine's own
# (multiarch: dpkg --add-architecture arm64, then libboost1.81-dev:arm64).
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch keeps arm64 libraries and their CMake packages under
# /usr/lib/aarch64-linux-gnu of the one root, so there is no sysroot to set:
# this names the directory, and find_package looks only there for libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
