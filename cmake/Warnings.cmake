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
