# Run by cpack after installing into its staging directory and before the
# package is made: compresses every manual page with gzip -9n, as Debian
# packages ship them (-n leaves name and time out, so the bytes do not depend
# on when the package was built).

file(GLOB_RECURSE pages
  "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${status}")
  endif()
endforeach()
