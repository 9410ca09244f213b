# libsodium, looked up once for the whole build, through pkg-config so that a
# cross toolchain's pkg-config search path is honoured. Two targets:
#
#   vurodoze_sodium         libsodium as found (the shared library): what
#                           vurodoze_protect, the tests and the fuzzers link.
#   vurodoze_sodium_static  its archive, libsodium.a, with what the archive
#                           itself needs: what the shipped executable links
#                           when cmake/linking.cmake links it statically.
#                           Defined only where the archive is installed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(vurodoze_sodium INTERFACE)
target_link_libraries(vurodoze_sodium INTERFACE PkgConfig::SODIUM)

find_library(VURODOZE_SODIUM_ARCHIVE NAMES libsodium.a
    HINTS ${SODIUM_STATIC_LIBRARY_DIRS} ${SODIUM_LIBRARY_DIRS})
if(VURODOZE_SODIUM_ARCHIVE)
    set(sodium_private_libraries ${SODIUM_STATIC_LIBRARIES})
    list(REMOVE_ITEM sodium_private_libraries sodium)
    add_library(vurodoze_sodium_static STATIC IMPORTED)
    set_target_properties(vurodoze_sodium_static PROPERTIES
        IMPORTED_LOCATION ${VURODOZE_SODIUM_ARCHIVE}
        INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_STATIC_INCLUDE_DIRS}"
        INTERFACE_LINK_LIBRARIES "${sodium_private_libraries}"
        INTERFACE_LINK_OPTIONS "${SODIUM_STATIC_LDFLAGS_OTHER}")
endif()
