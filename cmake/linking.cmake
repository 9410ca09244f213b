# How the vurodoze executable is linked on ELF systems. A run of the tool is
# mostly process start, and most of that is the dynamic loader mapping and
# relocating shared libraries (on this project's machines each page it
# touches is a costly fault), so release builds link everything in.
#
#   VURODOZE_FULLY_STATIC    a static PIE: the C library, the C++ runtime and
#                            libsodium linked in, no dynamic loader at all.
#                            On by default in Release builds where the static
#                            C library (libc6-dev) is present. One caveat: the
#                            key store falls back to getpwuid_r when neither
#                            XDG_DATA_HOME nor HOME is set, and a static glibc
#                            answers that by loading the NSS modules of the
#                            system's glibc, which must be the version it was
#                            linked with (the linker warns about it). That is
#                            a run-time dependency that dpkg-shlibdeps cannot
#                            see, so VURODOZE_RUNTIME_DEPENDS names it for
#                            the package.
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
# VURODOZE_RUNTIME_DEPENDS is left empty when the executable's ELF headers
# tell its dependencies in full.
#
# Sanitizer and fuzzing builds keep the default linking: their runtimes
# want the shared C++ runtime. Tests and benchmarks link the libraries as
# they are; only the shipped executable is linked this way.
set(VURODOZE_RUNTIME_DEPENDS "")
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
        # The NSS modules that getpwuid_r loads come from libc6 and must be of
        # the glibc version linked in.
        execute_process(COMMAND getconf GNU_LIBC_VERSION
            OUTPUT_VARIABLE glibc_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(glibc_version MATCHES "^glibc ([0-9]+)\\.([0-9]+)")
            math(EXPR next_minor "${CMAKE_MATCH_2} + 1")
            set(VURODOZE_RUNTIME_DEPENDS
                "libc6 (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}), libc6 (<< ${CMAKE_MATCH_1}.${next_minor})")
        else()
            set(VURODOZE_RUNTIME_DEPENDS "libc6")
        endif()
    else()
        target_link_options(vurodoze PRIVATE -static-libstdc++ -static-libgcc)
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
    message(STATUS "vurodoze: static PIE; package dependency beyond its ELF headers: ${VURODOZE_RUNTIME_DEPENDS}")
elseif(VURODOZE_STATIC_RUNTIME)
    message(STATUS "vurodoze: C++ runtime and libsodium linked in, C library shared")
endif()
