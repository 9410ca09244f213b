# How the vurodoze executable is linked on ELF systems. A run of the tool is
# mostly process start, and most of that is the dynamic loader mapping and
# relocating shared libraries, so release builds carry the C++ runtime and
# libsodium inside the executable and keep only the C library shared.
#
#   VURODOZE_STATIC_RUNTIME  libstdc++, libgcc and libsodium linked in; the
#                            executable then needs libc.so.6 alone, and a
#                            package made with dpkg-shlibdeps depends on libc6
#                            only. On by default in Release builds.
#   VURODOZE_FULLY_STATIC    the C library linked in too: no dynamic loader
#                            at all. Off by default: the store path falls back
#                            to getpwuid_r when HOME is unset, which in a
#                            static glibc loads the NSS modules of the glibc
#                            it was linked with at run time, a dependency that
#                            no package metadata can state.
#   VURODOZE_LEAN_LINK       drops unused sections and unneeded DT_NEEDED
#                            entries. On by default in Release builds.
#
# Sanitizer and fuzzing builds keep the default linking: their runtimes
# want the shared C++ runtime. Tests and benchmarks link the libraries as
# they are; only the shipped executable is linked this way.
if(WIN32 OR NOT TARGET vurodoze OR NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
endif()

set(vurodoze_release_link OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VURODOZE_SANITIZE AND NOT VURODOZE_FUZZ)
    set(vurodoze_release_link ON)
endif()
option(VURODOZE_STATIC_RUNTIME "Link libstdc++, libgcc and libsodium into vurodoze statically"
    ${vurodoze_release_link})
option(VURODOZE_FULLY_STATIC "Link vurodoze fully statically, the C library included" OFF)
option(VURODOZE_LEAN_LINK "Drop unused sections and unneeded libraries from vurodoze"
    ${vurodoze_release_link})

if(VURODOZE_STATIC_RUNTIME OR VURODOZE_FULLY_STATIC)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VURODOZE_SODIUM_LINK REQUIRED libsodium)
    find_library(VURODOZE_SODIUM_ARCHIVE NAMES libsodium.a
        HINTS ${VURODOZE_SODIUM_LINK_STATIC_LIBRARY_DIRS} ${VURODOZE_SODIUM_LINK_LIBRARY_DIRS})
    if(NOT VURODOZE_SODIUM_ARCHIVE)
        message(FATAL_ERROR "VURODOZE_STATIC_RUNTIME needs libsodium.a (libsodium-dev); "
                            "configure with -DVURODOZE_STATIC_RUNTIME=OFF to link it shared")
    endif()

    # vurodoze_protect names the shared libsodium in its link interface. For a
    # consumer that sets VURODOZE_STATIC_SODIUM, the archive takes its place,
    # so that the executable gets the archive and every test keeps the
    # shared library.
    get_target_property(protect_interface vurodoze_protect INTERFACE_LINK_LIBRARIES)
    set(static_choice "$<BOOL:$<TARGET_PROPERTY:VURODOZE_STATIC_SODIUM>>")
    string(REPLACE "PkgConfig::SODIUM"
        "$<IF:${static_choice},${VURODOZE_SODIUM_ARCHIVE},PkgConfig::SODIUM>"
        protect_interface "${protect_interface}")
    set_property(TARGET vurodoze_protect PROPERTY INTERFACE_LINK_LIBRARIES "${protect_interface}")
    set_property(TARGET vurodoze PROPERTY VURODOZE_STATIC_SODIUM ON)

    if(VURODOZE_FULLY_STATIC)
        target_link_options(vurodoze PRIVATE -static)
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
