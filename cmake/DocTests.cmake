# The shell transcripts of the pages (README.md, HACKING.md, docs/*.md), each page a test:
# scripts/doc-transcripts runs its ```console blocks against this build's programs and
# compares what they print. A page whose every block needs what is missing (root, podman)
# is skipped, with the reason on a "SKIPPED: " line.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB p2p_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
list(APPEND p2p_doc_pages ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/HACKING.md)
foreach(page ${p2p_doc_pages})
  file(READ ${page} text)
  if(NOT text MATCHES "```console")
    continue()
  endif()
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${page})
  string(REGEX REPLACE "[/.]" "_" test ${name})
  add_test(NAME docs_${test}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/doc-transcripts
      --build ${CMAKE_BINARY_DIR} --source ${PROJECT_SOURCE_DIR} ${page}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs_${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS docs)
endforeach()
add_test(NAME docs_transcripts_compare
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/doc-transcripts --self-test)
set_tests_properties(docs_transcripts_compare PROPERTIES LABELS docs)
