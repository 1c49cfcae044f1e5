# kelm_library(<target> [DIR <dir>] [SHARED] [LIBS <libs...>] [TEST_LIBS <libs...>]
#              [TEST_PCH <headers...>])
#
# Builds every <dir>/*.cpp into <target> (static unless SHARED) and the
# <dir>/tests/*_test.cpp files into the folder's test program <target>_tests,
# whose every test CTest runs on its own. Sources are picked up by glob so that
# a new file needs no CMake edit. TEST_PCH: see kelm_tests.
function(kelm_library target)
  cmake_parse_arguments(ARG "SHARED" "DIR" "LIBS;TEST_LIBS;TEST_PCH" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    # A folder with headers only (or not yet any sources).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE Threads::Threads ${ARG_LIBS})
    kelm_tests(${target} DIR ${ARG_DIR}/tests LIBS ${target} ${ARG_TEST_LIBS} PCH ${ARG_TEST_PCH})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${target} SHARED ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads ${ARG_LIBS})
  kelm_tests(${target} DIR ${ARG_DIR}/tests LIBS ${target} ${ARG_TEST_LIBS} PCH ${ARG_TEST_PCH})
endfunction()

# kelm_tests(<prefix> DIR <dir> LIBS <libs...> [PCH <headers...>]): one test
# program <prefix>_tests of every <dir>/*_test.cpp and the folder's
# *_fixture.cpp helpers. With PCH, the program precompiles GoogleTest and those
# headers on its own; for tests whose libraries bring other compiler flags
# (Qt's -fPIC), as they cannot use the header all other programs share.
#
# One program per folder rather than per file: links against Qt, curl, SQLite
# and the sanitizer runtimes dominate the build, and the fixtures compile once.
# CTest still lists and runs each test by name, each in a process of its own,
# so one test's fault cannot hide another's.
function(kelm_tests prefix)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;PCH" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${ARG_DIR}/*_fixture.cpp)
  set(test_target ${prefix}_tests)
  add_executable(${test_target} ${tests} ${helpers})
  target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${test_target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(ARG_PCH)
    target_precompile_headers(${test_target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  else()
    kelm_test_precompiled_headers(${test_target})
  endif()
  set_target_properties(${test_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ENVIRONMENT "KELM_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# GoogleTest and GoogleMock are precompiled once and every test program reuses
# that header. Its owner is a program of no tests with none of the definitions
# that single test programs add: the compiler refuses a precompiled header in
# a program that lacks a definition the header was made with.
function(kelm_test_precompiled_headers test_target)
  if(NOT TARGET kelm_test_pch_owner)
    add_executable(kelm_test_pch_owner ${CMAKE_SOURCE_DIR}/cmake/TestPchOwner.cpp)
    target_link_libraries(kelm_test_pch_owner PRIVATE GTest::gmock)
    target_precompile_headers(kelm_test_pch_owner PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    set_target_properties(kelm_test_pch_owner PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  endif()
  target_precompile_headers(${test_target} REUSE_FROM kelm_test_pch_owner)
endfunction()

# kelm_subdirectories(): adds every direct sub-folder that has a CMakeLists.txt,
# so that sibling pieces of one subsystem stay out of each other's files.
function(kelm_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# kelm_program(<program> <source> LIBS <libs...> [TESTED_BY <test target> [PATH_MACRO <name>]])
#
# A tool's program over its library. A test that runs the program as a child
# process gets it built first and, with PATH_MACRO, its path as a definition.
function(kelm_program program source)
  cmake_parse_arguments(ARG "" "TESTED_BY;PATH_MACRO" "LIBS" ${ARGN})
  add_executable(${program} ${source})
  target_link_libraries(${program} PRIVATE ${ARG_LIBS})
  if(ARG_TESTED_BY AND TARGET ${ARG_TESTED_BY})
    add_dependencies(${ARG_TESTED_BY} ${program})
    if(ARG_PATH_MACRO)
      target_compile_definitions(${ARG_TESTED_BY} PRIVATE ${ARG_PATH_MACRO}="$<TARGET_FILE:${program}>")
    endif()
  endif()
endfunction()

# kelm_fuzz_target(<name> <source> LIBS <libs...>)
#
# <source> defines LLVMFuzzerTestOneInput; its corpus lives in
# <folder of source>/corpus/<name>/ (small, checked in, holding every input
# that once crashed). Every build makes <name>_fuzz_replay, which CTest runs as
# <name>_fuzz_corpus over that corpus, so the sanitizer build replays it too.
# With clang and KELM_FUZZ it also makes the libFuzzer binary fuzz/<name>_fuzz,
# built by the target kelm_fuzzers, with fuzz/<name>.corpus naming its corpus
# folder for ./run fuzz. Place targets as <folder>/fuzz/<name>_fuzz.cpp.
if(KELM_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT TARGET kelm_fuzzers)
  add_custom_target(kelm_fuzzers)
endif()

# The replay driver is compiled once and linked into every replay program.
add_library(kelm_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/platform/testing/FuzzReplay.cpp)

# MAX_LEN: the longest input libFuzzer tries (its default is 4096 bytes), for
# targets whose reader takes larger inputs; ./run fuzz passes it on.
function(kelm_fuzz_target name source)
  cmake_parse_arguments(ARG "" "MAX_LEN" "LIBS" ${ARGN})
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(folder ${source} DIRECTORY)
  set(corpus ${folder}/corpus/${name})

  add_executable(${name}_fuzz_replay ${source} $<TARGET_OBJECTS:kelm_fuzz_replay_main>)
  target_include_directories(${name}_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_fuzz_replay PRIVATE ${ARG_LIBS})
  set_target_properties(${name}_fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name}_fuzz_corpus COMMAND ${name}_fuzz_replay ${corpus})
  set_tests_properties(${name}_fuzz_corpus PROPERTIES TIMEOUT 300)

  if(TARGET kelm_fuzzers)
    add_executable(${name}_fuzz ${source})
    target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(kelm_fuzzers ${name}_fuzz)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus}\n")
    if(ARG_MAX_LEN)
      file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.options "-max_len=${ARG_MAX_LEN}\n")
    else()
      file(REMOVE ${CMAKE_BINARY_DIR}/fuzz/${name}.options)
    endif()
  endif()
endfunction()
