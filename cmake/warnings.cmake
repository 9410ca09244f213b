# Warnings for every target of ours: on, strict, and fatal with
# VURODOZE_WERROR so that CI keeps the build clean.
option(VURODOZE_WERROR "Treat compiler warnings as errors" ON)

add_library(vurodoze_warnings INTERFACE)
target_compile_options(vurodoze_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor -Wcast-align -Wformat=2 -Wundef
    $<$<BOOL:${VURODOZE_WERROR}>:-Werror>)
