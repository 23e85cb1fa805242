# Interface targets that every module links: warnings, Asio's settings and the optional
# sanitizers. Nothing here touches global flags.

add_library(p2p_options INTERFACE)
target_compile_options(p2p_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
target_compile_features(p2p_options INTERFACE cxx_std_20)

if(P2P_SANITIZER STREQUAL "address")
  # The sanitizers' instrumentation makes g++ 12 report uninitialised reads inside
  # std::function that are not there.
  target_compile_options(p2p_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=all -fno-omit-frame-pointer
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(p2p_options INTERFACE -fsanitize=address,undefined)
elseif(P2P_SANITIZER STREQUAL "thread")
  # Asio's fences are sound; the thread sanitizer cannot model them and says so at build time.
  target_compile_options(p2p_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(p2p_options INTERFACE -fsanitize=thread)
elseif(NOT P2P_SANITIZER STREQUAL "")
  message(FATAL_ERROR "P2P_SANITIZER must be empty, address or thread")
endif()

# Standalone Asio, header-only, without the deprecated interfaces.
add_library(p2p_asio INTERFACE)
# Asio 1.22 decides between aligned_alloc and operator new per translation unit, from what
# the standard headers included before it defined; units that differ then free a frame with
# the wrong function. One choice for all of them.
target_compile_definitions(p2p_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Each thread keeps this many freed coroutine frames (and as many handlers) for reuse; the
# default of two is fewer than the frames one connection's task has open at once, so most
# frames were allocated anew.
target_compile_definitions(p2p_asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(p2p_asio INTERFACE Threads::Threads)
# The event loops on io_uring instead of epoll, when asked for: Asio's io_uring backend, with
# liburing.
if(P2P_IO_URING)
  find_library(P2P_LIBURING uring REQUIRED)
  target_compile_definitions(p2p_asio INTERFACE ASIO_HAS_IO_URING ASIO_DISABLE_EPOLL)
  target_link_libraries(p2p_asio INTERFACE ${P2P_LIBURING})
endif()
# Inlined deeply (as the sanitizer builds do), g++ 12 takes Asio's recycling frame
# allocator for a mismatched new and delete; AddressSanitizer checks the real pairs at run
# time.
target_compile_options(p2p_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# p2p_add_test(NAME SOURCES... LIBS... [LABELS...]): a GoogleTest executable whose cases
# CTest lists. The label "concurrent" marks the suites that run concurrent clients or threads
# (`ctest -L concurrent`); the thread-sanitizer build runs every suite.
function(p2p_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main p2p_options)
  set(properties TIMEOUT 120)
  if(ARG_LABELS)
    # One label at most: the discovered tests' properties cannot carry a list.
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
endfunction()
