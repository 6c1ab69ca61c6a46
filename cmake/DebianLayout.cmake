# Run by cpack after installing into its staging directory and before the
# Debian package is made: moves the installed tree into Debian's layout.
# - Manual pages and the changelog are compressed with gzip -9n (-n leaves
#   name and time out, so the bytes do not depend on when the package was
#   built).
# - The zsh completion moves from zsh's own site-functions, which Debian's
#   zsh searches only under /usr/local, to the directory Debian's zsh keeps
#   for packages.
# - The lintian overrides, which say why the package differs from what
#   lintian expects, are added; a dynamic build needs none.

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/bin")
  message(FATAL_ERROR "no installed tree under ${root}")
endif()

file(GLOB_RECURSE pages "${root}/share/man/man[1-9]/*.[1-9]")
foreach(file IN LISTS pages ITEMS "${root}/share/doc/mirvak-sandbox/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${status}")
  endif()
endforeach()

file(MAKE_DIRECTORY "${root}/share/zsh/vendor-completions")
file(RENAME "${root}/share/zsh/site-functions/_mirvak-sandbox"
            "${root}/share/zsh/vendor-completions/_mirvak-sandbox")
file(REMOVE_RECURSE "${root}/share/zsh/site-functions")

if(CPACK_MIRVAK_STATIC)
  file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
  file(COPY_FILE "${CPACK_MIRVAK_SOURCE_DIR}/packaging/lintian-overrides"
                 "${root}/share/lintian/overrides/mirvak-sandbox")
endif()
