# The NATS C client (Debian's libnats-dev), for the reference daemon's NATS
# source. Optional: without it the daemon has the simulated source only, and
# everything else builds as before. The Windows build never has it.
set(OVLEN_HAVE_NATS OFF)
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBNATS QUIET IMPORTED_TARGET libnats)
  endif()
  if(LIBNATS_FOUND)
    set(OVLEN_HAVE_NATS ON)
    add_library(ovlen_nats INTERFACE)
    target_link_libraries(ovlen_nats INTERFACE PkgConfig::LIBNATS)
    find_program(OVLEN_NATS_SERVER nats-server PATHS /usr/sbin /usr/bin)
    message(STATUS "NATS: libnats ${LIBNATS_VERSION}, the daemon's NATS source is built"
                   " (nats-server for the tests: ${OVLEN_NATS_SERVER})")
  else()
    message(STATUS "NATS: libnats not found (scripts/setup.sh installs libnats-dev): the daemon has the simulated source only")
  endif()
else()
  message(STATUS "NATS: not on Windows: the daemon has the simulated source only")
endif()
