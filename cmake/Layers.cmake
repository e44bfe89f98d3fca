# One static library per layer; sources are picked up by glob so that a new file
# needs no CMake change. ikm_add_layer(NAME DIR [EXCLUDE regex] [INCLUDE_EXTRA files] DEPS ...)
function(ikm_add_layer name dir)
  cmake_parse_arguments(L "" "EXCLUDE" "EXTRA;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp")
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  list(APPEND srcs ${L_EXTRA})
  if(NOT srcs)
    set(srcs "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ikm_warnings ${L_DEPS})
endfunction()

# One GoogleTest binary per layer: tests/<layer>/test_*.cpp.
function(ikm_add_layer_tests layer)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${layer}/test_*.cpp"
       "${CMAKE_SOURCE_DIR}/tests/common/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${layer} ${srcs})
  target_include_directories(test_${layer} PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(test_${layer} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main ikm_warnings)
  target_compile_definitions(test_${layer} PRIVATE
    IKM_FIXTURES_DIR="${IKM_FIXTURES_DIR}"
    IKM_BINARY_DIR="${CMAKE_BINARY_DIR}"
    IKM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    IKM_TOOLS_DIR="${IKM_TOOLS_DIR}")
  gtest_discover_tests(test_${layer} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
