include(GoogleTest)

# Some tests check so much that a sanitizer stretches them to minutes (a
# repair at every byte of a file, a soak of simulated minutes). Their test
# programs name them (LONG_TESTS), and ctest gives each of them this many
# seconds; empty leaves them the default of the run.
set(KX_LONG_TEST_TIMEOUT "" CACHE STRING "ctest time-out in seconds of the tests marked long; empty for the default")

# kx_crate(<folder-name> [DEPS libs...] [TEST_DEPS libs...] [LONG_TESTS Suite.Name...])
# One static library per crate from src/*.cpp with include/ public, and one
# test program from tests/*.cpp. Sources are globbed so that adding a file
# needs no edit here.
function(kx_crate name)
  cmake_parse_arguments(K "" "" "DEPS;TEST_DEPS;LONG_TESTS" ${ARGN})
  string(REPLACE "-" "_" lib ${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${K_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${lib} INTERFACE ${K_DEPS})
  endif()
  kx_tests(${lib} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${lib} ${K_TEST_DEPS} LONG_TESTS ${K_LONG_TESTS})
endfunction()

# kx_tests(<target-prefix> <folder> libs... [LONG_TESTS Suite.Name...]): one
# GoogleTest program from <folder>/*.cpp, linked with the allocation hook of
# the test support; the long tests get KX_LONG_TEST_TIMEOUT.
function(kx_tests prefix dir)
  cmake_parse_arguments(K "" "" "LONG_TESTS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${prefix}_tests ${tests})
  target_link_libraries(${prefix}_tests PRIVATE ${K_UNPARSED_ARGUMENTS} kx_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${prefix}_tests PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT K_LONG_TESTS OR KX_LONG_TEST_TIMEOUT STREQUAL "")
    gtest_discover_tests(${prefix}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${prefix})
    return()
  endif()
  list(JOIN K_LONG_TESTS ":" long)
  gtest_discover_tests(${prefix}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${long}"
                       PROPERTIES LABELS ${prefix})
  gtest_discover_tests(${prefix}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${long}"
                       PROPERTIES LABELS ${prefix} TIMEOUT ${KX_LONG_TEST_TIMEOUT})
endfunction()
