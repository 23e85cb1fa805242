# cmake -DSCRIPT=Revision.cmake -DSOURCE=DIR -DWORK=DIR -P RevisionTest.cmake: the commit
# Revision.cmake writes for the checkout DIR (what git says of it), and "unknown" for a
# folder outside any checkout and for one inside a checkout but not its top.
find_program(git_program git REQUIRED)
execute_process(COMMAND ${git_program} -C ${SOURCE} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status
                ERROR_QUIET)
if(NOT status EQUAL 0)
  set(head unknown)  # the tree itself is no checkout
endif()
string(RANDOM LENGTH 12 suffix)
set(outside /tmp/p2p-revision-test-${suffix})
set(inside ${WORK}/revision-test)
file(MAKE_DIRECTORY ${outside} ${inside})
set(failed FALSE)
foreach(case "${SOURCE}|${head}" "${outside}|unknown" "${inside}|unknown")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 dir)
  list(GET case 1 expected)
  set(output ${WORK}/revision-test.cpp)
  file(REMOVE ${output})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${dir} -DOUTPUT=${output} -P ${SCRIPT}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${output} text)
  if(NOT text MATCHES "buildRevision\\(\\) { return \"${expected}\"; }")
    message(SEND_ERROR "${dir}: expected the revision ${expected}, got:\n${text}")
    set(failed TRUE)
  endif()
endforeach()
file(REMOVE_RECURSE ${outside} ${inside})
if(NOT failed)
  message(STATUS "the checkout's commit ${head}; unknown outside it and below its top")
endif()
