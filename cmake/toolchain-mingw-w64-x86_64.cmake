# Cross build for 64-bit Windows with MinGW-w64, posix thread model
# (Debian: g++-mingw-w64-x86-64-posix). Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake ...
# or simply scripts/build-windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VURODOZE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VURODOZE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VURODOZE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VURODOZE_MINGW_TRIPLET}-windres)

# The platform's own headers and import libraries, as the toolchain ships
# them; build tools still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VURODOZE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (libgcc, libstdc++, winpthread) linked in, so that
# vurodoze.exe runs without MinGW DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine, in a prefix of the build's own (never the
# user's ~/.wine), quietly, and without the Mono and Gecko installers that
# a new prefix would otherwise start.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(VURODOZE_WINE NAMES wine wine64)
    if(VURODOZE_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR
            env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
            WINEDLLOVERRIDES=mscoree,mshtml= ${VURODOZE_WINE})
    endif()
endif()
