# Build-wide instrumentation. Included before any target, so that every
# library, test and fuzz target of the build is compiled the same way: a
# sanitizer only sees faults in code that it instrumented.
#
#   VURODOZE_SANITIZE  AddressSanitizer and UndefinedBehaviorSanitizer; the
#                      first report ends the process, so a test fails on it.
#   VURODOZE_FUZZ      libFuzzer coverage for all code (clang only); the
#                      targets in tests/fuzz link the fuzzer's main.
option(VURODOZE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VURODOZE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(VURODOZE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

set(VURODOZE_FUZZ_ENABLED OFF)
if(VURODOZE_FUZZ)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(VURODOZE_FUZZ_ENABLED ON)
        add_compile_options(-fsanitize=fuzzer-no-link -g)
        add_link_options(-fsanitize=fuzzer-no-link)
    else()
        message(WARNING "VURODOZE_FUZZ needs clang (configure with CMAKE_CXX_COMPILER=clang++); "
                        "the fuzz targets are not built")
    endif()
endif()
