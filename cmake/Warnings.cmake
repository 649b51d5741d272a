# One place for the warning flags of our own targets.
add_library(ovlen_warnings INTERFACE)
target_compile_options(ovlen_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual
  -Wimplicit-fallthrough)
# Clang checks the locks against the OVLEN_ thread-safety annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(ovlen_warnings INTERFACE -Wthread-safety)
endif()
if(OVLEN_WERROR)
  target_compile_options(ovlen_warnings INTERFACE -Werror)
endif()

# GCC 12 at -O3 (the release preset) reports overlapping copies inside
# std::string's own assignment and concatenation that cannot happen (GCC bug
# 105329); the warning stays on for other compilers and versions.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ovlen_warnings INTERFACE -Wno-restrict)
endif()
