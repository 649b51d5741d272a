# What `cmake --install` puts where, the CMake package and the pkg-config file
# a host builds against, the version header, and the CPack configuration.
#
# Installed layout (GNUInstallDirs):
#   include/ovlen/           the batcher's public headers, the RPC client's
#                            (rpc/) and the tools they include (tools/)
#   include/ovlen/standin/   the Windows API stand-in's headers (not Windows)
#   include/ovlen/atl/       our ATL subset
#   lib/ (bin/ for DLLs)     the batcher, the RPC client and what they load;
#                            import libraries in lib/ on Windows
#   bin/ovlen-daemon         the reference daemon; beside it ovlen-demo (the
#                            demo host), ovlen-trace, ovlen-conformance and
#                            ovlen-top
#   lib/cmake/OvlenFunctionBatcher/, lib/pkgconfig/OvlenFunctionBatcher.pc
#   share/doc/OvlenFunctionBatcher/      the README, docs/*.md and the API
#                            reference's HTML (api/index.html)
# Everything goes under its own include/ovlen folder: the stand-in's
# windows.h must never land in a system include directory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OVLEN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ovlen)
set(OVLEN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OvlenFunctionBatcher)
set(OVLEN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- The version header, from project() VERSION -----------------------------
set(_ovlen_generated_include ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${PROJECT_SOURCE_DIR}/include/ovlen/OvlenFunctionBatcherVersion.h.in
               ${_ovlen_generated_include}/OvlenFunctionBatcherVersion.h @ONLY)
target_include_directories(OvlenFunctionBatcher PUBLIC $<BUILD_INTERFACE:${_ovlen_generated_include}>)

# --- Targets -----------------------------------------------------------------
# Exported: the batcher and what its interface names (the RPC client, the
# module services it links publicly, the header-only tools, the Windows API),
# and the logging library the RPC client loads (an imported shared library
# lists the shared libraries it loads). Installed for run time only: the
# embedded daemon's library, which the batcher loads.
set(_ovlen_exported OvlenFunctionBatcher ovlen_rpc ovlen_module ovlen_logging ovlen_tools ovlen_winapi)
if(NOT WIN32)
  list(APPEND _ovlen_exported ovlen_winapi_kernel ovlen_winapi_oleaut)
endif()
set(_ovlen_runtime_only ovlen_refdaemon)
set(_ovlen_tools_programs ovlen-trace)
if(TARGET ovlen-conformance)
  list(APPEND _ovlen_tools_programs ovlen-conformance)
endif()
if(TARGET ovlen-top)
  list(APPEND _ovlen_tools_programs ovlen-top)
endif()
if(TARGET ovlen-demo)
  list(APPEND _ovlen_tools_programs ovlen-demo)
endif()

# The build's include directories are source folders; in the installed tree
# each maps onto its folder under include/ovlen.
set(_ovlen_include_map
  "${PROJECT_SOURCE_DIR}/include/ovlen=${OVLEN_INSTALL_INCLUDEDIR}"
  "${PROJECT_SOURCE_DIR}/platform/include=${OVLEN_INSTALL_INCLUDEDIR}/standin"
  "${PROJECT_SOURCE_DIR}/platform/atl=${OVLEN_INSTALL_INCLUDEDIR}/atl")

function(_ovlen_map_install_includes target property)
  get_target_property(_dirs ${target} ${property})
  if(NOT _dirs)
    return()
  endif()
  set(_mapped "")
  foreach(_dir IN LISTS _dirs)
    if(_dir MATCHES "^\\$<")
      list(APPEND _mapped "${_dir}")  # already a build or install expression
      continue()
    endif()
    set(_to "")
    foreach(_pair IN LISTS _ovlen_include_map)
      string(REPLACE "=" ";" _pair "${_pair}")
      list(GET _pair 0 _from_dir)
      if(_dir STREQUAL _from_dir)
        list(GET _pair 1 _to)
      endif()
    endforeach()
    if(NOT _to)
      message(FATAL_ERROR "${target}: no installed folder for the include directory ${_dir}")
    endif()
    # Absolute in the installed tree: only INTERFACE_INCLUDE_DIRECTORIES
    # would have a relative path made absolute.
    list(APPEND _mapped "$<BUILD_INTERFACE:${_dir}>" "$<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${_to}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY ${property} "${_mapped}")
endfunction()

foreach(_t IN LISTS _ovlen_exported)
  _ovlen_map_install_includes(${_t} INTERFACE_INCLUDE_DIRECTORIES)
  _ovlen_map_install_includes(${_t} INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
endforeach()

# Shared libraries carry an ABI version on ELF platforms (0.x: the minor
# version breaks it) and find each other beside themselves once installed.
if(NOT WIN32)
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(_ovlen_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(_ovlen_soversion ${PROJECT_VERSION_MAJOR})
  endif()
  foreach(_t IN LISTS _ovlen_exported _ovlen_runtime_only)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    set_target_properties(${_t} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${_ovlen_soversion}
                                           INSTALL_RPATH "$ORIGIN")
  endforeach()
  file(RELATIVE_PATH _ovlen_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(ovlen-daemon ${_ovlen_tools_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_ovlen_bin_to_lib}")
endif()

install(TARGETS ${_ovlen_exported} ovlen-daemon
  EXPORT OvlenFunctionBatcherTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(TARGETS ${_ovlen_runtime_only}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
# The tools for daemon and client authors: the wire trace printer, the
# conformance kit (Unix only), the live view and the demo host.
install(TARGETS ${_ovlen_tools_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

if(WIN32)
  # The compiler's runtime DLLs, which every binary above loads.
  foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(EXISTS ${_dll_path})
      install(FILES ${_dll_path} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    endif()
  endforeach()
endif()

# --- Headers -----------------------------------------------------------------
# include/ovlen/ installs as it stands: the batcher's headers, the queue's
# layout it holds by value (OvlenFunctionBatcher/internal/), the RPC
# client's interface (rpc/) and the one tool header they reach (tools/).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ovlen/
  DESTINATION ${OVLEN_INSTALL_INCLUDEDIR} COMPONENT Development FILES_MATCHING PATTERN "*.h")
install(FILES ${_ovlen_generated_include}/OvlenFunctionBatcherVersion.h
  DESTINATION ${OVLEN_INSTALL_INCLUDEDIR} COMPONENT Development)
# The logging settings a host may set in code (ConfigureLogging, FlushLogs),
# from libovlen_logging; it includes only the standard library.
install(FILES ${PROJECT_SOURCE_DIR}/src/logging/LogSettings.h
  DESTINATION ${OVLEN_INSTALL_INCLUDEDIR}/logging COMPONENT Development)
if(NOT WIN32)
  # Without the failure-injection hooks (ovlen_standin.h), which only our
  # own tests use.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
    DESTINATION ${OVLEN_INSTALL_INCLUDEDIR}/standin COMPONENT Development FILES_MATCHING PATTERN "*.h"
    PATTERN "ovlen_standin.h" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/atl/
  DESTINATION ${OVLEN_INSTALL_INCLUDEDIR}/atl COMPONENT Development FILES_MATCHING PATTERN "*.h")

# --- Documentation -----------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime FILES_MATCHING PATTERN "*.md")
if(TARGET ovlen-docs)
  # The API reference (cmake/Docs.cmake), built with the rest.
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/api COMPONENT Development)
endif()

# --- The CMake package -------------------------------------------------------
# find_package(OvlenFunctionBatcher CONFIG) gives
# OvlenFunctionBatcher::OvlenFunctionBatcher (and OvlenFunctionBatcher::ovlen-daemon).
install(EXPORT OvlenFunctionBatcherTargets
  NAMESPACE OvlenFunctionBatcher::
  DESTINATION ${OVLEN_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OvlenFunctionBatcherConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/OvlenFunctionBatcherConfig.cmake
  INSTALL_DESTINATION ${OVLEN_INSTALL_CMAKEDIR})
# 0.x releases keep their interface within one minor version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/OvlenFunctionBatcherConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/generated/OvlenFunctionBatcherConfig.cmake
    ${PROJECT_BINARY_DIR}/generated/OvlenFunctionBatcherConfigVersion.cmake
  DESTINATION ${OVLEN_INSTALL_CMAKEDIR} COMPONENT Development)

# --- The pkg-config file -----------------------------------------------------
# Relocatable: the prefix is found from the file's own place, so the tree can
# be installed under any --prefix. On ELF the programs it links find the
# libraries through an rpath to that place, without LD_LIBRARY_PATH.
file(RELATIVE_PATH _ovlen_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _ovlen_pc_to_prefix "${_ovlen_pc_to_prefix}")
set(OVLEN_PC_PREFIX "\${pcfiledir}/${_ovlen_pc_to_prefix}")
set(OVLEN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(OVLEN_PC_INCLUDEDIR "\${prefix}/${OVLEN_INSTALL_INCLUDEDIR}")
if(WIN32)
  set(OVLEN_PC_CFLAGS "-I\${includedir} -isystem \${includedir}/atl -DUNICODE -D_UNICODE")
  set(OVLEN_PC_LIBS "-L\${libdir} -lOvlenFunctionBatcher -lovlen_rpc -lovlen_module -lovlen_logging -luser32 -lkernel32 -lole32 -loleaut32 -luuid")
else()
  set(OVLEN_PC_CFLAGS "-I\${includedir} -isystem \${includedir}/standin -isystem \${includedir}/atl -DUNICODE -D_UNICODE -pthread")
  set(OVLEN_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lOvlenFunctionBatcher -lovlen_rpc -lovlen_module -lovlen_logging -lovlen_winapi_oleaut -lovlen_winapi_kernel -pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/OvlenFunctionBatcher.pc.in
               ${PROJECT_BINARY_DIR}/generated/OvlenFunctionBatcher.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/OvlenFunctionBatcher.pc
  DESTINATION ${OVLEN_INSTALL_PKGCONFIGDIR} COMPONENT Development)

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
