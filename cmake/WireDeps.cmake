# Asio (standalone) and msgpack-cxx, header-only from Debian's packages.
# They are exposed through a build-tree directory that holds only their
# folders and top-level headers, so the host's /usr/include never reaches the
# cross compiler.
set(_wire_deps_inc ${CMAKE_BINARY_DIR}/wire_deps_include)
file(MAKE_DIRECTORY ${_wire_deps_inc})
foreach(_entry asio asio.hpp msgpack msgpack.hpp)
  if(NOT EXISTS /usr/include/${_entry})
    message(FATAL_ERROR "/usr/include/${_entry} not found: run scripts/setup.sh (libasio-dev, libmsgpack-cxx-dev)")
  endif()
  file(CREATE_LINK /usr/include/${_entry} ${_wire_deps_inc}/${_entry} SYMBOLIC)
endforeach()

add_library(ovlen_wire_deps INTERFACE)
target_include_directories(ovlen_wire_deps SYSTEM INTERFACE ${_wire_deps_inc})
target_compile_definitions(ovlen_wire_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED MSGPACK_NO_BOOST)
target_link_libraries(ovlen_wire_deps INTERFACE Threads::Threads)
if(WIN32)
  # Windows 10 and later; Asio needs the socket libraries even for pipes.
  target_compile_definitions(ovlen_wire_deps INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(ovlen_wire_deps INTERFACE ws2_32 mswsock advapi32)
endif()
