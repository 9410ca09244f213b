# How vurodoze is installed and shipped, with the project's name, version
# and description:
#   - `cmake --install` (Linux): the executable, its man page and the
#     licence as Debian's copyright file, under CMAKE_INSTALL_PREFIX;
#   - the uninstall target, which removes what the last `cmake --install`
#     of the build put in place (cmake/uninstall.cmake);
#   - the Debian package, cpack -G DEB (scripts/package-deb.sh, in a build
#     of its own), holding the same files under /usr, its changelog, and
#     the lintian override that a static PIE needs;
#   - for Windows, the zip of vurodoze.exe, LICENSE.txt and README.txt
#     (target vurodoze_zip, scripts/build-windows.sh).
# LICENSE at the top of the repository is the one copy of the licence text.

if(WIN32)
    set(VURODOZE_ZIP ${PROJECT_BINARY_DIR}/${PROJECT_NAME}-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}.zip)
    set(stage ${PROJECT_BINARY_DIR}/generated/zip)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt.in
                   ${PROJECT_BINARY_DIR}/generated/packaging/README.txt @ONLY)
    add_custom_command(OUTPUT ${VURODOZE_ZIP}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vurodoze> ${stage}/vurodoze.exe
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${stage}/LICENSE.txt
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/generated/packaging/README.txt
                ${stage}/README.txt
        COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
                ${CMAKE_COMMAND} -E tar cf ${VURODOZE_ZIP} --format=zip
                vurodoze.exe LICENSE.txt README.txt
        DEPENDS vurodoze ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_BINARY_DIR}/generated/packaging/README.txt
        VERBATIM)
    add_custom_target(vurodoze_zip ALL DEPENDS ${VURODOZE_ZIP})
    # For scripts/build-windows.sh, which prints where the zip is.
    file(WRITE ${PROJECT_BINARY_DIR}/vurodoze_zip.path "${VURODOZE_ZIP}\n")

    if(BUILD_TESTING)
        add_test(NAME metadata_zip
            COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_zip.sh
                ${CMAKE_COMMAND} ${VURODOZE_ZIP} $<TARGET_FILE:vurodoze>
                ${PROJECT_SOURCE_DIR}/LICENSE)
    endif()
    return()
endif()
if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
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

# vurodoze-keys (keys/), installed and packaged with it, and its man page
# made the same way.
set(VURODOZE_KEYS_MAN_PAGE ${PROJECT_BINARY_DIR}/generated/packaging/vurodoze-keys.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/vurodoze-keys.1 ${VURODOZE_KEYS_MAN_PAGE} @ONLY)
add_custom_command(OUTPUT ${VURODOZE_KEYS_MAN_PAGE}.gz
    COMMAND gzip -9 -n -c ${VURODOZE_KEYS_MAN_PAGE} > ${VURODOZE_KEYS_MAN_PAGE}.gz
    DEPENDS ${VURODOZE_KEYS_MAN_PAGE}
    VERBATIM)
