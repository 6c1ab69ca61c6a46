# Installed files besides the binary, and the Debian package built from them
# with `cpack -G DEB` in the build directory.

install(FILES ${PROJECT_SOURCE_DIR}/doc/mirvak-sandbox.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Completions, each where its shell looks for them by the command's name:
# bash-completion loads them on demand; zsh's site-functions is on its default
# fpath (Debian's zsh searches it under /usr/local, so the package moves the
# file to vendor-completions); fish reads vendor_completions.d.
install(FILES ${PROJECT_SOURCE_DIR}/completion/mirvak-sandbox
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_mirvak-sandbox
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/mirvak-sandbox.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# The documentation directory is named after the package, not after the CMake
# project (whose name cannot hold a hyphen).
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/SECURITY.md
              ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mirvak-sandbox)
install(FILES ${PROJECT_SOURCE_DIR}/doc/guide.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mirvak-sandbox)

# Debian's tools read the maintainer from DEBFULLNAME and DEBEMAIL; without
# them the field names the project at a reserved domain that cannot receive
# mail. Whoever distributes the package sets it to a real address.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(maintainer "The mirvak-sandbox developers <maintainers@mirvak-sandbox.invalid>")
endif()
set(MIRVAK_PACKAGE_MAINTAINER "${maintainer}"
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
# The binary is stripped when installed (see CMakeLists.txt), for cpack too.
set(CPACK_STRIP_FILES OFF)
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
# Debian's layout (compressed pages and changelog, zsh's vendor directory,
# lintian overrides) differs from the installed tree's; these two tell the
# script where the sources are and whether the binary is static.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake)
set(CPACK_MIRVAK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MIRVAK_STATIC ${MIRVAK_STATIC})

include(CPack)
