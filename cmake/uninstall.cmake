# Removes what the last `cmake --install` of a build installed, as listed in
# its install_manifest.txt (the target `uninstall`, cmake/packaging.cmake).
# Honours DESTDIR as the install did. A file already gone is reported and
# skipped; a folder named after the project (the doc folder) is removed
# once it is empty. Nothing else is touched: the accounts' key stores are
# never under the install prefix.
#   cmake -DMANIFEST=BUILD/install_manifest.txt -DPROJECT_NAME=vurodoze -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing (was `cmake --install` run on this build?)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(folders "")
foreach(path IN LISTS installed)
    set(file "$ENV{DESTDIR}${path}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
        message(STATUS "Removing ${file}")
        file(REMOVE "${file}")
        if(IS_SYMLINK "${file}" OR EXISTS "${file}")
            message(FATAL_ERROR "could not remove ${file}")
        endif()
    else()
        message(STATUS "Already gone: ${file}")
    endif()
    get_filename_component(folder "${file}" DIRECTORY)
    get_filename_component(folder_name "${folder}" NAME)
    if(folder_name STREQUAL PROJECT_NAME)
        list(APPEND folders "${folder}")
    endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
    # rmdir removes a folder only when it is empty.
    execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE not_empty ERROR_QUIET)
    if(NOT not_empty)
        message(STATUS "Removed ${folder}")
    endif()
endforeach()
file(REMOVE "${MANIFEST}")
