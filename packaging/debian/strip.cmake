# Run by CPack once the files are installed into its staging folder, before
# the package is made: what dh_strip adds to CPack's plain strip, the
# compiler's .comment and .note sections of every program and library.
find_program(strip_program strip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/usr/sbin/*"
     "${CPACK_TEMPORARY_DIRECTORY}/usr/lib/*.so")
foreach(file IN LISTS staged)
  execute_process(COMMAND ${strip_program} --remove-section=.comment --remove-section=.note ${file}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip of ${file} failed")
  endif()
endforeach()
