include(GoogleTest)

# kx_crate(<folder-name> [DEPS libs...] [TEST_DEPS libs...])
# One static library per crate from src/*.cpp with include/ public, and one
# test program from tests/*.cpp. Sources are globbed so that adding a file
# needs no edit here.
function(kx_crate name)
  cmake_parse_arguments(K "" "" "DEPS;TEST_DEPS" ${ARGN})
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
  kx_tests(${lib} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${lib} ${K_TEST_DEPS})
endfunction()

# kx_tests(<target-prefix> <folder> libs...): one GoogleTest program from
# <folder>/*.cpp, linked with the allocation hook of the test support.
function(kx_tests prefix dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${prefix}_tests ${tests})
  target_link_libraries(${prefix}_tests PRIVATE ${ARGN} kx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${prefix}_tests PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${prefix}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${prefix})
endfunction()
