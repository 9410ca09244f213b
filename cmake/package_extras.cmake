# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the install rules have filled
# the package's staging directory: adds what belongs to the Debian package
# alone. file(COPY), unlike file(INSTALL), does not add DESTDIR, which cpack
# has set to that same directory.
# With the PAM module's package beside it, each package is staged in a
# directory of its own, named for its component.
set(staging ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
if(CPACK_DEB_COMPONENT_INSTALL)
    set(staging ${staging}/vurodoze)
endif()
set(overrides ${staging}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
configure_file(${CPACK_VURODOZE_LINTIAN_OVERRIDES} ${overrides}/${CPACK_PACKAGE_NAME} COPYONLY)
file(CHMOD ${overrides}/${CPACK_PACKAGE_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
