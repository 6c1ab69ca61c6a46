# Installed files besides the binary, and the Debian package built from them
# with `cpack -G DEB` in the build directory.

install(FILES ${PROJECT_SOURCE_DIR}/doc/mirvak-sandbox.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The directory bash-completion loads completions from on demand, by the
# command's name.
install(FILES ${PROJECT_SOURCE_DIR}/completion/mirvak-sandbox
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(MIRVAK_PACKAGE_MAINTAINER "mirvak-sandbox developers <mirvak-sandbox@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirvak-sandbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MIRVAK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a command that can write only inside one worktree")
set(CPACK_PACKAGE_DESCRIPTION
    "mirvak-sandbox runs one command so that it, and everything it starts, can
write to the file system only inside one directory (a git worktree), /tmp and
/dev/null, plus the git metadata a linked worktree nested in its repository
needs. Reading and executing stay unrestricted. It confines with the kernel's
Landlock module and falls back to bubblewrap on kernels without Landlock.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Only for kernels without Landlock; the package works without it elsewhere.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bubblewrap)
# A static binary needs no shared library; a dynamic one gets its library
# dependencies from dpkg-shlibdeps (package dpkg-dev).
if(MIRVAK_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Debian ships manual pages compressed; the installed tree keeps them plain.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CompressManPages.cmake)

include(CPack)
