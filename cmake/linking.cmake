# How the vurodoze executable is linked on ELF systems. A run of the tool is
# mostly process start, and most of that is the dynamic loader mapping and
# relocating shared libraries (on this project's machines each page it
# touches is a costly fault), so release builds link everything in.
#
#   VURODOZE_FULLY_STATIC    a static PIE: the C library, the C++ runtime and
#                            libsodium linked in, no dynamic loader at all.
#                            On by default in Release builds where the static
#                            C library (libc6-dev) is present. It never calls
#                            into NSS (the key store reads /etc/passwd
#                            itself), so it needs nothing of the system's C
#                            library at run time.
#   VURODOZE_STATIC_RUNTIME  with the above off: libstdc++, libgcc and
#                            libsodium linked in, the C library shared; the
#                            executable needs libc.so.6 alone, which
#                            dpkg-shlibdeps finds. Off by default: memcheck
#                            cannot release libstdc++'s emergency exception
#                            pool in this link and reports it as still
#                            reachable, so a build with the above off is the
#                            plain shared link that valgrind runs want.
#   VURODOZE_LEAN_LINK       drops unused sections and unneeded DT_NEEDED
#                            entries. On by default in Release builds.
#
# VURODOZE_RUNTIME_DEPENDS names what the package needs beyond what the
# executable's ELF headers tell; nothing today.
#
# On Linux for x86_64 and arm64 the entry point is vurodoze_entry
# (cli/linux_entry.cpp), which keeps every run out of core dumps before the
# C library starts; VURODOZE_EARLY_ENTRY tells the tests so.
#
# Sanitizer and fuzzing builds keep the default linking and entry: their
# runtimes want the shared C++ runtime and their own start-up. Tests and
# benchmarks link the libraries as they are; only the shipped executable is
# linked this way.
set(VURODOZE_RUNTIME_DEPENDS "")
set(VURODOZE_EARLY_ENTRY OFF)
if(WIN32 OR NOT TARGET vurodoze OR NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
endif()

set(vurodoze_release_link OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VURODOZE_SANITIZE AND NOT VURODOZE_FUZZ)
    set(vurodoze_release_link ON)
endif()
find_library(VURODOZE_LIBC_ARCHIVE NAMES libc.a)
set(vurodoze_fully_static_default OFF)
if(vurodoze_release_link AND VURODOZE_LIBC_ARCHIVE)
    set(vurodoze_fully_static_default ON)
endif()
option(VURODOZE_FULLY_STATIC "Link vurodoze as a static PIE, the C library included"
    ${vurodoze_fully_static_default})
option(VURODOZE_STATIC_RUNTIME "Link libstdc++, libgcc and libsodium into vurodoze statically" OFF)
option(VURODOZE_LEAN_LINK "Drop unused sections and unneeded libraries from vurodoze"
    ${vurodoze_release_link})

if(VURODOZE_STATIC_RUNTIME OR VURODOZE_FULLY_STATIC)
    if(NOT TARGET vurodoze_sodium_static)
        message(FATAL_ERROR "VURODOZE_STATIC_RUNTIME needs libsodium.a (libsodium-dev); "
                            "configure with -DVURODOZE_STATIC_RUNTIME=OFF to link it shared")
    endif()
    # vurodoze_protect links the archive (cmake/sodium.cmake) into a program
    # that asks for it, and the shared library into every other, so the
    # executable gets the archive and every test keeps the shared library.
    set_property(TARGET vurodoze PROPERTY VURODOZE_STATIC_SODIUM ON)

    if(VURODOZE_FULLY_STATIC)
        target_link_options(vurodoze PRIVATE -static-pie)
    else()
        target_link_options(vurodoze PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|aarch64|arm64)$"
   AND NOT VURODOZE_SANITIZE AND NOT VURODOZE_FUZZ)
    set(VURODOZE_EARLY_ENTRY ON)
    target_sources(vurodoze PRIVATE ${PROJECT_SOURCE_DIR}/cli/linux_entry.cpp)
    target_compile_definitions(vurodoze PRIVATE VURODOZE_EARLY_ENTRY)
    target_link_options(vurodoze PRIVATE LINKER:-e,vurodoze_entry)
    if(BUILD_TESTING)
        find_program(VURODOZE_READELF NAMES readelf REQUIRED)
        add_test(NAME metadata_entry_point
            COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_entry.sh
                $<TARGET_FILE:vurodoze> ${VURODOZE_READELF})
    endif()
endif()

if(VURODOZE_LEAN_LINK)
    target_link_options(vurodoze PRIVATE LINKER:--gc-sections LINKER:--as-needed LINKER:-O1)
    foreach(library vurodoze_cli vurodoze_codec vurodoze_protect)
        target_compile_options(${library} PRIVATE
            $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)
    endforeach()
    target_compile_options(vurodoze PRIVATE
        $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)
endif()

if(VURODOZE_FULLY_STATIC)
    message(STATUS "vurodoze: static PIE")
elseif(VURODOZE_STATIC_RUNTIME)
    message(STATUS "vurodoze: C++ runtime and libsodium linked in, C library shared")
endif()
