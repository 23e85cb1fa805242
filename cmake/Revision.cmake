# cmake -DSOURCE=DIR -DOUTPUT=FILE -P Revision.cmake: writes FILE, a C++ source that defines
# server::buildRevision() as the commit DIR is checked out at (git's abbreviation of 12 hex
# digits), or "unknown" when DIR is not the top of a git checkout (a source archive, or a
# tree unpacked inside another repository) or git is missing. FILE is rewritten only when
# its text changes, so that a build on the same commit links nothing anew.
set(revision unknown)
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE top_status ERROR_QUIET)
  file(REAL_PATH "${SOURCE}" source_real)
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top_real)
  endif()
  if(top_status EQUAL 0 AND top_real STREQUAL source_real)
    execute_process(COMMAND ${git_program} -C ${SOURCE} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE head_status ERROR_QUIET)
    if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(revision ${head})
    endif()
  endif()
endif()

set(text "// Written by cmake/Revision.cmake at build time; not a source of the tree.
#include \"server/build_info.hpp\"

namespace server {

std::string_view buildRevision() { return \"${revision}\"; }

}  // namespace server
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
