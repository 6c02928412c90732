# Run by cpack as a Debian package's files stand staged: the compiler's
# version notes (.comment), which CPACK_STRIP_FILES leaves and dh_strip
# takes off Debian's own packages, come off the program too.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
if(NOT programs)
  message(FATAL_ERROR "No program staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_MEASCONV_OBJCOPY}" --remove-section=.comment "${program}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_MEASCONV_OBJCOPY} could not remove .comment from ${program}")
  endif()
endforeach()