add_custom_target(vurodoze_keys_man_page ALL DEPENDS ${VURODOZE_KEYS_MAN_PAGE}.gz)
install(FILES ${VURODOZE_KEYS_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian's machine-readable copyright file, made from LICENSE: its copyright
# line, and its licence text as a Debian field continuation (every line
# indented by one space, an empty line written " .").
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(VURODOZE_COPYRIGHT "")
set(VURODOZE_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(VURODOZE_COPYRIGHT "${CMAKE_MATCH_1}")
    elseif(NOT VURODOZE_COPYRIGHT STREQUAL "")
        if(line STREQUAL "")
            set(line ".")
        endif()
        string(APPEND VURODOZE_LICENSE_TEXT " ${line}\n")
    endif()
endforeach()
# The text after the copyright line starts with an empty line; a field's
# continuation does not.
string(REGEX REPLACE "^ \\.\n" "" VURODOZE_LICENSE_TEXT "${VURODOZE_LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" VURODOZE_LICENSE_TEXT "${VURODOZE_LICENSE_TEXT}")
if(VURODOZE_COPYRIGHT STREQUAL "" OR VURODOZE_LICENSE_TEXT STREQUAL "")
    message(FATAL_ERROR "LICENSE has no line 'Copyright (c) ...' followed by the licence text")
endif()
set(VURODOZE_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/generated/packaging/copyright)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${VURODOZE_COPYRIGHT_FILE} @ONLY)
install(FILES ${VURODOZE_COPYRIGHT_FILE} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants a changelog beside the copyright file, compressed as the
# man page is. Its first entry must name the version being packaged
# (tests/metadata/check_deb.sh checks it). Made when the build is
# configured (configure_file reconfigures when it changes), so that every
# build can install it without building a target for it.
set(VURODOZE_CHANGELOG ${PROJECT_BINARY_DIR}/generated/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${VURODOZE_CHANGELOG} COPYONLY)
execute_process(COMMAND gzip -9 -n -c ${VURODOZE_CHANGELOG}
    OUTPUT_FILE ${VURODOZE_CHANGELOG}.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${VURODOZE_CHANGELOG}")
endif()
install(FILES ${VURODOZE_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Undoes `cmake --install` of this build from its install_manifest.txt.
# cpack writes that file too, so the package is built in a build of its own.
add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
            -DPROJECT_NAME=${PROJECT_NAME} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
    VERBATIM)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Wrapped by hand to Debian's width for the extended description. Read here
# rather than named as CPACK_PACKAGE_DESCRIPTION_FILE, which cpack would
# escape as XML (an apostrophe would become "&apos;").
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_CONTACT "vurodoze developers <maintainers@vurodoze.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# The lintian override goes into the package only, not under the prefix of
# `cmake --install`, where nothing reads it. Only CPACK_ variables reach
# cpack's scripts.
set(CPACK_VURODOZE_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_extras.cmake)
# cpack asks dpkg for the architecture, which is the build machine's: a
# cross build names its target's.
if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    else()
        message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
endif()
# Depends is worked out from what the executable is actually linked against
# (dpkg-shlibdeps): libsodium23 while libsodium is a shared library of the
# build, nothing for it once it is linked in statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the ELF headers cannot tell (cmake/linking.cmake).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VURODOZE_RUNTIME_DEPENDS}")
# vurodoze-keys' PAM service is configuration: an administrator's edits
# survive upgrades.
if(NOT WIN32)
    file(WRITE ${PROJECT_BINARY_DIR}/generated/packaging/conffiles
         "${VURODOZE_PAM_SERVICE_DIR}/vurodoze-keys\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/generated/packaging/conffiles)
endif()
# The PAM module (pam/) goes into a package of its own, libpam-vurodoze,
# which runs pam-auth-update when it is installed and before it is removed;
# everything else stays in the vurodoze package.
if(TARGET pam_vurodoze)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL vurodoze pam)
    set(CPACK_DEBIAN_VURODOZE_PACKAGE_NAME ${PROJECT_NAME})
    # A component's description is not taken from CPACK_PACKAGE_DESCRIPTION;
    # each package's summary line is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
    set(CPACK_DEBIAN_VURODOZE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_DEBIAN_PAM_PACKAGE_NAME libpam-vurodoze)
    set(CPACK_DEBIAN_PAM_PACKAGE_SECTION admin)
    file(READ ${PROJECT_SOURCE_DIR}/pam/description.txt CPACK_DEBIAN_PAM_DESCRIPTION)
    set(CPACK_DEBIAN_PAM_PACKAGE_DEPENDS
        "${PROJECT_NAME} (= ${PROJECT_VERSION}), libpam-runtime")
    set(CPACK_DEBIAN_PAM_PACKAGE_CONTROL_EXTRA
        ${PROJECT_SOURCE_DIR}/pam/postinst ${PROJECT_SOURCE_DIR}/pam/prerm)
    set(CPACK_DEBIAN_PAM_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    install(FILES ${VURODOZE_COPYRIGHT_FILE} ${VURODOZE_CHANGELOG}.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libpam-vurodoze COMPONENT pam)
endif()
include(CPack)

if(BUILD_TESTING)
    find_program(VURODOZE_DPKG_DEB NAMES dpkg-deb REQUIRED)
    find_program(VURODOZE_READELF NAMES readelf REQUIRED)
    # Optional: without it the package check skips with a message.
    find_program(VURODOZE_LINTIAN NAMES lintian)
    if(NOT VURODOZE_LINTIAN)
        set(VURODOZE_LINTIAN "")
    endif()
    add_test(NAME metadata_deb
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_deb.sh
            ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:vurodoze>
            $<TARGET_FILE:vurodoze-keys> ${VURODOZE_DPKG_DEB} ${VURODOZE_READELF} "${VURODOZE_LINTIAN}"
            ${PROJECT_NAME} ${PROJECT_VERSION} ${PROJECT_DESCRIPTION}
            ${PROJECT_SOURCE_DIR}/packaging/description.txt ${PROJECT_SOURCE_DIR}/LICENSE)
    # cpack runs the build's install rules, which other tests must not race.
    set_tests_properties(metadata_deb PROPERTIES RUN_SERIAL ON SKIP_RETURN_CODE 77)
    # `cmake --install` and the uninstall target, under a scratch prefix.
    add_test(NAME metadata_install
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_install.sh
            ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_NAME})
    # It writes the build's install_manifest.txt, as cpack does.
    set_tests_properties(metadata_install PROPERTIES RUN_SERIAL ON)
    # What the README, docs/ and the man page both state agrees; the usage
    # block is compared with --help where the executable runs here.
    set(docs_executable "")
    if(NOT CMAKE_CROSSCOMPILING)
        set(docs_executable $<TARGET_FILE:vurodoze>)
    endif()
    add_test(NAME metadata_docs
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_docs.sh ${PROJECT_SOURCE_DIR} ${docs_executable})
endif()
