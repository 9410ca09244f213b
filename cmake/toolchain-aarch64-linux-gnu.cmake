# Cross build for 64-bit ARM Linux (arm64) with Debian's cross compiler
# (crossbuild-essential-arm64) and Debian's arm64 libraries through
# multiarch (libsodium-dev:arm64, libgtest-dev:arm64). Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake ...
# or simply scripts/package-deb.sh arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VURODOZE_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VURODOZE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VURODOZE_CROSS_TRIPLET}-g++)

# The cross compiler's own C library and runtimes (libc6-dev-arm64-cross)
# live under /usr/aarch64-linux-gnu; the multiarch libraries under
# /usr/lib/aarch64-linux-gnu, which the root "/" and the compiler's library
# architecture find. Build tools still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VURODOZE_CROSS_TRIPLET} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${VURODOZE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VURODOZE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode emulation, with the arm64 dynamic loader
# and libraries of the cross toolchain (the shipped executable is static and
# needs neither).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(VURODOZE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
    if(VURODOZE_QEMU_AARCH64)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${VURODOZE_QEMU_AARCH64} -L /usr/${VURODOZE_CROSS_TRIPLET})
    endif()
endif()
