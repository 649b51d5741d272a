# CPack: `cpack -G DEB` in a build directory makes a Debian package of what
# `cmake --install` puts in place (installed under /usr); the Windows build
# makes a ZIP of the same tree.
set(OVLEN_PACKAGE_MAINTAINER "OvlenFunctionBatcher maintainers <maintainers@example.invalid>"
    CACHE STRING "The Maintainer field of the packages")

set(CPACK_PACKAGE_NAME ovlen-function-batcher)
set(CPACK_PACKAGE_VENDOR "OvlenFunctionBatcher")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OVLEN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Function batcher for add-ins: batched subscriptions to a data daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "An in-process library that an add-in loads inside a desktop host. It \
queues the add-in's subscriptions and cancellations, sends them in batches to \
a data daemon from a background thread, and tells the subscribed listener on \
the host's window thread when data is ready. With the reference daemon \
(ovlen-daemon), the RPC client library, the headers, a CMake package and a \
pkg-config file.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY OvlenFunctionBatcher)
# The package's binaries are stripped; the build tree keeps their symbols
# for crash reports.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

# Debian: one package with the libraries, the daemon and the development
# files; the library dependencies come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OVLEN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake (>= 3.25), pkg-config")

include(CPack)
