# The Debian package of the Linux build (cpack -G DEB in the build
# directory): the executable and its man page, with the project's name,
# version and description.
if(WIN32 OR NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    return()
endif()

include(GNUInstallDirs)

# The man page, with the version filled in and compressed as Debian wants.
set(VURODOZE_MAN_PAGE ${PROJECT_BINARY_DIR}/generated/packaging/vurodoze.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/vurodoze.1 ${VURODOZE_MAN_PAGE} @ONLY)
add_custom_command(OUTPUT ${VURODOZE_MAN_PAGE}.gz
    COMMAND gzip -9 -n -c ${VURODOZE_MAN_PAGE} > ${VURODOZE_MAN_PAGE}.gz
    DEPENDS ${VURODOZE_MAN_PAGE}
    VERBATIM)
add_custom_target(vurodoze_man_page ALL DEPENDS ${VURODOZE_MAN_PAGE}.gz)
install(FILES ${VURODOZE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION
    "Protects a secret so that only the same user account can open it again, \
with secrets and protected blobs passed as Base64 on the command line. Keys \
are kept per account under ~/.local/share/vurodoze.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_CONTACT "vurodoze developers <maintainers@vurodoze.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends is worked out from what the executable is actually linked against
# (dpkg-shlibdeps): libsodium23 while libsodium is a shared library of the
# build, nothing for it once it is linked in statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the ELF headers cannot tell (cmake/linking.cmake): a static glibc loads
# the system's NSS modules, which must match it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VURODOZE_RUNTIME_DEPENDS}")
include(CPack)

if(BUILD_TESTING)
    find_program(VURODOZE_DPKG_DEB NAMES dpkg-deb REQUIRED)
    find_program(VURODOZE_READELF NAMES readelf REQUIRED)
    add_test(NAME metadata_deb
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_deb.sh
            ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:vurodoze>
            ${VURODOZE_DPKG_DEB} ${VURODOZE_READELF}
            ${PROJECT_NAME} ${PROJECT_VERSION} ${PROJECT_DESCRIPTION})
    # cpack runs the build's install rules, which other tests must not race.
    set_tests_properties(metadata_deb PROPERTIES RUN_SERIAL ON)
endif()
