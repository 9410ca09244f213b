# What the vurodoze executable carries about itself, all taken from the
# project's name, version and description (the project() call is the one
# place they are written): on Windows a version record and an application
# manifest, on ELF systems a package metadata note.

set(VURODOZE_GENERATED_PACKAGING ${PROJECT_BINARY_DIR}/generated/packaging)

if(WIN32)
    enable_language(RC)

    # Windows wants four numbers; parts the project version leaves out are 0.
    set(VURODOZE_VERSION_NUMBERS "")
    foreach(part MAJOR MINOR PATCH TWEAK)
        set(number ${PROJECT_VERSION_${part}})
        if(number STREQUAL "")
            set(number 0)
        endif()
        list(APPEND VURODOZE_VERSION_NUMBERS ${number})
    endforeach()
    list(JOIN VURODOZE_VERSION_NUMBERS "," VURODOZE_VERSION_COMMAS)
    list(JOIN VURODOZE_VERSION_NUMBERS "." VURODOZE_VERSION_DOTTED)

    set(VURODOZE_MANIFEST ${VURODOZE_GENERATED_PACKAGING}/vurodoze.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/vurodoze.manifest.in ${VURODOZE_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/vurodoze.rc.in
                   ${VURODOZE_GENERATED_PACKAGING}/vurodoze.rc @ONLY)
    set_source_files_properties(${VURODOZE_GENERATED_PACKAGING}/vurodoze.rc
                                PROPERTIES OBJECT_DEPENDS ${VURODOZE_MANIFEST})
    target_sources(vurodoze PRIVATE ${VURODOZE_GENERATED_PACKAGING}/vurodoze.rc)

    if(BUILD_TESTING)
        add_test(NAME metadata_exe
            COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_exe.sh
                $<TARGET_FILE:vurodoze> ${CMAKE_RC_COMPILER} ${CMAKE_OBJDUMP}
                ${PROJECT_NAME} ${PROJECT_VERSION} ${PROJECT_DESCRIPTION})
    endif()
elseif(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    function(vurodoze_json_string out text)
        string(REPLACE "\\" "\\\\" text "${text}")
        string(REPLACE "\"" "\\\"" text "${text}")
        set(${out} "\"${text}\"" PARENT_SCOPE)
    endfunction()
    vurodoze_json_string(json_name "${PROJECT_NAME}")
    vurodoze_json_string(json_version "${PROJECT_VERSION}")
    vurodoze_json_string(json_description "${PROJECT_DESCRIPTION}")
    set(json "{\"name\":${json_name},\"version\":${json_version},\"description\":${json_description}}")
    # The same text once more, escaped for a C++ string literal.
    string(REPLACE "\\" "\\\\" VURODOZE_PACKAGE_METADATA_LITERAL "${json}")
    string(REPLACE "\"" "\\\"" VURODOZE_PACKAGE_METADATA_LITERAL "${VURODOZE_PACKAGE_METADATA_LITERAL}")

    configure_file(${PROJECT_SOURCE_DIR}/packaging/package_note.cpp.in
                   ${VURODOZE_GENERATED_PACKAGING}/package_note.cpp @ONLY)
    target_sources(vurodoze PRIVATE ${VURODOZE_GENERATED_PACKAGING}/package_note.cpp)

    if(BUILD_TESTING)
        find_program(VURODOZE_READELF NAMES readelf REQUIRED)
        add_test(NAME metadata_elf_note
            COMMAND bash ${PROJECT_SOURCE_DIR}/tests/metadata/check_elf_note.sh
                $<TARGET_FILE:vurodoze> ${VURODOZE_READELF}
                ${PROJECT_NAME} ${PROJECT_VERSION} ${PROJECT_DESCRIPTION})
    endif()
endif()
