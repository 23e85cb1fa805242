# Interface targets that every module links: warnings, Asio's settings and the optional
# sanitizers. Nothing here touches global flags.

add_library(p2p_options INTERFACE)
target_compile_options(p2p_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_features(p2p_options INTERFACE cxx_std_20)

if(P2P_SANITIZER STREQUAL "address")
  target_compile_options(p2p_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(p2p_options INTERFACE -fsanitize=address,undefined)
elseif(P2P_SANITIZER STREQUAL "thread")
  target_compile_options(p2p_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(p2p_options INTERFACE -fsanitize=thread)
elseif(NOT P2P_SANITIZER STREQUAL "")
  message(FATAL_ERROR "P2P_SANITIZER must be empty, address or thread")
endif()

# Standalone Asio, header-only, without the deprecated interfaces.
add_library(p2p_asio INTERFACE)
target_compile_definitions(p2p_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(p2p_asio INTERFACE Threads::Threads)

# p2p_add_test(NAME SOURCES... LIBS ...): a GoogleTest executable whose cases CTest lists.
function(p2p_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main p2p_options)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
