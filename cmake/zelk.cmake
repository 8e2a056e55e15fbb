# Build settings shared by every target, and the helpers that declare tests.

# Warnings apply to our own targets only (zelk_warnings), never to third-party headers.
add_library(zelk_warnings INTERFACE)
target_compile_options(zelk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
if(ZELK_WERROR)
  target_compile_options(zelk_warnings INTERFACE -Werror)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports a std::string copy inside libstdc++'s char_traits as an overlapping
  # memcpy of 2^63 bytes (a false -Wrestrict, fixed in GCC 13).
  target_compile_options(zelk_warnings INTERFACE -Wno-restrict)
endif()

if(ZELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ZELK_SANITIZE STREQUAL "fuzzer")
  # clang only: libFuzzer's coverage in every library; its main is linked into the fuzz
  # targets alone (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# clang with libstdc++: see the header for the one system-header warning it silences.
add_compile_options(
  "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/clang_libstdcxx.h>")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# zelk_add_test(name SOURCES a.cpp ... [LIBS lib ...] [LABELS label ...] [TIMEOUT s])
# One GoogleTest executable, registered with CTest as one test per GoogleTest case.
function(zelk_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  # A suite without the build's test label still exists as a target, so that the lines that
  # configure it further stay valid, but it is neither built by default nor registered.
  set(excluded OFF)
  if(ZELK_TEST_LABEL AND NOT ZELK_TEST_LABEL IN_LIST ARG_LABELS)
    set(excluded ON)
  endif()
  if(excluded)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE zelk_test_support zelk_warnings GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  # A suite's own sources are built without optimisation whatever the build type: the code under
  # test keeps the build's level, and the optimiser working through GoogleTest's assertion macros
  # costs about half of their build time (more at the release level of the Windows build), for
  # nothing a test waits on. The Windows build's GCC 12 emits std::type_info::operator== into
  # every unit at -O0, which clashes with the static libstdc++'s own definition at the link:
  # there the suites build at -O1, still half the time of its release level.
  if(WIN32)
    target_compile_options(${name} PRIVATE -O1)
  else()
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(excluded)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELK_SUITES ${name})
  if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # The same GCC 12 fault in the tests' inlined std::vector copies, as false bounds warnings.
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overread
                                                   -Wno-stringop-overflow)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set by a script of their own, run after the discovered tests exist: a list passed
  # through PROPERTIES reaches set_tests_properties split up, and all labels but the first are lost.
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${label_script}"
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()
